// A queue whose writer broke off inside a record (it died, or it does
// not frame records at all): a reader with a time-out still returns by
// then, the broken record is dropped, and the records after it are read
// whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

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

}  // namespace
