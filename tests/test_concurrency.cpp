// Concurrent callers on the named-pipe route: several processes with
// several threads each run mixed exchanges against the simulated
// handler, which echoes each request's token in a reply whose size and
// content the token decides, so a reply that reaches the wrong caller or
// arrives torn is seen. A caller killed inside its exchange leaves the
// exchange lock free and its reply is not taken by the next caller.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::nowMs;

namespace {

// The token of a request is its first four bytes; the reply is the
// completion code, the token, then a pattern of a length the token picks.
uint32_t tokenOf(int process, int thread, int exchange)
{
    return uint32_t(process) << 24 | uint32_t(thread) << 16 | uint32_t(exchange);
}

Reply replyFor(uint32_t token)
{
    Reply r = {0x00, uint8_t(token >> 24), uint8_t(token >> 16), uint8_t(token >> 8), uint8_t(token)};
    const size_t extra = (token * 2654435761u) % 700;
    for (size_t i = 0; i < extra; i++)
        r.push_back(uint8_t(token + i * 7));
    return r;
}

Reply echo(const hrxdoubles::Request &req)
{
    if (req.length < 4)
        return {0xC7};
    return replyFor(uint32_t(req.payload[0]) << 24 | uint32_t(req.payload[1]) << 16 | uint32_t(req.payload[2]) << 8 |
                    req.payload[3]);
}

// Mixed requests: net function, command and request size vary with the
// exchange; the request after the token is filler the handler ignores.
void fillRequest(IpmiMsg &msg, uint32_t token, int exchange)
{
    static const uint8_t kNetFnLuns[] = {0x00, 0x10, 0x18, 0x28, 0xC8};
    msg.NetFnLun = kNetFnLuns[exchange % 5];
    msg.Cmd = uint8_t(exchange);
    msg.Length = 4 + uint32_t(exchange % 7 == 0 ? 3000 : exchange % 40);
    msg.Payload[0] = uint8_t(token >> 24);
    msg.Payload[1] = uint8_t(token >> 16);
    msg.Payload[2] = uint8_t(token >> 8);
    msg.Payload[3] = uint8_t(token);
    memset(msg.Payload + 4, 0x5A, msg.Length - 4);
}

bool replyIsFor(const IpmiMsg &msg, uint32_t token)
{
    const Reply want = replyFor(token);
    return msg.Length == want.size() && memcmp(msg.Payload, want.data(), want.size()) == 0;
}

struct Load {
    int processes, threads, exchanges;
};

// Exit status of a caller process: the number of misrouted or torn
// replies (capped); killed by SIGALRM when it hangs.
int runCallers(int process, const Load &load)
{
    alarm(120);
    return hrxtest::wrongReplies(load.threads, load.exchanges, [process](IpmiMsg &msg, int t, int i) {
        const uint32_t token = tokenOf(process, t, i);
        fillRequest(msg, token, i);
        return API_ExecuteCmd(&msg) == 0 && replyIsFor(msg, token);
    });
}

TEST(Concurrency, EveryReplyReachesItsOwnRequest)
{
    SimBmc sim;
    sim.start(echo);
    // valgrind runs one thread of a process at a time and does not let
    // go of it while a thread waits for an open file description lock,
    // so under valgrind each process has one caller thread.
    // HRX_CONCURRENCY_LOAD="PxTxN" sets a heavier load for a longer run.
    Load load = {4, hrxtest::underValgrind() ? 1 : 4, 60};
    if (const char *heavier = getenv("HRX_CONCURRENCY_LOAD")) {
        ASSERT_EQ(sscanf(heavier, "%dx%dx%d", &load.processes, &load.threads, &load.exchanges), 3);
    }
    ASSERT_LT(load.processes, 256);
    ASSERT_LT(load.threads, 256);
    ASSERT_LT(load.exchanges, 65536);
    std::vector<hrxtest::Child> callers = hrxtest::forkEach(load.processes,
                                                            [load](int p) { return runCallers(p, load); });
    for (const hrxtest::Child &caller : callers)
        ASSERT_TRUE(caller.started());
    int misrouted = 0, hangs = 0;
    for (hrxtest::Child &caller : callers) {
        const int status = caller.wait();
        if (WIFEXITED(status))
            misrouted += WEXITSTATUS(status);
        else
            hangs++;
    }
    EXPECT_EQ(misrouted, 0);
    EXPECT_EQ(hangs, 0);
    EXPECT_EQ(sim.requestCount(), size_t(load.processes * load.threads * load.exchanges));
    printf("concurrency | %d processes x %d threads x %d exchanges | misrouted %d | hangs %d\n", load.processes,
           load.threads, load.exchanges, misrouted, hangs);
}

constexpr uint32_t kVictimToken = 0xDEAD0001;
constexpr uint32_t kNextToken = 0x00000002;

// The handler answers the victim late, so the victim dies waiting.
Reply slowForVictim(const hrxdoubles::Request &req)
{
    Reply r = echo(req);
    if (req.length >= 4 && req.payload[0] == 0xDE)
        usleep(20 * 1000);
    return r;
}

// Waits until fd has unread bytes; false after a second.
bool waitForBytes(int fd)
{
    for (int64_t until = nowMs() + 1000; nowMs() < until;) {
        int unread = 0;
        ioctl(fd, FIONREAD, &unread);
        if (unread > 0)
            return true;
        usleep(1000);
    }
    return false;
}

TEST(Concurrency, ACallerKilledInsideItsExchangeLeavesNoTrace)
{
    SimBmc sim;
    sim.start(slowForVictim);
    // An observer of the reply queue: sees the victim's reply arrive.
    const int replies = open(HRX_REPLY_Q, O_RDWR);
    ASSERT_NE(replies, -1);

    hrxtest::Child victim([] {
        static IpmiMsg msg;
        fillRequest(msg, kVictimToken, 1);
        API_ExecuteCmd(&msg);
        return 0;
    });
    ASSERT_TRUE(victim.started());
    for (int64_t until = nowMs() + 1000; sim.requestCount() == 0 && nowMs() < until;)
        usleep(500);
    ASSERT_EQ(sim.requestCount(), 1u);
    victim.kill();
    // The victim's reply is in the queue, unread, when the next caller comes.
    ASSERT_TRUE(waitForBytes(replies));
    close(replies);

    hrxtest::Child next([] {
        static IpmiMsg msg;
        fillRequest(msg, kNextToken, 2);
        return API_ExecuteCmd(&msg) == 0 && replyIsFor(msg, kNextToken) ? 0 : 1;
    });
    ASSERT_TRUE(next.started());
    const int status = next.wait(10 * 1000);
    EXPECT_TRUE(WIFEXITED(status)) << "the next caller hung";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the next caller read the victim's reply";
}

}  // namespace

