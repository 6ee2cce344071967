/*
 * Parses a subcommand's arguments, puts a time limit and a reply watch around library calls, and
 * turns failures into a thrown Failure with an exit status. call() runs arm(), the library
 * function and then disarm(); meanwhile observe(), once observeReplies() has installed it, records
 * the reply in lastReply. needReply() and failed() read that record, so they must run before the
 * next call resets it. The record and the alarm's data are shared by all Command objects, so calls
 * must not overlap.
 */
#include "Command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Ipmi.h"
#include "hrxapi/core.h"
#include "hrxhost.h"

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

void observe(const void *record, int, void *)
{
    const auto *msg = static_cast<const IpmiMsg *>(record);
    lastReply.seen = true;
    lastReply.cmd = msg->Cmd;
    lastReply.netFnLun = msg->NetFnLun;
    lastReply.length = msg->Length;
    // Clearing first keeps the zeros that SeenReply promises past the reply; length keeps the full
    // count even when only 16 bytes are copied.
    memset(lastReply.bytes, 0, sizeof lastReply.bytes);
    memcpy(lastReply.bytes, msg->Payload, std::min<size_t>(msg->Length, sizeof lastReply.bytes));
}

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
    // An empty string and a bare "0x" both fail here, as allOf() wants at least one digit.
    if (!allOf(s, hex ? 2 : 0, hex ? isxdigit : isdigit))
        return false;
    unsigned long v = 0;
    for (size_t i = hex ? 2 : 0; i < s.size(); i++) {
        const unsigned digit = unsigned(isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                                                                                 : (s[i] | 0x20) - 'a' + 10);
        // Tests before multiplying, so v can neither overflow nor pass max. For "256" with max
        // 255, v is 25 and digit 6; (255 - 6) / 10 is 24, and 25 > 24 rejects it. The first test
        // keeps max - digit from wrapping below zero.
        if (digit > max || v > (max - digit) / (hex ? 16 : 10))
            return false;
        v = v * (hex ? 16 : 10) + digit;
    }
    value = v;
    return true;
}

Command::Command(const Subcommand &sub, std::vector<std::string> args, Output &out, unsigned timeoutMs, int errFd,
                 bool quiet, bool force)
    : sub_(sub), name_(std::string(sub.family) + (*sub.name ? " " : "") + sub.name), args_(std::move(args)),
      out_(out), timeoutMs_(timeoutMs), errFd_(errFd), quiet_(quiet), force_(force)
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
    if (savedStderr_ >= 0) {
        // Flushes the library's text into /dev/null before the real standard error returns.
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

void Command::fail(const std::string &text) const
{
    throw Failure{kExitFailed, name_ + ": " + text};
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

void Command::failed(const std::string &what) const
{
    std::string why;
    struct stat st;
    // The message handler's own time limit ran out: no answer in time,
    // as when the tool's runs out.
    if (lastReply.carries(hrx::kCcTimeout))
        throw Failure{kExitTimeout,
                      name_ + ": " + what + " failed: completion code " + describeCompletionCode(hrx::kCcTimeout) +
                          ": no answer in time",
                      hrx::kCcTimeout};
    // The reply itself is the best evidence, so it is judged first. Only when none was seen do the
    // probes for the shared memory and the handler's FIFO look for a reason; shmget() without
    // IPC_CREAT creates nothing.
    if (lastReply.seen && lastReply.length > 0 && lastReply.bytes[0] != 0)
        why = "completion code " + describeCompletionCode(lastReply.bytes[0]);
    else if (lastReply.seen && lastReply.length == 0)
        why = "the reply is empty, without even a completion code";
    else if (lastReply.seen)
        why = "the reply was not what the library needs";
    else if (shmget(BMC_SHM_KEY, 0, 0) == -1)
        why = "nothing executed: BmcSharedMem is missing (is the BMC core running?)";
    else if (stat(HRX_MSGHNDLR_Q, &st) != 0 || !S_ISFIFO(st.st_mode))
        why = "nothing executed: " HRX_MSGHNDLR_Q " is missing (is the message handler running?)";
    else
        why = "no reply from the message handler";
    const bool coded = lastReply.seen && lastReply.length > 0 && lastReply.bytes[0] != 0;
    throw Failure{kExitFailed, name_ + ": " + what + " failed: " + why, coded ? lastReply.bytes[0] : -1};
}

}  // namespace hrxtool
