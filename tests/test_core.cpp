// Command execution by both routes, and the BMC core's segment.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::fillRequest;
using hrxtest::kFrameMagic;
using hrxtest::kUntouched;
using hrxtest::LogCapture;
using hrxtest::rawRecord;

namespace {

const std::string kOpenFailed = "[API/CoreAPI:#]Error opening named pipe ";

class PipeRoute : public ::testing::Test {
protected:
    SimBmc sim;
    LogCapture log;
    IpmiMsg msg;
};

TEST_F(PipeRoute, PostsTheRequestAndReadsTheReplyOverIt)
{
    sim.start();
    sim.script({0x00, 0x20, 0x81});
    fillRequest(msg, 0x18, 0x01, {0x11, 0x22});

    EXPECT_EQ(API_ExecuteCmd(&msg), 0);

    ASSERT_EQ(sim.requestCount(), 1u);
    const hrxdoubles::Request req = sim.request(0);
    EXPECT_EQ(req.msgType, 1u);
    EXPECT_EQ(req.channel, 0x0F);
    EXPECT_STREQ(req.replyQueue, "/var/HRXAPIQ");
    EXPECT_EQ(req.origin, 0x81);
    EXPECT_EQ(req.cmd, 0x01);
    EXPECT_EQ(req.netFnLun, 0x18);
    EXPECT_EQ(req.data(), (std::vector<uint8_t>{0x11, 0x22}));
    EXPECT_EQ(msg.Length, 3u);
    EXPECT_EQ(msg.Payload[0], 0x00);
    EXPECT_EQ(msg.Payload[1], 0x20);
    EXPECT_EQ(msg.Payload[2], 0x81);
    // Offsets 18 to 24 of ReplyQueue are left as the caller had them.
    for (int i = 13; i < 20; i++)
        EXPECT_EQ(uint8_t(msg.ReplyQueue[i]), kUntouched);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PipeRoute, CarriesTheFullLengthOfALongRequest)
{
    sim.start();
    sim.script({0x00});
    fillRequest(msg, 0x28, 0x24, {});
    msg.Length = 300;
    for (int i = 0; i < 300; i++)
        msg.Payload[i] = uint8_t(i);

    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    ASSERT_EQ(sim.requestCount(), 1u);
    const hrxdoubles::Request req = sim.request(0);
    ASSERT_EQ(req.length, 300u);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(req.payload[i], uint8_t(i));
}

// Replies beyond what the pipe takes in one write, up to the largest
// Length, come back whole.
using LongReply = hrxtest::ValuesOf<PipeRoute, uint32_t>;
INSTANTIATE_TEST_SUITE_P(PipeRoute, LongReply, ::testing::Values(5000u, IPMI_MSG_PAYLOAD_MAX),
                         ::testing::PrintToStringParamName());

TEST_P(LongReply, ALongReplyComesBackWhole)
{
    const uint32_t length = GetParam();
    hrxtest::Bytes reply = hrxtest::byteRange(0x00, length);
    sim.start();
    sim.script(reply);
    fillRequest(msg, 0x28, 0x11, {0x01});

    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    ASSERT_EQ(msg.Length, length);
    EXPECT_EQ(hrxtest::Bytes(msg.Payload, msg.Payload + length), reply);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(PipeRoute, RequestQueueMissingFailsThePostAndClosesEverything)
{
    unlink(HRX_MSGHNDLR_Q);
    const int fds = hrxtest::openFdCount();
    fillRequest(msg, 0x18, 0x01, {0x42});

    EXPECT_EQ(API_ExecuteCmd(&msg), 0xFF);

    EXPECT_EQ(log.texts(), (std::vector<std::string>{kOpenFailed + "/var/MsgHndlrQ\n"}));
    EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
    EXPECT_EQ(msg.MsgType, 1u);
    EXPECT_EQ(msg.Channel, 0x0F);
    EXPECT_STREQ(msg.ReplyQueue, "/var/HRXAPIQ");
    EXPECT_EQ(msg.Origin, 0x81);
    EXPECT_EQ(msg.Length, 1u);
    EXPECT_EQ(msg.Payload[0], 0x42);
    EXPECT_EQ(hrxtest::openFdCount(), fds);
    EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), 1);  // the simulator's own
}