namespace {

// ---- Programs that a task starts, and cancelled callers --------------------------

constexpr char kTransferFile[] = "/conf/Shared.dat";

// One locked operation of each kind that a task loops.
struct LockedOperationCase {
    const char *name;
    bool (*run)();
};

bool exchange()
{
    static thread_local std::unique_ptr<IpmiMsg> msg(new IpmiMsg());
    fillRequest(*msg, 7, 1);
    return API_ExecuteCmd(msg.get()) == 0 && replyIsFor(*msg, 7);
}

bool transfer()
{
    uint8_t bytes[64] = {};
    return API_ReadNVR(kTransferFile, 0, sizeof bytes, bytes) == int(sizeof bytes);
}

const LockedOperationCase kLockedOperations[] = {
    {"exchange", exchange},
    {"NVR transfer", transfer},
};

using LockedOperation = hrxtest::Cases<LockedOperationCase>;
INSTANTIATE_TEST_SUITE_P(Concurrency, LockedOperation, hrxtest::rows(kLockedOperations), hrxtest::CaseName());

// A program that outlives its start, as system("sleep 6 &") starts one.
// Where there is no shell to start it with (the system tier's machine),
// a forked child that lives as long and keeps copies of all the task's
// descriptors, since it never executes a program that would close them.
bool startLongLivedProgram()
{
    if (access("/bin/sh", X_OK) == 0)
        return system("sleep 6 </dev/null >/dev/null 2>&1 &") == 0;
    const pid_t pid = fork();
    if (pid == 0) {
        sleep(6);
        _exit(0);
    }
    return pid > 0;
}

// Task A loops the operation in one thread while another of its threads
// starts programs that outlive their start: they hold none of A's locks,
// so task B is never held up for the programs' lives.
TEST_P(LockedOperation, ProgramsThatATaskStartsHoldNoLock)
{
    bool (*const run)() = row().run;
    SimBmc sim;
    sim.start(echo);
    uint8_t content[64] = {};
    ASSERT_EQ(API_WriteNVR(kTransferFile, 0, sizeof content, content), int(sizeof content));
    int started[2], stop[2];
    ASSERT_EQ(pipe(started), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t taskA = fork();
    ASSERT_NE(taskA, -1);
    if (taskA == 0) {
        alarm(60);
        close(started[0]);
        close(stop[1]);
        std::atomic<bool> done{false};
        std::thread looping([&] {
            while (!done)
                run();
        });
        // Many starts: the transfer holds its lock for a small part of
        // its time only.
        for (int i = 0; i < 20; i++) {
            usleep(5 * 1000);
            if (!startLongLivedProgram())
                _exit(2);
        }
        char c = 's';
        (void)!write(started[1], &c, 1);
        (void)!read(stop[0], &c, 1);
        done = true;
        looping.join();
        _exit(0);
    }
    // Task A's ends only: a task A that fails ends the wait.
    close(started[1]);
    close(stop[0]);
    char c = 0;
    ASSERT_EQ(read(started[0], &c, 1), 1) << "task A could not start its programs";
    // Task B, while the programs run and task A goes on.
    int64_t longest = 0;
    for (int i = 0; i < 10; i++) {
        const int64_t start = nowMs();
        hrxtest::inFreshProcess([&] {
            alarm(10);
            EXPECT_TRUE(run());
        });
        longest = std::max(longest, nowMs() - start);
    }
    ASSERT_EQ(write(stop[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(taskA, &status, 0), taskA);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LT(longest, 3000) << "task B waited for a program that task A started";
    for (int fd : {started[0], stop[1]})
        close(fd);
    unlink(kTransferFile);
}

// A caller is cancelled (pthread_cancel) where its exchange waits: for
// the exchange lock, which another task holds, or for its reply, which
// the handler is slow to send. It leaves no descriptor, attachment or
// lock behind, and another task's next exchange is served (the
// cancelled caller's late reply may be what it reads: a reply names no
// request).
struct CancelledCase {
    const char *name;
    bool lockHeldElsewhere;
};

const CancelledCase kCancelled[] = {
    {"waiting for the exchange lock", true},
    {"waiting for its reply", false},
};

using Cancelled = hrxtest::Cases<CancelledCase>;
INSTANTIATE_TEST_SUITE_P(Concurrency, Cancelled, hrxtest::rows(kCancelled), hrxtest::CaseName());

int holdExchangeLock()
{
    const int fd = open(HRX_REPLY_Q, O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    return fd != -1 && fcntl(fd, F_OFD_SETLKW, &lock) == 0 ? fd : -1;
}

TEST_P(Cancelled, ACancelledCallerLeavesNothingHeld)
{
    const bool lockHeldElsewhere = row().lockHeldElsewhere;
    if (lockHeldElsewhere && hrxtest::underValgrind())
        GTEST_SKIP() << "valgrind keeps running a thread that waits for an open file description lock";
    SimBmc sim;
    sim.start([](const hrxdoubles::Request &req) {
        usleep(2000 * 1000);
        return echo(req);
    });
    const int held = lockHeldElsewhere ? holdExchangeLock() : -1;
    ASSERT_EQ(held != -1, lockHeldElsewhere);
    hrxtest::inFreshProcess([&] {
        alarm(20);
        const int fds = hrxtest::openFdCount();
        const int attachments = hrxtest::attachCount(BMC_SHM_KEY);
        pthread_t caller;
        ASSERT_EQ(pthread_create(
                      &caller, nullptr,
                      [](void *) -> void * {
                          static IpmiMsg msg;
                          fillRequest(msg, 1, 1);
                          API_ExecuteCmd(&msg);
                          return nullptr;
                      },
                      nullptr),
                  0);
        if (lockHeldElsewhere) {
            usleep(200 * 1000);
        } else {
            for (int64_t until = nowMs() + 5000; sim.requestCount() == 0 && nowMs() < until;)
                usleep(1000);
            ASSERT_EQ(sim.requestCount(), 1u);
        }
        ASSERT_EQ(pthread_cancel(caller), 0);
        void *ended = nullptr;
        ASSERT_EQ(pthread_join(caller, &ended), 0);
        EXPECT_EQ(ended, PTHREAD_CANCELED);
        EXPECT_EQ(hrxtest::openFdCount(), fds);
        EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), attachments);
    });
    if (held != -1)
        close(held);
    hrxtest::inFreshProcess([] {
        alarm(20);
        static IpmiMsg msg;
        fillRequest(msg, 2, 2);
        EXPECT_EQ(API_ExecuteCmd(&msg), 0) << "the next task was not served";
    });
}

// A transfer cancelled while it waits for the file lock that another
// task holds leaves no descriptor open.
TEST(Concurrency, ACancelledTransferLeavesNoDescriptor)
{
    if (hrxtest::underValgrind())
        GTEST_SKIP() << "valgrind keeps running a thread that waits for an open file description lock";
    uint8_t content[64] = {};
    ASSERT_EQ(API_WriteNVR(kTransferFile, 0, sizeof content, content), int(sizeof content));
    const int held = open(kTransferFile, O_RDWR | O_CLOEXEC);
    ASSERT_EQ(file_lock_write(held), 0);
    hrxtest::inFreshProcess([] {
        alarm(20);
        const int fds = hrxtest::openFdCount();
        pthread_t reader;
        ASSERT_EQ(pthread_create(
                      &reader, nullptr,
                      [](void *) -> void * {
                          transfer();
                          return nullptr;
                      },
                      nullptr),
                  0);
        usleep(200 * 1000);
        ASSERT_EQ(pthread_cancel(reader), 0);
        ASSERT_EQ(pthread_join(reader, nullptr), 0);
        EXPECT_EQ(hrxtest::openFdCount(), fds);
    });
    file_unlock(held);
    close(held);
    unlink(kTransferFile);
}

}  // namespace
