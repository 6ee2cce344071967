// Platform events, LAN alerts through the PEF task and the alert test.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::kUntouched;
using hrxtest::LogCapture;
using hrxtest::Sent;
using hrxtest::sent;

namespace {

const std::string kEventFailed = "[API/EventAPI:#]EventAPI : Failed to add Platform Event Message\n";

// ---- Platform events -----------------------------------------------------

struct EventCase {
    const char *name;
    uint8_t cc;
    uint16_t result;
    std::vector<std::string> log;
};

// The result is 0 for completion code 0x00; both error codes, 0xD5 and 0xC1, collapse to 0xFFFF
// with the same log line, so a caller can't tell them apart.
const EventCase kEventCases[] = {
    {"accepted", 0x00, 0, {}},
    {"not in the present state", 0xD5, 0xFFFF, {kEventFailed}},
    {"invalid command", 0xC1, 0xFFFF, {kEventFailed}},
};

using PlatformEventCode = hrxtest::Cases<EventCase>;
INSTANTIATE_TEST_SUITE_P(PlatformEvent, PlatformEventCode, hrxtest::rows(kEventCases), hrxtest::CaseName());

// The scripted reply is the completion code alone, so the result can depend on nothing else in the
// answer.
TEST_P(PlatformEventCode, SendsTheEightBytesAndJudgesTheCompletionCode)
{
    const EventCase &c = row();
    SimBmc sim;
    sim.start();
    const uint8_t event[] = {0x20, 0x04, 0x01, 0x30, 0x01, 0x57, 0xFF, 0xFF};
    LogCapture log;
    sim.script({c.cc});
    EXPECT_EQ(API_PlatformEvtMsg(event), c.result);
    ASSERT_EQ(sim.requestCount(), 1u);
    // 0x10 is network function 0x04 shifted left by two, with LUN 0 in the low bits; the event
    // must follow as exactly eight unchanged bytes.
    EXPECT_EQ(sent(sim.request(0)), Sent(0x10, 0x02, {event, event + 8}));
    hrxtest::expectLog(log, c.log);
}

// The generator ID 0x00 in the first event byte is what the record's
// completion code would read as when nothing executed the request.
TEST(PlatformEvent, NothingExecutedIsAFailure)
{
    SimBmc sim;
    // Publishes an empty table and never starts the simulator's answering side, so no handler can
    // fill in a completion code.
    sim.publishTables(nullptr, 0);
    LogCapture log;
    const uint8_t event[8] = {};
    EXPECT_EQ(API_PlatformEvtMsg(event), 0xFFFF);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{kEventFailed}));
}

// ---- LAN alerts ------------------------------------------------------------

class LanAlert : public ::testing::Test {
protected:
    // Opening the FIFO for both reading and writing doesn't wait for a peer, and it gives the
    // library's posts a reader. The alert bytes run from 0xB0 to 0xBF, all different, so a shifted
    // or shortened copy would show.
    void SetUp() override
    {
        hrxbmc::makeQueueFifos();
        // The PEF task's end of the pipe: it keeps what is posted.
        task = open(HRX_PEFTASK_Q, O_RDWR);
        ASSERT_GE(task, 0);
        for (int i = 0; i < 16; i++)
            alert[i] = uint8_t(0xB0 + i);
    }
    void TearDown() override { close(task); }
    // The zero timeout makes this a poll rather than a wait. A message that is there gets consumed
    // by the check, so call it only after reading the expected ones.
    bool nothingQueued()
    {
        static IpmiMsg extra;
        return GetMsg(&extra, task, 0) != 0;
    }
    int task = -1;
    uint8_t alert[16];
    LogCapture log;
    IpmiMsg got;
};

TEST_F(LanAlert, PostsTheAlertToThePefTask)
{
    // Patterned first, so that the zeros checked below must have come through the pipe and not
    // from the fixture's own storage.
    memset(&got, kUntouched, sizeof got);
    EXPECT_EQ(API_SendLANAlert(alert, 0x05), 0);

    ASSERT_EQ(GetMsg(&got, task, 1000), 0);
    EXPECT_EQ(got.MsgType, 1u);
    EXPECT_EQ(got.Cmd, 0x05);
    EXPECT_EQ(got.Length, 16u);
    EXPECT_EQ(memcmp(got.Payload, alert, 16), 0);
    // Fields the task doesn't read carry zeros, not the library's stack.
    EXPECT_EQ(got.Channel, 0);
    EXPECT_EQ(got.NetFnLun, 0);
    EXPECT_EQ(got.Origin, 0);
    const char noQueue[20] = {};
    EXPECT_EQ(memcmp(got.ReplyQueue, noQueue, sizeof noQueue), 0);
    EXPECT_TRUE(nothingQueued());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LanAlert, LeavesNoDescriptorAfterManyCalls)
{
    const int fds = hrxtest::openFdCount();
    for (int i = 0; i < 200; i++) {
        alert[0] = uint8_t(i);
        ASSERT_EQ(API_SendLANAlert(alert, uint8_t(i)), 0);
        // Reading each message back before the next post keeps the pipe from filling, which would
        // make a later post fail for another reason than a leaked descriptor.
        ASSERT_EQ(GetMsg(&got, task, 1000), 0);
        ASSERT_EQ(got.Cmd, uint8_t(i));
        ASSERT_EQ(got.Payload[0], uint8_t(i));
    }
    EXPECT_EQ(hrxtest::openFdCount(), fds);
}

