#include "Lan.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include <freeipmi/freeipmi.h>

#include "hrxipmi/ipmi.h"

namespace hrxboard {

namespace {

constexpr uint8_t kCipherSuite = 3;      // HMAC-SHA1, HMAC-SHA1-96, AES-CBC-128
constexpr unsigned kRetransmitMs = 100;  // resend a lost datagram
constexpr size_t kRequestMax = 256;      // command byte and request data
// The engine answers "highest privilege" (0) in the open session
// response with 0, which libfreeipmi refuses unless told to ask for the
// privilege level it wants.
constexpr unsigned kWorkarounds = IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE;

void sleepMs(unsigned ms)
{
    struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

LanSession::LanSession(const LanSettings &settings) : settings_(settings)
{
}

LanSession::~LanSession()
{
    close();
}

bool LanSession::connect()
{
    close();
    ctx_ = ipmi_ctx_create();
    if (!ctx_) {
        error_ = "cannot create an IPMI context";
        return false;
    }
    const std::string host = settings_.host + ":" + std::to_string(settings_.port);
    if (ipmi_ctx_open_outofband_2_0(ctx_, host.c_str(), settings_.user.c_str(), settings_.password.c_str(), nullptr, 0,
                                    IPMI_PRIVILEGE_LEVEL_ADMIN, kCipherSuite, kSessionTimeoutMs, kRetransmitMs,
                                    kWorkarounds, IPMI_FLAGS_DEFAULT) < 0) {
        error_ = std::string("session to ") + host + ": " + ipmi_ctx_errormsg(ctx_);
        ipmi_ctx_destroy(ctx_);
        ctx_ = nullptr;
        return false;
    }
    return true;
}

void LanSession::close()
{
    if (!ctx_)
        return;
    ipmi_ctx_close(ctx_);
    ipmi_ctx_destroy(ctx_);
    ctx_ = nullptr;
}

bool LanSession::open(unsigned waitMs)
{
    constexpr unsigned kStepMs = 50;
    for (unsigned waited = 0;; waited += kStepMs) {
        if (connect())
            return true;
        if (waited >= waitMs)
            return false;
        sleepMs(kStepMs);
    }
}

int LanSession::exchange(uint8_t netFn, uint8_t lun, uint8_t cmd, const uint8_t *data, size_t length, uint8_t *reply,
                         size_t capacity)
{
    if (length + 1 > kRequestMax || capacity < 1)
        return -1;
    uint8_t request[kRequestMax];
    request[0] = cmd;
    if (length)
        memcpy(request + 1, data, length);
    uint8_t response[kRequestMax + 16];

    // A broken session (the engine restarted, or dropped it) is reopened
    // and the request sent once more.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!ctx_ && !connect())
            return -1;
        int n = ipmi_cmd_raw(ctx_, lun, netFn, request, unsigned(length + 1), response, sizeof response);
        if (n >= 2) {
            // response[0] echoes the command; the completion code follows.
            size_t replyLength = size_t(n - 1) < capacity ? size_t(n - 1) : capacity;
            memcpy(reply, response + 1, replyLength);
            return int(replyLength);
        }
        error_ = n < 0 ? ipmi_ctx_errormsg(ctx_) : "short reply";
        close();
    }
    return -1;
}

void LanSession::keepAlive()
{
    // Only an open session is kept: an engine that has stopped answering
    // is tried again by the next request, not here, so that no request
    // waits behind a reopen that nobody asked for.
    if (!ctx_)
        return;
    uint8_t request[1] = {hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId)}, response[64];
    if (ipmi_cmd_raw(ctx_, hrxipmi::kLunBmc, hrxipmi::kNetFnApp, request, sizeof request, response, sizeof response) <
        2) {
        error_ = ipmi_ctx_errormsg(ctx_);
        close();
    }
}

}  // namespace hrxboard
