// Device queries: self test, release information, threshold defaults.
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

const std::string kSelfTestFailed = "[API/IPMIDeviceAPI:#]IPMI Self Test Failed";
const std::string kDeviceIdFailed = "[API/IPMIDeviceAPI:#]Get Device ID info Failed ";

// Fills the stack below the caller, where the library's record will
// lie, so that a byte the reply doesn't carry shows what it would be
// taken for.
__attribute__((noinline)) void fillTheStackBelow(uint8_t value)
{
    // The array's frame is released on return, so the frames of the next call land on the bytes
    // written here. Inlined, the array would sit in the caller's own frame and the callee would
    // run below it.
    uint8_t area[160 * 1024];
    memset(area, value, sizeof area);
    // The array is never read, so the compiler could drop the memset as a dead store. The empty
    // asm takes the address and claims to touch memory, which forces the bytes to be written.
    asm volatile("" : : "r"(area) : "memory");
}

class DeviceQuery : public ::testing::Test {
protected:
    void SetUp() override { sim.start(); }
    // The one request that reached the handler.
    Sent request()
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // so only compile in void functions.
        EXPECT_EQ(sim.requestCount(), 1u);
        return sent(sim.request(0));
    }
    SimBmc sim;
    LogCapture log;
};

// The reply starts with the completion code, followed by the self test's result byte.
struct SelfTestCase {
    const char *name;
    Reply reply;
    uint16_t result;
};

// Both bytes have to be right. In "command failed" the 0x55 is there, but behind completion code
// 0xC0, so it doesn't count; a reply that ends after the completion code fails as well.
const SelfTestCase kSelfTestCases[] = {
    {"all passed", {0x00, 0x55, 0x00}, 0},
    {"a test failed", {0x00, 0x57, 0x01}, 0xFFFF},
    {"command failed", {0xC0, 0x55}, 0xFFFF},
    {"no result byte", {0x00}, 0xFFFF},
};

using SelfTest = hrxtest::CasesOf<DeviceQuery, SelfTestCase>;
INSTANTIATE_TEST_SUITE_P(DeviceQuery, SelfTest, hrxtest::rows(kSelfTestCases), hrxtest::CaseName());

TEST_P(SelfTest, SelfTestPassesOnlyOn0x55)
{
    const SelfTestCase &c = row();
    sim.script(c.reply);
    EXPECT_EQ(API_IPMISelfTest(), c.result);
    // 0x18 is network function 0x06 shifted left by two bits, with LUN 0 below it.
    EXPECT_EQ(request(), Sent(0x18, 0x04, {}));
    hrxtest::expectLog(log, c.result ? std::vector<std::string>{kSelfTestFailed} : std::vector<std::string>{});
}

// The record is seven bytes: the completion code, reply bytes 3 and 4, then reply bytes 12 to 15.
// What a short reply lacks reads as zero, so a reply ending in 0x09, 0x08 at bytes 12 and 13 gives
// 09 08 00 00.
struct ReleaseCase {
    const char *name;
    Reply reply;
    std::vector<uint8_t> record;
};

