// Platform events for the BMC's event receiver.
#include "IpmiRequest.h"
#include "hrxapi/event.h"

namespace {

constexpr char kSource[] = "API/EventAPI";
constexpr uint8_t kCmdPlatformEvent = 0x02;
constexpr uint16_t kFailed = 0xFFFF;

}  // namespace

uint16_t API_PlatformEvtMsg(const uint8_t *event)
{
    hrx::IpmiRequest req(hrx::kNetFnLunSensorEvent, kCmdPlatformEvent);
    req.append(event, HRX_PLATFORM_EVENT_SIZE);
    if (req.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]EventAPI : Failed to add Platform Event Message\n", kSource,
                             __LINE__);
        return kFailed;
    }
    return 0;
}
