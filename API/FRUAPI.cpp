// FRU inventory devices: area size, reading and writing byte ranges
// through the message handler's storage commands.
#include "Bytes.h"
#include "IpmiRequest.h"
#include "hrxapi/fru.h"

namespace {

constexpr char kSource[] = "API/FRUAPI";

enum : uint8_t {
    kCmdGetFruAreaInfo = 0x10,
    kCmdReadFruData = 0x11,
    kCmdWriteFruData = 0x12,
};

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
    uint8_t wire[2];
    hrx::putWireValue(wire, offset);
    rq.append(wire, sizeof wire);
}

}  // namespace

uint16_t API_GetFRUDeviceSize(uint8_t deviceId)
{
    hrx::IpmiRequest rq(hrx::kNetFnLunStorage, kCmdGetFruAreaInfo);
    rq.append(deviceId);
    rq.run();
    if (!rq.ok(kAreaInfoReply)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to get FRU area size\n", kSource, __LINE__);
        return kFailed;
    }
    return hrx::wireValue(rq.reply() + 1);
}

uint16_t API_ReadFRUDevice(uint8_t deviceId, uint16_t offset, uint8_t count, uint8_t *buffer)
{
    hrx::IpmiRequest rq(hrx::kNetFnLunStorage, kCmdReadFruData);
    address(rq, deviceId, offset);
    rq.append(count);
    rq.run();
    if (!rq.ok(kCountReply)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to Read FRU device\n", kSource, __LINE__);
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
    hrx::IpmiRequest rq(hrx::kNetFnLunStorage, kCmdWriteFruData);
    // A range that Payload cannot carry is never sent.
    bool written = false;
    if (count <= kWriteMax) {
        address(rq, deviceId, offset);
        rq.append(data, count);
        rq.run();
        written = rq.ok(kCountReply);
    }
    if (!written) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]FRUAPI : Failed to Read FRU device\n", kSource, __LINE__);
        return kFailed;
    }
    return rq.reply(1);
}
