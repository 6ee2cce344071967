// What every IPMI request of the library does alike, out of line: one
// copy for all the families instead of one in every caller.
#include "IpmiRequest.h"

namespace hrxapi {

bool IpmiRequest::reserve(hrxipmi::IpmiCommand reservation, hrxipmi::IpmiCommand cmd)
{
    prepare(reservation);
    if (!run(kReplyWithId))
        return false;
    prepare(cmd);
    msg_.Payload[0] = msg_.Payload[1];
    msg_.Payload[1] = msg_.Payload[2];
    msg_.Length = 2;
    return true;
}

bool IpmiRequest::run(uint32_t replyBytes)
{
    if (API_ExecuteCmd(&msg_) == hrxipmi::kNotExecuted) {
        msg_.Payload[0] = hrxipmi::kCcUnspecified;
        msg_.Length = 1;
    }
    cc_ = msg_.Payload[0];
    // Every reply that executed holds its completion code: only a longer
    // minimum needs the length.
    return cc_ == hrxipmi::kCcOk && (replyBytes <= kCodeOnly || msg_.Length >= replyBytes);
}

void IpmiRequest::copyReply(void *dst, uint32_t n, uint32_t from) const
{
    const uint32_t length = msg_.Length;
    uint32_t have = length > from ? length - from : 0;
    if (have > n)
        have = n;
    memcpy(dst, msg_.Payload + from, have);
    memset(static_cast<uint8_t *>(dst) + have, 0, n - have);
}

}  // namespace hrxapi
