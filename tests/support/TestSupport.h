// What the tests share: captured debug lines, descriptor and
// attachment counts, the caller's memory before a call, the requests the
// simulated message handler saw, the names of a table's cases, and a
// thread that keeps signalling a wait.
#ifndef HRXTEST_TESTSUPPORT_H
#define HRXTEST_TESTSUPPORT_H

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "SimBmc.h"
#include "hrxapi/host.h"

namespace hrxtest {

struct LogLine {
    int level;
    std::string text;
};

// Captures what the library sends to the debug output while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<LogLine> &lines() const { return lines_; }
    std::vector<std::string> texts() const;
    void clear() { lines_.clear(); }

private:
    static void sink(int level, const char *line, void *self);
    std::vector<LogLine> lines_;
};

// Collects what this process writes to standard error while it lives
// (perror's texts, for one).
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string text() const;

private:
    int saved_;
    int file_;
};

// A request as it reached the message handler: NetFnLun, Cmd, data.
using Sent = std::tuple<int, int, std::vector<uint8_t>>;
Sent sent(const hrxdoubles::Request &request);

// Open descriptors of this process.
int openFdCount();
// Attachments of the segment with this key (0 when there is none).
int attachCount(key_t key);

// A process that a test forks, killed and reaped however the test ends:
// a failed ASSERT returns from the test with the child still running.
class Child {
public:
    // Forks; the child runs body and ends with its result (_exit, after
    // standard output is flushed). started() is false when fork failed.
    explicit Child(const std::function<int()> &body);
    // Kills the child (SIGKILL) if it is still running, and reaps it.
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    Child(Child &&other) noexcept;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits at most timeoutMs for the child's end, then kills it: its
    // wait status (a child that was killed shows as signalled).
    int wait(int timeoutMs = kDefaultWaitMs);
    // The child ended, within timeoutMs, by _exit(0).
    bool succeeded(int timeoutMs = kDefaultWaitMs);
    // Sends sig, and for SIGKILL reaps the child at once.
    void kill(int sig = SIGKILL);

    // Long enough for the slowest body under valgrind, short of ctest's
    // limit for the whole program.
    static constexpr int kDefaultWaitMs = 300 * 1000;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// count children, child i running body(i). Their vector is filled
// without growing: a child forked while it grew would hold a buffer
// that only the parent can free, a lost block under valgrind.
std::vector<Child> forkEach(int count, const std::function<int(int)> &body);

// A record whose payload is a pattern of its Cmd: Cmd = tag, Length =
// length, Payload[i] = tag + 7i. patterned() tells whether the payload
// is still the pattern of its Cmd, whatever a queue did to the record.
void fillPatterned(IpmiMsg &msg, uint32_t length, uint8_t tag);
bool patterned(const IpmiMsg &msg);

// One process's share of a load of concurrent exchanges: threads
// threads, each calling exchange(msg, thread, i) for i from 0 to
// exchanges - 1 on a record of its own; exchange makes one exchange and
// says whether its reply was the right one. The wrong replies, at most
// 100, so that a caller process can end with them as its exit status.
int wrongReplies(int threads, int exchanges, const std::function<bool(IpmiMsg &, int, int)> &exchange);

// Runs body in a forked child, for what a process does once only (its
// first lookup, its first attach, its image of the store) or what must
// not outlive the case. The child's failures are printed by the child
// and fail the calling test.
void inFreshProcess(const std::function<void()> &body);

// Processes that a test forks one by one, each a Child: killed and
// reaped however the test ends (a failed ASSERT included).
class Children {
public:
    // Runs body in a child process that exits with body's result.
    void start(const std::function<int()> &body);
    void killAll();
    // Every child ended of itself with status 0.
    void expectDone();

private:
    std::vector<Child> children_;
};

// The lines captured are these texts (source lines as "#"), each logged
// at level.
void expectLog(const LogCapture &log, const std::vector<std::string> &texts, int level = DBG_CMD_FAILURE);

// Request i of those the message handler saw: net function and LUN,
// command and data.
void expectRequest(const hrxdoubles::SimBmc &sim, size_t i, uint8_t netFnLun, uint8_t cmd,
                   const std::vector<uint8_t> &data);

// The source line in a "[path:line]..." log line replaced by "#", so
// tests compare everything else byte for byte.
std::string withoutLine(const std::string &line);

using Bytes = std::vector<uint8_t>;

// What the caller's memory holds before a call, in every test, so that
// a byte the library wrote shows. No reply or record a test compares
// carries it where memory is checked for it.
constexpr uint8_t kUntouched = 0xA5;

// A T as the caller has it before the call: every byte kUntouched.
template <typename T>
T untouched()
{
    T t;
    memset(&t, kUntouched, sizeof t);
    return t;
}

// A request record as a caller fills it: every other byte untouched.
void fillRequest(IpmiMsg &msg, uint8_t netFnLun, uint8_t cmd, std::initializer_list<uint8_t> data);

// The first word of the prefix that the host layer writes before each
// record on a queue ("HRXQ"); the second is the record's byte count.
constexpr uint32_t kFrameMagic = 0x48525851;

// What a writer puts in a queue, byte for byte: the prefix (magic and
// byte count, in the host's order), then the first `sent` bytes of a
// record that is zero but for its Length (when the header is among them).
Bytes rawRecord(uint32_t magic, uint32_t bytes, uint32_t length, size_t sent);

// Milliseconds of the monotonic clock.
int64_t nowMs();

// Whether the program runs under valgrind (the memcheck_ tests), where
// the loads are smaller and the checks of time allow for its pace.
bool underValgrind();

// Whether another process can take a plain POSIX lock of type on
// [start, start + len) of the file at path now (len 0: to its end,
// wherever that is).
bool anotherProcessLocks(const char *path, short type, off_t start, off_t len);

// A thread that sends SIGUSR1, caught by a handler that does nothing, to
// the thread that made it, every periodMs until it is destroyed: for
// waits that a signal must neither end nor fail.
class Signaller {
public:
    explicit Signaller(int periodMs);
    ~Signaller();
    Signaller(const Signaller &) = delete;
    Signaller &operator=(const Signaller &) = delete;
    bool started() const { return started_; }

private:
    static void *run(void *self);
    pthread_t target_;
    pthread_t thread_;
    int periodMs_;
    std::atomic<bool> done_{false};
    bool started_ = false;
};

// The name of a table's case for GoogleTest, from the row's name: letters
// and digits as they are, apostrophes left out, every other run of
// characters one underscore ("first, reservation refused" runs as
// first_reservation_refused).
std::string caseName(const std::string &name);

// INSTANTIATE_TEST_SUITE_P's name generator for the rows of a table
// with a name field.
struct CaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<const Case *> &info) const
    {
        return caseName(info.param->name);
    }
};