TEST_F(PipeRoute, ReplyQueueMissingPostsNothing)
{
    sim.start();
    unlink(HRX_REPLY_Q);
    const int fds = hrxtest::openFdCount();
    fillRequest(msg, 0x18, 0x01, {0x42});

    EXPECT_EQ(API_ExecuteCmd(&msg), 0xFF);

    EXPECT_EQ(log.texts(), (std::vector<std::string>{kOpenFailed + "/var/HRXAPIQ\n"}));
    EXPECT_EQ(msg.Payload[0], 0x42);
    EXPECT_EQ(msg.Length, 1u);
    EXPECT_EQ(hrxtest::openFdCount(), fds);

    // The handler takes requests in order: once it has seen a marker
    // posted after the call, it has seen all that the call posted.
    IpmiMsg marker;
    fillRequest(marker, 0x18, 0x3F, {});
    const int queue = open(HRX_MSGHNDLR_Q, O_RDWR);
    ASSERT_GE(queue, 0);
    ASSERT_EQ(PostMsg(&marker, queue), 0);
    close(queue);
    for (int waited = 0; sim.requestCount() == 0 && waited < 10000; waited++)
        usleep(1000);
    ASSERT_EQ(sim.requestCount(), 1u);
    EXPECT_EQ(sim.request(0).cmd, 0x3F);
}

TEST_F(PipeRoute, LeavesNoDescriptorOrAttachmentAfterManyCalls)
{
    sim.start([](const hrxdoubles::Request &) { return Reply{0x00}; });
    const int fds = hrxtest::openFdCount();
    const int attachments = hrxtest::attachCount(BMC_SHM_KEY);
    for (int i = 0; i < 200; i++) {
        fillRequest(msg, 0x18, 0x01, {});
        ASSERT_EQ(API_ExecuteCmd(&msg), 0);
        ASSERT_EQ(msg.Payload[0], 0x00);
    }
    EXPECT_EQ(hrxtest::openFdCount(), fds);
    EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), attachments);
}

TEST_F(PipeRoute, ReplyWithoutACompletionCodeIsRefused)
{
    sim.start();
    sim.script({});
    fillRequest(msg, 0x06 << 2, 0x04, {0x00});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(msg.Length, 1u);
    EXPECT_EQ(msg.Payload[0], 0xFF);
}

// A reply left in the queue by a caller that died before reading it is
// dropped, not read as the next caller's reply.
TEST_F(PipeRoute, StaleReplyInTheQueueIsNotTakenAsOurs)
{
    sim.start();
    sim.script({0x00, 0x11});
    int holder = open(HRX_REPLY_Q, O_RDWR);  // keeps the stale bytes alive
    ASSERT_GE(holder, 0);
    IpmiMsg stale;
    fillRequest(stale, 0x18, 0x01, {0xEE, 0xEE});
    ASSERT_EQ(PostMsg(&stale, holder), 0);

    fillRequest(msg, 0x18, 0x01, {});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(msg.Length, 2u);
    EXPECT_EQ(msg.Payload[0], 0x00);
    EXPECT_EQ(msg.Payload[1], 0x11);
    close(holder);
}

