#include "Tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Command.h"
#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/core.h"
#include "hrxhost.h"

namespace hrxtool {

namespace {

constexpr unsigned kDefaultTimeoutMs = 3000;

// The time limit. API_ExecuteCmd waits for a reply without limit, and
// nothing in the library can be told to stop waiting, so a call that
// outlives the limit ends the process: the alarm's handler writes the
// prepared line and exits. That is sound because nothing is half done
// that outlives the process: the kernel closes its pipes, drops its
// exchange lock and detaches its segments, and the reply that may still
// come is dropped as stale by the next caller's exchange.
char timeoutLine[256];
size_t timeoutLineLength;
int timeoutFd = STDERR_FILENO;

void onAlarm(int)
{
    ssize_t ignored = write(timeoutFd, timeoutLine, timeoutLineLength);
    (void)ignored;
    _exit(kExitTimeout);
}

SeenReply lastReply;

void observe(const void *record, int, void *)
{
    const auto *msg = static_cast<const IpmiMsg *>(record);
    lastReply.seen = true;
    lastReply.cmd = msg->Cmd;
    lastReply.netFnLun = msg->NetFnLun;
    lastReply.length = msg->Length;
    memcpy(lastReply.bytes, msg->Payload, sizeof lastReply.bytes);
}

std::vector<Subcommand> allCommands()
{
    std::vector<Subcommand> all;
    for (auto family : kFamilies) {
        auto commands = family();
        all.insert(all.end(), commands.begin(), commands.end());
    }
    return all;
}

void printUsage(FILE *f, const std::vector<Subcommand> &commands)
{
    fprintf(f,
            "usage: hrx [--json] [--timeout SECONDS] [--debug] FAMILY COMMAND [ARG]...\n"
            "  --json      JSON instead of aligned tables\n"
            "  --timeout   time limit of each library call (default %u s; 0: none)\n"
            "  --debug     show the library's debug output too\n"
            "Numbers are decimal or 0x hex; BYTES are hex, 0x optional; record IDs,\n"
            "offsets and sizes are IPMI's.\n",
            kDefaultTimeoutMs / 1000);
    for (const Subcommand &c : commands)
        fprintf(f, "  hrx %s%s%s %s\n", c.family, *c.name ? " " : "", c.name, c.usage);
}

}  // namespace

Command::Command(std::string name, std::vector<std::string> args, Output &out, unsigned timeoutMs, int errFd,
                 bool quiet)
    : name_(std::move(name)), args_(std::move(args)), out_(out), timeoutMs_(timeoutMs), errFd_(errFd),
      quiet_(quiet)
{
}

void Command::usage(const char *text) const
{
    throw Failure{kExitUsage, name_ + ": usage: hrx " + name_ + " " + text};
}

void Command::needArgs(size_t least, size_t most, const char *usageText) const
{
    if (args_.size() < least || args_.size() > most)
        usage(usageText);
}

unsigned long Command::number(size_t i, unsigned long max) const
{
    const std::string &s = args_.at(i);
    const bool isHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s.c_str() + (isHex ? 2 : 0), &end, isHex ? 16 : 10);
    if (s.empty() || s[0] == '-' || *end || errno || v > max)
        throw Failure{kExitUsage, name_ + ": \"" + s + "\" is not a number from 0 to " + std::to_string(max)};
    return v;
}

std::vector<uint8_t> Command::bytes(size_t from) const
{
    std::vector<uint8_t> out;
    for (size_t i = from; i < args_.size(); i++) {
        std::string s = args_[i];
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
            s = s.substr(2);
        char *end = nullptr;
        unsigned long v = strtoul(s.c_str(), &end, 16);
        if (s.empty() || s.size() > 2 || *end)
            throw Failure{kExitUsage, name_ + ": \"" + args_[i] + "\" is not a hex byte"};
        out.push_back(uint8_t(v));
    }
    return out;
}

