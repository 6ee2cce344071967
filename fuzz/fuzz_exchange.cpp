// The pipe route of API_ExecuteCmd against a message handler that
// answers with hostile bytes: a thread of this process reads each request
// from /var/MsgHndlrQ with GetMsg and writes the input's bytes to
// "/var/HRXAPIQ" (opened per reply, as a handler does), then optionally a
// well-formed reply of any Length posted by PostMsg (in pieces beyond
// what the pipe takes in one write): cut-off records and pieces, wrong
// counts, two replies, junk before a reply. The caller waits without limit, so a
// record's worth of zeros follows the bytes: every record they start is
// completed. Each exchange ends with 0 and a reply that fits the record,
// or with 0xFF and the caller's record exactly as it was posted; zeros
// alone are never taken for a reply, a well-formed reply alone always is.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "HRXAPI.h"
#include "HandlerHost.h"
#include "SimBmc.h"
#include "hrxipmi/ipmi.h"

namespace {

constexpr int kReplyPipeBytes = 1 << 20;  // every reply below fits, read or not

struct Answer {
    std::vector<uint8_t> raw;
    bool thenValid;
    uint32_t validLength;
};

Answer answer;
sem_t answerReady, answered;
IpmiMsg valid;  // the well-formed reply

void fillValid(uint32_t length)
{
    memset(&valid, 0, sizeof valid);
    valid.MsgType = 1;
    valid.Length = length;
    for (uint32_t i = 0; i < length; i++)
        valid.Payload[i] = uint8_t(0x30 + i);
}

void *handler(void *)
{
    const int requests = open(HRX_MSGHNDLR_Q, O_RDWR | O_CLOEXEC);
    HRX_FUZZ_CHECK(requests != -1);
    static IpmiMsg request;
    static const std::vector<uint8_t> zeros(sizeof(IpmiMsg) + 8);
    for (;;) {
        sem_wait(&answerReady);
        HRX_FUZZ_CHECK(GetMsg(&request, requests, 5000) == 0);
        const int replies = open(HRX_REPLY_Q, O_RDWR | O_CLOEXEC);
        HRX_FUZZ_CHECK(replies != -1 && fcntl(replies, F_SETPIPE_SZ, kReplyPipeBytes) != -1);
        HRX_FUZZ_CHECK(hrxfuzz::writeAll(replies, answer.raw.data(), answer.raw.size()));
        if (answer.thenValid)
            HRX_FUZZ_CHECK(PostMsg(&valid, replies) == 0);
        HRX_FUZZ_CHECK(hrxfuzz::writeAll(replies, zeros.data(), zeros.size()));
        close(replies);
        sem_post(&answered);
    }
    return nullptr;
}

void fillRequest(IpmiMsg &msg)
{
    memset(&msg, 0xA5, sizeof msg);
    msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetSdr);
    msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetSdr);
    msg.Length = 3;
    msg.Payload[0] = 0x10;
    msg.Payload[1] = 0x20;
    msg.Payload[2] = 0x30;
    // What the library writes before it posts.
    msg.MsgType = 1;
    msg.Origin = 0x81;
    msg.Channel = 0x0F;
    memcpy(msg.ReplyQueue, HRX_REPLY_Q, sizeof HRX_REPLY_Q);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HRX_DEBUG", "off", 1);
    static hrxdoubles::SimBmc *bmc = new hrxdoubles::SimBmc;  // HandlerHostPid 0: the pipe route
    (void)bmc;
    sem_init(&answerReady, 0, 0);
    sem_init(&answered, 0, 0);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, handler, nullptr) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * sizeof(IpmiMsg))
        return 0;
    FuzzedDataProvider in(data, size);
    answer.thenValid = in.ConsumeBool();
    answer.validLength = in.ConsumeIntegralInRange<uint32_t>(0, IPMI_MSG_PAYLOAD_MAX);
    answer.raw = in.ConsumeRemainingBytes<uint8_t>();
    fillValid(answer.validLength);

    static IpmiMsg msg, before;
    fillRequest(msg);
    memcpy(&before, &msg, sizeof msg);
    sem_post(&answerReady);
    const int rc = API_ExecuteCmd(&msg);
    sem_wait(&answered);

    HRX_FUZZ_CHECK(rc == 0 || rc == 0xFF);
    if (rc == 0xFF) {
        HRX_FUZZ_CHECK(memcmp(&msg, &before, sizeof msg) == 0);
        HRX_FUZZ_CHECK(!(answer.raw.empty() && answer.thenValid));
    } else {
        HRX_FUZZ_CHECK(msg.Length >= 1 && msg.Length <= IPMI_MSG_PAYLOAD_MAX);
        HRX_FUZZ_CHECK(!(answer.raw.empty() && !answer.thenValid));
    }
    if (answer.raw.empty() && answer.thenValid) {
        if (answer.validLength == 0) {
            HRX_FUZZ_CHECK(msg.Length == 1 && msg.Payload[0] == 0xFF);
        } else {
            HRX_FUZZ_CHECK(msg.Length == answer.validLength);
            HRX_FUZZ_CHECK(memcmp(msg.Payload, valid.Payload, answer.validLength) == 0);
        }
    }
    return 0;
}