// A handler that answers with raw bytes instead of a framed record.
void answerRaw(const std::vector<uint8_t> &bytes)
{
    const int requests = open(HRX_MSGHNDLR_Q, O_RDWR);
    static IpmiMsg request;
    if (requests == -1 || GetMsg(&request, requests, 5000) != 0)
        _exit(1);
    const int replies = open(HRX_REPLY_Q, O_RDWR);
    _exit(replies != -1 && write(replies, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : 1);
}

// A reply that the host layer refuses gives 0xFF and leaves the caller's
// record as it was posted, so that the same record can be sent again.
struct MalformedReplyCase {
    const char *name;
    hrxtest::Bytes raw;
};

const MalformedReplyCase kMalformedReplies[] = {
    {"Length disagrees with the frame", rawRecord(kFrameMagic, IPMI_MSG_HEADER_SIZE + 2, 0xFFFFFFFF, 46)},
    {"Length one past the frame", rawRecord(kFrameMagic, IPMI_MSG_HEADER_SIZE + 2, 3, 46)},
    {"byte count beyond a record", rawRecord(kFrameMagic, sizeof(IpmiMsg) + 1, 1, 45)},
    {"byte count below a header", rawRecord(kFrameMagic, 10, 1, 10)},
    {"not a framed record", rawRecord(0x12345678, IPMI_MSG_HEADER_SIZE + 1, 1, 45)},
};

using MalformedReply = hrxtest::CasesOf<PipeRoute, MalformedReplyCase>;
INSTANTIATE_TEST_SUITE_P(PipeRoute, MalformedReply, hrxtest::rows(kMalformedReplies), hrxtest::CaseName());

TEST_P(MalformedReply, AMalformedReplyLeavesTheRecordAsPosted)
{
    const MalformedReplyCase &c = row();
    hrxtest::Child handler([&] {
        answerRaw(c.raw);
        return 0;
    });
    ASSERT_TRUE(handler.started());
    sim.setHandlerHostPid(uint32_t(handler.pid()));
    fillRequest(msg, 0x28, 0x23, {0x10, 0x20, 0x30});
    msg.MsgType = 1;
    msg.Origin = 0x81;
    msg.Channel = 0x0F;
    memcpy(msg.ReplyQueue, HRX_REPLY_Q, sizeof HRX_REPLY_Q);
    static IpmiMsg before;
    memcpy(&before, &msg, sizeof msg);

    EXPECT_EQ(API_ExecuteCmd(&msg), 0xFF);
    EXPECT_EQ(memcmp(&msg, &before, sizeof msg), 0) << "the record was changed";
    EXPECT_TRUE(handler.succeeded());

    // The same record again, to a handler that answers properly.
    sim.start();
    sim.script({0x00, 0x44});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(msg.Length, 2u);
    EXPECT_EQ(msg.Payload[1], 0x44);
    ASSERT_EQ(sim.requestCount(), 1u);
    EXPECT_EQ(sim.request(0).data(), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
}

// A queue path that names no FIFO (a regular file, a link to one): it
// is refused as a queue that can't be opened, before anything is written
// to it or to another queue, and the call fails instead of spinning or
// waiting, as the family fails: the exchange with 0xFF, the LAN alert
// with 0xFFFF; the restart cause reports nothing to its caller.
struct NoPipeCase {
    const char *name;
    const char *queue;
    bool link;
    int (*call)(IpmiMsg &msg);
    int result;
    const char *source;  // of the log line
    const char *other;   // a queue that must stay empty, or null
};

int executeCmd(IpmiMsg &msg)
{
    fillRequest(msg, 0x18, 0x01, {});
    return API_ExecuteCmd(&msg);
}

int sendLanAlert(IpmiMsg &)
{
    const uint8_t alert[HRX_LAN_ALERT_SIZE] = {1, 2, 3};
    return API_SendLANAlert(alert, 5);
}

int setRestartCause(IpmiMsg &)
{
    return API_OnSetRestartCause(7, 1);
}

const NoPipeCase kNoPipes[] = {
    {"request queue a regular file", HRX_MSGHNDLR_Q, false, executeCmd, 0xFF, "API/CoreAPI", HRX_REPLY_Q},
    {"request queue a link to a regular file", HRX_MSGHNDLR_Q, true, executeCmd, 0xFF, "API/CoreAPI", HRX_REPLY_Q},
    {"reply queue a regular file", HRX_REPLY_Q, false, executeCmd, 0xFF, "API/CoreAPI", HRX_MSGHNDLR_Q},
    {"reply queue a link to a regular file", HRX_REPLY_Q, true, executeCmd, 0xFF, "API/CoreAPI", HRX_MSGHNDLR_Q},
    {"PEF queue a regular file", HRX_PEFTASK_Q, false, sendLanAlert, 0xFFFF, "API/AlertAPI", nullptr},
    {"PEF queue a link to a regular file", HRX_PEFTASK_Q, true, sendLanAlert, 0xFFFF, "API/AlertAPI", nullptr},
    {"chassis-control queue a regular file", HRX_CHASSISCTRL_Q, false, setRestartCause, 0, "API/ChassisAPI", nullptr},
    {"chassis-control queue a link to a regular file", HRX_CHASSISCTRL_Q, true, setRestartCause, 0, "API/ChassisAPI",
     nullptr},
};

using NoPipe = hrxtest::CasesOf<PipeRoute, NoPipeCase>;
INSTANTIATE_TEST_SUITE_P(PipeRoute, NoPipe, hrxtest::rows(kNoPipes), hrxtest::CaseName());

int unreadBytes(const char *queue)
{
    const int fd = open(queue, O_RDWR | O_NONBLOCK);
    int unread = -1;
    if (fd != -1 && ioctl(fd, FIONREAD, &unread) == -1)
        unread = -1;
    if (fd != -1)
        close(fd);
    return unread;
}

TEST_P(NoPipe, AQueueThatIsNoPipeIsRefusedBeforeAnythingIsWritten)
{
    const NoPipeCase &c = row();
    unlink(c.queue);
    const char *file = c.link ? "/var/NotAQueue" : c.queue;
    const char kContent[] = "saved data";
    const int made = open(file, O_RDWR | O_CREAT | O_TRUNC, 0666);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, kContent, sizeof kContent), ssize_t(sizeof kContent));
    close(made);
    if (c.link) {
        ASSERT_EQ(symlink(file, c.queue), 0);
    }
    hrxtest::inFreshProcess([&] {
        alarm(5);  // a spinning or waiting call is killed here
        const int fds = hrxtest::openFdCount();
        EXPECT_EQ(c.call(msg), c.result);
        EXPECT_EQ(log.texts(), (std::vector<std::string>{std::string("[") + c.source + ":#]Error opening named pipe " +
                                                         c.queue + "\n"}));
        EXPECT_EQ(hrxtest::openFdCount(), fds);
    });
    char content[64] = {};
    const int fd = open(file, O_RDONLY);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(read(fd, content, sizeof content), ssize_t(sizeof kContent)) << "the file was written";
    EXPECT_STREQ(content, kContent);
    close(fd);
    if (c.other) {
        EXPECT_EQ(unreadBytes(c.other), 0) << "a record was written to " << c.other;
    }
    unlink(c.queue);
    unlink(file);
    hrxbmc::makeQueueFifos();
}

