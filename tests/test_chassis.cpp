// Chassis control, the restart-cause message and chassis identification.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::SimBmc;
using hrxtest::kUntouched;
using hrxtest::LogCapture;
using hrxtest::Sent;
using hrxtest::sent;

namespace {

// One row per chassis call: the call under test and the data byte its request must carry. A row
// added to kActions runs through both ChassisAction tests.
struct Action {
    const char *name;
    int (*call)();
    uint8_t control;
};
const Action kActions[] = {
    {"PowerOff", API_ChassisPowerOff, 0x00},
    {"PowerOn", API_ChassisPowerOn, 0x01},
    {"PowerCycle", API_ChassisPowerCycle, 0x02},
    {"PowerReset", API_ChassisPowerReset, 0x03},
    {"DiagInterrupt", API_ChassisDiagInterrupt, 0x04},
    {"SMIInterrupt", API_ChassisSMIInterrupt, 0x06},
    {"Control(0x05)", [] { return API_ChassisControl(0x05); }, 0x05},
};

// Shared by the row-driven tests and PowerOnOffCountSendsNothing; sim is not started here, so each
// test chooses whether a handler answers.
class ChassisControl : public ::testing::Test {
protected:
    SimBmc sim;
    LogCapture log;
};

using ChassisAction = hrxtest::CasesOf<ChassisControl, Action>;
INSTANTIATE_TEST_SUITE_P(ChassisControl, ChassisAction, hrxtest::rows(kActions), hrxtest::CaseName());

TEST_P(ChassisAction, SendsTheControlByteAndJudgesTheCompletionCode)
{
    const Action &a = row();
    sim.start();
    for (uint8_t cc : {0x00, 0xCC, 0xC1}) {
        // Drops the previous pass's request, so that the count of 1 and request(0) below belong to
        // this completion code.
        sim.clearRequests();
        sim.script({cc});
        // Only completion code 0x00 counts as success: 0xCC and 0xC1 must both come back as -1.
        EXPECT_EQ(a.call(), cc == 0 ? 0 : -1) << int(cc);
        ASSERT_EQ(sim.requestCount(), 1u);
        EXPECT_EQ(sent(sim.request(0)), Sent(0x00, 0x02, {a.control}));
    }
    EXPECT_TRUE(log.lines().empty());
}

// Power off sends the byte 0x00, which is what the record's first byte
// holds when nothing executed the request: it must still fail.
TEST_P(ChassisAction, NothingExecutedIsAFailure)
{
    // An empty table serves no net function, so no handler has to be started for this case.
    sim.publishTables(nullptr, 0);
    EXPECT_EQ(row().call(), -1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ChassisControl, PowerOnOffCountSendsNothing)
{
    sim.start();
    EXPECT_EQ(API_ChassisPwrOnOffCount(), 0);
    EXPECT_EQ(sim.requestCount(), 0u);
}

// ---- Restart cause -----------------------------------------------------

class RestartCause : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The FIFO must exist before the open below. O_RDWR lets that open return without waiting
        // for a peer, and holding it keeps a posted record after the poster closes its end.
        hrxbmc::makeQueueFifos();
        // The chassis-control task's end of the pipe: it keeps what is posted.
        task = open(HRX_CHASSISCTRL_Q, O_RDWR);
        ASSERT_GE(task, 0);
    }
    // Runs even when SetUp fails; task is then still -1 and close merely returns an error.
    void TearDown() override { close(task); }
    bool nothingQueued()
    {
        static IpmiMsg extra;
        // A timeout of 0 looks without waiting. A record that is there gets consumed, so call this
        // after the expected one has been read.
        return GetMsg(&extra, task, 0) != 0;
    }
    int task = -1;
    LogCapture log;
    IpmiMsg got;
};

