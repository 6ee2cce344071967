// One IPMI request, built in a stack record, run through API_ExecuteCmd
// and judged by its completion code.
#ifndef HRX_API_IPMIREQUEST_H
#define HRX_API_IPMIREQUEST_H

#include <stdint.h>
#include <string.h>

#include "hrxapi/core.h"

namespace hrx {

// IPMI completion codes that the library acts on.
enum : uint8_t {
    kCcOk = 0x00,
    kCcInvalidCommand = 0xC1,
    kCcReservationCancelled = 0xC5,
    // Also what a request reports when nothing executed it
    // (API_ExecuteCmd returned 0xFF): IPMI's "unspecified error".
    kCcUnspecified = 0xFF,
};

enum : uint8_t {
    kNetFnLunChassis = 0x00,
    kNetFnLunSensorEvent = 0x10,
    kNetFnLunApp = 0x18,
    kNetFnLunStorage = 0x28,
    kNetFnLunOem = 0xC8,
};

class IpmiRequest {
public:
    // The header bytes that neither the request nor the pipe route sets
    // are cleared, so no stack content goes to the message handler.
    IpmiRequest(uint8_t netFnLun, uint8_t cmd)
    {
        memset(&msg_, 0, IPMI_MSG_HEADER_SIZE);
        prepare(netFnLun, cmd);
    }
    IpmiRequest(const IpmiRequest &) = delete;
    IpmiRequest &operator=(const IpmiRequest &) = delete;

    // Starts the next request in the same record; request bytes already
    // in Payload stay where they are.
    void prepare(uint8_t netFnLun, uint8_t cmd)
    {
        msg_.NetFnLun = netFnLun;
        msg_.Cmd = cmd;
        msg_.Length = 0;
    }

    // Request data bytes.
    uint8_t *data() { return msg_.Payload; }
    void setLength(uint32_t n) { msg_.Length = n; }
    void append(uint8_t b) { msg_.Payload[msg_.Length] = b; msg_.Length = msg_.Length + 1; }
    // p may be null when n is 0 (a caller's empty data).
    void append(const void *p, uint32_t n)
    {
        if (n == 0)
            return;
        memcpy(msg_.Payload + msg_.Length, p, n);
        msg_.Length = msg_.Length + n;
    }

    // Runs the request; returns the completion code. When nothing was
    // executed the record reads as the one-byte reply kCcUnspecified,
    // so no request byte is ever taken for a completion code or a reply.
    uint8_t run()
    {
        if (API_ExecuteCmd(&msg_) == 0xFF) {
            msg_.Payload[0] = kCcUnspecified;
            msg_.Length = 1;
        }
        cc_ = msg_.Payload[0];
        return cc_;
    }
    uint8_t completionCode() const { return cc_; }
    bool ok() const { return cc_ == kCcOk; }
    // Succeeded with a reply of at least replyBytes bytes (completion code
    // included): the bytes a result is taken from were really sent.
    bool ok(uint32_t replyBytes) const { return cc_ == kCcOk && msg_.Length >= replyBytes; }

    // Reply byte n (0 is the completion code) and the reply's Length.
    const uint8_t *reply() const { return msg_.Payload; }
    uint8_t reply(uint32_t n) const { return msg_.Payload[n]; }
    uint32_t replyLength() const { return msg_.Length; }

    // Copies reply bytes from to from+n-1 into dst; bytes that the reply
    // does not hold are cleared rather than taken from the request.
    void copyReply(void *dst, uint32_t n, uint32_t from = 0) const
    {
        const uint32_t length = msg_.Length;
        uint32_t have = length > from ? length - from : 0;
        if (have > n)
            have = n;
        memcpy(dst, msg_.Payload + from, have);
        memset(static_cast<uint8_t *>(dst) + have, 0, n - have);
    }

    IpmiMsg &record() { return msg_; }

private:
    IpmiMsg msg_;
    uint8_t cc_ = kCcUnspecified;
};

// Runs a request without data and copies its first size reply bytes
// into dst (those the reply lacks cleared); false, dst untouched, when
// it did not succeed.
inline bool queryInto(uint8_t netFnLun, uint8_t cmd, void *dst, uint32_t size)
{
    IpmiRequest rq(netFnLun, cmd);
    if (rq.run() != kCcOk)
        return false;
    rq.copyReply(dst, size);
    return true;
}

// Takes a reservation with cmd in rq and moves its ID, byte for byte,
// from reply bytes 1 and 2 to request bytes 0 and 1 of the request that
// follows in the same record. A reply without both ID bytes fails.
inline bool reserveInto(IpmiRequest &rq, uint8_t netFnLun, uint8_t cmd)
{
    rq.prepare(netFnLun, cmd);
    rq.run();
    if (!rq.ok(3))
        return false;
    uint8_t *data = rq.data();
    data[0] = data[1];
    data[1] = data[2];
    return true;
}

}  // namespace hrx

#endif
