// The demo board, timed: the library's walk of the repository and the
// console tool's sensor list, beside the bridge's own round trip to the
// BMC engine and one command through the whole path. Runs on a board:
//   scripts/board-bench.sh [google-benchmark flags]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "BoardData.h"
#include "HRXAPI.h"
#include "Lan.h"
#include "Tool.h"
#include "hrxipmi/ipmi.h"

namespace {

hrxboard::LanSettings engine()
{
    hrxboard::LanSettings s;
    const char *port = getenv("HRX_BOARD_PORT");
    const char *user = getenv("HRX_BOARD_USER");
    const char *password = getenv("HRX_BOARD_PASSWORD_FILE");
    if (!port || !user || !password) {
        fprintf(stderr, "run this on a board: board/board.sh run %s\n", "hrx-board-bench");
        exit(2);
    }
    s.port = unsigned(atoi(port));
    s.user = user;
    s.password = hrxboard::readFirstLine(password);
    return s;
}

// Get Device ID on the bench's own session: what one engine exchange
// costs the bridge.
void BM_BridgeRoundTripToEngine(benchmark::State &state)
{
    hrxboard::LanSession session(engine());
    if (!session.open(1000)) {
        state.SkipWithError(session.lastError().c_str());
        return;
    }
    uint8_t reply[64];
    for (auto _ : state) {
        if (session.exchange(hrxipmi::kNetFnApp, hrxipmi::kLunBmc, hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId), nullptr,
                             0, reply, sizeof reply) < 1 ||
            reply[0] != 0) {
            state.SkipWithError("Get Device ID failed");
            return;
        }
    }
}
BENCHMARK(BM_BridgeRoundTripToEngine);

// Get Device ID by API_ExecuteCmd: the pipes, the bridge and the engine.
void BM_ExecuteCmdThroughBridge(benchmark::State &state)
{
    static IpmiMsg msg;
    for (auto _ : state) {
        msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
        msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
        msg.Length = 0;
        if (API_ExecuteCmd(&msg) != 0 || msg.Payload[0] != 0) {
            state.SkipWithError("Get Device ID failed");
            return;
        }
    }
}
BENCHMARK(BM_ExecuteCmdThroughBridge);

// The whole repository, record by record, as the library walks it.
void BM_SdrWalk(benchmark::State &state)
{
    uint8_t record[255];
    size_t records = 0;
    for (auto _ : state) {
        records = 0;
        uint16_t cursor = API_GetFirstSDR(record);
        records += cursor != 0;
        while (cursor != 0 && cursor != 0xFFFF) {
            if (API_GetNextSDR(&cursor, record) < 0) {
                state.SkipWithError("walk failed");
                return;
            }
            records++;
        }
    }
    state.counters["records"] = double(records);
}
BENCHMARK(BM_SdrWalk)->Unit(benchmark::kMillisecond);

// "hrx sensor list": the walk, a name and a reading for every sensor,
// and the table.
void BM_ToolSensorList(benchmark::State &state)
{
    FILE *out = fopen("/dev/null", "w");
    char a0[] = "hrx", a1[] = "sensor", a2[] = "list";
    char *argv[] = {a0, a1, a2, nullptr};
    for (auto _ : state) {
        if (hrxtool::hrxTool(3, argv, out, stderr) != 0) {
            state.SkipWithError("sensor list failed");
            break;
        }
    }
    fclose(out);
}
BENCHMARK(BM_ToolSensorList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
