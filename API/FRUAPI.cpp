// FRU inventory devices: area size, reading and writing byte ranges
// through the message handler's storage commands.
#include "IpmiRequest.h"
#include "LogLine.h"
#include "hrxapi/fru.h"
#include "hrxipmi/bytes.h"

namespace {

constexpr char kSource[] = "API/FRUAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
// Writing fails with the reading line.
constexpr struct {
    hrxshared::LogLine sizeFailed{DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to get FRU area size\n"};
    hrxshared::LogLine accessFailed{DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to Read FRU device\n"};
} kLog;

constexpr uint16_t kFailed = 0xFFFF;
// Completion code and the two size bytes.
constexpr uint32_t kAreaInfoReply = 3;
// Completion code and the count byte, data after them.
constexpr uint32_t kCountReply = 2;
// Payload less the device ID and the two offset bytes.
constexpr uint32_t kWriteMax = IPMI_MSG_PAYLOAD_MAX - 3;

// Request bytes 0 to 2, common to reading and writing.
void address(hrxapi::IpmiRequest &req, uint8_t deviceId, uint16_t offset)
{
    req.append(deviceId);
    req.appendWireValue(offset);
}

}  // namespace

uint16_t API_GetFRUDeviceSize(uint8_t deviceId)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdGetFruAreaInfo);
    req.append(deviceId);
    if (!req.run(kAreaInfoReply)) {
        HRX_LOG(kLog.sizeFailed);
        return kFailed;
    }
    return hrxipmi::wireValue(req.reply() + 1);
}

uint16_t API_ReadFRUDevice(uint8_t deviceId, uint16_t offset, uint8_t count, uint8_t *buffer)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdReadFruData);
    address(req, deviceId, offset);
    req.append(count);
    if (!req.run(kCountReply)) {
        HRX_LOG(kLog.accessFailed);
        return kFailed;
    }
    // The buffer holds what was asked for; a reply that states more, or
    // states more than it carries, gets no further.
    uint32_t n = req.reply(1);
    if (n > count)
        n = count;
    if (n > req.replyLength() - kCountReply)
        n = req.replyLength() - kCountReply;
    req.copyReply(buffer, n, kCountReply);
    return uint16_t(n);
}

uint16_t API_WriteFRUDevice(uint8_t deviceId, uint16_t offset, uint16_t count, const uint8_t *data)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdWriteFruData);
    // A range that Payload cannot carry is never sent.
    bool written = false;
    if (count <= kWriteMax) {
        address(req, deviceId, offset);
        req.append(data, count);
        written = req.run(kCountReply);
    }
    if (!written) {
        HRX_LOG(kLog.accessFailed);
        return kFailed;
    }
    return req.reply(1);
}