// While a caller waits for its reply, the message handler's fate: the
// caller gives up (0xFF) only on evidence that no reply can come, the
// process published at the post having died since, or a process started
// after the post having been published in its place. Otherwise it waits
// and gets its own reply, and so does the caller after it: a caller that
// gave up on a handler that still answers would leave its late reply to
// the next one. The callers run in children; the handler is this
// process's, so that it can be killed, reaped or left a zombie.
enum class Fate {
    reaped,                  // dies with the request read; reaped at once
    reapedThroughSignals,    // the same, while caught signals come to the caller every 50 ms
    zombie,                  // dies with the request read; left a zombie
    pidReused,               // dies; its pid goes to a process started after
    replacedAfterThePost,    // lives, but a process started after the post is published
    publishedDuringTheWait,  // nothing published at the post; the handler appears later
    publicationMoves,        // the publication moves to another process running at the post
    publishedDeadAtThePost,  // the published pid was dead at the post; another handler answers
    slow,                    // answers after more than one slice
};

struct FateCase {
    const char *name;
    Fate fate;
    int result;  // of the first caller: 0 with its own reply, or 0xFF
};

const FateCase kFates[] = {
    {"dies with the request and is reaped", Fate::reaped, 0xFF},
    {"dies with the request while signals come", Fate::reapedThroughSignals, 0xFF},
    {"dies with the request and is left a zombie", Fate::zombie, 0xFF},
    {"dies and its pid names a new process", Fate::pidReused, 0xFF},
    {"replaced by a process started after the post", Fate::replacedAfterThePost, 0xFF},
    {"published only during the wait", Fate::publishedDuringTheWait, 0},
    {"publication moves to a process running at the post", Fate::publicationMoves, 0},
    {"published pid dead at the post while another answers", Fate::publishedDeadAtThePost, 0},
    {"slower than one slice", Fate::slow, 0},
};

using HandlerFate = hrxtest::CasesOf<PipeRoute, FateCase>;
INSTANTIATE_TEST_SUITE_P(PipeRoute, HandlerFate, hrxtest::rows(kFates), hrxtest::CaseName());

constexpr useconds_t kSlowerThanASliceUs = 1800 * 1000;
const std::string kGoneLine = "[API/CoreAPI:#]CoreAPI : Message handler ";

// The reply to request n (one data byte): 00 5n 0n.
Reply replyTo(uint8_t n)
{
    return {0x00, uint8_t(0x50 + n), n};
}

// A caller in a child of its own: request n, and the result it must
// get (its own reply with 0), with the log line of a gone handler
// exactly when it gives up.
void onCallerSignal(int)
{
}

pid_t startCaller(IpmiMsg &msg, const LogCapture &log, uint8_t n, int result)
{
    const pid_t caller = fork();
    if (caller == 0) {
        alarm(10);
        struct sigaction sa = {};
        sa.sa_handler = onCallerSignal;  // no SA_RESTART: a signal cuts the caller's wait short
        sigaction(SIGUSR1, &sa, nullptr);
        fillRequest(msg, 0x18, 0x01, {n});
        const int got = API_ExecuteCmd(&msg);
        const Reply own = replyTo(n);
        const bool ownReply = msg.Length == own.size() && memcmp(msg.Payload, own.data(), own.size()) == 0;
        bool logged = false;
        for (const std::string &text : log.texts())
            logged = logged || text.compare(0, kGoneLine.size(), kGoneLine) == 0;
        _exit(got == result && (result != 0 || ownReply) && logged == (result != 0) ? 0 : 1);
    }
    return caller;
}

bool callerSucceeded(pid_t caller)
{
    int status = 0;
    return caller > 0 && waitpid(caller, &status, 0) == caller && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that only lives, for a publication to name.
pid_t startBystander()
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    return pid;
}

void endProcess(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A pid that no process has.
pid_t deadPid()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A process started now under a given pid, the one after ns_last_pid
// (the sandbox is root in its own pid namespace); -1 when another took it.
pid_t startBystanderAs(pid_t wanted)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
        if (!last)
            return -1;
        fprintf(last, "%d", int(wanted - 1));
        fclose(last);
        const pid_t pid = startBystander();
        if (pid == wanted)
            return pid;
        endProcess(pid);
    }
    return -1;
}

