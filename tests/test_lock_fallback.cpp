// An old kernel, which refuses open file description locks (EINVAL):
// this program's fcntl refuses F_OFD_* for the library and the host
// layer as such a kernel does. The exchange and the file locks must still
// exclude threads and processes, and a cancelled waiter must leave
// nothing held.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "QueueFifos.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::LogCapture;
using hrxtest::nowMs;

namespace {

bool isDescriptionLock(int command)
{
    return command == F_OFD_GETLK || command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

int refusingDescriptionLocks(const char *name, int fd, int command, va_list args)
{
    if (isDescriptionLock(command)) {
        errno = EINVAL;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, "fcntl"));
    static auto real64 = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, "fcntl64"));
    void *argument = va_arg(args, void *);
    return (strcmp(name, "fcntl") == 0 ? real : real64)(fd, command, argument);
}

}  // namespace

// Both names: the library and the host layer are built with 64-bit file
// offsets, whose fcntl is fcntl64.
extern "C" int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const int rc = refusingDescriptionLocks("fcntl", fd, command, args);
    va_end(args);
    return rc;
}

extern "C" int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const int rc = refusingDescriptionLocks("fcntl64", fd, command, args);
    va_end(args);
    return rc;
}

namespace {

constexpr char kCounterFile[] = "/conf/counter.dat";

TEST(OldKernel, DescriptionLocksAreRefusedHere)
{
    const int fd = open(kCounterFile, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
    unlink(kCounterFile);
}

// Workers that each add 1 to a counter in a file, a read and a write
// apart, under file_lock_write: a count short of the sum is a lost
// update, a transfer that ran unlocked.
struct WorkersCase {
    const char *name;
    int processes, threads;
};

const WorkersCase kWorkers[] = {
    {"threads of one process", 1, 4},
    {"processes", 4, 1},
    {"processes with threads", 3, 3},
};

constexpr int kIncrements = 40;

int addUnderLock()
{
    const int fd = open(kCounterFile, O_RDWR | O_CLOEXEC);
    if (fd == -1 || file_lock_write(fd) != 0)
        return -1;
    uint32_t count = 0;
    if (pread(fd, &count, sizeof count, 0) != sizeof count)
        return -1;
    usleep(200);
    count++;
    const bool written = pwrite(fd, &count, sizeof count, 0) == sizeof count;
    const int unlocked = file_unlock(fd);
    close(fd);
    return written ? unlocked : -1;
}

// Exit status: the number of failed lock calls (capped).
int runWorkers(int threads)
{
    alarm(60);
    std::atomic<int> failed{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&] {
            for (int i = 0; i < kIncrements; i++)
                failed += addUnderLock() != 0;
        });
    }
    for (auto &t : running)
        t.join();
    return failed > 100 ? 100 : failed.load();
}

using Workers = hrxtest::Cases<WorkersCase>;
INSTANTIATE_TEST_SUITE_P(OldKernel, Workers, hrxtest::rows(kWorkers), hrxtest::CaseName());

TEST_P(Workers, FileLocksStillExcludeThreadsAndProcesses)
{
    const WorkersCase &c = row();
    const int fd = open(kCounterFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    const uint32_t zero = 0;
    ASSERT_EQ(write(fd, &zero, sizeof zero), ssize_t(sizeof zero));
    std::vector<pid_t> workers;
    for (int p = 0; p < c.processes; p++) {
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0)
            _exit(runWorkers(c.threads));
        workers.push_back(pid);
    }
    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lock calls failed or hung, status " << status;
    }
    uint32_t count = 0;
    ASSERT_EQ(pread(fd, &count, sizeof count, 0), ssize_t(sizeof count));
    EXPECT_EQ(count, uint32_t(c.processes * c.threads * kIncrements)) << "updates were lost";
    close(fd);
    unlink(kCounterFile);
}

TEST(OldKernel, TransfersLogNoLockFailure)
{
    LogCapture log;
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(API_WriteNVR(kCounterFile, 0, sizeof bytes, bytes), int(sizeof bytes));
    EXPECT_EQ(API_ReadNVR(kCounterFile, 0, sizeof bytes, bytes), int(sizeof bytes));
    EXPECT_TRUE(log.lines().empty());
    unlink(kCounterFile);
}

