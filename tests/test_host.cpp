// The host layer: queue framing, time-outs, malformed records, the
// global mutex, file locks, debug output and the platform settings.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "TestSupport.h"
#include "hrxhost.h"

namespace {

constexpr char kQueue[] = "/var/TestQ";
constexpr size_t kPrefix = 8;

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(kQueue);
        ASSERT_EQ(mkfifo(kQueue, 0666), 0);
        fd = open(kQueue, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        close(fd);
        unlink(kQueue);
    }
    int unread() const
    {
        int n = -1;
        ioctl(fd, FIONREAD, &n);
        return n;
    }
    int fd = -1;
    IpmiMsg out = {}, in = {};  // posted headers hold no stray stack bytes
};

void fill(IpmiMsg &msg, uint32_t length, uint8_t seed)
{
    msg.MsgType = 1;
    msg.Cmd = seed;
    msg.Length = length;
    for (uint32_t i = 0; i < length; i++)
        msg.Payload[i] = uint8_t(seed + i * 7);
}

bool intact(const IpmiMsg &msg, uint8_t seed)
{
    if (msg.Cmd != seed)
        return false;
    for (uint32_t i = 0; i < msg.Length; i++) {
        if (msg.Payload[i] != uint8_t(seed + i * 7))
            return false;
    }
    return true;
}

TEST_F(Queue, ARecordCostsItsHeaderAndLengthOnly)
{
    for (uint32_t length : {0u, 1u, 300u, IPMI_MSG_PAYLOAD_MAX}) {
        SCOPED_TRACE(length);
        fill(out, length, 3);
        ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
        EXPECT_EQ(unread(), int(kPrefix + IPMI_MSG_HEADER_SIZE + length));
        memset(&in, 0, sizeof in);
        ASSERT_EQ(GetMsg(&in, fd, -1), 0);
        EXPECT_EQ(in.Length, length);
        EXPECT_TRUE(intact(in, 3));
        EXPECT_EQ(unread(), 0);
    }
}

