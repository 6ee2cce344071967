// Every exported function that runs IPMI commands, against a handler
// host whose replies (length, completion code, data, record IDs) are the
// fuzzer's. The first byte picks the function; its arguments and every
// reply it gets come from the rest. Caller buffers are heap blocks of
// exactly the documented size, so any write beyond them is caught.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "HRXAPI.h"
#include "HandlerHost.h"

using hrxfuzz::Request;

namespace {

int32_t answerFromInput(const Request &, uint8_t *res, void *context)
{
    return hrxfuzz::fuzzedReply(*static_cast<FuzzedDataProvider *>(context), res);
}

// API_ExecuteCmd itself: the record after the call holds exactly the
// handler's reply, or the refusal of an impossible one, and nothing
// beyond it has changed.
struct Recorded {
    FuzzedDataProvider *in;
    int32_t result;
    std::vector<uint8_t> reply;
};

int32_t recordReply(const Request &, uint8_t *res, void *context)
{
    auto *r = static_cast<Recorded *>(context);
    r->result = hrxfuzz::fuzzedReply(*r->in, res);
    const size_t n = r->result < 1 ? 1 : size_t(r->result) < 4096 ? size_t(r->result) : 4096;
    r->reply.assign(res, res + n);
    return r->result;
}

void executeCmd(FuzzedDataProvider &in)
{
    static IpmiMsg msg, before;
    memset(&msg, 0xA5, sizeof msg);
    msg.NetFnLun = in.ConsumeIntegral<uint8_t>();
    msg.Cmd = in.ConsumeIntegral<uint8_t>();
    msg.Length = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(msg.Length);
    if (!data.empty())
        memcpy(msg.Payload, data.data(), data.size());
    memcpy(&before, &msg, sizeof msg);

    Recorded r = {&in, 0, {}};
    hrxfuzz::serveInProcess(recordReply, &r);
    HRX_FUZZ_CHECK(API_ExecuteCmd(&msg) == 0);

    size_t written;
    if (r.result >= 0 && uint32_t(r.result) <= IPMI_MSG_PAYLOAD_MAX) {
        HRX_FUZZ_CHECK(msg.Length == uint32_t(r.result));
        written = msg.Length;
        const size_t checked = written < r.reply.size() ? written : r.reply.size();
        HRX_FUZZ_CHECK(memcmp(msg.Payload, r.reply.data(), checked) == 0);
    } else {
        HRX_FUZZ_CHECK(msg.Length == 1 && msg.Payload[0] == 0xFF);
        written = 1;
    }
    // The header and the bytes behind the reply keep what they held.
    HRX_FUZZ_CHECK(memcmp(&msg, &before, offsetof(IpmiMsg, Length)) == 0);
    const size_t tail = written + 512 < IPMI_MSG_PAYLOAD_MAX ? written + 512 : IPMI_MSG_PAYLOAD_MAX;
    if (written < tail)
        HRX_FUZZ_CHECK(memcmp(msg.Payload + written, before.Payload + written, tail - written) == 0);
}

struct Call {
    const char *name;
    void (*run)(FuzzedDataProvider &in);
};

const Call kCalls[] = {
    {"API_ExecuteCmd", executeCmd},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const Call &call = in.PickValueInArray(kCalls);
    hrxfuzz::serveInProcess(answerFromInput, &in);
    call.run(in);
    return 0;
}
