// API_ExecuteCmd by each route, each beside its floor in the same
// iteration, so that the ratio is measured under one load:
//   pipe route: what any correct exchange must do (PipeExchange.h), at
//     request and reply Length 1 and 300;
//   in-process route: attach BmcSharedMem, read HandlerHostPid and walk
//     the dispatch tables in the segment to the handler, call it, copy
//     its reply and detach, as the library must.
// The system calls of each side are counted by scripts/syscalls.sh.
#include <sched.h>
#include <sys/shm.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "HRXAPI.h"
#include "HandlerTables.h"
#include "PipeExchange.h"
#include "SimBmc.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"

namespace {

void reportAgainstFloor(benchmark::State &state, double exchangeNs, double floorNs)
{
    state.counters["exchange_us"] = benchmark::Counter(exchangeNs / 1e3, benchmark::Counter::kAvgIterations);
    state.counters["floor_us"] = benchmark::Counter(floorNs / 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = exchangeNs / floorNs;
}

// Arguments: Length, and where caller and handler run (0: both on one
// processor, as on a BMC; 1: each on its own).
void BM_PipeExchange(benchmark::State &state)
{
    const uint32_t length = uint32_t(state.range(0));
    const auto regime = state.range(1) ? hrxbench::Regime::kTwoProcessors : hrxbench::Regime::kOneProcessor;
    hrxdoubles::SimBmc bmc;
    const pid_t handler = hrxbench::startHandler(length);
    bmc.setHandlerHostPid(uint32_t(handler));
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (!hrxbench::pin(regime, handler)) {
        hrxbench::stopHandler(handler);
        state.SkipWithError("too few processors to pin to");
        return;
    }
    state.SetLabel(hrxbench::nameOf(regime));
    static IpmiMsg msg;
    double exchangeNs = 0, floorNs = 0;
    bool replied = true;
    for (auto _ : state) {
        double t0 = hrxbench::nowNs();
        replied &= hrxbench::libraryExchange(msg, length, length);
        double t1 = hrxbench::nowNs();
        hrxbench::floorExchange(length, length);
        double t2 = hrxbench::nowNs();
        exchangeNs += t1 - t0;
        floorNs += t2 - t1;
    }
    if (!replied)
        state.SkipWithError("the exchange failed");
    reportAgainstFloor(state, exchangeNs, floorNs);
    hrxbench::stopHandler(handler);
    sched_setaffinity(0, sizeof before, &before);
}
BENCHMARK(BM_PipeExchange)->ArgsProduct({{1, 300}, {0, 1}})->UseRealTime();

const uint8_t kReply[] = {0x00, 0x20, 0x81, 0x01, 0x02, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x01, 0x00, 0x00};

int32_t getDeviceId(uint8_t *, uint8_t, uint8_t *res)
{
    memcpy(res, kReply, sizeof kReply);
    return sizeof kReply;
}

CmdHandlerEntry appCommands[] = {hrxdoubles::commandEntry(hrxipmi::kCmdGetDeviceId, &getDeviceId),
                                 hrxdoubles::kEndOfCommands};
NetFnTableEntry netFns[] = {hrxdoubles::netFnEntry(hrxipmi::kNetFnStorage, nullptr),
                            hrxdoubles::netFnEntry(hrxipmi::kNetFnApp, appCommands)};

// The in-process floor: the library's lookup, written out.
void inProcessFloor(IpmiMsg &msg, IpmiMsg &scratch)
{
    auto *bmc = static_cast<uint8_t *>(shmat(shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0x1FF), nullptr, 0));
    benchmark::DoNotOptimize(hrxipmi::loadNative32(bmc + BMC_SHM_HANDLER_HOST_PID));
    const uint8_t count = bmc[BMC_SHM_NETFN_COUNT];
    const auto *table = reinterpret_cast<const NetFnTableEntry *>(
        uintptr_t(hrxipmi::loadNative32(bmc + BMC_SHM_NETFN_TABLE)));
    const NetFnTableEntry *served = nullptr;
    for (uint8_t i = 0; i < count && !served; i++) {
        if (table[i].NetFn == msg.NetFnLun >> 2)
            served = &table[i];
    }
    const auto *entry = reinterpret_cast<const CmdHandlerEntry *>(uintptr_t(served->CmdTable));
    while (entry->Handler != 0 && entry->Cmd != msg.Cmd)
        entry++;
    auto handler = reinterpret_cast<CmdHandler>(uintptr_t(entry->Handler));
    msg.Length = uint32_t(handler(msg.Payload, uint8_t(msg.Length), scratch.Payload));
    memcpy(msg.Payload, scratch.Payload, msg.Length);
    benchmark::ClobberMemory();
    shmdt(bmc);
}

void BM_InProcessExchange(benchmark::State &state)
{
    hrxdoubles::SimBmc bmc;
    bmc.publishTables(netFns, 2);
    static IpmiMsg msg, scratch;
    double exchangeNs = 0, floorNs = 0;
    for (auto _ : state) {
        double t0 = hrxbench::nowNs();
        hrxbench::libraryExchange(msg, 0, sizeof kReply);
        double t1 = hrxbench::nowNs();
        msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
        msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
        msg.Length = 0;
        inProcessFloor(msg, scratch);
        double t2 = hrxbench::nowNs();
        exchangeNs += t1 - t0;
        floorNs += t2 - t1;
    }
    reportAgainstFloor(state, exchangeNs, floorNs);
}
BENCHMARK(BM_InProcessExchange);

}  // namespace
