// A full walk of a 500-entry SEL through the message handler's pipes,
// and, for scale, one bare exchange of a trivial command on the same
// route.
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "SimSel.h"
#include "hrxipmi/ipmi.h"

namespace {

constexpr int kSelEntries = 500;
constexpr int kReferenceExchanges = 500;

hrxdoubles::Responder fullSel()
{
    std::vector<hrxdoubles::SelEntry> entries;
    for (int id = 1; id <= kSelEntries; id++)
        entries.push_back(hrxdoubles::makeSelEntry(uint16_t(id)));
    return hrxdoubles::selResponder(entries);
}

// Get Device ID with no data: the smallest exchange there is.
void bareExchange(IpmiMsg &msg)
{
    msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
    msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
    msg.Length = 0;
    benchmark::DoNotOptimize(API_ExecuteCmd(&msg));
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_SelBareExchange(benchmark::State &state)
{
    hrxdoubles::SimBmc sim;
    sim.start([](const hrxdoubles::Request &) { return hrxdoubles::Reply{0x00}; });
    static IpmiMsg msg;
    for (auto _ : state)
        bareExchange(msg);
}
BENCHMARK(BM_SelBareExchange)->UseRealTime();

// Reports per record: exchanges, time, and time in bare exchanges
// measured in the same process just before the walk.
void BM_SelWalk500(benchmark::State &state)
{
    hrxdoubles::SimBmc sim;
    sim.start(fullSel());

    static IpmiMsg msg;
    const auto referenceStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kReferenceExchanges; i++)
        bareExchange(msg);
    const double perBareExchange = seconds(std::chrono::steady_clock::now() - referenceStart) / kReferenceExchanges;

    const size_t requestsBefore = sim.requestCount();
    size_t records = 0;
    const auto walkStart = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SELRecord record;
        uint16_t next = API_GetFirstSEL(&record);
        int read = 1;
        while (next != 0xFFFF && read <= kSelEntries) {
            next = API_GetNextSEL(next, &record);
            read++;
        }
        benchmark::DoNotOptimize(record);
        if (read != kSelEntries) {
            state.SkipWithError("the walk did not read every entry");
            break;
        }
        records += size_t(read);
    }
    const double perRecord = seconds(std::chrono::steady_clock::now() - walkStart) / double(records ? records : 1);

    state.counters["exchanges/record"] = double(sim.requestCount() - requestsBefore) / double(records ? records : 1);
    state.counters["us/record"] = perRecord * 1e6;
    state.counters["us/bare_exchange"] = perBareExchange * 1e6;
    state.counters["record/bare_exchange"] = perRecord / perBareExchange;
}
BENCHMARK(BM_SelWalk500)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