TEST_P(HandlerFate, ACallerGivesUpOnlyWhenNoReplyCanCome)
{
    const FateCase &c = row();
    if (c.fate == Fate::pidReused && access("/proc/sys/kernel/ns_last_pid", W_OK) != 0)
        GTEST_SKIP() << "this kernel can't hand out a chosen pid (no ns_last_pid)";
    const bool answers = c.result == 0;
    sim.start([answers](const hrxdoubles::Request &r) {
        if (!answers)
            pause();
        usleep(kSlowerThanASliceUs);
        return replyTo(r.payload[0]);
    });
    const pid_t handler = sim.handlerPid();
    pid_t bystander = -1;
    if (c.fate == Fate::publishedDuringTheWait)
        sim.setHandlerHostPid(0);
    if (c.fate == Fate::publishedDeadAtThePost)
        sim.setHandlerHostPid(uint32_t(deadPid()));
    if (c.fate == Fate::publicationMoves)
        bystander = startBystander();

    const pid_t first = startCaller(msg, log, 1, c.result);
    for (int64_t until = hrxtest::nowMs() + 5000; sim.requestCount() == 0 && hrxtest::nowMs() < until;)
        usleep(1000);
    ASSERT_EQ(sim.requestCount(), 1u);
    usleep(300 * 1000);
    switch (c.fate) {
    case Fate::reaped: sim.stop(); break;
    case Fate::reapedThroughSignals:
        // Until the caller ends, or its own time limit ends it: a wait that
        // starts its slice again at each signal never looks.
        sim.stop();
        for (int64_t until = hrxtest::nowMs() + 12000; hrxtest::nowMs() < until;) {
            siginfo_t ended = {};
            if (waitid(P_PID, id_t(first), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == first)
                break;
            kill(first, SIGUSR1);
            usleep(50 * 1000);
        }
        break;
    case Fate::zombie:
        kill(handler, SIGKILL);  // reaped only when the case ends
        break;
    case Fate::pidReused:
        sim.stop();
        bystander = startBystanderAs(handler);
        ASSERT_NE(bystander, -1) << "pid " << handler << " could not be given again";
        break;
    case Fate::replacedAfterThePost:
        bystander = startBystander();
        sim.setHandlerHostPid(uint32_t(bystander));
        break;
    case Fate::publishedDuringTheWait: sim.setHandlerHostPid(uint32_t(handler)); break;
    case Fate::publicationMoves: sim.setHandlerHostPid(uint32_t(bystander)); break;
    case Fate::publishedDeadAtThePost:
    case Fate::slow: break;
    }
    EXPECT_TRUE(callerSucceeded(first)) << "the first caller did not get " << (answers ? "its reply" : "0xFF");

    // The next caller gets its own reply, from this handler if it still
    // answers, else from one started afresh.
    if (!answers)
        sim.start([](const hrxdoubles::Request &r) { return replyTo(r.payload[0]); });
    EXPECT_TRUE(callerSucceeded(startCaller(msg, log, 2, 0))) << "the second caller did not get its own reply";
    if (bystander > 0)
        endProcess(bystander);
}

// A child that the caller's process starts during an exchange and that
// lives on after it (forked by a signal handler of a process that never
// had a thread, forked by another thread, or exec'd) holds no lock once
// the call returns: the caller releases it explicitly after a fork, and
// the child starts without the description that held it. An exec'd
// child keeps no queue descriptor.
enum class ChildStart { signalHandlerFork, threadFork, threadExec };

struct ChildCase {
    const char *name;
    ChildStart how;
};

const ChildCase kChildStarts[] = {
    {"forked by a signal handler", ChildStart::signalHandlerFork},
    {"forked by another thread", ChildStart::threadFork},
    {"exec'd by another thread", ChildStart::threadExec},
};

using ChildDuringExchange = hrxtest::CasesOf<PipeRoute, ChildCase>;
INSTANTIATE_TEST_SUITE_P(PipeRoute, ChildDuringExchange, hrxtest::rows(kChildStarts), hrxtest::CaseName());

volatile pid_t startedChild = -1;
ChildStart childStart;

// The program that an exec'd child runs: sleep(1) where the machine has
// it, else this program, running only a test that sleeps.
TEST(ExecTarget, DISABLED_SleepsForFiveSeconds)
{
    sleep(5);
}

void execSleeper()
{
    execl("/bin/sleep", "sleep", "5", static_cast<char *>(nullptr));
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        execl(self, self, "--gtest_filter=ExecTarget.DISABLED_SleepsForFiveSeconds", "--gtest_also_run_disabled_tests",
              static_cast<char *>(nullptr));
    }
    _exit(127);
}

void startChild()
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (childStart == ChildStart::threadExec)
            execSleeper();
        sleep(5);
        _exit(0);
    }
    startedChild = pid;
}

void startChildOnAlarm(int)
{
    startChild();
}

void *startChildSoon(void *)
{
    usleep(100 * 1000);
    startChild();
    return nullptr;
}

