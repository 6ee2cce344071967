// What a family's subcommands get from the tool: their arguments, the
// output, library calls under the time limit, and the error line.
#ifndef HRXTOOL_COMMAND_H
#define HRXTOOL_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "Output.h"
#include "Tool.h"

namespace hrxtool {

// Ends a command: the tool prints "hrx: <text>" and exits with status.
struct Failure {
    int status;
    std::string text;
};

// What a library call may wait for; named by the time-limit message.
enum class Waits { kMessageHandler, kGlobalMutex, kNothing };

// The last reply that the message handler sent (host receive observer).
struct SeenReply {
    bool seen = false;
    uint8_t cmd = 0, netFnLun = 0;
    uint32_t length = 0;
    uint8_t bytes[16] = {};  // completion code and the first data bytes
};

class Command {
public:
    // name: "FAMILY COMMAND", or "FAMILY" for a family of one command.
    // quiet: what the library writes to standard error (perror) is
    // dropped, so that a failure shows as the tool's one line.
    Command(std::string name, std::vector<std::string> args, Output &out, unsigned timeoutMs, int errFd, bool quiet);

    // --force: do what the command would otherwise refuse as unsafe.
    bool force() const { return force_; }
    void setForce(bool force) { force_ = force; }

    const std::string &name() const { return name_; }
    Output &out() { return out_; }

    // Arguments: count checks and parsers that fail with a usage line.
    size_t argCount() const { return args_.size(); }
    void needArgs(size_t least, size_t most, const char *usage) const;
    const std::string &arg(size_t i) const { return args_.at(i); }
    // Decimal, or hex with 0x; within [0, max].
    unsigned long number(size_t i, unsigned long max) const;
    // Hex bytes, 0x optional, from argument `from` on.
    std::vector<uint8_t> bytes(size_t from) const;
    [[noreturn]] void usage(const char *text) const;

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

    // The library said no: one line naming what failed and the
    // completion code that the message handler gave, if it gave one.
    [[noreturn]] void failed(const std::string &what) const;

private:
    void arm(Waits waits);
    void disarm();

    std::string name_;
    std::vector<std::string> args_;
    Output &out_;
    unsigned timeoutMs_;
    int errFd_;
    bool quiet_;
    bool force_ = false;
    int savedStderr_ = -1;
};

// A family's subcommands.
struct Subcommand {
    const char *family;
    const char *name;
    const char *usage;
    void (*run)(Command &);
};

}  // namespace hrxtool

#endif
