// Platform events for the BMC's event receiver.
#include "IpmiRequest.h"
#include "LogLine.h"
#include "hrxapi/event.h"

namespace {

constexpr char kSource[] = "API/EventAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine eventFailed{DBG_CMD_FAILURE, "[%s:%d]EventAPI : Failed to add Platform Event Message\n"};
} kLog;

constexpr uint16_t kFailed = 0xFFFF;

}  // namespace

uint16_t API_PlatformEvtMsg(const uint8_t *event)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdPlatformEvent);
    req.append(event, HRX_PLATFORM_EVENT_SIZE);
    if (!req.run()) {
        HRX_LOG(kLog.eventFailed);
        return kFailed;
    }
    return 0;
}
