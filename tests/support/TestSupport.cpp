/*
 * Gives tests ways to observe a process and to isolate work in another one. Log lines and standard
 * error are collected between an object's construction and its destruction, which puts the
 * process-wide redirection back or clears it. Child underlies the process helpers: forkEach,
 * Children, inFreshProcess and the lock probe fork through it and read the outcome from its wait
 * status. The rest builds or checks message records, makes case names and interrupts a waiting
 * thread with signals.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without valgrind's header the macro is zero, so underValgrind() answers false and callers keep
// their full loads.
#define RUNNING_ON_VALGRIND 0
#endif

#include "hrxhost.h"

namespace hrxtest {

LogCapture::LogCapture()
{
    // The object registers its own address, so it must stay in place while it lives.
    hrxhost_set_debug_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    hrxhost_set_debug_sink(nullptr, nullptr);
}

void LogCapture::sink(int level, const char *line, void *self)
{
    static_cast<LogCapture *>(self)->lines_.push_back({level, line});
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (const auto &l : lines_)
        out.push_back(withoutLine(l.text));
    return out;
}

StderrCapture::StderrCapture()
{
    // Text still buffered belongs to the old standard error and must leave before descriptor 2 is
    // switched.
    fflush(stderr);
    char path[] = "/tmp/stderr-XXXXXX";
    file_ = mkstemp(path);
    if (file_ == -1)
        abort();
    // The open descriptor keeps the nameless file alive, so nothing is left in /tmp even if the
    // test dies.
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture()
{
    // Flushed while descriptor 2 still leads to the file, or late text would appear on the
    // restored stream.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string StderrCapture::text() const
{
    fflush(stderr);
    std::string out;
    char buf[512];
    ssize_t n;
    // pread leaves the file offset alone. Descriptor 2 shares that offset, so text() can be called
    // repeatedly and later writes still append.
    for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
        out.append(buf, size_t(n));
    return out;
}

Sent sent(const hrxdoubles::Request &request)
{
    return Sent(request.netFnLun, request.cmd, request.data());
}

int openFdCount()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

int attachCount(key_t key)
{
    // Size 0 without IPC_CREAT looks up an existing segment and makes none for an ordinary key.
    int id = shmget(key, 0, 0);
    if (id == -1)
        return 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == -1)
        return 0;
    return int(ds.shm_nattch);
}

Child::Child(const std::function<int()> &body)
{
    // Buffered output would otherwise be copied into the child and printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        const int result = body();
        fflush(stdout);
        _exit(result);
    }
}

Child::Child(Child &&other) noexcept : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_)
{
    // Leaves the moved-from object not started, so its destructor does not kill the process that
    // now belongs to the new one.
    other.pid_ = -1;
}

Child::~Child()
{
    if (started() && !reaped_)
        kill(SIGKILL);
}

void Child::kill(int sig)
{
    if (!started() || reaped_)
        return;
    ::kill(pid_, sig);
    // Other signals may leave the child running, so reaping is left to wait() or the destructor.
    if (sig != SIGKILL)
        return;
    while (waitpid(pid_, &status_, 0) == -1 && errno == EINTR) {
    }
    reaped_ = true;
}

int Child::wait(int timeoutMs)
{
    // After reaping, the pid may belong to another process, so the remembered status is returned
    // without a new waitpid.
    if (!started() || reaped_)
        return status_;
    for (const int64_t until = nowMs() + timeoutMs;;) {
        const pid_t waited = waitpid(pid_, &status_, WNOHANG);
        // A result of 0 means still running, and EINTR is retried; both go on to the deadline
        // check. Polling comes first, so even a timeout of 0 notices a child that has already
        // ended.
        if (waited == pid_ || (waited == -1 && errno != EINTR)) {
            reaped_ = true;
            return status_;
        }
        if (nowMs() >= until) {
            kill(SIGKILL);
            return status_;
        }
        const struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool Child::succeeded(int timeoutMs)
{
    const int status = wait(timeoutMs);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<Child> forkEach(int count, const std::function<int(int)> &body)
{
    std::vector<Child> children;
    children.reserve(size_t(count));
    for (int i = 0; i < count; i++)
        children.emplace_back([&body, i] { return body(i); });
    return children;
}

void fillPatterned(IpmiMsg &msg, uint32_t length, uint8_t tag)
{
    msg.Cmd = tag;
    msg.Length = length;
    // The sum wraps at 256: tag 0xF0 gives 0xF0, 0xF7, 0xFE, 0x05. The step 7 is odd, so the
    // pattern repeats only after 256 bytes and a smaller shift of the payload shows.
    for (uint32_t i = 0; i < length; i++)
        msg.Payload[i] = uint8_t(tag + i * 7);
}

bool patterned(const IpmiMsg &msg)
{
    for (uint32_t i = 0; i < msg.Length; i++) {
        if (msg.Payload[i] != uint8_t(msg.Cmd + i * 7))
            return false;
    }
    return true;
}

int wrongReplies(int threads, int exchanges, const std::function<bool(IpmiMsg &, int, int)> &exchange)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&, t] {
            auto msg = std::make_unique<IpmiMsg>();
            for (int i = 0; i < exchanges; i++) {
                if (!exchange(*msg, t, i))
                    wrong++;
            }
        });
    }
    for (auto &thread : running)
        thread.join();
    // An exit status keeps eight bits, so 256 wrong replies would otherwise read as 0, a success.
    return wrong > 100 ? 100 : wrong.load();
}

void inFreshProcess(const std::function<void()> &body)
{
    // The fork copies the current test's result too, so a failure recorded before this call also
    // makes the child return 1.
    Child child([&] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_TRUE(child.started());
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child process failed, status " << status;
}

void Children::start(const std::function<int()> &body)
{
    // Room for the child before it is forked, so that it holds no
    // buffer of the vector that only the parent could free.
    children_.reserve(children_.size() + 1);
    children_.emplace_back(body);
    ASSERT_TRUE(children_.back().started());
}

void Children::killAll()
{
    // Destroying each Child kills and reaps it if it has not been reaped yet.
    children_.clear();
}

void Children::expectDone()
{
    for (Child &child : children_) {
        // Children are awaited in order, each with its own full default timeout. One killed at its
        // timeout shows as signalled and fails the check.
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child.pid() << ", status " << status;
    }
    children_.clear();
}

void expectLog(const LogCapture &log, const std::vector<std::string> &texts, int level)
{
    EXPECT_EQ(log.texts(), texts);
    for (const auto &l : log.lines())
        EXPECT_EQ(l.level, level) << l.text;
}

void expectRequest(const hrxdoubles::SimBmc &sim, size_t i, uint8_t netFnLun, uint8_t cmd,
                   const std::vector<uint8_t> &data)
{
    // The fatal check leaves this function before request(i) is asked for an index out of range.
    ASSERT_LT(i, sim.requestCount());
    const hrxdoubles::Request req = sim.request(i);
    EXPECT_EQ(req.netFnLun, netFnLun) << "request " << i;
    EXPECT_EQ(req.cmd, cmd) << "request " << i;
    EXPECT_EQ(req.data(), data) << "request " << i;
}

void fillRequest(IpmiMsg &msg, uint8_t netFnLun, uint8_t cmd, std::initializer_list<uint8_t> data)
{
    // Filled before the fields are set, so payload bytes past the data keep the pattern. The data
    // must fit in Payload.
    memset(&msg, kUntouched, sizeof msg);
    msg.NetFnLun = netFnLun;
    msg.Cmd = cmd;
    msg.Length = uint32_t(data.size());
    std::copy(data.begin(), data.end(), msg.Payload);
}

Bytes rawRecord(uint32_t magic, uint32_t bytes, uint32_t length, size_t sent)
{
    Bytes raw(8 + sent, 0x00);
    memcpy(raw.data(), &magic, 4);
    memcpy(raw.data() + 4, &bytes, 4);
    // A shorter record has no room for the whole header, and writing Length could run past the
    // vector. With sent 0 the result is just the 8 prefix bytes.
    if (sent >= IPMI_MSG_HEADER_SIZE)
        memcpy(raw.data() + 8 + offsetof(IpmiMsg, Length), &length, 4);
    return raw;
}

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool underValgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}

bool anotherProcessLocks(const char *path, short type, off_t start, off_t len)
{
    // POSIX locks belong to a process and do not conflict with its own, so the caller could not
    // detect its locks by trying here. Closing a descriptor of the file here would also drop them.
    // A lock the probe gains disappears when it exits.
    Child probe([&] {
        const int fd = open(path, O_RDWR);
        struct flock l = {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = len;
        return fd != -1 && fcntl(fd, F_SETLK, &l) == 0 ? 0 : 1;
    });
    const int status = probe.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

void ignoreSignal(int)
{
}

}  // namespace

Signaller::Signaller(int periodMs) : target_(pthread_self()), thread_(), periodMs_(periodMs)
{
    // The flags stay zero, without SA_RESTART, so interruptible waits can return EINTR. A handler
    // is needed because an ignored signal interrupts nothing, and it is installed before the
    // thread starts because SIGUSR1 by default ends the process.
    struct sigaction sa = {};
    sa.sa_handler = ignoreSignal;
    sigaction(SIGUSR1, &sa, nullptr);
    started_ = pthread_create(&thread_, nullptr, run, this) == 0;
}

Signaller::~Signaller()
{
    // The thread may be asleep, so the join can take about a period and one more signal may
    // arrive. The target thread must still exist until then.
    done_ = true;
    if (started_)
        pthread_join(thread_, nullptr);
}

void *Signaller::run(void *self)
{
    auto *s = static_cast<Signaller *>(self);
    while (!s->done_) {
        usleep(useconds_t(s->periodMs_) * 1000);
        pthread_kill(s->target_, SIGUSR1);
    }
    return nullptr;
}

std::string hexName(unsigned long value)
{
    char name[24];
    // Two digits are a minimum: 15 gives 0x0F and 0x1234 stays whole.
    snprintf(name, sizeof name, "0x%02lX", value);
    return name;
}

std::string caseName(const std::string &name)
{
    std::string out;
    bool gap = false;
    for (char ch : name) {
        if (ch == '\'')
            continue;  // "record's" runs as records
        const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!word) {
            // A gap is only remembered here and written before the next letter or digit, so
            // neither end gets an underscore: " a, b!" becomes a_b.
            gap = !out.empty();
            continue;
        }
        if (gap)
            out += '_';
        gap = false;
        out += ch;
    }
    return out;
}

std::string withoutLine(const std::string &line)
{
    // Matches only a prefix at the start of the line: "[src/a.c:120] x" becomes "[src/a.c:#] x",
    // and a line without one is returned unchanged.
    static const std::regex sourceLine("^\\[([^:\\]]*):[0-9]+\\]");
    return std::regex_replace(line, sourceLine, "[$1:#]", std::regex_constants::format_first_only);
}

}  // namespace hrxtest
