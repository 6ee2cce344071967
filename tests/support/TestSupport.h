// What the tests share: captured debug lines, descriptor and
// attachment counts.
#ifndef HRX_TESTS_TESTSUPPORT_H
#define HRX_TESTS_TESTSUPPORT_H

#include <sys/ipc.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "SimBmc.h"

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
Sent sent(const hrxsim::Request &request);

// Open descriptors of this process.
int openFdCount();
// Attachments of the segment with this key (0 when there is none).
int attachCount(key_t key);

// Runs body in a forked child, for what a process does once only (its
// first lookup, its first attach). The child's failures are printed by
// the child and fail the calling test.
void inFreshProcess(const std::function<void()> &body);

// The source line in a "[path:line]..." log line replaced by "#", so
// tests compare everything else byte for byte.
std::string withoutLine(const std::string &line);

using Bytes = std::vector<uint8_t>;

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
