// A queue whose writer broke off inside a record (it died, or it does
// not frame records at all): a reader with a time-out still returns by
// then, the broken record is dropped, and the records after it are read
// whole. A queue whose reader stalled: a non-waiting post is refused,
// never waits and never leaves part of a record behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hrxapi/core.h"
#include "hrxhost.h"

namespace {

constexpr char kQueue[] = "/tmp/BrokenQ";
constexpr size_t kHead = 8 + IPMI_MSG_HEADER_SIZE;  // prefix and header
using hrxtest::nowMs;

class BrokenWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HRX_DEBUG", "off", 1);
        ASSERT_EQ(mkfifo(kQueue, 0600), 0);
        fd = open(kQueue, O_RDWR);
        ASSERT_NE(fd, -1);
    }
    void TearDown() override
    {
        close(fd);
        unlink(kQueue);
    }
    int fd = -1;
    IpmiMsg msg = {};
};

void fill(IpmiMsg &m, uint32_t length, uint8_t seed)
{
    m.Cmd = seed;
    m.Length = length;
    for (uint32_t i = 0; i < length; i++)
        m.Payload[i] = uint8_t(seed + i * 13);
}

bool intact(const IpmiMsg &m, uint8_t seed, uint32_t length)
{
    if (m.Cmd != seed || m.Length != length)
        return false;
    for (uint32_t i = 0; i < length; i++) {
        if (m.Payload[i] != uint8_t(seed + i * 13))
            return false;
    }
    return true;
}

// The prefix and header of a record of `length` payload bytes.
std::vector<uint8_t> frameStart(uint32_t length)
{
    return hrxtest::rawRecord(hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + length, length, IPMI_MSG_HEADER_SIZE);
}

TEST_F(BrokenWriter, ARecordCutShortEndsTheWaitAndIsDropped)
{
    // The prefix and header of a record of 100 payload bytes, then 20 of them.
    std::vector<uint8_t> cut = frameStart(100);
    cut.resize(cut.size() + 20, 0x00);
    ASSERT_EQ(write(fd, cut.data(), cut.size()), ssize_t(cut.size()));

    const int64_t start = nowMs();
    EXPECT_EQ(GetMsg(&msg, fd, 10), -1);
    EXPECT_LT(nowMs() - start, 1000) << "the reader waited past its time-out";

    IpmiMsg next = {};
    next.Cmd = 0x42;
    next.Length = 3;
    next.Payload[2] = 0x99;
    ASSERT_EQ(PostMsgNonBlock(&next, fd), 0);
    ASSERT_EQ(GetMsg(&msg, fd, 1000), 0);
    EXPECT_EQ(msg.Cmd, 0x42);
    EXPECT_EQ(msg.Length, 3u);
    EXPECT_EQ(msg.Payload[2], 0x99);
}

// The rest of a record that its reader gave up on comes late, and whole
// records follow it: the reader finds them. The record's payload length
// is the case.
using LateTail = hrxtest::ValuesOf<BrokenWriter, uint32_t>;
INSTANTIATE_TEST_SUITE_P(BrokenWriter, LateTail, ::testing::Values(100u, 3000u, 20000u),
                         ::testing::PrintToStringParamName());