TEST_F(Queue, GetMsgTimesOutOnAnEmptyQueue)
{
    EXPECT_EQ(GetMsg(&in, fd, 20), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(GetMsg(&in, fd, 0), -1);
}

TEST_F(Queue, DescriptorsThatAreNotOpenAreRefused)
{
    fill(out, 4, 1);
    EXPECT_NE(PostMsgNonBlock(&out, -1), 0);
    EXPECT_NE(PostMsg(&out, -1), 0);
    EXPECT_NE(GetMsg(&in, -1, -1), 0);
    EXPECT_NE(PostMsgNonBlock(&out, 999), 0);
}

TEST_F(Queue, PostMsgNonBlockFailsInsteadOfWaitingOnAFullQueue)
{
    fill(out, IPMI_MSG_PAYLOAD_MAX, 9);
    int posted = 0;
    while (PostMsgNonBlock(&out, fd) == 0)
        ASSERT_LT(++posted, 64) << "the queue never filled up";
    EXPECT_GT(posted, 0);
    // Everything that was accepted arrives whole.
    for (int i = 0; i < posted; i++) {
        ASSERT_EQ(GetMsg(&in, fd, 0), 0);
        ASSERT_TRUE(intact(in, 9));
    }
    EXPECT_EQ(unread(), 0);
}

TEST_F(Queue, RefusesToPostALengthBeyondThePayload)
{
    hrxtest::LogCapture log;
    fill(out, 0, 1);
    out.Length = IPMI_MSG_PAYLOAD_MAX + 1;
    EXPECT_NE(PostMsgNonBlock(&out, fd), 0);
    EXPECT_NE(PostMsg(&out, fd), 0);
    EXPECT_EQ(unread(), 0);
    EXPECT_EQ(log.lines().size(), 2u);
}

// A record from a writer that doesn't frame as we do: refused with a
// log line, nothing written past the record, the queue usable after.
TEST_F(Queue, MalformedRecordsAreRefusedWithoutOverrun)
{
    struct Case {
        const char *why;
        uint32_t magic, bytes, length;
    } cases[] = {
        {"byte count beyond a record", 0x48525851, sizeof(IpmiMsg) + 1, 0},
        {"byte count below a header", 0x48525851, 10, 0},
        {"Length beyond the bytes sent", 0x48525851, IPMI_MSG_HEADER_SIZE + 4, 70000},
        {"not a framed record", 0x12345678, IPMI_MSG_HEADER_SIZE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        hrxtest::LogCapture log;
        uint8_t raw[kPrefix + IPMI_MSG_HEADER_SIZE + 4] = {};
        memcpy(raw, &c.magic, 4);
        memcpy(raw + 4, &c.bytes, 4);
        memcpy(raw + kPrefix + 40, &c.length, 4);
        ASSERT_EQ(write(fd, raw, sizeof raw), ssize_t(sizeof raw));

        static struct {
            IpmiMsg msg;
            uint8_t guard[64];
        } target;
        memset(target.guard, 0xEE, sizeof target.guard);
        EXPECT_EQ(GetMsg(&target.msg, fd, 100), -1);
        for (uint8_t g : target.guard)
            ASSERT_EQ(g, 0xEE);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
        EXPECT_NE(log.lines()[0].text.find("malformed record"), std::string::npos);

        fill(out, 5, 4);
        ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
        ASSERT_EQ(GetMsg(&in, fd, 100), 0);
        EXPECT_TRUE(intact(in, 4));
    }
}

// Writers of records larger than the pipe's atomic size, in several
// processes at once: each record arrives whole and alone.
TEST_F(Queue, LargeRecordsOfConcurrentWritersNeverInterleave)
{
    constexpr int kWriters = 4, kEach = 12;
    pid_t writers[kWriters];
    for (int w = 0; w < kWriters; w++) {
        writers[w] = fork();
        if (writers[w] == 0) {
            static IpmiMsg msg;
            int own = open(kQueue, O_RDWR);
            for (int i = 0; i < kEach; i++) {
                fill(msg, 20000 + uint32_t(w) * 1000 + uint32_t(i), uint8_t(w * 16 + i));
                if (PostMsg(&msg, own) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    int seen[kWriters] = {};
    for (int n = 0; n < kWriters * kEach; n++) {
        ASSERT_EQ(GetMsg(&in, fd, 10000), 0);
        const int w = in.Cmd / 16, i = in.Cmd % 16;
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(in.Length, 20000u + uint32_t(w) * 1000 + uint32_t(i));
        ASSERT_TRUE(intact(in, in.Cmd));
        EXPECT_EQ(i, seen[w]++);  // one writer's records keep their order
    }
    for (pid_t w : writers) {
        int status = 0;
        waitpid(w, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// Small records (one write each, no lock) and large ones from several
// processes at once, to a reader slower than the writers, so that the
// queue fills up and writers wait: no small record lands inside a large
// one, and each writer's records keep their order.
TEST_F(Queue, SmallRecordsNeverLandInsideALargeOneOnAFullQueue)
{
    constexpr int kWriters = 4, kEach = 24;
    pid_t writers[kWriters];
    for (int w = 0; w < kWriters; w++) {
        writers[w] = fork();
        if (writers[w] == 0) {
            static IpmiMsg msg;
            int own = open(kQueue, O_RDWR);
            for (int i = 0; i < kEach; i++) {
                const uint32_t length = w % 2 ? 30000 + uint32_t(i) * 500 : 10 + uint32_t(i) * 150;
                fill(msg, length, uint8_t(w * 32 + i));
                if (PostMsg(&msg, own) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    int seen[kWriters] = {};
    for (int n = 0; n < kWriters * kEach; n++) {
        usleep(2000);
        ASSERT_EQ(GetMsg(&in, fd, 10000), 0);
        const int w = in.Cmd / 32, i = in.Cmd % 32;
        ASSERT_LT(w, kWriters);
        ASSERT_TRUE(intact(in, in.Cmd)) << "record " << i << " of writer " << w;
        EXPECT_EQ(in.Length, w % 2 ? 30000 + uint32_t(i) * 500 : 10 + uint32_t(i) * 150);
        EXPECT_EQ(i, seen[w]++);
    }
    for (pid_t w : writers) {
        int status = 0;
        waitpid(w, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// ---- Global mutex ------------------------------------------------------------

class GlobalMutex : public ::testing::Test {
protected:
    void TearDown() override { hrxhost_remove_mutexes(); }
};

TEST_F(GlobalMutex, ExcludesOtherProcessesWithinTheWaitLimit)
{
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        char c = 0;
        gm_lock_mutex(0, 15000);
        (void)!write(held[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);  // dies holding it
    }
    char c;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(gm_lock_mutex(0, 50), -1);
    EXPECT_EQ(gm_lock_mutex(1, 50), 0);  // another mutex is free
    EXPECT_EQ(gm_unlock_mutex(1), 0);
    ASSERT_EQ(write(release[1], &c, 1), 1);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(gm_lock_mutex(0, 1000), 0);  // given back when its holder died
    EXPECT_EQ(gm_unlock_mutex(0), 0);
}

TEST_F(GlobalMutex, UnlockingAMutexNobodyHoldsFails)
{
    EXPECT_EQ(gm_unlock_mutex(0), -1);
    EXPECT_EQ(gm_lock_mutex(HRXHOST_MUTEX_COUNT, 10), -1);
}

// ---- File locks, platform, debug output ----------------------------------------

TEST(FileLock, IsExclusiveAgainstOtherProcesses)
{
    int fd = open("/conf/lock-test", O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_lock_write(fd), 0);
    pid_t probe = fork();
    if (probe == 0) {
        int own = open("/conf/lock-test", O_RDWR);
        struct flock l = {};
        l.l_type = F_WRLCK;
        _exit(fcntl(own, F_SETLK, &l) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process took the lock";
    EXPECT_EQ(file_unlock(fd), 0);
    close(fd);
    EXPECT_EQ(file_lock_write(fd), -1);
}

TEST(Platform, ComesFromTheSettings)
{
    char name[40];
    unsetenv("HRX_PLATFORM_NAME");
    unsetenv("HRX_PLATFORM_INDEX");
    get_platformid(name);
    EXPECT_STREQ(name, "HRX");
    EXPECT_EQ(get_platformid_ix(), 0);

    setenv("HRX_PLATFORM_NAME", std::string(60, 'x').c_str(), 1);
    setenv("HRX_PLATFORM_INDEX", "5", 1);
    get_platformid(name);
    EXPECT_EQ(strlen(name), 39u);
    EXPECT_EQ(get_platformid_ix(), 5);
    unsetenv("HRX_PLATFORM_NAME");
    unsetenv("HRX_PLATFORM_INDEX");
}

std::string stderrOf(void (*emit)())
{
    int p[2];
    if (pipe(p) != 0)
        return "";
    int saved = dup(STDERR_FILENO);
    dup2(p[1], STDERR_FILENO);
    emit();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(p[1]);
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    close(p[0]);
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST(DebugOutput, FiltersByLevel)
{
    auto emitBoth = [] {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]error %d\n", "t", 1, 7);
        IDBG_LINUXAPP_DbgOut(DBG_NOTICE, "notice\n");
    };
    unsetenv("HRX_DEBUG_LEVEL");
    unsetenv("HRX_DEBUG");
    EXPECT_EQ(stderrOf(emitBoth), "[t:1]error 7\nnotice\n");
    setenv("HRX_DEBUG_LEVEL", "0x9A", 1);
    EXPECT_EQ(stderrOf(emitBoth), "[t:1]error 7\n");
    setenv("HRX_DEBUG", "off", 1);
    EXPECT_EQ(stderrOf(emitBoth), "");
    unsetenv("HRX_DEBUG_LEVEL");
    unsetenv("HRX_DEBUG");
}

}  // namespace