// Whether another description of the reply queue can take the exchange
// lock now.
bool exchangeLockFree()
{
    const int fd = open(HRX_REPLY_Q, O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    const bool free = fd != -1 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
    if (fd != -1)
        close(fd);
    return free;
}

// The descriptors of a queue that a process has open.
int queueDescriptors(pid_t pid, const char *queue)
{
    int found = 0;
    for (int fd = 0; fd < 256; fd++) {
        char link[64], target[256] = {};
        snprintf(link, sizeof link, "/proc/%d/fd/%d", int(pid), fd);
        if (readlink(link, target, sizeof target - 1) > 0 && strcmp(target, queue) == 0)
            found++;
    }
    return found;
}

TEST_P(ChildDuringExchange, AChildStartedDuringAnExchangeHoldsNoLockAfterIt)
{
    childStart = row().how;
    sim.start([](const hrxdoubles::Request &) {
        usleep(300 * 1000);
        return Reply{0x00, 0x33};
    });
    hrxtest::inFreshProcess([&] {
        alarm(10);
        pthread_t thread;
        if (childStart == ChildStart::signalHandlerFork) {
            signal(SIGALRM, startChildOnAlarm);
            ualarm(100 * 1000, 0);
        } else {
            ASSERT_EQ(pthread_create(&thread, nullptr, startChildSoon, nullptr), 0);
        }
        fillRequest(msg, 0x18, 0x01, {});
        EXPECT_EQ(API_ExecuteCmd(&msg), 0);
        EXPECT_EQ(msg.Payload[1], 0x33);
        if (childStart != ChildStart::signalHandlerFork)
            pthread_join(thread, nullptr);
        ASSERT_GT(startedChild, 0) << "no child was started during the exchange";
        EXPECT_TRUE(exchangeLockFree()) << "the child holds the exchange lock";
        EXPECT_EQ(waitpid(startedChild, nullptr, WNOHANG), 0) << "the child ended";
        // A forked child starts without the description that held the
        // lock; an exec'd one keeps no queue at all.
        EXPECT_EQ(queueDescriptors(startedChild, HRX_REPLY_Q), 0);
        if (childStart == ChildStart::threadExec) {
            EXPECT_EQ(queueDescriptors(startedChild, HRX_MSGHNDLR_Q), 0);
        }
        kill(startedChild, SIGKILL);
        waitpid(startedChild, nullptr, 0);
    });
}

// Holds the exchange lock on the pipe that is at the reply queue's path
// now, as a caller inside its exchange does.
int holdExchangeLock()
{
    const int fd = open(HRX_REPLY_Q, O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    return fd != -1 && fcntl(fd, F_OFD_SETLKW, &lock) == 0 ? fd : -1;
}

void remakeReplyQueue()
{
    unlink(HRX_REPLY_Q);
    hrxbmc::makeQueueFifos();
}

// The reply queue made anew while a caller waited for the lock on the
// old one: the caller takes the lock of the pipe at the path, where its
// reply comes.
TEST_F(PipeRoute, ACallerThatGetsTheLockOfAReplyQueueMadeAnewTakesTheNewOne)
{
    sim.start();
    sim.script({0x00, 0x22});
    const int held = holdExchangeLock();
    ASSERT_NE(held, -1);
    const pid_t caller = fork();
    ASSERT_NE(caller, -1);
    if (caller == 0) {
        alarm(10);
        close(held);  // the lock stays with this process's parent
        fillRequest(msg, 0x18, 0x01, {});
        const int descriptors = hrxtest::openFdCount();
        const bool answered = API_ExecuteCmd(&msg) == 0 && msg.Payload[1] == 0x22;
        _exit(!answered ? 1 : hrxtest::openFdCount() != descriptors ? 2 : 0);  // 2: the old pipe was left open
    }
    usleep(200 * 1000);  // the caller has the old pipe open and waits for its lock
    remakeReplyQueue();
    close(held);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status)) << "the caller waited on a pipe that nobody answers on";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A caller waits for its reply when its reply queue is made anew: its
// reply can't reach it any more, and it ends with 0xFF.
TEST_F(PipeRoute, ACallerWhosePipeIsNoLongerAtThePathEnds)
{
    sim.start();
    sim.scriptNoReply();
    const pid_t caller = fork();
    ASSERT_NE(caller, -1);
    if (caller == 0) {
        alarm(10);
        fillRequest(msg, 0x18, 0x01, {});
        _exit(API_ExecuteCmd(&msg) == 0xFF ? 0 : 1);
    }
    for (int64_t until = hrxtest::nowMs() + 5000; sim.requestCount() == 0 && hrxtest::nowMs() < until;)
        usleep(1000);
    ASSERT_EQ(sim.requestCount(), 1u);
    remakeReplyQueue();
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status)) << "the caller still waited after 10 s";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Many processes at once: the exchange lock keeps each reply with its
// own request although they all share /var/HRXAPIQ.
TEST_F(PipeRoute, ConcurrentExchangesEachGetTheirOwnReply)
{
    sim.start([](const hrxdoubles::Request &req) {
        return Reply{0x00, req.payload[0], req.payload[1], req.payload[2], req.payload[3]};
    });
    constexpr int kProcesses = 4, kExchanges = 100;
    std::vector<hrxtest::Child> children = hrxtest::forkEach(kProcesses, [](int p) {
        static IpmiMsg m;
        for (int i = 0; i < kExchanges; i++) {
            uint8_t token[4] = {uint8_t(p), uint8_t(i), uint8_t(~p), uint8_t(~i)};
            fillRequest(m, 0x18, 0x01, {token[0], token[1], token[2], token[3]});
            if (API_ExecuteCmd(&m) != 0 || m.Length != 5 || memcmp(m.Payload + 1, token, 4) != 0)
                return 1;
        }
        return 0;
    });
    for (hrxtest::Child &child : children)
        EXPECT_TRUE(child.succeeded());
}

