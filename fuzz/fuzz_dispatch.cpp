// The in-process route of API_ExecuteCmd over dispatch tables that the
// fuzzer writes: net functions missing, repeated or beyond 63, command
// tables empty, with commands missing or repeated, ended anywhere. The
// first net function entry that matches serves the request, and in its
// table the first command before the end mark: then that handler runs
// once, and its reply (any length) is taken or refused as on the other
// routes. A net function that no entry names is not executed and leaves
// the record as it was; a command that its table lacks runs no handler
// and answers 0xC1, leaving the header and the bytes after the code as
// they were.
#include <stdint.h>
#include <string.h>

#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "HRXAPI.h"
#include "HandlerHost.h"
#include "HandlerTables.h"
#include "SimBmc.h"

namespace {

constexpr unsigned kNetFnsMax = 64;
constexpr unsigned kTables = 4;
constexpr unsigned kCommandsMax = 16;

NetFnTableEntry netFns[kNetFnsMax];
CmdHandlerEntry tables[kTables][kCommandsMax + 1];

struct Served {
    FuzzedDataProvider *in;
    unsigned calls;
    int32_t result;
    std::vector<uint8_t> reply;
} served;

int32_t handler(uint8_t *, uint8_t, uint8_t *res)
{
    served.calls++;
    served.result = hrxfuzz::fuzzedReply(*served.in, res);
    const size_t n = served.result < 1 ? 1 : size_t(served.result) < 4096 ? size_t(served.result) : 4096;
    served.reply.assign(res, res + n);
    return served.result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static hrxdoubles::SimBmc *sim;
    if (!sim) {
        setenv("HRX_DEBUG", "off", 1);
        sim = new hrxdoubles::SimBmc;
    }
    FuzzedDataProvider in(data, size);

    // The tables.
    for (unsigned t = 0; t < kTables; t++) {
        const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, kCommandsMax);
        for (unsigned c = 0; c < count; c++)
            tables[t][c] = hrxdoubles::commandEntry(in.ConsumeIntegral<uint8_t>(), handler);
        tables[t][count] = hrxdoubles::kEndOfCommands;
        tables[t][count].Cmd = in.ConsumeIntegral<uint8_t>();  // never compared
    }
    const unsigned netFnCount = in.ConsumeIntegralInRange<unsigned>(0, kNetFnsMax);
    for (unsigned n = 0; n < netFnCount; n++)
        netFns[n] = hrxdoubles::netFnEntry(in.ConsumeIntegral<uint8_t>(),
                                           tables[in.ConsumeIntegralInRange<unsigned>(0, 3)]);
    sim->publishTables(netFns, uint8_t(netFnCount));

    // The request.
    static IpmiMsg msg, before;
    memset(&msg, 0xA5, sizeof msg);
    msg.NetFnLun = in.ConsumeIntegral<uint8_t>();
    msg.Cmd = in.ConsumeIntegral<uint8_t>();
    msg.Length = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    const std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(msg.Length);
    if (!payload.empty())
        memcpy(msg.Payload, payload.data(), payload.size());
    memcpy(&before, &msg, sizeof msg);

    // What must serve it.
    const CmdHandlerEntry *table = nullptr;
    for (unsigned n = 0; n < netFnCount && !table; n++)
        if (netFns[n].NetFn == msg.NetFnLun >> 2)
            table = reinterpret_cast<const CmdHandlerEntry *>(uintptr_t(netFns[n].CmdTable));
    bool listed = false;
    for (const CmdHandlerEntry *e = table; e && e->Handler != 0 && !listed; e++)
        listed = e->Cmd == msg.Cmd;

    served = {&in, 0, 0, {}};
    const int result = API_ExecuteCmd(&msg);
    HRX_FUZZ_CHECK(memcmp(&msg, &before, offsetof(IpmiMsg, Length)) == 0);
    if (!table) {
        HRX_FUZZ_CHECK(result == 0xFF);
        HRX_FUZZ_CHECK(served.calls == 0);
        HRX_FUZZ_CHECK(memcmp(&msg, &before, sizeof msg) == 0);
        return 0;
    }
    HRX_FUZZ_CHECK(result == 0);
    if (!listed) {
        HRX_FUZZ_CHECK(served.calls == 0);
        HRX_FUZZ_CHECK(msg.Payload[0] == 0xC1);
        HRX_FUZZ_CHECK(memcmp(msg.Payload + 1, before.Payload + 1, sizeof msg.Payload - 1) == 0);
        return 0;
    }
    HRX_FUZZ_CHECK(served.calls == 1);
    if (served.result >= 1 && uint32_t(served.result) <= IPMI_MSG_PAYLOAD_MAX) {
        HRX_FUZZ_CHECK(msg.Length == uint32_t(served.result));
        const size_t checked = msg.Length < served.reply.size() ? msg.Length : served.reply.size();
        HRX_FUZZ_CHECK(memcmp(msg.Payload, served.reply.data(), checked) == 0);
    } else {
        HRX_FUZZ_CHECK(msg.Length == 1 && msg.Payload[0] == 0xFF);
    }
    return 0;
}
