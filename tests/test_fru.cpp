// FRU device access through the simulated message handler.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::byteRange;
using hrxtest::Bytes;
using hrxtest::concat;
using hrxtest::kUntouched;
using hrxtest::LogCapture;

namespace {

// Drives the FRU size, read and write calls against a simulated BMC and checks the return value,
// the bytes of the request, the caller's buffer and the log lines. Each case scripts a raw reply,
// which starts with the completion code, makes the call, then inspects what the simulator and the
// log capture recorded. Both recorders belong to the fixture, so a test making a second exchange
// has to clear them in between. Failure is 0xFFFF together with a log line. The last tests cover a
// stalled foreign queue, the payload limit and commands that never execute.
const std::string kSizeFailed = "[API/FRUAPI:#]FRUAPI : Failed to get FRU area size\n";
const std::string kAccessFailed = "[API/FRUAPI:#]FRUAPI : Failed to Read FRU device\n";

class Fru : public ::testing::Test {
protected:
    void SetUp() override { sim.start(); }

    void expectOneRequest(uint8_t cmd, const Bytes &data)
    {
        ASSERT_EQ(sim.requestCount(), 1u);
        const hrxdoubles::Request req = sim.request(0);
        EXPECT_EQ(req.netFnLun, 0x28);
        EXPECT_EQ(req.cmd, cmd);
        EXPECT_EQ(req.data(), data);
    }
    void expectLog(const std::vector<std::string> &texts) { hrxtest::expectLog(log, texts); }
    void next()
    {
        sim.clearRequests();
        log.clear();
    }

