// FRU inventory devices: area size, reading and writing byte ranges
// through the message handler's storage commands.
#include "hrx/bytes.h"
#include "IpmiRequest.h"
#include "LogLine.h"
#include "hrxapi/fru.h"

namespace {

constexpr char kSource[] = "API/FRUAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
// Writing fails with the reading line.
constexpr struct {
    hrx::LogLine sizeFailed{DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to get FRU area size\n"};
    hrx::LogLine accessFailed{DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to Read FRU device\n"};
} kLog;

constexpr uint16_t kFailed = 0xFFFF;
// Completion code and the two size bytes.
constexpr uint32_t kAreaInfoReply = 3;
// Completion code and the count byte, data after them.
constexpr uint32_t kCountReply = 2;
// Payload less the device ID and the two offset bytes.
constexpr uint32_t kWriteMax = IPMI_MSG_PAYLOAD_MAX - 3;

// Request bytes 0 to 2, common to reading and writing.
void address(hrx::IpmiRequest &rq, uint8_t deviceId, uint16_t offset)
{
    rq.append(deviceId);
    rq.appendWireValue(offset);
}

}  // namespace

uint16_t API_GetFRUDeviceSize(uint8_t deviceId)
{
    hrx::IpmiRequest rq(hrx::kCmdGetFruAreaInfo);
    rq.append(deviceId);
    if (!rq.run(kAreaInfoReply)) {
        HRX_LOG(kLog.sizeFailed);
        return kFailed;
    }
    return hrx::wireValue(rq.reply() + 1);
}

uint16_t API_ReadFRUDevice(uint8_t deviceId, uint16_t offset, uint8_t count, uint8_t *buffer)
{
    hrx::IpmiRequest rq(hrx::kCmdReadFruData);
    address(rq, deviceId, offset);
    rq.append(count);
    if (!rq.run(kCountReply)) {
        HRX_LOG(kLog.accessFailed);
        return kFailed;
    }
    // The buffer holds what was asked for; a reply that states more, or
    // states more than it carries, gets no further.
    uint32_t n = rq.reply(1);
    if (n > count)
        n = count;
    if (n > rq.replyLength() - kCountReply)
        n = rq.replyLength() - kCountReply;
    rq.copyReply(buffer, n, kCountReply);
    return uint16_t(n);
}

uint16_t API_WriteFRUDevice(uint8_t deviceId, uint16_t offset, uint16_t count, const uint8_t *data)
{
    hrx::IpmiRequest rq(hrx::kCmdWriteFruData);
    // A range that Payload cannot carry is never sent.
    bool written = false;
    if (count <= kWriteMax) {
        address(rq, deviceId, offset);
        rq.append(data, count);
        written = rq.run(kCountReply);
    }
    if (!written) {
        HRX_LOG(kLog.accessFailed);
        return kFailed;
    }
    return rq.reply(1);
}