void Command::arm(Waits waits)
{
    lastReply = SeenReply();
    timeoutFd = errFd_;
    if (quiet_) {
        fflush(stderr);
        savedStderr_ = dup(STDERR_FILENO);
        if (timeoutFd == STDERR_FILENO)
            timeoutFd = savedStderr_;
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    if (timeoutMs_ == 0 || waits == Waits::kNothing)
        return;
    const char *what = waits == Waits::kGlobalMutex ? "could not take the global mutex"
                                                    : "no answer from the message handler on " HRX_MSGHNDLR_Q;
    int n = snprintf(timeoutLine, sizeof timeoutLine, "hrx: %s: %s within %.3g s\n", name_.c_str(), what,
                     timeoutMs_ / 1000.0);
    timeoutLineLength = n < 0 ? 0 : std::min(size_t(n), sizeof timeoutLine - 1);
    struct sigaction sa = {};
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval limit = {};
    limit.it_value.tv_sec = timeoutMs_ / 1000;
    limit.it_value.tv_usec = (timeoutMs_ % 1000) * 1000;
    setitimer(ITIMER_REAL, &limit, nullptr);
}

void Command::disarm()
{
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (savedStderr_ >= 0) {
        fflush(stderr);
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
        savedStderr_ = -1;
    }
}

const SeenReply &Command::reply() const
{
    return lastReply;
}

void Command::failed(const std::string &what) const
{
    std::string why;
    struct stat st;
    if (lastReply.seen && lastReply.length > 0 && lastReply.bytes[0] != 0)
        why = "completion code " + describeCompletionCode(lastReply.bytes[0]);
    else if (lastReply.seen)
        why = "the reply was not what the library needs";
    else if (shmget(BMC_SHM_KEY, 0, 0) == -1)
        why = "nothing executed: BmcSharedMem is missing (is the BMC core running?)";
    else if (stat(HRX_MSGHNDLR_Q, &st) != 0 || !S_ISFIFO(st.st_mode))
        why = "nothing executed: " HRX_MSGHNDLR_Q " is missing (is the message handler running?)";
    else
        why = "no reply from the message handler";
    throw Failure{kExitFailed, name_ + ": " + what + " failed: " + why};
}

int hrxTool(int argc, char **argv, FILE *out, FILE *err)
{
    const std::vector<Subcommand> commands = allCommands();
    bool json = false, debug = false, force = false;
    unsigned timeoutMs = kDefaultTimeoutMs;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "--json")) {
            json = true;
        } else if (!strcmp(argv[i], "--debug")) {
            debug = true;
        } else if (!strcmp(argv[i], "--force")) {
            force = true;
        } else if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
            char *end = nullptr;
            double s = strtod(argv[++i], &end);
            if (*end || !(s >= 0 && s <= 3600)) {
                fprintf(err, "hrx: --timeout takes seconds, 0 to 3600\n");
                return kExitUsage;
            }
            timeoutMs = unsigned(s * 1000);
        } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            printUsage(out, commands);
            return kExitOk;
        } else {
            fprintf(err, "hrx: unknown option %s\n", argv[i]);
            return kExitUsage;
        }
    }
    if (argc - i < 1) {
        printUsage(err, commands);
        return kExitUsage;
    }
    // "FAMILY COMMAND ARGS", or "FAMILY ARGS" for a family of one command.
    const Subcommand *found = nullptr;
    int first = i + 2;
    for (const Subcommand &c : commands)
        if (!strcmp(c.family, argv[i]) && i + 1 < argc && !strcmp(c.name, argv[i + 1]))
            found = &c;
    for (const Subcommand &c : commands)
        if (!found && !strcmp(c.family, argv[i]) && !*c.name) {
            found = &c;
            first = i + 1;
        }
    if (!found) {
        fprintf(err, "hrx: no command \"%s%s%s\"; hrx --help lists them\n", argv[i], i + 1 < argc ? " " : "",
                i + 1 < argc ? argv[i + 1] : "");
        return kExitUsage;
    }

    // The library's own failure lines would only repeat the one line
    // that the tool prints.
    const char *previousDebug = getenv("HRX_DEBUG");
    const std::string savedDebug = previousDebug ? previousDebug : "";
    if (!debug)
        setenv("HRX_DEBUG", "off", 1);
    hrxhost_set_receive_observer(observe, nullptr);

    Output output;
    int status = kExitOk;
    try {
        Command command(std::string(found->family) + (*found->name ? " " : "") + found->name,
                        std::vector<std::string>(argv + first, argv + argc), output, timeoutMs, fileno(err), !debug);
        command.setForce(force);
        found->run(command);
        output.render(out, json);
    } catch (const Failure &f) {
        output.render(out, json);
        fprintf(err, "hrx: %s\n", f.text.c_str());
        status = f.status;
    }
    fflush(out);
    hrxhost_set_receive_observer(nullptr, nullptr);
    if (!debug) {
        if (previousDebug)
            setenv("HRX_DEBUG", savedDebug.c_str(), 1);
        else
            unsetenv("HRX_DEBUG");
    }
    return status;
}

}  // namespace hrxtool