    SimBmc sim;
    LogCapture log;
};

// The result holds the size bytes in the order they were sent, first byte high. IPMI sends the low
// byte first, so a 256-byte device answers 00 01 and the call returns 0x0001, not 0x0100.
struct SizeCase {
    const char *name;
    Reply reply;
    uint16_t result;
    // Tells a genuine size of 65535 from a failure, since both return 0xFFFF.
    bool logged;
};

const SizeCase kSizeCases[] = {
    {"256 bytes", {0x00, 0x00, 0x01, 0x00}, 0x0001, false},
    {"size bytes 12 34", {0x00, 0x12, 0x34, 0x01}, 0x1234, false},
    {"65535 bytes", {0x00, 0xFF, 0xFF, 0x00}, 0xFFFF, false},  // reads as a failure, but logs nothing
    {"not present", {0xCB}, 0xFFFF, true},
    {"no second size byte", {0x00, 0x01}, 0xFFFF, true},
};

using FruSize = hrxtest::CasesOf<Fru, SizeCase>;
INSTANTIATE_TEST_SUITE_P(Fru, FruSize, hrxtest::rows(kSizeCases), hrxtest::CaseName());

TEST_P(FruSize, DeviceSizeIsTheWireOrderValueOfTheSizeBytes)
{
    const SizeCase &c = row();
    sim.script(c.reply);

    EXPECT_EQ(API_GetFRUDeviceSize(0x07), c.result);

    expectOneRequest(0x10, {0x07});
    expectLog(c.logged ? std::vector<std::string>{kSizeFailed} : std::vector<std::string>{});
}

TEST_F(Fru, ReadSendsTheOffsetHighByteFirst)
{
    sim.script(concat({0x00, 0x10}, byteRange(0x60, 16)));
    Bytes buffer(16, kUntouched);

    // IPMI offset 0x0010 is passed as 0x1000.
    EXPECT_EQ(API_ReadFRUDevice(0x03, 0x1000, 16, buffer.data()), 16);

    expectOneRequest(0x11, {0x03, 0x10, 0x00, 0x10});
    EXPECT_EQ(buffer, byteRange(0x60, 16));
    expectLog({});
}

// The buffer gets exactly the bytes returned: the count the response
// states, bounded by what was asked for and by what the response holds.
struct ReadCase {
    const char *name;
    uint8_t asked;
    Reply reply;
    uint16_t result;
};

// The result is the smallest of three numbers: asked, stated and held. With 16 asked, 8 stated and
// 3 held it is 3; with 4 asked and 9 stated and held it is 4.
const ReadCase kReadCases[] = {
    {"fewer than asked", 16, concat({0x00, 0x08}, byteRange(0x60, 8)), 8},
    {"none", 16, {0x00, 0x00}, 0},
    {"more than asked", 4, concat({0x00, 0x09}, byteRange(0x60, 9)), 4},
    {"count beyond the data", 16, concat({0x00, 0x08}, byteRange(0x60, 3)), 3},
    {"full piece", 255, concat({0x00, 0xFF}, Bytes(255, 0x5A)), 255},
};

using FruRead = hrxtest::CasesOf<Fru, ReadCase>;
INSTANTIATE_TEST_SUITE_P(Fru, FruRead, hrxtest::rows(kReadCases), hrxtest::CaseName());

TEST_P(FruRead, ReadCopiesNoMoreThanAskedOrSent)
{
    const ReadCase &c = row();
    sim.script(c.reply);
    // Larger than the 255 bytes a one-byte count can ask for, so a copy that runs past its bound
    // shows up in the untouched tail.
    Bytes buffer(260, kUntouched);

    EXPECT_EQ(API_ReadFRUDevice(0x01, 0x0000, c.asked, buffer.data()), c.result);

    // Skips the completion code and the count byte, then takes the bytes that should have been
    // copied; the rest must keep its fill value.
    Bytes expected(c.reply.begin() + 2, c.reply.begin() + 2 + c.result);
    expected.resize(260, kUntouched);
    EXPECT_EQ(buffer, expected);
    expectLog({});
}

// A reply that fails, named for what is wrong with it.
struct FailedReply {
    const char *name;
    Reply reply;
};

// The second row carries a plausible count and four data bytes behind an error code. The test asks
// for exactly four, so a read that ignored the code would change the buffer.
const FailedReply kFailedReads[] = {
    {"not present", {0xCB}},
    {"not present with data", {0xCB, 0x04, 0x01, 0x02, 0x03, 0x04}},
    {"no count", {0x00}},
};

using FruFailedRead = hrxtest::CasesOf<Fru, FailedReply>;
INSTANTIATE_TEST_SUITE_P(Fru, FruFailedRead, hrxtest::rows(kFailedReads), hrxtest::CaseName());

TEST_P(FruFailedRead, FailedReadLeavesTheBufferAlone)
{
    sim.script(row().reply);
    Bytes buffer(16, kUntouched);

    EXPECT_EQ(API_ReadFRUDevice(0x01, 0x0000, 4, buffer.data()), 0xFFFF);

    EXPECT_EQ(buffer, Bytes(16, kUntouched));
    expectLog({kAccessFailed});
}

struct WriteCase {
    const char *name;
    uint8_t device;
    uint16_t offset;
    Bytes data;
    Reply reply;
    uint16_t result;
};

// A short write is not a failure: 2 of 4 bytes returns 2 and logs nothing. The empty row still
// sends a request, made of the three address bytes alone, and its data pointer may be null.
const WriteCase kWriteCases[] = {
    {"all written", 0x01, 0x0000, {0xA1, 0xA2, 0xA3, 0xA4}, {0x00, 0x04}, 4},
    {"partly written", 0x01, 0x0000, {0xA1, 0xA2, 0xA3, 0xA4}, {0x00, 0x02}, 2},
    {"nothing to write", 0x02, 0x2000, {}, {0x00, 0x00}, 0},
};

using FruWrite = hrxtest::CasesOf<Fru, WriteCase>;
INSTANTIATE_TEST_SUITE_P(Fru, FruWrite, hrxtest::rows(kWriteCases), hrxtest::CaseName());

TEST_P(FruWrite, WriteSendsAddressAndBytesAndReturnsTheReportedCount)
{
    const WriteCase &c = row();
    sim.script(c.reply);
    const Bytes data = c.data;

    EXPECT_EQ(API_WriteFRUDevice(c.device, c.offset, uint16_t(data.size()), data.data()), c.result);

    // The offset goes out high byte first, as for reads: 0x2000 becomes 20 00.
    expectOneRequest(0x12, concat({c.device, uint8_t(c.offset >> 8), uint8_t(c.offset)}, c.data));
    EXPECT_EQ(data, c.data);
    expectLog({});
}

const FailedReply kFailedWrites[] = {
    {"unsupported", {0xC0}},
    {"no count", {0x00}},
};

using FruFailedWrite = hrxtest::CasesOf<Fru, FailedReply>;
INSTANTIATE_TEST_SUITE_P(Fru, FruFailedWrite, hrxtest::rows(kFailedWrites), hrxtest::CaseName());

TEST_P(FruFailedWrite, FailedWriteLogsTheAccessFailure)
{
    sim.script(row().reply);
    const uint8_t data[] = {0xA1, 0xA2};

    EXPECT_EQ(API_WriteFRUDevice(0x01, 0x0000, 2, data), 0xFFFF);

    // The request did go out, so the failure comes from the reply, either its error code or its
    // missing count.
    expectOneRequest(0x12, {0x01, 0x00, 0x00, 0xA1, 0xA2});
    expectLog({kAccessFailed});
}

// A large request waits for no other queue of the process, not even
// one whose large post is stalled behind a reader that stopped.
TEST_F(Fru, ALargeWriteWaitsForNoOtherQueue)
{
    struct stat request;
    ASSERT_EQ(stat(HRX_MSGHNDLR_Q, &request), 0);
    constexpr char kStalled[] = "/tmp/StalledQ";
    // Inodes that agree in their low bits, so that no table by inode
    // could keep them apart.
    std::vector<std::string> held;
    struct stat st = {};
    // Mismatched pipes are renamed rather than deleted, which keeps their inodes in use so that
    // the next mkfifo gets a different one.
    for (int tries = 0; tries < 4096; tries++) {
        unlink(kStalled);
        ASSERT_EQ(mkfifo(kStalled, 0600), 0);
        ASSERT_EQ(stat(kStalled, &st), 0);
        if ((st.st_ino & 0xFF) == (request.st_ino & 0xFF))
            break;
        held.push_back(std::string(kStalled) + "." + std::to_string(tries));
        ASSERT_EQ(rename(kStalled, held.back().c_str()), 0);
    }
    // Also catches the loop running out of tries without a match.
    ASSERT_EQ(st.st_ino & 0xFF, request.st_ino & 0xFF);
    hrxtest::inFreshProcess([&] {
        // Turns a write that hangs behind the stalled queue into a dead process instead of a test
        // run that never ends.
        alarm(20);
        // Opening a FIFO for both reading and writing doesn't wait for a peer on Linux, and it
        // keeps a read end open, so posts fill the pipe instead of raising SIGPIPE.
        const int stalled = open(kStalled, O_RDWR | O_CLOEXEC);
        ASSERT_NE(stalled, -1);
        fcntl(stalled, F_SETPIPE_SZ, 1 << 20);  // full, and no post can grow it
        // Static storage lets the thread function below use the record without a capture, which it
        // needs to convert to a plain function pointer.
        static IpmiMsg big;
        big.Length = 3000;
        while (PostMsgNonBlock(&big, stalled) == 0) {
        }
        pthread_t poster;
        auto postBig = [](void *q) -> void * {
            big.Length = IPMI_MSG_PAYLOAD_MAX;
            PostMsg(&big, *static_cast<int *>(q));
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&poster, nullptr, postBig, const_cast<int *>(&stalled)), 0);
        // Gives the poster time to get stuck in its large post before the FRU write starts.
        usleep(50000);

        sim.script({0x00, 0xC8});
        const Bytes data(5000, 0x3C);
        // The reply's count, 0xC8 or 200, is returned as it stands, though 5000 bytes were sent.
        EXPECT_EQ(API_WriteFRUDevice(0x01, 0x0000, 5000, data.data()), 0xC8);

        static IpmiMsg drained;
        // Emptying the queue lets the stalled post finish; without that the join below would wait
        // forever.
        while (GetMsg(&drained, stalled, 200) == 0) {
        }
        pthread_join(poster, nullptr);
    });
    unlink(kStalled);
    for (const std::string &path : held)
        unlink(path.c_str());
}

