// A queue whose writer broke off inside a record (it died, or it does
// not frame records at all): a reader with a time-out still returns by
// then, the broken record is dropped, and the records after it are read
// whole. A queue whose reader stalled: a non-waiting post is refused,
// never waits and never leaves part of a record behind.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hrxapi/core.h"
#include "hrxhost.h"

namespace {

constexpr char kQueue[] = "/tmp/BrokenQ";
constexpr uint32_t kMagic = 0x48525851;  // the host layer's frame prefix

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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
    std::vector<uint8_t> bytes(8 + IPMI_MSG_HEADER_SIZE);
    const uint32_t prefix[2] = {kMagic, IPMI_MSG_HEADER_SIZE + length};
    memcpy(bytes.data(), prefix, sizeof prefix);
    memcpy(bytes.data() + 8 + offsetof(IpmiMsg, Length), &length, sizeof length);
    return bytes;
}

TEST_F(BrokenWriter, ARecordCutShortEndsTheWaitAndIsDropped)
{
    // The prefix and header of a record of 100 payload bytes, then 20 of them.
    uint8_t cut[8 + IPMI_MSG_HEADER_SIZE + 20] = {};
    const uint32_t prefix[2] = {kMagic, IPMI_MSG_HEADER_SIZE + 100};
    memcpy(cut, prefix, sizeof prefix);
    const uint32_t length = 100;
    memcpy(cut + 8 + offsetof(IpmiMsg, Length), &length, sizeof length);
    ASSERT_EQ(write(fd, cut, sizeof cut), ssize_t(sizeof cut));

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
// records follow it: the reader finds them.
TEST_F(BrokenWriter, ALateTailCostsNoWholeRecords)
{
    for (uint32_t length : {100u, 3000u, 20000u}) {
        SCOPED_TRACE(length);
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
}

// Records of each size posted without waiting to a queue that nobody
// reads, until the queue refuses one, then the next size: no post waits
// (the child is killed if one does), and what was accepted comes out
// whole, with nothing of a refused record behind it.
TEST(StalledReader, PostMsgNonBlockNeverWaitsAndNeverHalfWrites)
{
    const std::vector<std::vector<uint32_t>> cases = {
        {1}, {64}, {100}, {2000}, {4000}, {6093}, {10000}, {IPMI_MSG_PAYLOAD_MAX}, {2000, 6093, 100, 1},
        {100, 61444, 4044, 4045},
    };
    for (const auto &lengths : cases) {
        SCOPED_TRACE(::testing::PrintToString(lengths));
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
}

// A descriptor that reads as at its end (a regular file, or a link to
// one, where a queue should be) fails the wait at once.
TEST(NotAQueue, GetMsgOnAFileThatEndsFails)
{
    setenv("HRX_DEBUG", "off", 1);
    const char *file = "/tmp/RegularQ", *link = "/tmp/LinkQ";
    for (const char *path : {file, link}) {
        SCOPED_TRACE(path);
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
    }
    unlink(link);
    unlink(file);
}

}  // namespace