// INSTANTIATE_TEST_SUITE_P's name generator for a byte or a small
// number that is the case itself: 0x0F.
std::string hexName(unsigned long value);
struct HexName {
    template <typename Value>
    std::string operator()(const ::testing::TestParamInfo<Value> &info) const
    {
        return hexName(static_cast<unsigned long>(info.param));
    }
};

// A fixture whose tests run once per row of a table (TEST_P, with row()
// the row), so that each case is run and reported alone:
//
//   using Reverse = hrxtest::CasesOf<Sel, ReverseCase>;
//   INSTANTIATE_TEST_SUITE_P(Sel, Reverse, hrxtest::rows(kReverseCases), hrxtest::CaseName());
//   TEST_P(Reverse, ReadReverseHandsBackTheWholeResponse) { const ReverseCase &c = row(); ... }
//
// runs as Sel/Reverse.ReadReverseHandsBackTheWholeResponse/<row's name>.
// The parameter is the row's address: GoogleTest prints a parameter
// that has no printer of its own byte by byte, padding included, which
// valgrind rightly reports as a read of uninitialised memory.
template <typename Fixture, typename Case>
class CasesOf : public Fixture, public ::testing::WithParamInterface<const Case *> {
protected:
    const Case &row() const { return *this->GetParam(); }
};
// The same for a table whose tests need no fixture of their own.
template <typename Case>
using Cases = CasesOf<::testing::Test, Case>;

// The rows of a table (which lives as long as the program) as parameters.
template <typename Case, size_t N>
::testing::internal::ParamGenerator<const Case *> rows(const Case (&table)[N])
{
    std::vector<const Case *> out;
    for (const Case &c : table)
        out.push_back(&c);
    return ::testing::ValuesIn(out);
}
template <typename Case>
::testing::internal::ParamGenerator<const Case *> rows(const std::vector<Case> &table)
{
    std::vector<const Case *> out;
    for (const Case &c : table)
        out.push_back(&c);
    return ::testing::ValuesIn(out);
}

// A fixture whose tests run once per value (a byte, a count: the case
// itself), GetParam() the value.
template <typename Fixture, typename Value>
class ValuesOf : public Fixture, public ::testing::WithParamInterface<Value> {
};

// n bytes counting up from first.
inline Bytes byteRange(uint8_t first, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i);
    return b;
}

inline Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace hrxtest

#endif