// The longest write fills Payload; one byte more would run past the
// request record and is refused without an exchange.
TEST_F(Fru, WriteIsBoundedByThePayload)
{
    const Bytes data(61442, 0x3C);
    sim.script({0x00, 0xFF});
    EXPECT_EQ(API_WriteFRUDevice(0x01, 0x0000, 61441, data.data()), 0xFF);
    ASSERT_EQ(sim.requestCount(), 1u);
    // Three address bytes and 61441 data bytes make 61444.
    EXPECT_EQ(sim.request(0).length, 61444u);
    expectLog({});

    next();
    EXPECT_EQ(API_WriteFRUDevice(0x01, 0x0000, 61442, data.data()), 0xFFFF);
    EXPECT_EQ(sim.requestCount(), 0u);
    expectLog({kAccessFailed});
}

// Nothing executed (API_ExecuteCmd returned 0xFF): the record still holds
// the request, whose first byte, device ID 0, must not read as success.
TEST(FruNotExecuted, DeviceZeroFailsByEitherRoute)
{
    SimBmc sim;
    LogCapture log;
    // Each of the three calls must log the lines in before, then its own failure line. One line in
    // before therefore gives six in all, in call order.
    const auto expectFailures = [&](const std::vector<std::string> &before) {
        log.clear();
        Bytes buffer(8, kUntouched);
        const uint8_t data[] = {0x00, 0x00};
        EXPECT_EQ(API_GetFRUDeviceSize(0x00), 0xFFFF);
        // Device 0, offset 0 and count 0 make a request of zeros. Taken for a reply, it would say
        // success with no bytes read and return 0.
        EXPECT_EQ(API_ReadFRUDevice(0x00, 0x0000, 0, buffer.data()), 0xFFFF);
        EXPECT_EQ(API_WriteFRUDevice(0x00, 0x0000, 2, data), 0xFFFF);
        EXPECT_EQ(buffer, Bytes(8, kUntouched));
        std::vector<std::string> expected;
        for (const std::string &line : {kSizeFailed, kAccessFailed, kAccessFailed}) {
            expected.insert(expected.end(), before.begin(), before.end());
            expected.push_back(line);
        }
        EXPECT_EQ(log.texts(), expected);
    };
    {
        SCOPED_TRACE("in-process, net function not served");
        sim.publishTables(nullptr, 0);
        expectFailures({});
    }
    {
        SCOPED_TRACE("named pipe, request queue missing");
        sim.setHandlerHostPid(0);
        // With the queue's name gone, opening it fails, which puts the pipe error ahead of every
        // call's own line.
        unlink(HRX_MSGHNDLR_Q);
        expectFailures({"[API/CoreAPI:#]Error opening named pipe /var/MsgHndlrQ\n"});
    }
}

}  // namespace
