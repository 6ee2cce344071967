// What the BMC says about itself (self test, firmware release), and the
// OEM command that puts sensor thresholds back to their defaults.
#include "IpmiRequest.h"
#include "LogLine.h"
#include "hrxapi/device.h"

namespace {

constexpr char kSource[] = "API/IPMIDeviceAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine selfTestFailed{DBG_CMD_FAILURE, "[%s:%d]IPMI Self Test Failed"};
    hrxshared::LogLine deviceIdFailed{DBG_CMD_FAILURE, "[%s:%d]Get Device ID info Failed "};
} kLog;

constexpr uint8_t kSelfTestPassed = 0x55;

// Get Device ID reply positions (completion code at 0) of what the
// release record carries.
constexpr uint32_t kFirmwareRevision1 = 3;
constexpr uint32_t kFirmwareRevision2 = 4;
constexpr uint32_t kAuxFirmwareRevision = 12;
constexpr uint32_t kDeviceIdReplySize = 16;

}  // namespace

uint16_t API_IPMISelfTest(void)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdGetSelfTestResults);
    const bool ran = req.run();
    // A reply without its result byte reads as 0 there, never as a pass.
    uint8_t reply[2];
    req.copyReply(reply, sizeof reply);
    if (ran && reply[1] == kSelfTestPassed)
        return 0;
    HRX_LOG(kLog.selfTestFailed);
    return 0xFFFF;
}

uint8_t API_ReleaseInfo(uint8_t *info)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdGetDeviceId);
    if (!req.run()) {
        HRX_LOG(kLog.deviceIdFailed);
        return 0xFF;
    }
    // Revisions that a short reply doesn't carry (the auxiliary one is
    // optional) are given as zeros.
    uint8_t reply[kDeviceIdReplySize];
    req.copyReply(reply, sizeof reply);
    const uint8_t record[HRX_RELEASE_INFO_SIZE] = {
        reply[0],
        reply[kFirmwareRevision1],
        reply[kFirmwareRevision2],
        reply[kAuxFirmwareRevision],
        reply[kAuxFirmwareRevision + 1],
        reply[kAuxFirmwareRevision + 2],
        reply[kAuxFirmwareRevision + 3],
    };
    memcpy(info, record, sizeof record);
    return 6;
}

uint8_t API_RestoreThresholdsHysteresis(void)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdOemRestoreThresholdsHysteresis);
    return req.run() ? 0 : 0xFF;
}