const ReleaseCase kReleaseCases[] = {
    {"full reply",
     {0x00, 0x20, 0x01, 0x81, 0x23, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x11, 0x22, 0x01, 0x02, 0x03, 0x04},
     {0x00, 0x81, 0x23, 0x01, 0x02, 0x03, 0x04}},
    {"no auxiliary revision",
     {0x00, 0x20, 0x01, 0x81, 0x23, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x11, 0x22},
     {0x00, 0x81, 0x23, 0x00, 0x00, 0x00, 0x00}},
    {"part of it",
     {0x00, 0x20, 0x01, 0x05, 0x10, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x11, 0x22, 0x09, 0x08},
     {0x00, 0x05, 0x10, 0x09, 0x08, 0x00, 0x00}},
    {"only the first revision", {0x00, 0x20, 0x01, 0x07}, {0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

using ReleaseInfo = hrxtest::CasesOf<DeviceQuery, ReleaseCase>;
INSTANTIATE_TEST_SUITE_P(DeviceQuery, ReleaseInfo, hrxtest::rows(kReleaseCases), hrxtest::CaseName());

TEST_P(ReleaseInfo, ReleaseInfoTakesTheRevisionsFromGetDeviceId)
{
    const ReleaseCase &c = row();
    sim.script(c.reply);
    uint8_t info[12];
    memset(info, kUntouched, sizeof info);
    // Must come right before the call, since other calls would overwrite the pattern. If the
    // library took missing reply bytes from its stack, 0x5A would appear where the short rows
    // expect zeros.
    fillTheStackBelow(0x5A);

    // The result is 6 for the short replies too, although seven bytes are written.
    EXPECT_EQ(API_ReleaseInfo(info), 6);

    EXPECT_EQ(request(), Sent(0x18, 0x01, {}));
    EXPECT_EQ(std::vector<uint8_t>(info, info + 7), c.record);
    for (size_t i = 7; i < sizeof info; i++)
        EXPECT_EQ(info[i], kUntouched) << i;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceQuery, ReleaseInfoFailureLeavesTheBufferAlone)
{
    // Revision bytes follow the failing completion code, so a copy made before the code is checked
    // would show in the buffer.
    sim.script({0xC0, 0x20, 0x01, 0x81, 0x23});
    uint8_t info[12];
    memset(info, kUntouched, sizeof info);

    EXPECT_EQ(API_ReleaseInfo(info), 0xFF);

    for (uint8_t b : info)
        EXPECT_EQ(b, kUntouched);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{kDeviceIdFailed}));
    EXPECT_EQ(log.lines()[0].level, DBG_CMD_FAILURE);
}

// A completion code, named for what it says.
struct CompletionCase {
    const char *name;
    uint8_t cc;
};

const CompletionCase kCompletionCases[] = {
    {"accepted", 0x00},
    {"invalid command", 0xC1},
    {"not in the present state", 0xD5},
};

using RestoreThresholds = hrxtest::CasesOf<DeviceQuery, CompletionCase>;
INSTANTIATE_TEST_SUITE_P(DeviceQuery, RestoreThresholds, hrxtest::rows(kCompletionCases), hrxtest::CaseName());

TEST_P(RestoreThresholds, RestoreThresholdsHysteresisJudgesTheCompletionCode)
{
    const uint8_t cc = row().cc;
    sim.script({cc});
    // A failure comes back as 0xFF, not as the completion code: 0xC1 and 0xD5 give the same
    // result.
    EXPECT_EQ(API_RestoreThresholdsHysteresis(), cc ? 0xFF : 0);
    EXPECT_EQ(request(), Sent(0xC8, 0xEE, {}));
    EXPECT_TRUE(log.lines().empty());
}

TEST(DeviceQueryNotExecuted, EveryQueryFails)
{
    SimBmc sim;
    // The simulator isn't started and the published table has no entries, so no handler can fill
    // in a reply.
    sim.publishTables(nullptr, 0);
    LogCapture log;
    uint8_t info[12];
    memset(info, kUntouched, sizeof info);

    // Zeros would read as completion code 0.
    fillTheStackBelow(0x00);
    EXPECT_EQ(API_ReleaseInfo(info), 0xFF);
    // The call before has left its own bytes on the stack, so the zeros are laid down again for
    // each query.
    fillTheStackBelow(0x00);
    EXPECT_EQ(API_RestoreThresholdsHysteresis(), 0xFF);
    fillTheStackBelow(0x00);
    EXPECT_EQ(API_IPMISelfTest(), 0xFFFF);

    for (uint8_t b : info)
        EXPECT_EQ(b, kUntouched);
    // The lines stand in call order. The threshold call between the two adds none, even though it
    // fails.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{kDeviceIdFailed, kSelfTestFailed}));
}

}  // namespace