TEST_P(LateTail, ALateTailCostsNoWholeRecords)
{
    const uint32_t length = GetParam();
    std::vector<uint8_t> head = frameStart(length);
    head.resize(head.size() + length / 5, 0x51);
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    EXPECT_EQ(GetMsg(&msg, fd, 10), -1);

    const std::vector<uint8_t> tail(length - length / 5, 0x52);
    ASSERT_EQ(write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
    static IpmiMsg next;
    for (uint8_t seed : {1, 2, 3}) {
        fill(next, 50u * seed, seed);
        ASSERT_EQ(PostMsgNonBlock(&next, fd), 0);
    }
    for (uint8_t seed : {1, 2, 3}) {
        ASSERT_EQ(GetMsg(&msg, fd, 1000), 0) << "record " << int(seed) << " was lost";
        EXPECT_TRUE(intact(msg, seed, 50u * seed));
    }
    EXPECT_EQ(GetMsg(&msg, fd, 0), -1);
}

// Records of each size posted without waiting to a queue that nobody
// reads, until the queue refuses one, then the next size: no post waits
// (the child is killed if one does), and what was accepted comes out
// whole, with nothing of a refused record behind it. A case is its
// sizes in order, and is named by them: 2000_6093_100_1.
using Lengths = std::vector<uint32_t>;
const std::vector<Lengths> kStallCases = {
    {1}, {64}, {100}, {2000}, {4000}, {6093}, {10000}, {IPMI_MSG_PAYLOAD_MAX}, {2000, 6093, 100, 1},
    {100, 61444, 4044, 4045},
};

std::string lengthsName(const ::testing::TestParamInfo<const Lengths *> &info)
{
    std::string name;
    for (uint32_t length : *info.param)
        name += (name.empty() ? "" : "_") + std::to_string(length);
    return name;
}

using Stall = hrxtest::Cases<Lengths>;
INSTANTIATE_TEST_SUITE_P(StalledReader, Stall, hrxtest::rows(kStallCases), lengthsName);

TEST_P(Stall, PostMsgNonBlockNeverWaitsAndNeverHalfWrites)
{
    const Lengths &lengths = row();
    setenv("HRX_DEBUG", "off", 1);
    ASSERT_EQ(mkfifo(kQueue, 0600), 0);
    hrxtest::inFreshProcess([&] {
        alarm(20);
        const int q = open(kQueue, O_RDWR);
        ASSERT_NE(q, -1);
        static IpmiMsg out, in;
        std::vector<uint32_t> posted;
        for (uint32_t length : lengths) {
            for (;;) {
                fill(out, length, uint8_t(posted.size()));
                if (PostMsgNonBlock(&out, q) != 0)
                    break;
                posted.push_back(length);
                ASSERT_LT(posted.size(), 100000u) << "the queue never filled up";
            }
        }
        EXPECT_FALSE(posted.empty());
        for (size_t i = 0; i < posted.size(); i++) {
            ASSERT_EQ(GetMsg(&in, q, 0), 0) << "record " << i << " of " << posted.size();
            ASSERT_TRUE(intact(in, uint8_t(i), posted[i])) << "record " << i;
        }
        int unread = -1;
        ioctl(q, FIONREAD, &unread);
        EXPECT_EQ(unread, 0) << "part of a refused record was left in the queue";
        close(q);
    });
    unlink(kQueue);
}

// A descriptor that reads as at its end (a regular file, or a link to
// one, where a queue should be) fails the wait at once.
struct EndingCase {
    const char *name;
    const char *path;
};

constexpr char kRegularFile[] = "/tmp/RegularQ", kLinkToIt[] = "/tmp/LinkQ";
const EndingCase kEndingCases[] = {
    {"a regular file", kRegularFile},
    {"a link to one", kLinkToIt},
};

using Ending = hrxtest::Cases<EndingCase>;
INSTANTIATE_TEST_SUITE_P(NotAQueue, Ending, hrxtest::rows(kEndingCases), hrxtest::CaseName());

TEST_P(Ending, GetMsgOnAFileThatEndsFails)
{
    setenv("HRX_DEBUG", "off", 1);
    const char *file = kRegularFile, *link = kLinkToIt, *path = row().path;
    int made = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, "HRX", 3), 3);
    close(made);
    unlink(link);
    ASSERT_EQ(symlink(file, link), 0);
    hrxtest::inFreshProcess([&] {
        alarm(5);
        const int fd = open(path, O_RDWR);
        ASSERT_NE(fd, -1);
        static IpmiMsg m;
        EXPECT_EQ(GetMsg(&m, fd, -1), -1);
        EXPECT_EQ(GetMsg(&m, fd, 100), -1);
        close(fd);
    });
    unlink(link);
    unlink(file);
}

// Junk that ends in the start of a magic, in a file that ends there:
// the scan for the next record ends at the file's end, whatever errno an
// earlier call left behind.
using StaleErrno = hrxtest::ValuesOf<::testing::Test, int>;
INSTANTIATE_TEST_SUITE_P(NotAQueue, StaleErrno, ::testing::Values(0, EINTR, EAGAIN),
                         ::testing::PrintToStringParamName());

TEST_P(StaleErrno, TheScanForARecordEndsAtTheEndOfAFile)
{
    setenv("HRX_DEBUG", "off", 1);
    std::vector<uint8_t> junk(kHead, 0x00);
    const uint32_t magic = hrxtest::kFrameMagic;
    junk.insert(junk.end(), reinterpret_cast<const uint8_t *>(&magic), reinterpret_cast<const uint8_t *>(&magic) + 2);
    int made = open(kRegularFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, junk.data(), junk.size()), ssize_t(junk.size()));
    close(made);
    hrxtest::inFreshProcess([&] {
        alarm(5);
        const int fd = open(kRegularFile, O_RDONLY);
        ASSERT_NE(fd, -1);
        static IpmiMsg m;
        errno = GetParam();
        EXPECT_EQ(GetMsg(&m, fd, 100), -1);
        close(fd);
    });
    unlink(kRegularFile);
}

// Two malformed heads in a row, then a record: the record is found.
TEST_F(BrokenWriter, TheRecordBehindTwoMalformedHeadsIsFound)
{
    std::vector<uint8_t> junk = hrxtest::rawRecord(hrxtest::kFrameMagic, sizeof(IpmiMsg) + 1, 0, IPMI_MSG_HEADER_SIZE);
    const std::vector<uint8_t> again = junk;
    junk.insert(junk.end(), again.begin(), again.end());
    ASSERT_EQ(write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
    hrxtest::inFreshProcess([&] {
        alarm(5);
        IpmiMsg next = {};
        fill(next, 40, 0x17);
        ASSERT_EQ(PostMsgNonBlock(&next, fd), 0);
        ASSERT_EQ(GetMsg(&msg, fd, 1000), 0);
        EXPECT_TRUE(intact(msg, 0x17, 40));
    });
}

}  // namespace