TEST_F(RestartCause, PostsTheCauseToTheChassisControlTask)
{
    // A nonzero fill, so the zeros checked below must come from the record that was read.
    memset(&got, kUntouched, sizeof got);
    EXPECT_EQ(API_OnSetRestartCause(7, 1), 0);

    ASSERT_EQ(GetMsg(&got, task, 1000), 0);
    EXPECT_EQ(got.MsgType, 4u);
    EXPECT_EQ(got.Length, 2u);
    EXPECT_EQ(got.Payload[0], 0x07);
    EXPECT_EQ(got.Payload[1], 0x01);
    // Fields the task doesn't read carry zeros, not the library's stack.
    const uint8_t zeros[IPMI_MSG_HEADER_SIZE] = {};
    // Compares offsets 4 to 39, starting just past the four-byte MsgType.
    EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(&got) + 4, zeros, 36), 0);
    EXPECT_TRUE(nothingQueued());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RestartCause, LeavesNoDescriptorAfterManyCalls)
{
    const int fds = hrxtest::openFdCount();
    for (int i = 0; i < 200; i++) {
        // The two bytes always differ, for example 0x00 with 0xFF or 0xC7 with 0x38, so swapped
        // arguments would show.
        ASSERT_EQ(API_OnSetRestartCause(uint8_t(i), uint8_t(~i)), 0);
        // Takes each record out at once, so the pipe can't fill up over the 200 posts.
        ASSERT_EQ(GetMsg(&got, task, 1000), 0);
        ASSERT_EQ(got.Payload[0], uint8_t(i));
        ASSERT_EQ(got.Payload[1], uint8_t(~i));
    }
    EXPECT_EQ(hrxtest::openFdCount(), fds);
}

TEST_F(RestartCause, MissingQueueIsLoggedAndStillReturnsZero)
{
    // Removes only the name: task still refers to the old pipe, which nothingQueued() inspects at
    // the end.
    unlink(HRX_CHASSISCTRL_Q);
    hrxtest::StderrCapture err;
    // Counted after the capture has begun, so whatever descriptors it holds are in both counts.
    const int fds = hrxtest::openFdCount();

    EXPECT_EQ(API_OnSetRestartCause(7, 1), 0);

    ASSERT_EQ(log.texts(),
              (std::vector<std::string>{"[API/ChassisAPI:#]Error opening named pipe /var/ChassisCtrlQ\n"}));
    EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
    // The added leading newline lets the search match a whole line even when it is the first one
    // in the text.
    EXPECT_NE(("\n" + err.text()).find("\nNo such file or directory\n"), std::string::npos) << err.text();
    struct stat st;
    EXPECT_EQ(stat(HRX_CHASSISCTRL_Q, &st), -1);  // not created by the post
    EXPECT_TRUE(nothingQueued());                 // nor written to the old pipe
    EXPECT_EQ(hrxtest::openFdCount(), fds);
}

// ---- Identification ------------------------------------------------------

}  // namespace

// The board's hook, in place of the host layer's default.
int identifyCalls;
uint8_t identifyValue;
// Defined outside the unnamed namespace, where it would have internal linkage and could not
// replace the default. It returns -1 so that the 0 expected from API_ChassisIdentify shows the
// result is ignored.
extern "C" int HRX_ChassisIdentify(uint8_t value)
{
    identifyCalls++;
    identifyValue = value;
    return -1;
}

namespace {

using ChassisIdentifyValue = hrxtest::ValuesOf<::testing::Test, uint8_t>;
INSTANTIATE_TEST_SUITE_P(ChassisIdentify, ChassisIdentifyValue, ::testing::Values(0x00, 0x0F, 0xFF),
                         hrxtest::HexName());

TEST_P(ChassisIdentifyValue, HandsTheValueToTheHookAndIgnoresItsResult)
{
    const uint8_t value = GetParam();
    SimBmc sim;
    sim.start();
    // The counter is global and outlives each case. identifyValue needs no reset, since a count of
    // 1 shows that this call wrote it.
    identifyCalls = 0;
    EXPECT_EQ(API_ChassisIdentify(value), 0);
    EXPECT_EQ(identifyCalls, 1);
    EXPECT_EQ(identifyValue, value);
    EXPECT_EQ(sim.requestCount(), 0u);
}

}  // namespace
