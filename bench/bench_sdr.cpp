// The SDR repository through the pipe route, each figure beside a bare
// exchange of the same run:
//   a whole walk of 500 records with API_GetFirstSDR/API_GetNextSDR;
//   API_GetSensorSDR for the last sensor of 200 records;
//   the first API_GetSensorNum of a process (which builds the name
//   table) and a later one, each with the exchanges it cost.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <benchmark/benchmark.h>

#include "HRXAPI.h"
#include "SdrRepository.h"
#include "SimBmc.h"
#include "hrxipmi/ipmi.h"

namespace {

double nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

std::string sensorName(int n)
{
    char name[24];
    snprintf(name, sizeof name, "Sensor %03d", n);
    return name;
}

// A repository of full sensor records for sensors 0, 1, ... (numbers
// wrap below 255), served together with Get Device ID for the bare
// exchange.
void serveRepository(hrxdoubles::SimBmc &bmc, int records)
{
    hrxdoubles::SdrRepository repo;
    for (int n = 0; n < records; n++)
        repo.add(hrxdoubles::fullSensorSdr(uint8_t(n % 255), sensorName(n)));
    bmc.start(repo.responder([](const hrxdoubles::Request &) {
        return hrxdoubles::Reply{0x00, 0x20, 0x81, 0x01, 0x02, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x01, 0x00, 0x00};
    }));
}

double bareExchangeNs()
{
    static IpmiMsg msg;
    msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
    msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
    msg.Length = 0;
    const double t0 = nowNs();
    API_ExecuteCmd(&msg);
    return nowNs() - t0;
}

void report(benchmark::State &state, double perCallNs, double bareNs, double exchanges, double calls)
{
    state.counters["exchanges"] = exchanges / calls;
    state.counters["bare_exchange_us"] = benchmark::Counter(bareNs / 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = perCallNs / (bareNs / double(state.iterations()));
}

void BM_SdrWalk(benchmark::State &state)
{
    const int records = int(state.range(0));
    hrxdoubles::SimBmc bmc;
    serveRepository(bmc, records);
    static uint8_t buffer[255];
    double walkNs = 0, bareNs = 0;
    size_t exchanges = 0, fetched = 0;
    for (auto _ : state) {
        const size_t before = bmc.requestCount();
        const double t0 = nowNs();
        uint16_t cursor = API_GetFirstSDR(buffer);
        fetched += cursor != 0;
        while (cursor != 0 && cursor != 0xFFFF && API_GetNextSDR(&cursor, buffer) >= 0)
            fetched++;
        walkNs += nowNs() - t0;
        exchanges += bmc.requestCount() - before;
        bareNs += bareExchangeNs();
    }
    if (fetched != size_t(records) * state.iterations())
        state.SkipWithError("the walk did not read every record");
    const double perRecordNs = walkNs / double(fetched);
    state.counters["records"] = records;
    state.counters["us_per_record"] = perRecordNs / 1e3;
    report(state, perRecordNs, bareNs, double(exchanges), double(fetched));
}
BENCHMARK(BM_SdrWalk)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetSensorSdrLast(benchmark::State &state)
{
    const int records = int(state.range(0));
    hrxdoubles::SimBmc bmc;
    serveRepository(bmc, records);
    double lookupNs = 0, bareNs = 0;
    size_t exchanges = 0;
    bool found = true;
    for (auto _ : state) {
        const size_t before = bmc.requestCount();
        const double t0 = nowNs();
        found = found && API_GetSensorSDR(uint8_t(records - 1)) != nullptr;
        lookupNs += nowNs() - t0;
        exchanges += bmc.requestCount() - before;
        bareNs += bareExchangeNs();
    }
    if (!found)
        state.SkipWithError("the sensor was not found");
    report(state, lookupNs / double(state.iterations()), bareNs, double(exchanges), double(state.iterations()));
}
BENCHMARK(BM_GetSensorSdrLast)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// What one process's lookup costs: the first builds the name table, a
// later one only scans it. Each iteration is a fresh process, so the
// first lookup is a first every time; the later figure is the mean of
// kLaterLookups lookups in that process. A fixed number of iterations:
// each costs a whole table build whichever figure is reported.
constexpr int kLaterLookups = 1000;

struct LookupCost {
    double ns;
    uint32_t exchanges;
    bool found;
};

void BM_GetSensorNum(benchmark::State &state, bool later)
{
    constexpr int kRecords = 200;
    hrxdoubles::SimBmc bmc;
    serveRepository(bmc, kRecords);
    const std::string name = sensorName(kRecords - 1);
    double bareNs = 0, lookups = 0;
    size_t exchanges = 0;
    bool found = true;
    for (auto _ : state) {
        int out[2];
        if (pipe(out) == -1) {
            state.SkipWithError("pipe");
            break;
        }
        const pid_t child = fork();
        if (child == 0) {
            LookupCost cost = {0, 0, true};
            const int calls = later ? kLaterLookups : 1;
            if (later)
                API_GetSensorNum(name.c_str());
            const size_t before = bmc.requestCount();
            const double t0 = nowNs();
            for (int i = 0; i < calls; i++)
                cost.found = API_GetSensorNum(name.c_str()) == kRecords - 1 && cost.found;
            cost.ns = (nowNs() - t0) / calls;
            cost.exchanges = uint32_t(bmc.requestCount() - before);
            (void)!write(out[1], &cost, sizeof cost);
            _exit(0);
        }
        close(out[1]);
        LookupCost cost = {};
        const bool reported = read(out[0], &cost, sizeof cost) == sizeof cost;
        close(out[0]);
        waitpid(child, nullptr, 0);
        found = found && reported && cost.found;
        state.SetIterationTime(cost.ns / 1e9);
        exchanges += cost.exchanges;
        lookups += later ? kLaterLookups : 1;
        bareNs += bareExchangeNs();
    }
    if (!found)
        state.SkipWithError("the sensor was not found by name");
    report(state, 0, bareNs, double(exchanges), lookups);
    state.counters.erase("ratio");
}
BENCHMARK_CAPTURE(BM_GetSensorNum, first, false)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GetSensorNum, later, true)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
