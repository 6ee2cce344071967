// One IPMI-over-LAN session (IPMI 2.0, RMCP+) to the board's BMC engine,
// kept open across idle periods and reopened when it breaks.
#ifndef HRXBOARD_LAN_H
#define HRXBOARD_LAN_H

#include <cstddef>
#include <cstdint>
#include <string>

struct ipmi_ctx;

namespace hrxboard {

struct LanSettings {
    std::string host = "127.0.0.1";
    unsigned port = 623;
    std::string user = "admin";
    std::string password;
};

class LanSession {
public:
    explicit LanSession(const LanSettings &settings);
    ~LanSession();
    LanSession(const LanSession &) = delete;
    LanSession &operator=(const LanSession &) = delete;

    // Opens the session, trying for up to waitMs while the engine starts.
    bool open(unsigned waitMs);

    // One command: request data (without the command byte) in, reply
    // (completion code first) out. Returns the reply's length, or -1 when
    // the engine gave no answer even after the session was reopened once.
    int exchange(uint8_t netFn, uint8_t lun, uint8_t cmd, const uint8_t *data, size_t length, uint8_t *reply,
                 size_t capacity);

    // Keeps an idle session from expiring: Get Device ID. A session that
    // breaks is closed, not reopened.
    void keepAlive();

    const std::string &lastError() const { return error_; }

    // How long one request, or the opening of a session, waits for the
    // engine (libfreeipmi gives up at the first resend past it: a request
    // about 0.6 s, an opening 0.4 s). It is also libfreeipmi's idle limit:
    // a session without traffic for that long is dead on its side. The
    // console tool gives up on a command after 3 s; a request that meets a
    // silent engine costs the request and one reopen (1 s), and once the
    // session is gone a reopen alone, so that even behind another task's
    // request the caller gets 0xC3 within about 1.5 s, and a late reply
    // never reaches the next caller.
    static constexpr unsigned kSessionTimeoutMs = 400;
    // Keep-alives go well inside both that and the engine's 30 s.
    static constexpr unsigned kKeepAliveMs = kSessionTimeoutMs / 3;

private:
    bool connect();
    void close();

    LanSettings settings_;
    ipmi_ctx *ctx_ = nullptr;
    std::string error_;
};

}  // namespace hrxboard

#endif