TEST_F(LanAlert, MissingQueueIsLoggedAndReported)
{
    // This removes only the name: the fixture's descriptor still holds the old FIFO, so
    // nothingQueued() keeps working below.
    unlink(HRX_PEFTASK_Q);
    hrxtest::StderrCapture err;
    // Counted once the stderr capture is in place, so that whatever it holds open is in both
    // counts.
    const int fds = hrxtest::openFdCount();

    EXPECT_EQ(API_SendLANAlert(alert, 0x05), 0xFFFF);  // the host's -1, cut to 16 bits

    ASSERT_EQ(log.texts(), (std::vector<std::string>{"[API/AlertAPI:#]Error opening named pipe /var/PEFTaskQ\n"}));
    EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
    // The newline put in front lets the search match a whole line even when the message is the
    // first thing written.
    EXPECT_NE(("\n" + err.text()).find("\nNo such file or directory\n"), std::string::npos) << err.text();
    struct stat st;
    // The path must still be missing: a failed send may not leave an ordinary file where the FIFO
    // belongs.
    EXPECT_EQ(stat(HRX_PEFTASK_Q, &st), -1);
    EXPECT_TRUE(nothingQueued());
    EXPECT_EQ(hrxtest::openFdCount(), fds);
}

// A PEF task that has stopped reading costs the alert, not the caller.
TEST_F(LanAlert, FullQueueFailsAtOnce)
{
    ASSERT_GE(fcntl(task, F_SETPIPE_SZ, 256 * 1024), 0);
    // O_NONBLOCK belongs to this open alone and doesn't change how the library's own descriptor
    // behaves. The open succeeds because the fixture already holds a reading end.
    int filler = open(HRX_PEFTASK_Q, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::vector<uint8_t> junk(4096, 0);
    // Writes of 4096 bytes to a pipe are all or nothing on Linux, so the loop ends with no room
    // for another block; at a capacity of 256 KiB that takes 64 writes. The errno check must
    // follow directly, before another call can change it.
    while (write(filler, junk.data(), junk.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    close(filler);

    EXPECT_EQ(API_SendLANAlert(alert, 0x05), 0xFFFF);
    // Unlike a queue that can't be opened, a refused post leaves no log line; the result is the
    // only sign of it.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace

// The host's non-waiting post, or, while a test sets hostPostResult, a
// host that refuses every post with that result.
int hostPostResult;
// Defined in the executable, this comes before the host library's function in symbol lookup, so
// the library's posts land here. RTLD_NEXT then finds the real one, looked up once.
extern "C" int PostMsgNonBlock(void *msg, int fd)
{
    if (hostPostResult != 0)
        return hostPostResult;
    static const auto post = reinterpret_cast<int (*)(void *, int)>(dlsym(RTLD_NEXT, "PostMsgNonBlock"));
    return post(msg, fd);
}

namespace {

struct PostCase {
    const char *name;
    int host;
    uint16_t result;
};

// clang-format off
const PostCase kPostCases[] = {
    {"minus one", -1, 0xFFFF},
    {"three", 3, 3},
    {"0x10005", 0x10005, 5},
    {"0x10000", 0x10000, 0xFFFF},
    {"minus 65536", -65536, 0xFFFF},
};
// clang-format on

using FailedPost = hrxtest::CasesOf<LanAlert, PostCase>;
INSTANTIATE_TEST_SUITE_P(LanAlert, FailedPost, hrxtest::rows(kPostCases), hrxtest::CaseName());

// The result keeps the low 16 bits: 0x10005 gives 5. For 0x10000 and -65536 those bits are 0,
// which would read as success, so 0xFFFF is expected instead.
TEST_P(FailedPost, HandsOnTheLow16BitsOfAFailedPost)
{
    const PostCase &c = row();
    hostPostResult = c.host;
    EXPECT_EQ(API_SendLANAlert(alert, 0x05), c.result);
    // Reset because the variable outlives this test and would make later posts fail too. The check
    // before it is an EXPECT, so a mismatch doesn't skip this line.
    hostPostResult = 0;
    EXPECT_TRUE(nothingQueued());
}

// ---- Alert test --------------------------------------------------------------

const std::vector<uint8_t> kAlertRequest = {0x01, 0x03, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};

struct AlertReplyCase {
    const char *name;
    Reply reply;
    uint16_t result;
    // Bytes of the reply expected at the front of the caller's buffer; not zero even in the rows
    // whose result is 0xFFFF.
    size_t copied;
};

// Codes 0x00, 0x81 and 0xD3 count as answers, and the result is the reply's length; 0xC3 fails
// although its two bytes are copied. Eleven bytes is the limit: a twelve-byte reply fails with its
// first eleven copied.
const AlertReplyCase kAlertReplyCases[] = {
    {"sent", {0x00}, 1, 1},
    {"alert in progress", {0x81}, 1, 1},
    {"destination unavailable", {0xD3}, 1, 1},
    {"answer with data", {0x00, 0x11, 0x22}, 3, 3},
    {"failed, still copied", {0xC3, 0x44}, 0xFFFF, 2},
    {"fills the buffer", Reply(11, 0x00), 11, 11},
    {"longer than the buffer, cut there", Reply(12, 0x00), 0xFFFF, 11},
};

using AlertReply = hrxtest::Cases<AlertReplyCase>;
INSTANTIATE_TEST_SUITE_P(AlertTest, AlertReply, hrxtest::rows(kAlertReplyCases), hrxtest::CaseName());

TEST_P(AlertReply, CopiesTheReplyAndCountsOnlyItsAnswers)
{
    const AlertReplyCase &c = row();
    SimBmc sim;
    sim.start();
    LogCapture log;
    sim.script(c.reply);
    // Five bytes longer than the largest copy, so that a write past the eleventh byte hits the
    // pattern instead of other memory.
    uint8_t response[16];
    memset(response, kUntouched, sizeof response);

    EXPECT_EQ(API_AlertTest(0x01, 0x03, response), c.result);

    ASSERT_EQ(sim.requestCount(), 1u);
    EXPECT_EQ(sent(sim.request(0)), Sent(0x10, 0x16, kAlertRequest));
    EXPECT_EQ(memcmp(response, c.reply.data(), c.copied), 0);
    for (size_t i = c.copied; i < sizeof response; i++)
        EXPECT_EQ(response[i], kUntouched) << i;
    EXPECT_TRUE(log.lines().empty());
}

// In the handler host. A Sensor/Event table without Alert Immediate
// refuses the command in place, so the request's eleven bytes come back
// under completion code 0xC1. With no table nothing executes the
// request, and channel 0x00 must not read back as completion code 0x00.
int32_t platformEventHandler(uint8_t *, uint8_t, uint8_t *res)
{
    res[0] = 0x00;
    return 1;
}
CmdHandlerEntry sensorEventCommands[] = {
    {0x02, {}, HRX_ADDR32(&platformEventHandler), 0},
    {0x00, {}, 0, 0},
};
// The table takes the bare network function 0x04, not the shifted 0x10 seen in a request.
NetFnTableEntry netFns[] = {{0x04, {}, HRX_ADDR32(sensorEventCommands)}};

std::vector<uint8_t> refusedAlertRequest()
{
    std::vector<uint8_t> refused = kAlertRequest;
    refused[0] = 0xC1;
    return refused;
}

struct RefusalCase {
    const char *name;
    // A count of 0 hides the table from the library, though the same array is passed in both rows.
    uint8_t netFnCount, channel;
    std::vector<uint8_t> response;
    std::vector<std::string> log;
};

// The refused command is logged and leaves eleven bytes behind; when nothing executes, a single
// 0xFF is stored and nothing is logged.
const RefusalCase kRefusalCases[] = {
    {"no Alert Immediate in the table",
     1,
     0x01,
     refusedAlertRequest(),
     {"[API/CoreAPI:#]CoreAPI : Invalid API Command\n"}},
    {"nothing executed", 0, 0x00, {0xFF}, {}},
};

using InProcessRefusal = hrxtest::Cases<RefusalCase>;
INSTANTIATE_TEST_SUITE_P(AlertTest, InProcessRefusal, hrxtest::rows(kRefusalCases), hrxtest::CaseName());

TEST_P(InProcessRefusal, InProcessRefusalsAreFailures)
{
    const RefusalCase &c = row();
    SimBmc sim;
    sim.publishTables(netFns, c.netFnCount);
    LogCapture log;
    uint8_t response[16];
    memset(response, kUntouched, sizeof response);

    EXPECT_EQ(API_AlertTest(c.channel, 0x03, response), 0xFFFF);

    EXPECT_EQ(std::vector<uint8_t>(response, response + c.response.size()), c.response);
    // What lies beyond the expected response must keep its pattern: from index 11 after the
    // refusal, from index 1 when nothing executed.
    for (size_t i = c.response.size(); i < sizeof response; i++)
        EXPECT_EQ(response[i], kUntouched) << i;
    EXPECT_EQ(log.texts(), c.log);
}

}  // namespace
