// What a family's subcommands get from the tool: their arguments, the
// output, library calls under the time limit, and the error line.
#ifndef HRXTOOL_COMMAND_H
#define HRXTOOL_COMMAND_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ExitStatus.h"
#include "Output.h"

namespace hrxtool {

// Ends a command: the tool prints "hrx: <text>" and exits with status.
struct Failure {
    int status;
    std::string text;
    int completionCode = -1;  // the message handler's, when it gave one
};

// What a library call may wait for; named by the time-limit message.
enum class Waits { kMessageHandler, kGlobalMutex, kNothing };

// The last reply that the message handler sent (host receive observer).
struct SeenReply {
    bool seen = false;
    uint8_t cmd = 0, netFnLun = 0;
    uint32_t length = 0;
    uint8_t bytes[16] = {};  // completion code and the first data bytes; zeros past the reply

    // The reply carried completion code cc (a reply of no bytes carries none).
    bool carries(uint8_t cc) const { return seen && length > 0 && bytes[0] == cc; }
};

class Command;

// The message handler's host as BmcSharedMem publishes it (HandlerHostPid):
// the process that answers /var/MsgHndlrQ.
struct HandlerHost {
    bool segment = false;  // BmcSharedMem exists
    uint32_t pid = 0;      // 0: none published
    bool alive = false;    // the process is there and no zombie
    std::string name;      // its command name, when it is alive
};
HandlerHost handlerHost();

// A family's subcommands.
struct Subcommand {
    const char *family;
    const char *name;   // "" for a family of one command
    const char *usage;  // the arguments
    const char *help;   // one line
    void (*run)(Command &);
    bool takesForce = false;
};

// Strict number syntax: decimal digits, or 0x and hex digits; nothing
// else (no sign, space or second prefix). False when not within max.
bool parseNumber(const std::string &s, unsigned long max, unsigned long &value);

class Command {
public:
    // quiet: what the library writes to standard error (perror) is
    // dropped, so that a failure shows as the tool's one line.
    Command(const Subcommand &sub, std::vector<std::string> args, Output &out, unsigned timeoutMs, int errFd,
            bool quiet, bool force);

    // "FAMILY COMMAND", or "FAMILY" for a family of one command.
    const std::string &name() const { return name_; }
    Output &out() { return out_; }
    // --force: do what the command would otherwise refuse as unsafe.
    bool force() const { return force_; }
    // The SDR cache's directory; empty: no cache.
    void useCache(std::string dir) { cacheDir_ = std::move(dir); }
    const std::string &cacheDir() const { return cacheDir_; }

    // Arguments: count checks and parsers that fail with the usage line.
    size_t argCount() const { return args_.size(); }
    void needArgs(size_t least, size_t most) const;
    const std::string &arg(size_t i) const { return args_.at(i); }
    // Decimal, or hex with 0x; within [0, max].
    unsigned long number(size_t i, unsigned long max) const;
    // ipmitool's syntax (raw's arguments): 0x and hex digits, 0 and octal
    // digits, or decimal; within [0, max].
    unsigned long cNumber(size_t i, unsigned long max) const;
    // Hex bytes, 0x optional, from argument `from` on.
    std::vector<uint8_t> bytes(size_t from) const;
    // A wrong command line: why (if said), then the command's usage line.
    [[noreturn]] void usage(const std::string &why = "") const;

    // Runs a library call under the time limit, watching for the reply.
    template <class F>
    auto call(Waits waits, F f)
    {
        arm(waits);
        auto result = f();
        disarm();
        return result;
    }
    const SeenReply &reply() const;
    // The reply to `request` carried completion code 0 and at least
    // `bytes` bytes (the completion code among them), enough for `what`;
    // otherwise the command fails, naming what the reply lacked.
    void needReply(const std::string &request, size_t bytes, const std::string &what) const;

    // The library said no: one line naming what failed and the
    // completion code that the message handler gave, if it gave one.
    [[noreturn]] void failed(const std::string &what) const;
    // Any other failure: "hrx: FAMILY COMMAND: text", exit status 1.
    [[noreturn]] void fail(const std::string &text) const;
    // A reply in hand that carries completion code cc (not 0): "text",
    // the code in JSON's error, and exit status 3 for 0xc3 (no answer in
    // time), else 1.
    [[noreturn]] void refused(uint8_t cc, const std::string &text) const;

    // The receive observer and the alarm, for the tool's main.
    static void observeReplies(bool on);
    // Every exchange's request and reply (bytes, length, completion code,
    // time, route) as lines on out; null: none.
    static void trace(FILE *out);

private:
    void arm(Waits waits);
    void disarm();

    const Subcommand &sub_;
    std::string name_;
    std::vector<std::string> args_;
    Output &out_;
    unsigned timeoutMs_;
    int errFd_;
    bool quiet_;
    bool force_;
    int savedStderr_ = -1;
    std::string cacheDir_;
};

}  // namespace hrxtool

#endif