TEST(Segment, MissingSegmentLeavesTheRecordUntouched)
{
    LogCapture log;
    IpmiMsg msg, before;
    fillRequest(msg, 0x18, 0x01, {0x42});
    memcpy(&before, &msg, sizeof msg);

    EXPECT_EQ(API_ExecuteCmd(&msg), 0xFF);

    EXPECT_EQ(memcmp(&msg, &before, sizeof msg), 0);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"[API/CoreAPI:#]Error getting shared memory in GET macro with key 1\n",
                                        "[API/CoreAPI:#]error in shmat in CREATE macro with key 1\n"}));
    // Both lines of one use carry the same source line.
    EXPECT_EQ(log.lines()[0].text.substr(0, 16), log.lines()[1].text.substr(0, 16));
}

TEST(Segment, GetBMCSharedMemLogsBothStepsWhenMissing)
{
    LogCapture log;
    EXPECT_EQ(API_GetBMCSharedMem(), reinterpret_cast<void *>(-1));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"[API/MiscAPI:#]Error getting shared memory in GET macro with key 1\n",
                                        "[API/MiscAPI:#]error in shmat in CREATE macro with key 1\n"}));
    for (const auto &l : log.lines())
        EXPECT_EQ(l.level, DBG_SYS_ERROR);
}

TEST(Segment, EachGetBMCSharedMemIsAnAttachmentOfTheSameSegment)
{
    SimBmc sim;
    auto *a = static_cast<uint8_t *>(API_GetBMCSharedMem());
    auto *b = static_cast<uint8_t *>(API_GetBMCSharedMem());
    ASSERT_NE(a, reinterpret_cast<uint8_t *>(-1));
    ASSERT_NE(b, reinterpret_cast<uint8_t *>(-1));
    EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), 3);
    a[100] = 0x5A;
    EXPECT_EQ(b[100], 0x5A);
    EXPECT_EQ(sim.segment()[100], 0x5A);
    shmdt(a);
    shmdt(b);
}

// ---- In-process route ------------------------------------------------------

uint8_t seenLength;
uint8_t seenFirstByte;

int32_t deviceIdHandler(uint8_t *req, uint8_t reqLen, uint8_t *res)
{
    seenLength = reqLen;
    seenFirstByte = reqLen ? req[0] : 0;
    const uint8_t reply[] = {0x00, 0x20, 0x01, 0x02, 0x03};
    memcpy(res, reply, sizeof reply);
    return sizeof reply;
}

int32_t oversizedHandler(uint8_t *, uint8_t, uint8_t *res)
{
    res[0] = 0x00;
    return int32_t(IPMI_MSG_PAYLOAD_MAX + 1);
}

int32_t negativeHandler(uint8_t *, uint8_t, uint8_t *res)
{
    res[0] = 0x00;
    return -1;
}

int32_t emptyHandler(uint8_t *, uint8_t, uint8_t *)
{
    return 0;
}

CmdHandlerEntry appCommands[] = {
    {0x01, {}, HRX_ADDR32(&deviceIdHandler), 0},
    {0x02, {}, HRX_ADDR32(&oversizedHandler), 0},
    {0x03, {}, HRX_ADDR32(&negativeHandler), 0},
    {0x05, {}, HRX_ADDR32(&emptyHandler), 0},
    {0x00, {}, 0, 0},
    {0x04, {}, HRX_ADDR32(&deviceIdHandler), 0},  // behind the end mark
};
CmdHandlerEntry emptyCommands[] = {
    {0x01, {}, 0, 0},
    {0x01, {}, HRX_ADDR32(&deviceIdHandler), 0},
};
NetFnTableEntry netFns[] = {
    {0x0A, {}, HRX_ADDR32(emptyCommands)},
    {0x06, {}, HRX_ADDR32(appCommands)},
};

class InProcessRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.publishTables(netFns, 2);
        unlink(HRX_MSGHNDLR_Q);  // the pipe route would fail loudly
        unlink(HRX_REPLY_Q);
    }
    SimBmc sim;
    LogCapture log;
    IpmiMsg msg;
};

using LunBits = hrxtest::ValuesOf<InProcessRoute, uint8_t>;
INSTANTIATE_TEST_SUITE_P(InProcessRoute, LunBits, ::testing::Values(0x18, 0x19, 0x1B), hrxtest::HexName());

TEST_P(LunBits, CallsTheHandlerWhateverTheLunBits)
{
    const uint8_t netFnLun = GetParam();
    fillRequest(msg, netFnLun, 0x01, {0x77, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(msg.Length, 5u);
    const uint8_t expected[] = {0x00, 0x20, 0x01, 0x02, 0x03, 0x05, 0x06};
    EXPECT_EQ(memcmp(msg.Payload, expected, sizeof expected), 0);
    EXPECT_EQ(seenLength, 7);
    EXPECT_EQ(seenFirstByte, 0x77);
    // The pipe route's fields are never written.
    EXPECT_EQ(msg.MsgType, hrxtest::untouched<uint32_t>());
    EXPECT_EQ(msg.Origin, kUntouched);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), 1);
}

// The in-process route opens no queue and closes none: every descriptor
// of the process, 0 among them, is as it was.
TEST_F(InProcessRoute, ClosesNoDescriptorOfTheProcess)
{
    if (fcntl(0, F_GETFD) == -1) {
        const int null = open("/dev/null", O_RDONLY);
        ASSERT_EQ(null, 0);
    }
    const int descriptors = hrxtest::openFdCount();
    fillRequest(msg, 0x18, 0x01, {0x77});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
    EXPECT_EQ(hrxtest::openFdCount(), descriptors);
}

TEST_F(InProcessRoute, PassesTheRequestLengthModulo256)
{
    fillRequest(msg, 0x18, 0x01, {});
    msg.Length = 300;
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(seenLength, 44);
}

struct UnservedCase {
    const char *name;
    uint8_t netFnLun, cmd;
};

const UnservedCase kUnservedCases[] = {
    {"not in the table", 0x18, 0x09},
    {"behind the end mark", 0x18, 0x04},
    {"table that starts with its end mark", 0x28, 0x01},
};

using Unserved = hrxtest::CasesOf<InProcessRoute, UnservedCase>;
INSTANTIATE_TEST_SUITE_P(InProcessRoute, Unserved, hrxtest::rows(kUnservedCases), hrxtest::CaseName());

TEST_P(Unserved, UnservedCommandsAreInvalid)
{
    const UnservedCase &c = row();
    fillRequest(msg, c.netFnLun, c.cmd, {0x10, 0x11, 0x12});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(msg.Payload[0], 0xC1);
    EXPECT_EQ(msg.Payload[1], 0x11);
    EXPECT_EQ(msg.Length, 3u);
    ASSERT_EQ(log.texts(), (std::vector<std::string>{"[API/CoreAPI:#]CoreAPI : Invalid API Command\n"}));
    EXPECT_EQ(log.lines()[0].level, DBG_CMD_FAILURE);
}

using NetFnCount = hrxtest::ValuesOf<InProcessRoute, uint8_t>;
INSTANTIATE_TEST_SUITE_P(InProcessRoute, NetFnCount, ::testing::Values(0, 2), hrxtest::HexName());

TEST_P(NetFnCount, UnservedNetFunctionExecutesNothing)
{
    const uint8_t count = GetParam();
    sim.publishTables(netFns, count);
    IpmiMsg before;
    fillRequest(msg, 0x04 << 2, 0x01, {0x10});
    memcpy(&before, &msg, sizeof msg);
    EXPECT_EQ(API_ExecuteCmd(&msg), 0xFF);
    EXPECT_EQ(memcmp(&msg, &before, sizeof msg), 0);
    EXPECT_TRUE(log.lines().empty());
}

using HandlerResult = hrxtest::ValuesOf<InProcessRoute, uint8_t>;
INSTANTIATE_TEST_SUITE_P(InProcessRoute, HandlerResult, ::testing::Values(0x02, 0x03, 0x05), hrxtest::HexName());

TEST_P(HandlerResult, HandlerResultWithoutCompletionCodeOrBeyondThePayloadIsRefused)
{
    const uint8_t cmd = GetParam();
    fillRequest(msg, 0x18, cmd, {0x10});
    EXPECT_EQ(API_ExecuteCmd(&msg), 0);
    EXPECT_EQ(msg.Payload[0], 0xFF);
    EXPECT_EQ(msg.Length, 1u);
}

}  // namespace
