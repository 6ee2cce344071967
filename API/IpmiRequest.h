// One IPMI request, built in a stack record, run through API_ExecuteCmd
// and judged by its completion code and the length of its reply. What
// every request does alike (run, reserve, copyReply) is in
// IpmiRequest.cpp, once for all the families.
#ifndef HRXAPI_IPMIREQUEST_H
#define HRXAPI_IPMIREQUEST_H

#include <stdint.h>
#include <string.h>

#include "hrxapi/core.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"

namespace hrxapi {

// A reply of the completion code alone.
constexpr uint32_t kCodeOnly = 1;
// Completion code, then the two bytes of a reservation or record ID.
constexpr uint32_t kReplyWithId = 3;

class IpmiRequest {
public:
    // The header bytes that neither the request nor the pipe route sets
    // are cleared, so no stack content goes to the message handler.
    // Made without a command, the record waits for reserve().
    IpmiRequest() { memset(&msg_, 0, IPMI_MSG_HEADER_SIZE); }
    explicit IpmiRequest(hrxipmi::IpmiCommand cmd) : IpmiRequest() { prepare(cmd); }
    IpmiRequest(const IpmiRequest &) = delete;
    IpmiRequest &operator=(const IpmiRequest &) = delete;

    // Starts the next request in the same record; request bytes already
    // in Payload stay where they are.
    void prepare(hrxipmi::IpmiCommand cmd)
    {
        msg_.NetFnLun = hrxipmi::netFnLunOf(cmd);
        msg_.Cmd = hrxipmi::numberOf(cmd);
        msg_.Length = 0;
    }

    // Takes a reservation with reservation, then starts cmd in the same
    // record with the reservation ID, byte for byte as the reply gave it,
    // as its first two request bytes; the caller appends the rest. False
    // when the reservation failed or its reply lacks an ID byte: the
    // completion code is then the reservation's.
    bool reserve(hrxipmi::IpmiCommand reservation, hrxipmi::IpmiCommand cmd);

    // Request data bytes.
    void append(uint8_t b)
    {
        msg_.Payload[msg_.Length] = b;
        msg_.Length = msg_.Length + 1;
    }
    // p may be null when n is 0 (a caller's empty data).
    void append(const void *p, uint32_t n)
    {
        if (n == 0)
            return;
        memcpy(msg_.Payload + msg_.Length, p, n);
        msg_.Length = msg_.Length + n;
    }
    // A wire-order value (record ID, FRU offset), high byte first.
    void appendWireValue(uint16_t v)
    {
        hrxipmi::putWireValue(msg_.Payload + msg_.Length, v);
        msg_.Length = msg_.Length + 2;
    }

    // Runs the request; true when it succeeded with a reply of at least
    // replyBytes bytes (completion code included), so that the bytes a
    // result is taken from were really sent. When nothing was executed
    // the record reads as the one-byte reply kCcUnspecified, so no
    // request byte is ever taken for a completion code or a reply.
    bool run(uint32_t replyBytes = kCodeOnly);
    uint8_t completionCode() const { return cc_; }

    // Reply byte n (0 is the completion code) and the reply's Length.
    const uint8_t *reply() const { return msg_.Payload; }
    uint8_t reply(uint32_t n) const { return msg_.Payload[n]; }
    uint32_t replyLength() const { return msg_.Length; }

    // Copies reply bytes from to from+n-1 into dst; bytes that the reply
    // does not hold are cleared rather than taken from the request.
    void copyReply(void *dst, uint32_t n, uint32_t from = 0) const;

private:
    IpmiMsg msg_;
    uint8_t cc_ = hrxipmi::kCcUnspecified;
};

// Runs cmd with one request byte (a sensor number), or none when
// requestByte is null, and copies its first size reply bytes into dst
// (those the reply lacks cleared); false, dst untouched, when it did not
// succeed.
inline bool queryInto(hrxipmi::IpmiCommand cmd, const uint8_t *requestByte, void *dst, uint32_t size)
{
    IpmiRequest req(cmd);
    if (requestByte)
        req.append(*requestByte);
    if (!req.run())
        return false;
    req.copyReply(dst, size);
    return true;
}

inline bool queryInto(hrxipmi::IpmiCommand cmd, void *dst, uint32_t size)
{
    return queryInto(cmd, nullptr, dst, size);
}

}  // namespace hrxapi

#endif
