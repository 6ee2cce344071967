#include "Command.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Ipmi.h"
#include "hrxapi/core.h"
#include "hrxhost.h"
#include "hrxipmi/bytes.h"

namespace hrxtool {

namespace {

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

// May only do what is async-signal-safe: write() and _exit() are, snprintf() is not, which is why
// arm() prepares the line before it starts the timer.
void onAlarm(int)
{
    ssize_t ignored = write(timeoutFd, timeoutLine, timeoutLineLength);
    (void)ignored;
    _exit(kExitTimeout);
}

SeenReply lastReply;

// --trace: every exchange on standard error, as it happens; written to a
// descriptor of its own, since standard error is /dev/null while the
// library runs (quiet).
int traceFd = -1;
struct Pending {
    bool posted = false;
    uint8_t netFnLun = 0, cmd = 0;
    timespec at = {};
} pending;

double msSince(const timespec &then)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - then.tv_sec) * 1e3 + double(now.tv_nsec - then.tv_nsec) / 1e6;
}

std::string netFnCmd(uint8_t netFnLun, uint8_t cmd)
{
    char b[48];
    snprintf(b, sizeof b, "NetFn 0x%02x Cmd 0x%02x", netFnLun >> 2, cmd);
    return b;
}

void traceRecord(const char *what, const IpmiMsg &msg, const std::string &more)
{
    const uint32_t length = std::min<uint32_t>(msg.Length, IPMI_MSG_PAYLOAD_MAX);
    dprintf(traceFd, "trace: %-7s %s, %u bytes%s%s%s\n", what, netFnCmd(msg.NetFnLun, msg.Cmd).c_str(),
            unsigned(msg.Length), more.c_str(), length ? ": " : "", hexBytes(msg.Payload, length).c_str());
}

void observe(const void *record, int, void *)
{
    const auto *msg = static_cast<const IpmiMsg *>(record);
    if (traceFd >= 0) {
        char more[96];
        int n = snprintf(more, sizeof more, ", in %.3f ms", pending.posted ? msSince(pending.at) : 0.0);
        if (msg->Length > 0 && n > 0)
            snprintf(more + n, sizeof more - size_t(n), ", completion code 0x%02x", msg->Payload[0]);
        traceRecord("reply", *msg, more);
        pending.posted = false;
    }
    lastReply.seen = true;
    lastReply.cmd = msg->Cmd;
    lastReply.netFnLun = msg->NetFnLun;
    lastReply.length = msg->Length;
    memset(lastReply.bytes, 0, sizeof lastReply.bytes);
    memcpy(lastReply.bytes, msg->Payload, std::min<size_t>(msg->Length, sizeof lastReply.bytes));
}

using PostFunction = int (*)(void *, int);

// What went out on a queue, under --trace.
void tracePost(const void *msg, int fd, int rc)
{
    const IpmiMsg &m = *static_cast<const IpmiMsg *>(msg);
    // The queue that the descriptor is open on; a request names the
    // queue of its reply, a task's one-way message none.
    char path[64] = {}, link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, path, sizeof path - 1) <= 0)
        snprintf(path, sizeof path, "descriptor %d", fd);
    char queue[sizeof m.ReplyQueue + 1] = {};
    memcpy(queue, m.ReplyQueue, sizeof m.ReplyQueue);
    const bool request = queue[0] != 0;
    traceRecord(request ? "request" : "message", m,
                std::string(", named pipe ") + path + (request ? std::string(", reply to ") + queue : "") +
                    (rc == 0 ? "" : ", not posted"));
    pending.posted = rc == 0 && request;
    pending.netFnLun = m.NetFnLun;
    pending.cmd = m.Cmd;
    clock_gettime(CLOCK_MONOTONIC, &pending.at);
}

PostFunction nextPost(const char *name)
{
    return reinterpret_cast<PostFunction>(dlsym(RTLD_NEXT, name));
}