// A thread that waits for a file that another process holds is
// cancelled: once the holder lets go, another thread of the same process
// gets the file at once.
TEST(OldKernel, ACancelledWaitForAFileLeavesItToTheOtherThreads)
{
    if (hrxtest::underValgrind())
        GTEST_SKIP() << "valgrind keeps running a thread that waits for a file lock";
    const int made = open(kCounterFile, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(made, 0);
    close(made);
    hrxtest::inFreshProcess([] {
        alarm(20);
        int held[2], release[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(release), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the test's process on every path
            alarm(20);
            const int fd = open(kCounterFile, O_RDWR);
            char c = file_lock_write(fd) == 0 ? 'H' : 'F';
            (void)!write(held[1], &c, 1);
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(held[0], &c, 1), 1);
        ASSERT_EQ(c, 'H');
        pthread_t waiter;
        ASSERT_EQ(pthread_create(
                      &waiter, nullptr,
                      [](void *) -> void * {
                          const int fd = open(kCounterFile, O_RDWR);
                          file_lock_write(fd);
                          return nullptr;  // not reached: cancelled while it waits
                      },
                      nullptr),
                  0);
        usleep(100 * 1000);
        ASSERT_EQ(pthread_cancel(waiter), 0);
        void *ended = nullptr;
        ASSERT_EQ(pthread_join(waiter, &ended), 0);
        EXPECT_EQ(ended, PTHREAD_CANCELED);
        ASSERT_EQ(write(release[1], &c, 1), 1);
        waitpid(holder, nullptr, 0);

        const int fd = open(kCounterFile, O_RDWR);
        const int64_t start = nowMs();
        EXPECT_EQ(file_lock_write(fd), 0);
        EXPECT_LT(nowMs() - start, 5000) << "the cancelled waiter's turn was never given back";
        EXPECT_EQ(file_unlock(fd), 0);
    });
    unlink(kCounterFile);
}

// Another task holds the file, by file_lock_write or by a plain POSIX
// lock of its own, and lets it go after a while: file_lock_write waits
// for it and returns once it is free, also when caught signals (without
// SA_RESTART) cut its waits short meanwhile.
struct HeldCase {
    const char *name;
    bool plain;    // the holder's lock is a plain POSIX lock
    bool signals;  // the waiter is signalled all through its wait
};

const HeldCase kHeldCases[] = {
    {"another task's file_lock_write", false, false},
    {"another task's POSIX lock", true, false},
    {"another task's file_lock_write, through signals", false, true},
    {"another task's POSIX lock, through signals", true, true},
};

using Held = hrxtest::Cases<HeldCase>;
INSTANTIATE_TEST_SUITE_P(OldKernel, Held, hrxtest::rows(kHeldCases), hrxtest::CaseName());

TEST_P(Held, FileLockWriteWaitsForTheOtherTasksLock)
{
    const HeldCase &c = row();
    const int made = open(kCounterFile, O_RDWR | O_CREAT, 0666);
    ASSERT_GE(made, 0);
    close(made);
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *released = new (shared) std::atomic<int>(0);
    hrxtest::inFreshProcess([&] {
        alarm(20);
        int held[2];
        ASSERT_EQ(pipe(held), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(20);
            const int fd = open(kCounterFile, O_RDWR);
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            const bool locked = c.plain ? fcntl(fd, F_SETLKW, &l) == 0 : file_lock_write(fd) == 0;
            (void)!write(held[1], locked ? "H" : "F", 1);
            usleep(400 * 1000);
            released->store(1);
            l.l_type = F_UNLCK;
            _exit((c.plain ? fcntl(fd, F_SETLK, &l) : file_unlock(fd)) == 0 ? 0 : 1);
        }
        char h = 0;
        ASSERT_EQ(read(held[0], &h, 1), 1);
        ASSERT_EQ(h, 'H');
        const int fd = open(kCounterFile, O_RDWR);
        {
            std::unique_ptr<hrxtest::Signaller> signals;
            if (c.signals)
                signals.reset(new hrxtest::Signaller(10));
            EXPECT_EQ(file_lock_write(fd), 0);
            EXPECT_EQ(released->load(), 1) << "the lock was had while the other task held the file";
        }
        EXPECT_EQ(file_unlock(fd), 0);
        close(fd);
        int status = 0;
        waitpid(holder, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    munmap(shared, sizeof(std::atomic<int>));
    unlink(kCounterFile);
}

// What another process can take of the file now: a plain POSIX lock of
// [start, start + len) (len 0: to the end, wherever it is), or a BSD lock.
bool otherTaskLocks(short type, off_t start, off_t len)
{
    return hrxtest::anotherProcessLocks(kCounterFile, type, start, len);
}

bool otherTaskFlocks()
{
    hrxtest::Child probe([] {
        const int fd = open(kCounterFile, O_RDWR);
        return fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
    const int status = probe.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The lock covers the whole file from byte 0, however far it grows while
// it is held, and leaves the caller's cancellation type as it was;
// file_unlock gives all of it back before the descriptor is closed, and
// fails on a descriptor that is closed.
TEST(OldKernel, TheLockCoversTheWholeFileAndTheUnlockGivesItAllBack)
{
    const int fd = open(kCounterFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    int cancelType = -1;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &cancelType);
    EXPECT_EQ(cancelType, PTHREAD_CANCEL_DEFERRED) << "the lock left the thread asynchronously cancellable";
    const std::vector<uint8_t> grown(8192, 0x5A);
    ASSERT_EQ(write(fd, grown.data(), grown.size()), ssize_t(grown.size()));
    EXPECT_FALSE(otherTaskLocks(F_RDLCK, 0, 1)) << "byte 0";
    EXPECT_FALSE(otherTaskLocks(F_RDLCK, 8000, 1)) << "a byte that the file grew by";
    EXPECT_FALSE(otherTaskFlocks());
    ASSERT_EQ(file_unlock(fd), 0);
    EXPECT_TRUE(otherTaskLocks(F_WRLCK, 0, 1)) << "byte 0";
    EXPECT_TRUE(otherTaskLocks(F_WRLCK, 8000, 1)) << "a byte that the file grew by";
    EXPECT_TRUE(otherTaskLocks(F_WRLCK, 0, 0)) << "the whole file";
    EXPECT_TRUE(otherTaskFlocks()) << "the BSD lock outlived the unlock";
    close(fd);
    EXPECT_EQ(file_unlock(fd), -1) << "an unlock of a closed descriptor";
    EXPECT_EQ(file_lock_write(fd), -1);
    unlink(kCounterFile);
}

// ---- The exchange -------------------------------------------------------------

// The handler echoes each request's token; replies stay within PIPE_BUF.
Reply echo(const hrxdoubles::Request &req)
{
    if (req.length < 4)
        return {0xC7};
    return {0x00, req.payload[0], req.payload[1], req.payload[2], req.payload[3]};
}

int runCallers(int process, int threads, int exchanges)
{
    alarm(30);
    return hrxtest::wrongReplies(threads, exchanges, [process](IpmiMsg &msg, int t, int i) {
        const uint8_t token[4] = {uint8_t(process), uint8_t(t), uint8_t(i), 0x5A};
        hrxtest::fillRequest(msg, 0x18, 0x01, {token[0], token[1], token[2], token[3]});
        return API_ExecuteCmd(&msg) == 0 && msg.Length == 5 && memcmp(msg.Payload + 1, token, 4) == 0;
    });
}

TEST(OldKernel, ExchangesStillGetTheirOwnReplies)
{
    SimBmc sim;
    sim.start(echo);
    const int processes = 3, threads = hrxtest::underValgrind() ? 1 : 3, exchanges = 40;
    std::vector<pid_t> callers;
    for (int p = 0; p < processes; p++) {
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0)
            _exit(runCallers(p, threads, exchanges));
        callers.push_back(pid);
    }
    for (pid_t pid : callers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "misrouted replies or a hang, status " << status;
    }
}

// A caller cancelled while it waits for its reply gives back the
// exchange, so the next caller of the same process is served.
TEST(OldKernel, ACancelledExchangeLeavesTheExchangeToTheOtherThreads)
{
    SimBmc sim;
    sim.start([](const hrxdoubles::Request &req) {
        if (req.length >= 1 && req.payload[0] == 0xDE)
            usleep(1500 * 1000);
        return Reply{0x00, 0x42};
    });
    hrxtest::inFreshProcess([&] {
        alarm(20);
        pthread_t caller;
        ASSERT_EQ(pthread_create(
                      &caller, nullptr,
                      [](void *) -> void * {
                          static IpmiMsg msg;
                          hrxtest::fillRequest(msg, 0x18, 0x01, {0xDE});
                          API_ExecuteCmd(&msg);
                          return nullptr;
                      },
                      nullptr),
                  0);
        for (int64_t until = nowMs() + 5000; sim.requestCount() == 0 && nowMs() < until;)
            usleep(1000);
        ASSERT_EQ(sim.requestCount(), 1u);
        ASSERT_EQ(pthread_cancel(caller), 0);
        ASSERT_EQ(pthread_join(caller, nullptr), 0);
        static IpmiMsg msg;
        hrxtest::fillRequest(msg, 0x18, 0x01, {0x01});
        EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    });
}

// The reply queue is made anew while a caller waits for the exchange
// lock that another process holds on the old one: once it has the lock,
// the caller sees that its pipe is no longer at the path and takes the
// lock of the new one, where its reply comes.
TEST(OldKernel, ACallerThatGetsTheLockOfAReplyQueueMadeAnewTakesTheNewOne)
{
    SimBmc sim;
    sim.start([](const hrxdoubles::Request &) { return Reply{0x00, 0x22}; });
    const int held = open(HRX_REPLY_Q, O_RDWR);
    ASSERT_NE(held, -1);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(held, F_SETLK, &lock), 0);  // the exchange byte, as a lock of this process
    const pid_t caller = fork();
    ASSERT_NE(caller, -1);
    if (caller == 0) {
        alarm(10);
        static IpmiMsg msg;
        hrxtest::fillRequest(msg, 0x18, 0x01, {});
        _exit(API_ExecuteCmd(&msg) == 0 && msg.Payload[1] == 0x22 ? 0 : 1);
    }
    usleep(200 * 1000);  // the caller has the old pipe open and waits for its lock
    unlink(HRX_REPLY_Q);
    hrxbmc::makeQueueFifos();
    close(held);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the caller waited on a pipe that nobody answers on, status " << status;
}

}  // namespace
