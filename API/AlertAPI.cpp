// LAN alerts through the PEF task, and the test of an alert destination
// with Alert Immediate.
#include "IpmiRequest.h"
#include "QueueOpen.h"
#include "hrxapi/event.h"

namespace {

constexpr char kSource[] = "API/AlertAPI";
constexpr uint32_t kMsgTypeLanAlert = 1;
constexpr uint8_t kAlertStringSelector = 1;
constexpr uint32_t kOptionalEventBytes = 8;
constexpr uint16_t kFailed = 0xFFFF;

// The destination was tried: these answer the test, they don't fail it.
bool answersAlertTest(uint8_t cc)
{
    return cc == hrxipmi::kCcOk || cc == hrxipmi::kCcAlertInProgress || cc == hrxipmi::kCcDestinationUnavailable;
}

}  // namespace

uint16_t API_SendLANAlert(const uint8_t *alert, uint8_t code)
{
    IpmiMsg msg;
    hrxapi::startTaskMessage(msg, kMsgTypeLanAlert);
    msg.Cmd = code;
    msg.Length = HRX_LAN_ALERT_SIZE;
    memcpy(msg.Payload, alert, HRX_LAN_ALERT_SIZE);
    // Never waits: a PEF task that is behind costs the caller this alert,
    // not its own progress.
    const int posted = hrxapi::postToTask(msg, HRX_PEFTASK_Q, hrxapi::Post::kNonBlocking, kSource, __LINE__);
    // The caller gets the result's low 16 bits; a failure whose low bits
    // are all zero must not read as posted.
    return posted != 0 && uint16_t(posted) == 0 ? kFailed : uint16_t(posted);
}

uint16_t API_AlertTest(uint8_t channel, uint8_t destination, uint8_t *response)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdAlertImmediate);
    req.append(channel);
    req.append(destination);
    req.append(kAlertStringSelector);
    // The optional event data would be sent as whatever the stack held;
    // zeros make every test alert the same.
    for (uint32_t i = 0; i < kOptionalEventBytes; i++)
        req.append(0);

    req.run();
    // The buffer's size is known only as HRX_ALERT_TEST_RESPONSE_MAX: a
    // longer reply is cut there and is not an answer.
    const uint32_t length = req.replyLength();
    const bool fits = length <= HRX_ALERT_TEST_RESPONSE_MAX;
    memcpy(response, req.reply(), fits ? length : HRX_ALERT_TEST_RESPONSE_MAX);
    return fits && answersAlertTest(req.completionCode()) ? uint16_t(length) : kFailed;
}