// Hands the record to the host's post, and shows it under --trace.
int postTraced(PostFunction next, void *msg, int fd)
{
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    const int rc = next(msg, fd);
    if (traceFd >= 0)
        tracePost(msg, fd, rc);
    return rc;
}

}  // namespace

// The library posts with the host's PostMsgNonBlock (alerts; requests
// where the host has no hrxhost_post_checked) and PostMsg (the tasks'
// one-way messages), which resolve from the host process first: these
// hand each record to libhrxhost's and, under --trace, show what went
// out.
extern "C" __attribute__((visibility("default"), used)) int PostMsgNonBlock(void *msg, int fd)
{
    static const PostFunction next = nextPost("PostMsgNonBlock");
    return postTraced(next, msg, fd);
}

// The exchange's own post, where the host offers it.
extern "C" __attribute__((visibility("default"), used)) int hrxhost_post_checked(void *msg, int fd)
{
    static const PostFunction next = nextPost("hrxhost_post_checked");
    return postTraced(next, msg, fd);
}

extern "C" __attribute__((visibility("default"), used)) int PostMsg(void *msg, int fd)
{
    static const PostFunction next = nextPost("PostMsg");
    return postTraced(next, msg, fd);
}

namespace {

bool allOf(const std::string &s, size_t from, int (*is)(int))
{
    return from < s.size() &&
           std::all_of(s.begin() + long(from), s.end(), [is](char c) { return is(static_cast<unsigned char>(c)); });
}

bool hexPrefix(const std::string &s)
{
    return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

}  // namespace

bool parseNumber(const std::string &s, unsigned long max, unsigned long &value)
{
    const bool hex = hexPrefix(s);
    if (!allOf(s, hex ? 2 : 0, hex ? isxdigit : isdigit))
        return false;
    unsigned long v = 0;
    for (size_t i = hex ? 2 : 0; i < s.size(); i++) {
        const unsigned digit = unsigned(isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                                                                                  : (s[i] | 0x20) - 'a' + 10);
        if (digit > max || v > (max - digit) / (hex ? 16 : 10))
            return false;
        v = v * (hex ? 16 : 10) + digit;
    }
    value = v;
    return true;
}

Command::Command(const Subcommand &sub, std::vector<std::string> args, Output &out, unsigned timeoutMs, int errFd,
                 bool quiet, bool force)
    : sub_(sub), name_(std::string(sub.family) + (*sub.name ? " " : "") + sub.name), args_(std::move(args)), out_(out),
      timeoutMs_(timeoutMs), errFd_(errFd), quiet_(quiet), force_(force)
{
}

void Command::usage(const std::string &why) const
{
    throw Failure{kExitUsage, (why.empty() ? "" : name_ + ": " + why + "\n") + "usage: hrx " + name_ +
                                  (*sub_.usage ? " " : "") + sub_.usage};
}

void Command::needArgs(size_t least, size_t most) const
{
    if (args_.size() < least || args_.size() > most)
        usage();
}

unsigned long Command::number(size_t i, unsigned long max) const
{
    unsigned long v = 0;
    if (!parseNumber(args_.at(i), max, v))
        usage("\"" + args_[i] + "\" is not a number from 0 to " + std::to_string(max));
    return v;
}

unsigned long Command::cNumber(size_t i, unsigned long max) const
{
    const std::string &s = args_.at(i);
    const bool hex = hexPrefix(s), octal = !hex && s.size() > 1 && s[0] == '0';
    const size_t from = hex ? 2 : octal ? 1 : 0;
    const unsigned base = hex ? 16 : octal ? 8 : 10;
    unsigned long v = 0;
    bool ok = from < s.size();
    for (size_t k = from; ok && k < s.size(); k++) {
        const unsigned char ch = static_cast<unsigned char>(s[k]);
        const unsigned digit = isdigit(ch) ? unsigned(ch - '0') : isxdigit(ch) ? unsigned((ch | 0x20) - 'a' + 10) : 99;
        ok = digit < base && digit <= max && v <= (max - digit) / base;
        v = v * base + digit;
    }
    if (!ok)
        usage("\"" + s + "\" is not a number from 0 to " + std::to_string(max) +
              " (decimal, 0x hex or 0 octal, as ipmitool reads it)");
    return v;
}

std::vector<uint8_t> Command::bytes(size_t from) const
{
    std::vector<uint8_t> out;
    for (size_t i = from; i < args_.size(); i++) {
        const std::string &s = args_[i];
        // The prefix is not counted, so "5", "1F" and "0x1F" pass while "0x" and "123" do not.
        // Unlike in number(), "10" here means 0x10.
        const size_t digits = s.size() - (hexPrefix(s) ? 2 : 0);
        if (digits < 1 || digits > 2 || !allOf(s, s.size() - digits, isxdigit))
            usage("\"" + s + "\" is not a hex byte");
        out.push_back(uint8_t(strtoul(s.c_str() + s.size() - digits, nullptr, 16)));
    }
    return out;
}

void Command::arm(Waits waits)
{
    // Forgets the previous call's reply, or needReply() and failed() would judge this call by it.
    lastReply = SeenReply();
    timeoutFd = errFd_;
    if (quiet_) {
        // Text still buffered belongs to the real standard error and must leave before the
        // descriptor is redirected.
        fflush(stderr);
        savedStderr_ = dup(STDERR_FILENO);
        // The timeout line must get past the redirection, so it goes to the saved copy.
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
    // snprintf() returns the length it wanted, which may exceed the buffer; at most 255 bytes are
    // written out.
    timeoutLineLength = n < 0 ? 0 : std::min(size_t(n), sizeof timeoutLine - 1);
    struct sigaction sa = {};
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval limit = {};
    // For 2500 ms this sets 2 s and 500000 us. The interval stays zero, so the alarm fires once.
    limit.it_value.tv_sec = timeoutMs_ / 1000;
    limit.it_value.tv_usec = (timeoutMs_ % 1000) * 1000;
    setitimer(ITIMER_REAL, &limit, nullptr);
}

void Command::disarm()
{
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (traceFd >= 0 && pending.posted) {
        dprintf(traceFd, "trace: no reply to %s after %.3f ms\n", netFnCmd(pending.netFnLun, pending.cmd).c_str(),
                msSince(pending.at));
        pending.posted = false;
    }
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

void Command::observeReplies(bool on)
{
    hrxhost_set_receive_observer(on ? observe : nullptr, nullptr);
}

void Command::trace(FILE *out)
{
    if (traceFd >= 0)
        close(traceFd);
    traceFd = -1;
    if (out) {
        fflush(out);
        traceFd = fcntl(fileno(out), F_DUPFD_CLOEXEC, 3);
    }
    pending = Pending();
}

void Command::fail(const std::string &text) const
{
    throw Failure{kExitFailed, name_ + ": " + text};
}

void Command::refused(uint8_t cc, const std::string &text) const
{
    throw Failure{cc == hrxipmi::kCcTimeout ? kExitTimeout : kExitFailed, name_ + ": " + text, cc};
}

void Command::needReply(const std::string &request, size_t bytes, const std::string &what) const
{
    // A missing reply or a nonzero code goes to failed(), which words the cause; below this point
    // the reply carries code 0 or no bytes at all.
    if (!lastReply.seen || (lastReply.length > 0 && lastReply.bytes[0] != 0))
        failed(request);
    if (lastReply.length == 0)
        fail(request + " failed: the reply is empty, without even a completion code");
    if (lastReply.length < bytes)
        fail(request + " failed: the reply has " + std::to_string(lastReply.length) + " bytes, too few for " + what +
             " (" + std::to_string(bytes) + ")");
}

HandlerHost handlerHost()
{
    HandlerHost host;
    const int id = shmget(BMC_SHM_KEY, 0, 0);
    void *seg = id == -1 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, SHM_RDONLY);
    if (seg == reinterpret_cast<void *>(-1))
        return host;
    host.segment = true;
    host.pid = hrxipmi::loadNative32(static_cast<const uint8_t *>(seg) + BMC_SHM_HANDLER_HOST_PID);
    shmdt(seg);
    // kill() says whether the pid is there; a zombie is gone all the same.
    if (host.pid > 0 && (kill(pid_t(host.pid), 0) == 0 || errno == EPERM)) {
        char path[32], state = 0;
        snprintf(path, sizeof path, "/proc/%u/stat", unsigned(host.pid));
        if (FILE *f = fopen(path, "r")) {
            // "pid (comm) S ...": comm may hold spaces and parentheses.
            char line[512] = {};
            const size_t n = fread(line, 1, sizeof line - 1, f);
            fclose(f);
            line[n] = 0;
            if (const char *close = strrchr(line, ')'))
                state = close[1] == ' ' ? close[2] : 0;
            if (char *open = strchr(line, '('))
                if (char *close = strrchr(line, ')'); close && close > open)
                    host.name.assign(open + 1, close);
        }
        host.alive = state != 'Z' && state != 'X';
    }
    return host;
}

namespace {

bool isFifo(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Why a call that brought no reply posted nothing, if it can tell: what
// the exchange needs and lacks. "" when all of it is there.
std::string nothingExecuted()
{
    if (shmget(BMC_SHM_KEY, 0, 0) == -1)
        return "nothing executed: BmcSharedMem is missing (is the BMC core running?)";
    if (!isFifo(HRX_MSGHNDLR_Q))
        return "nothing executed: " HRX_MSGHNDLR_Q " is missing (is the message handler running?)";
    if (!isFifo(HRX_REPLY_Q))
        return "nothing executed: the reply queue " HRX_REPLY_Q " is missing (the BMC's tasks make it)";
    return "";
}

}  // namespace

void Command::failed(const std::string &what) const
{
    const std::string head = name_ + ": " + what + " failed: ";
    // The message handler's own time limit ran out: no answer in time,
    // as when the tool's runs out.
    if (lastReply.carries(hrxipmi::kCcTimeout))
        throw Failure{kExitTimeout,
                      head + "completion code " + describeCompletionCode(hrxipmi::kCcTimeout) + ": no answer in time",
                      hrxipmi::kCcTimeout};
    if (lastReply.seen && lastReply.length > 0 && lastReply.bytes[0] != 0)
        throw Failure{kExitFailed, head + "completion code " + describeCompletionCode(lastReply.bytes[0]),
                      lastReply.bytes[0]};
    if (lastReply.seen && lastReply.length == 0)
        throw Failure{kExitFailed, head + "the reply is empty, without even a completion code"};
    if (lastReply.seen) {
        const size_t shown = std::min<size_t>(lastReply.length, sizeof lastReply.bytes);
        throw Failure{kExitFailed,
                      head + "the library refused the reply to " + Value::hex(lastReply.netFnLun >> 2, 2).text + " " +
                          Value::hex(lastReply.cmd, 2).text + " (" + std::to_string(lastReply.length) + " bytes: " +
                          hexBytes(lastReply.bytes, shown) + (shown < lastReply.length ? " ..." : "") + ")"};
    }
    const std::string cause = nothingExecuted();
    if (!cause.empty())
        throw Failure{kExitFailed, head + cause};
    // Posted, and nothing came back: no answer.
    const HandlerHost host = handlerHost();
    std::string why = "no reply from the message handler";
    if (host.pid == 0)
        why += " (no handler host is published: HandlerHostPid is 0)";
    else if (!host.alive)
        why += ": its host, pid " + std::to_string(host.pid) + ", is gone";
    else
        why += " (its host, pid " + std::to_string(host.pid) + ", is alive)";
    throw Failure{kExitTimeout, head + why};
}

}  // namespace hrxtool
