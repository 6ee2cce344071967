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

// Reads the first line of a file (the board's password file); empty when
// the file can't be read.
std::string readFirstLine(const std::string &path);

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
    int exchange(uint8_t netFn, uint8_t lun, uint8_t cmd, const uint8_t *data, size_t length,
                 uint8_t *reply, size_t capacity);

    // Keeps an idle session from expiring: Get Device ID.
    void keepAlive();

    const std::string &lastError() const { return error_; }

    // The engine ends a session after 30 s without traffic; keep-alives
    // go well inside both that and our own session time-out.
    static constexpr unsigned kKeepAliveMs = 2000;

private:
    bool connect();
    void close();

    LanSettings settings_;
    ipmi_ctx *ctx_ = nullptr;
    std::string error_;
};

}  // namespace hrxboard

#endif
