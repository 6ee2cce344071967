// Concurrent callers on the named-pipe route: several processes with
// several threads each run mixed exchanges against the simulated
// handler, which echoes each request's token in a reply whose size and
// content the token decides, so a reply that reaches the wrong caller or
// arrives torn is seen. A caller killed inside its exchange leaves the
// exchange lock free and its reply is not taken by the next caller.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxsim::Reply;
using hrxsim::SimBmc;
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

Reply echo(const hrxsim::Request &req)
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
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < load.threads; t++) {
        threads.emplace_back([&, t] {
            auto msg = std::make_unique<IpmiMsg>();
            for (int i = 0; i < load.exchanges; i++) {
                const uint32_t token = tokenOf(process, t, i);
                fillRequest(*msg, token, i);
                if (API_ExecuteCmd(msg.get()) != 0 || !replyIsFor(*msg, token))
                    wrong++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    return wrong > 100 ? 100 : wrong.load();
}

TEST(Concurrency, EveryReplyReachesItsOwnRequest)
{
    SimBmc sim;
    sim.start(echo);
    // valgrind runs one thread of a process at a time and does not let
    // go of it while a thread waits for an open file description lock,
    // so under valgrind each process has one caller thread.
    // HRX_CONCURRENCY_LOAD="PxTxN" sets a heavier load for a longer run.
    Load load = {4, RUNNING_ON_VALGRIND ? 1 : 4, 60};
    if (const char *heavier = getenv("HRX_CONCURRENCY_LOAD")) {
        ASSERT_EQ(sscanf(heavier, "%dx%dx%d", &load.processes, &load.threads, &load.exchanges), 3);
    }
    ASSERT_LT(load.processes, 256);
    ASSERT_LT(load.threads, 256);
    ASSERT_LT(load.exchanges, 65536);
    std::vector<hrxtest::Child> callers = hrxtest::forkEach(load.processes, [load](int p) { return runCallers(p, load); });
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
Reply slowForVictim(const hrxsim::Request &req)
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
