// Queues shared by many writers, threads and descriptors: records larger
// than the pipe's atomic write never take in another's bytes, whatever
// the scheduling; each queue and each descriptor is excluded on its own;
// a cancelled call holds nothing; an old kernel's lock refusal still
// leaves writers excluded. The scheduling that tears records is forced
// with pauses in this program's own fcntl, ioctl and writev, which the
// host layer's calls reach first.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hrxapi/core.h"
#include "hrxhost.h"

namespace {

// What this program's system call wrappers do to the host layer's calls.
std::atomic<bool> refuseOfdLocks{false};
std::atomic<int> pauseAfterUnreadCountMs{0};  // after FIONREAD: a room check
std::atomic<int> pauseAfterPieceMs{0};        // after a write led by a 16-byte prefix
std::atomic<size_t> largestWrite{0};          // the most bytes that one post's write carried
std::atomic<bool> noProc{false};              // /proc/self/fd can't be opened, as without /proc
std::atomic<bool> refuseSetfl{false};         // F_SETFL fails (EINVAL)
std::atomic<int> refusePiece{0};              // the write of this piece (1: the first) is refused once (EAGAIN)

template <typename F>
F realCall(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool isOfdCommand(int cmd)
{
    return cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

using FcntlCall = int (*)(int, int, ...);

// real is the C library's call of the caller's name: fcntl and fcntl64
// take different struct flocks on a 32-bit target.
int forwardFcntl(FcntlCall real, int fd, int cmd, void *arg)
{
    if ((refuseOfdLocks && isOfdCommand(cmd)) || (refuseSetfl && cmd == F_SETFL)) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, cmd, arg);
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static const auto real = realCall<FcntlCall>("fcntl");
    return forwardFcntl(real, fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static const auto real = realCall<FcntlCall>("fcntl64");
    return forwardFcntl(real, fd, cmd, arg);
}

using OpenCall = int (*)(const char *, int, ...);

int forwardOpen(OpenCall real, const char *path, int flags, va_list ap)
{
    if (noProc && strncmp(path, "/proc/", 6) == 0) {
        errno = ENOENT;
        return -1;
    }
    const bool hasMode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = hasMode ? mode_t(va_arg(ap, int)) : 0;
    return real(path, flags, mode);
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    static const auto real = realCall<OpenCall>("open");
    const int fd = forwardOpen(real, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    static const auto real = realCall<OpenCall>("open64");
    const int fd = forwardOpen(real, path, flags, ap);
    va_end(ap);
    return fd;
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static auto real = realCall<int (*)(int, unsigned long, ...)>("ioctl");
    const int rc = real(fd, request, arg);
    if (request == FIONREAD && pauseAfterUnreadCountMs > 0)
        usleep(useconds_t(pauseAfterUnreadCountMs) * 1000);
    return rc;
}

extern "C" ssize_t writev(int fd, const struct iovec *iov, int count)
{
    static auto real = realCall<ssize_t (*)(int, const struct iovec *, int)>("writev");
    if (count == 2) {
        const size_t bytes = iov[0].iov_len + iov[1].iov_len;
        for (size_t seen = largestWrite; bytes > seen && !largestWrite.compare_exchange_weak(seen, bytes);) {
        }
    }
    if (count == 2 && iov[0].iov_len == 16 && refusePiece > 0 && --refusePiece == 0) {
        errno = EAGAIN;  // others took the room meanwhile
        return -1;
    }
    const ssize_t put = real(fd, iov, count);
    if (put > 0 && count == 2 && iov[0].iov_len == 16 && pauseAfterPieceMs > 0)
        usleep(useconds_t(pauseAfterPieceMs) * 1000);
    return put;
}

namespace {

using hrxtest::nowMs;

constexpr char kQueue[] = "/tmp/SharedQ";

using hrxtest::fillPatterned;

bool intact(const IpmiMsg &msg, uint32_t length)
{
    return msg.Length == length && hrxtest::patterned(msg);
}

using hrxtest::Children;

class SharedQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HRX_DEBUG", "off", 1);
        unlink(kQueue);
        ASSERT_EQ(mkfifo(kQueue, 0600), 0);
        fd = open(kQueue, O_RDWR | O_CLOEXEC);
        ASSERT_NE(fd, -1);
    }
    void TearDown() override
    {
        refuseOfdLocks = false;
        noProc = false;
        refuseSetfl = false;
        refusePiece = 0;
        pauseAfterUnreadCountMs = 0;
        pauseAfterPieceMs = 0;
        close(fd);
        unlink(kQueue);
    }
    int fd = -1;
};

// ---- Large records among small ones ----------------------------------------------

// Writer processes: `small` of them posting kSmallEach records of at
// most PIPE_BUF bytes, one posting kLargeEach records beyond it, waiting
// or not (retrying a refused post). NetFnLun tags the writer, Cmd the
// record. The
// reader takes every record whole, each writer's in order, none lost.
struct MixCase {
    const char *name;
    int small;
    bool largeWaits;
    int pauseAfterPieceMs, pauseAfterRoomCheckMs;
    int readerPauseUs;  // before each record: a pipe that the writers keep full
};

const MixCase kMixCases[] = {
    {"a pause between the pieces of a waiting post", 4, true, 20, 0, 0},
    {"a pause after the room check of a non-waiting post", 4, false, 0, 20, 2000},
    {"a pause after the room check of a waiting post", 4, true, 0, 20, 2000},
    {"fourteen small writers beside one large", 14, true, 0, 0, 250},
    {"fourteen small writers beside one non-waiting large", 14, false, 0, 0, 250},
};

constexpr int kSmallEach = 40, kLargeEach = 6;

uint32_t lengthOf(int writer, int i)
{
    return writer == 0 ? 20000 + uint32_t(i) * 6000 : 10 + uint32_t(writer * 37 + i * 91) % 4000;
}

using Mix = hrxtest::CasesOf<SharedQueue, MixCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, Mix, hrxtest::rows(kMixCases), hrxtest::CaseName());

TEST_P(Mix, LargeRecordsNeverTakeInOtherRecords)
{
    const MixCase &c = row();
    pauseAfterPieceMs = c.pauseAfterPieceMs;
    pauseAfterUnreadCountMs = c.pauseAfterRoomCheckMs;
    Children writers;
    for (int w = 0; w <= c.small; w++) {
        writers.start([&c, w] {
            static IpmiMsg msg;
            const int own = open(kQueue, O_RDWR | O_CLOEXEC);
            const int each = w == 0 ? kLargeEach : kSmallEach;
            for (int i = 0; i < each; i++) {
                fillPatterned(msg, lengthOf(w, i), uint8_t(w * 53 + i));
                msg.NetFnLun = uint8_t(w);
                if (w == 0 && !c.largeWaits) {
                    while (PostMsgNonBlock(&msg, own) != 0)
                        usleep(1000);
                } else if (PostMsg(&msg, own) != 0) {
                    return 1;
                }
            }
            return 0;
        });
    }
    std::vector<int> next(size_t(c.small) + 1, 0);
    const int total = kLargeEach + c.small * kSmallEach;
    static IpmiMsg in;
    for (int n = 0; n < total; n++) {
        usleep(useconds_t(c.readerPauseUs));
        ASSERT_EQ(GetMsg(&in, fd, 10000), 0) << "after " << n << " of " << total << " records";
        const int w = in.NetFnLun, i = uint8_t(in.Cmd - w * 53);
        ASSERT_LE(w, c.small);
        ASSERT_LT(i, w == 0 ? kLargeEach : kSmallEach);
        ASSERT_TRUE(intact(in, lengthOf(w, i))) << "record " << i << " of writer " << w;
        EXPECT_EQ(i, next[size_t(w)]++) << "writer " << w;
    }
    writers.expectDone();
    EXPECT_EQ(GetMsg(&in, fd, 0), -1);
}

// ---- Exclusion per queue and per descriptor -------------------------------------

// Two FIFOs whose inodes agree in their low bits (any table indexed by
// them would give both one slot).
void makeQueueLike(const char *path, ino_t like, unsigned bits)
{
    for (int tries = 0; tries < 4096; tries++) {
        unlink(path);
        ASSERT_EQ(mkfifo(path, 0600), 0);
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        if ((st.st_ino & ((1u << bits) - 1)) == (like & ((1u << bits) - 1)))
            return;
        // Keep the inode taken so the next FIFO gets another.
        char held[64];
        snprintf(held, sizeof held, "%s.%d", path, tries);
        ASSERT_EQ(rename(path, held), 0);
    }
    FAIL() << "no FIFO with a matching inode";
}

void removeQueuesLike(const char *path)
{
    for (int tries = 0; tries < 4096; tries++) {
        char held[64];
        snprintf(held, sizeof held, "%s.%d", path, tries);
        unlink(held);
    }
    unlink(path);
}

// A thread that posts a large record with PostMsg to a queue whose
// reader has stalled: it waits inside the post until the queue is read.
struct StalledPost {
    int fd;
    pthread_t thread;
    static void *run(void *arg)
    {
        static IpmiMsg big;
        fillPatterned(big, IPMI_MSG_PAYLOAD_MAX, 0x33);
        PostMsg(&big, static_cast<StalledPost *>(arg)->fd);
        return nullptr;
    }
};

// Grows fd's pipe as far as it goes and fills it with non-waiting posts
// until it refuses one: no post can make room by growing it.
void fillUp(int fd)
{
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    static IpmiMsg msg;
    fillPatterned(msg, 3000, 1);
    for (int n = 0; PostMsgNonBlock(&msg, fd) == 0; n++)
        ASSERT_LT(n, 100000);
}

void drain(int fd)
{
    static IpmiMsg msg;
    while (GetMsg(&msg, fd, 200) == 0) {
    }
}

constexpr char kOtherQueue[] = "/tmp/OtherQ";

TEST_F(SharedQueue, AStalledLargePostDelaysNoOtherQueue)
{
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    makeQueueLike(kOtherQueue, st.st_ino, 8);
    hrxtest::inFreshProcess([&] {
        alarm(20);
        const int other = open(kOtherQueue, O_RDWR | O_CLOEXEC);
        ASSERT_NE(other, -1);
        fillUp(fd);
        StalledPost stalled = {fd, {}};
        ASSERT_EQ(pthread_create(&stalled.thread, nullptr, StalledPost::run, &stalled), 0);
        usleep(50000);  // it waits for room, holding what a large post holds

        static IpmiMsg big, in;
        fillPatterned(big, 20000, 0x44);
        EXPECT_EQ(PostMsgNonBlock(&big, other), 0);
        EXPECT_EQ(PostMsg(&big, other), 0);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(GetMsg(&in, other, 1000), 0);
            EXPECT_TRUE(intact(in, 20000));
        }
        drain(fd);
        pthread_join(stalled.thread, nullptr);
        close(other);
    });
    removeQueuesLike(kOtherQueue);
}

// A reader waiting on one descriptor keeps no reader of another
// descriptor waiting, whatever their numbers (here 1024 apart).
TEST_F(SharedQueue, AWaitingReaderDelaysNoOtherDescriptor)
{
    ASSERT_EQ(mkfifo(kOtherQueue, 0600), 0);
    hrxtest::inFreshProcess([&] {
        alarm(20);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < rlim_t(fd) + 1025) {
            limit.rlim_cur = rlim_t(fd) + 1025;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        const int other = open(kOtherQueue, O_RDWR | O_CLOEXEC);
        ASSERT_NE(other, -1);
        ASSERT_EQ(dup2(other, fd + 1024), fd + 1024);

        pthread_t waiting;
        auto waitForever = [](void *q) -> void * {
            static IpmiMsg msg;
            GetMsg(&msg, *static_cast<int *>(q), -1);
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&waiting, nullptr, waitForever, &fd), 0);
        usleep(50000);

        static IpmiMsg out, in;
        fillPatterned(out, 8, 0x55);
        ASSERT_EQ(PostMsgNonBlock(&out, other), 0);
        EXPECT_EQ(GetMsg(&in, fd + 1024, 1000), 0);
        EXPECT_TRUE(intact(in, 8));

        ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);  // ends the waiting reader
        pthread_join(waiting, nullptr);
        close(fd + 1024);
        close(other);
    });
    unlink(kOtherQueue);
}

// Two threads reading one descriptor while a writer posts records of
// every size: each record reaches one of them, whole.
TEST_F(SharedQueue, ThreadsReadingOneDescriptorEachGetWholeRecords)
{
    constexpr int kRecords = 250;
    static auto lengthFor = [](int i) { return uint32_t(i * 211) % 9000; };
    Children writer;
    writer.start([&] {
        static IpmiMsg msg;
        for (int i = 0; i < kRecords; i++) {
            fillPatterned(msg, lengthFor(i), uint8_t(i));
            if (PostMsg(&msg, fd) != 0)
                return 1;
        }
        return 0;
    });
    struct Reader {
        int fd;
        std::vector<std::pair<int, bool>> got;  // tag, intact
        pthread_t thread;
    };
    auto read = [](void *arg) -> void * {
        auto *r = static_cast<Reader *>(arg);
        static thread_local IpmiMsg msg;
        while (GetMsg(&msg, r->fd, 1000) == 0)
            r->got.push_back({msg.Cmd, intact(msg, lengthFor(msg.Cmd))});
        return nullptr;
    };
    Reader readers[2] = {{fd, {}, {}}, {fd, {}, {}}};
    for (Reader &r : readers)
        ASSERT_EQ(pthread_create(&r.thread, nullptr, read, &r), 0);
    for (Reader &r : readers)
        pthread_join(r.thread, nullptr);
    writer.expectDone();
    std::map<int, int> seen;
    for (Reader &r : readers) {
        for (auto [tag, whole] : r.got) {
            EXPECT_TRUE(whole) << "record " << tag;
            seen[tag]++;
        }
    }
    EXPECT_EQ(readers[0].got.size() + readers[1].got.size(), size_t(kRecords));
    EXPECT_EQ(seen.size(), size_t(kRecords));
    for (auto [tag, count] : seen)
        EXPECT_EQ(count, 1) << "record " << tag;
}

// A reader waiting for its turn behind another waits its own time-out,
// by the monotonic clock, and no other.
TEST_F(SharedQueue, AReaderWaitingForItsTurnKeepsItsTimeOut)
{
    pthread_t holder;
    auto waitForever = [](void *q) -> void * {
        static IpmiMsg msg;
        GetMsg(&msg, *static_cast<int *>(q), -1);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&holder, nullptr, waitForever, &fd), 0);
    usleep(50000);
    for (int timeout : {150, 400}) {
        static IpmiMsg msg;
        const int64_t start = nowMs();
        EXPECT_EQ(GetMsg(&msg, fd, timeout), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        const int64_t waited = nowMs() - start;
        EXPECT_GE(waited, timeout - 10);
        EXPECT_LT(waited, timeout + 2000);
    }
    static IpmiMsg out;
    fillPatterned(out, 1, 1);
    ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
    pthread_join(holder, nullptr);
}

// Readers of one descriptor that wait without limit: one holds the turn,
// two wait for it, and each record that comes ends one more wait, also
// when a reader that waited for its turn was cancelled before. A reader
// left waiting after its record came fails the case (the child gives up
// on it after 3 s).
struct WokenCase {
    const char *name;
    bool cancelOne;  // a reader waiting for its turn is cancelled before the records come
};

const WokenCase kWokenCases[] = {
    {"readers waiting for the turn", false},
    {"readers waiting for the turn after a cancelled one", true},
};

using Woken = hrxtest::CasesOf<SharedQueue, WokenCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, Woken, hrxtest::rows(kWokenCases), hrxtest::CaseName());

struct TurnReader {
    int fd;
    std::atomic<int> got{-2};  // GetMsg's result once it returned
    pthread_t thread{};
    static void *run(void *arg)
    {
        auto *self = static_cast<TurnReader *>(arg);
        static thread_local IpmiMsg msg;
        const int rc = GetMsg(&msg, self->fd, -1);
        self->got = rc == 0 && intact(msg, 10) ? 0 : -1;
        return nullptr;
    }
};

TEST_P(Woken, AReaderWaitingForItsTurnIsWokenForItsRecord)
{
    const WokenCase &c = row();
    hrxtest::inFreshProcess([&] {
        alarm(20);
        TurnReader first{fd}, cancelled{fd}, second{fd}, third{fd};
        ASSERT_EQ(pthread_create(&first.thread, nullptr, TurnReader::run, &first), 0);
        usleep(50 * 1000);  // it holds the turn and waits for a record
        if (c.cancelOne) {
            ASSERT_EQ(pthread_create(&cancelled.thread, nullptr, TurnReader::run, &cancelled), 0);
            usleep(50 * 1000);  // it waits for the turn
            ASSERT_EQ(pthread_cancel(cancelled.thread), 0);
            ASSERT_EQ(pthread_join(cancelled.thread, nullptr), 0);
        }
        // Two more wait for the turn; each record that comes ends one wait.
        ASSERT_EQ(pthread_create(&second.thread, nullptr, TurnReader::run, &second), 0);
        ASSERT_EQ(pthread_create(&third.thread, nullptr, TurnReader::run, &third), 0);
        usleep(50 * 1000);
        TurnReader *readers[] = {&first, &second, &third};
        static IpmiMsg out;
        fillPatterned(out, 10, 1);
        for (int records = 1; records <= 3; records++) {
            ASSERT_EQ(PostMsgNonBlock(&out, fd), 0);
            int returned = 0;
            for (int64_t until = nowMs() + 3000; nowMs() < until; usleep(1000)) {
                returned = 0;
                for (TurnReader *r : readers)
                    returned += r->got != -2;
                if (returned == records)
                    break;
            }
            ASSERT_EQ(returned, records) << "a reader was never woken for record " << records;
            usleep(20 * 1000);  // the next takes the turn, or sleeps through its wake-up
        }
        for (TurnReader *r : readers) {
            EXPECT_EQ(r->got, 0);
            pthread_join(r->thread, nullptr);
        }
        static IpmiMsg in;
        EXPECT_EQ(GetMsg(&in, fd, 100), -1) << "a record was left";
    });
}

// ---- Cancellation -----------------------------------------------------------------

// A thread cancelled inside a call leaves nothing held: the same calls on
// the same descriptor, from this process and from another, go through.
struct CancelCase {
    const char *name;
    void *(*call)(void *);  // blocks on the queue in the fixture's state
    bool fillFirst;         // the queue full, so a post waits
};

void *readForever(void *q)
{
    static IpmiMsg msg;
    GetMsg(&msg, *static_cast<int *>(q), -1);
    return nullptr;
}

void *readWithTimeOut(void *q)
{
    static IpmiMsg msg;
    GetMsg(&msg, *static_cast<int *>(q), 60000);
    return nullptr;
}

void *postLarge(void *q)
{
    static IpmiMsg msg;
    fillPatterned(msg, IPMI_MSG_PAYLOAD_MAX, 9);
    PostMsg(&msg, *static_cast<int *>(q));
    return nullptr;
}

void *postSmall(void *q)
{
    static IpmiMsg msg;
    fillPatterned(msg, 100, 9);
    PostMsg(&msg, *static_cast<int *>(q));
    return nullptr;
}

const CancelCase kCancelCases[] = {
    {"GetMsg waiting without limit", readForever, false},
    {"GetMsg waiting with a time-out", readWithTimeOut, false},
    {"PostMsg of a large record waiting for room", postLarge, true},
    {"PostMsg of a small record waiting for room", postSmall, true},
};

// Another process's lock of one byte of a queue, by the C library's own
// call and with the 64-bit struct flock that the host layer uses on
// every target, whatever this program's own fcntl does.
int lockOneByte(int fd, int byte)
{
    struct flock64 lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    static const auto real = realCall<FcntlCall>("fcntl64");
    return real(fd, F_OFD_SETLK, &lock);
}

bool otherProcessLocksByte(int byte)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int own = open(kQueue, O_RDWR);
        _exit(own != -1 && lockOneByte(own, byte) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using Cancel = hrxtest::CasesOf<SharedQueue, CancelCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, Cancel, hrxtest::rows(kCancelCases), hrxtest::CaseName());

TEST_P(Cancel, ACancelledCallHoldsNothing)
{
    const CancelCase &c = row();
    hrxtest::inFreshProcess([&] {
        alarm(20);
        if (c.fillFirst)
            fillUp(fd);
        for (int round = 0; round < 2; round++) {
            pthread_t thread;
            ASSERT_EQ(pthread_create(&thread, nullptr, c.call, &fd), 0);
            usleep(50000);
            ASSERT_EQ(pthread_cancel(thread), 0);
            ASSERT_EQ(pthread_join(thread, nullptr), 0);
        }
        drain(fd);
        EXPECT_TRUE(otherProcessLocksByte(1)) << "byte 1 was left locked";
        static IpmiMsg big, in;
        fillPatterned(big, 20000, 0x21);
        EXPECT_EQ(PostMsgNonBlock(&big, fd), 0);
        EXPECT_EQ(GetMsg(&in, fd, 1000), 0);
        EXPECT_TRUE(intact(in, 20000));
        EXPECT_TRUE(otherProcessLocksByte(1));
    });
}

// ---- Locks ---------------------------------------------------------------------------

// Another process holds a byte of the queue: the library's exchange lock
// (byte 0) never stops a large post; another large writer (byte 1) makes
// a non-waiting one fail at once. After either, byte 1 is free.
struct HeldByteCase {
    const char *name;
    int byte;
    bool posts;
};

const HeldByteCase kHeldByteCases[] = {
    {"the exchange lock", 0, true},
    {"a large writer", 1, false},
};

using HeldByte = hrxtest::CasesOf<SharedQueue, HeldByteCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, HeldByte, hrxtest::rows(kHeldByteCases), hrxtest::CaseName());

TEST_P(HeldByte, ALargeNonWaitingPostMeetsOnlyLargeWriters)
{
    const HeldByteCase &c = row();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Children holder;
    holder.start([&] {
        const int own = open(kQueue, O_RDWR);
        if (own == -1 || lockOneByte(own, c.byte) != 0)
            return 1;
        (void)!write(ready[1], "x", 1);
        pause();
        return 0;
    });
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    hrxtest::inFreshProcess([&] {
        alarm(5);
        static IpmiMsg big, in;
        fillPatterned(big, 20000, 0x61);
        EXPECT_EQ(PostMsgNonBlock(&big, fd) == 0, c.posts);
        if (c.posts) {
            EXPECT_EQ(GetMsg(&in, fd, 1000), 0);
            EXPECT_TRUE(intact(in, 20000));
        }
    });
    holder.killAll();
    EXPECT_TRUE(otherProcessLocksByte(1));
    close(ready[0]);
    close(ready[1]);
}

// A kernel that refuses open file description locks: large writers in
// two processes of two threads each are still excluded, and every
// record comes whole.
TEST_F(SharedQueue, WritersStayExcludedWhenTheKernelRefusesDescriptionLocks)
{
    constexpr int kProcesses = 2, kThreads = 2, kEach = 6;
    refuseOfdLocks = true;
    Children writers;
    for (int p = 0; p < kProcesses; p++) {
        writers.start([p] {
            static std::atomic<int> failed{0};
            struct Writer {
                int tag;
                pthread_t thread;
            } threads[kThreads];
            auto run = [](void *arg) -> void * {
                const int tag = static_cast<Writer *>(arg)->tag;
                const int own = open(kQueue, O_RDWR | O_CLOEXEC);
                static thread_local IpmiMsg msg;
                for (int i = 0; i < kEach; i++) {
                    fillPatterned(msg, 9000 + uint32_t(tag) * 10 + uint32_t(i), uint8_t(tag * 16 + i));
                    if (PostMsg(&msg, own) != 0)
                        failed++;
                }
                return nullptr;
            };
            for (int t = 0; t < kThreads; t++) {
                threads[t].tag = p * kThreads + t;
                pthread_create(&threads[t].thread, nullptr, run, &threads[t]);
            }
            for (Writer &w : threads)
                pthread_join(w.thread, nullptr);
            return failed.load() == 0 ? 0 : 1;
        });
    }
    static IpmiMsg in;
    for (int n = 0; n < kProcesses * kThreads * kEach; n++) {
        ASSERT_EQ(GetMsg(&in, fd, 10000), 0) << "record " << n;
        const int tag = in.Cmd / 16, i = in.Cmd % 16;
        ASSERT_TRUE(intact(in, 9000 + uint32_t(tag) * 10 + uint32_t(i))) << "record " << i << " of " << tag;
    }
    writers.expectDone();
}

// ---- What a post accepts and leaves -----------------------------------------------

// A descriptor that is not a pipe gets nothing written into it, and the
// post fails as on an invalid argument (EINVAL).
struct NotAPipeCase {
    const char *name;
    int (*open)(int *other);
    uint32_t length;
};

int regularFile(int *)
{
    return open("/tmp/NotAQueue", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

int socketEnd(int *other)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1)
        return -1;
    *other = ends[1];
    return ends[0];
}

const NotAPipeCase kNotAPipeCases[] = {
    {"a regular file, small record", regularFile, 10},
    {"a regular file, large record", regularFile, 20000},
    {"a socket, small record", socketEnd, 10},
    {"a socket, large record", socketEnd, 20000},
};

using NotAPipe = hrxtest::Cases<NotAPipeCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, NotAPipe, hrxtest::rows(kNotAPipeCases), hrxtest::CaseName());

TEST_P(NotAPipe, APostWritesNothingIntoWhatIsNotAPipe)
{
    const NotAPipeCase &c = row();
    int other = -1;
    const int target = c.open(&other);
    ASSERT_NE(target, -1);
    static IpmiMsg msg;
    fillPatterned(msg, c.length, 7);
    errno = 0;
    EXPECT_NE(PostMsg(&msg, target), 0);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_NE(PostMsgNonBlock(&msg, target), 0);
    EXPECT_EQ(errno, EINVAL);
    struct stat st;
    ASSERT_EQ(fstat(target, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    if (other != -1) {
        char byte;
        EXPECT_EQ(recv(other, &byte, 1, MSG_DONTWAIT), -1);
        close(other);
    }
    close(target);
    unlink("/tmp/NotAQueue");
}

// PostMsgNonBlock leaves the descriptor's mode as it found it. Without
// /proc to open a description of its own through, it sets the mode of
// the caller's for its write: a full queue refuses the post at once, and
// the mode is as it was after a refused post and after one that went.
struct ModeCase {
    const char *name;
    bool nonBlocking;
    uint32_t length;
    bool withoutProc;
};

const ModeCase kModeCases[] = {
    {"blocking, small record", false, 10, false},
    {"blocking, large record", false, 20000, false},
    {"non-blocking, small record", true, 10, false},
    {"non-blocking, large record", true, 20000, false},
    {"blocking, small record, without proc", false, 10, true},
    {"blocking, large record, without proc", false, 20000, true},
};

using Mode = hrxtest::CasesOf<SharedQueue, ModeCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, Mode, hrxtest::rows(kModeCases), hrxtest::CaseName());

TEST_P(Mode, PostMsgNonBlockLeavesTheDescriptorsMode)
{
    const ModeCase &c = row();
    const int before = fcntl(fd, F_GETFL);
    ASSERT_EQ(fcntl(fd, F_SETFL, c.nonBlocking ? before | O_NONBLOCK : before & ~O_NONBLOCK), 0);
    static IpmiMsg msg;
    if (c.withoutProc) {
        noProc = true;
        hrxtest::inFreshProcess([&] {
            alarm(5);
            fillUp(fd);
            fillPatterned(msg, 0, 2);
            while (PostMsgNonBlock(&msg, fd) == 0) {
            }
            fillPatterned(msg, c.length, 3);
            EXPECT_EQ(PostMsgNonBlock(&msg, fd), -1);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            drain(fd);
        });
    }
    fillPatterned(msg, c.length, 3);
    const int descriptors = hrxtest::openFdCount();
    const int mode = fcntl(fd, F_GETFL);
    ASSERT_EQ(PostMsgNonBlock(&msg, fd), 0);
    EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonBlocking);
    EXPECT_EQ(fcntl(fd, F_GETFL), mode) << "the post changed the descriptor's other flags";
    EXPECT_EQ(hrxtest::openFdCount(), descriptors) << "the post left a descriptor open";
    EXPECT_EQ(GetMsg(&msg, fd, 1000), 0);
    EXPECT_TRUE(intact(msg, c.length));
}

// Without /proc, a non-waiting post whose descriptor's mode can't be
// set writes nothing, even into a full queue where a blocking write
// would wait, and leaves the next post free to set it.
TEST_F(SharedQueue, WithoutProcAPostWhoseModeCantBeSetWritesNothing)
{
    noProc = true;
    hrxtest::inFreshProcess([&] {
        alarm(5);
        fillUp(fd);
        static IpmiMsg msg;
        fillPatterned(msg, 0, 2);
        while (PostMsgNonBlock(&msg, fd) == 0) {
        }
        int before = -1;
        ioctl(fd, FIONREAD, &before);
        refuseSetfl = true;
        fillPatterned(msg, 10, 4);
        EXPECT_EQ(PostMsgNonBlock(&msg, fd), -1);
        refuseSetfl = false;
        int after = -1;
        ioctl(fd, FIONREAD, &after);
        EXPECT_EQ(after, before);
        drain(fd);
        EXPECT_EQ(PostMsgNonBlock(&msg, fd), 0) << "the failed post kept the mode's mutex";
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    });
}

// Posters that share one blocking descriptor's open file description
// (threads of one process, or a process and the children it forked)
// post without waiting, all at once, into a full queue. A post must not
// depend on the description's mode: another poster may make it
// non-blocking and back at any time, and a write that found it blocking
// would wait for a reader that never comes (the poster is killed then).
// Every post returns, and the mode is as it was.
struct SharerCase {
    const char *name;
    bool processes;
};

const SharerCase kSharers[] = {{"threads of one process", false}, {"a process and its forked children", true}};

using Sharers = hrxtest::CasesOf<SharedQueue, SharerCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, Sharers, hrxtest::rows(kSharers), hrxtest::CaseName());

IpmiMsg smallRecord;

int postWithoutWaiting(int fd, int posts)
{
    int posted = 0;
    for (int i = 0; i < posts; i++)
        posted += PostMsgNonBlock(&smallRecord, fd) == 0;
    return posted;
}

TEST_P(Sharers, PostersSharingOneBlockingDescriptionNeverWait)
{
    const bool processes = row().processes;
    hrxtest::inFreshProcess([&] {
        alarm(60);
        fillUp(fd);
        fillPatterned(smallRecord, 10, 5);
        while (PostMsgNonBlock(&smallRecord, fd) == 0) {
        }
        constexpr int kPosters = 4;
        const int posts = hrxtest::underValgrind() ? 300 : 5000;
        struct Poster {
            int fd;
            int posts;
            int posted;
            pthread_t thread;
            static void *run(void *arg)
            {
                auto *self = static_cast<Poster *>(arg);
                self->posted = postWithoutWaiting(self->fd, self->posts);
                return nullptr;
            }
        } posters[kPosters];
        if (processes) {
            Children children;
            for (int i = 0; i < kPosters; i++)
                children.start([&] {
                    alarm(30);
                    return postWithoutWaiting(fd, posts) == 0 ? 0 : 1;
                });
            children.expectDone();
        } else {
            for (Poster &p : posters) {
                p = {fd, posts, 0, {}};
                ASSERT_EQ(pthread_create(&p.thread, nullptr, Poster::run, &p), 0);
            }
            for (Poster &p : posters) {
                pthread_join(p.thread, nullptr);
                EXPECT_EQ(p.posted, 0) << "a post went into a full queue";
            }
        }
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    });
}

// A child that the process forks while one of its threads waits for a
// record holds no turn of that thread's: its own read of the descriptor
// gets the record that comes. (The child reads another pipe through the
// same descriptor number, so that the parent's reader can't take its
// record.)
TEST_F(SharedQueue, AForkedChildHoldsNoReadersTurnOfItsParent)
{
    hrxtest::inFreshProcess([&] {
        alarm(20);
        unlink(kOtherQueue);
        ASSERT_EQ(mkfifo(kOtherQueue, 0600), 0);
        struct Waiter {
            int fd;
            static void *run(void *arg)
            {
                static IpmiMsg got;
                GetMsg(&got, static_cast<Waiter *>(arg)->fd, -1);
                return nullptr;
            }
        } waiter = {fd};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, Waiter::run, &waiter), 0);
        usleep(100 * 1000);  // the thread holds the descriptor's turn and waits
        Children children;
        children.start([&] {
            alarm(10);
            const int other = open(kOtherQueue, O_RDWR);
            if (other == -1 || dup2(other, fd) != fd)
                return 3;
            static IpmiMsg msg;
            fillPatterned(msg, 10, 9);
            if (PostMsg(&msg, fd) != 0)
                return 1;
            memset(&msg, 0, sizeof msg);
            return GetMsg(&msg, fd, 2000) == 0 && intact(msg, 10) ? 0 : 2;
        });
        children.expectDone();
        static IpmiMsg last;
        fillPatterned(last, 10, 9);
        ASSERT_EQ(PostMsg(&last, fd), 0);
        pthread_join(thread, nullptr);
    });
}

// A child forked while its parent has taken the first pieces of a large
// record finishes that record from the pieces that follow (the reader's
// assembly is the process's, and the child's copy of it is whole).
TEST_F(SharedQueue, AForkedChildFinishesTheRecordItsParentBegan)
{
    hrxtest::inFreshProcess([&] {
        alarm(20);
        // The record as the post writes it, from a queue of its own.
        int own[2];
        ASSERT_EQ(pipe(own), 0);
        ASSERT_EQ(fcntl(own[1], F_SETPIPE_SZ, 1 << 17), 1 << 17);
        static IpmiMsg msg;
        fillPatterned(msg, 20000, 0x5C);
        ASSERT_EQ(PostMsgNonBlock(&msg, own[1]), 0);
        std::vector<uint8_t> bytes(20044 + 5 * 16);
        ASSERT_EQ(read(own[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(own[0]);
        close(own[1]);
        // Its first two pieces (each one PIPE_BUF write here) before the fork.
        const size_t firstTwo = 2 * (16 + 20044 / 5 + 1);
        ASSERT_EQ(write(fd, bytes.data(), firstTwo), ssize_t(firstTwo));
        EXPECT_EQ(GetMsg(&msg, fd, 50), -1);  // taken, and the record waits for the rest
        Children child;
        child.start([&] {
            alarm(10);
            if (write(fd, bytes.data() + firstTwo, bytes.size() - firstTwo) != ssize_t(bytes.size() - firstTwo))
                return 3;
            static IpmiMsg got;
            return GetMsg(&got, fd, 2000) == 0 && intact(got, 20000) ? 0 : 1;
        });
        child.expectDone();
    });
}

// ---- Waiting readers -------------------------------------------------------------

// A reader waits for a record that comes later: on a non-blocking
// descriptor without limit, and with a time-out through signals that cut
// its waits short.
void onSignal(int)
{
}

struct LateRecordCase {
    const char *name;
    bool nonBlocking;
    int timeout;
    bool signals;
};

const LateRecordCase kLateRecordCases[] = {
    {"without limit on a non-blocking descriptor", true, -1, false},
    {"with a time-out through signals", false, 3000, true},
    {"without limit through signals", false, -1, true},
};

using LateRecord = hrxtest::CasesOf<SharedQueue, LateRecordCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, LateRecord, hrxtest::rows(kLateRecordCases), hrxtest::CaseName());

TEST_P(LateRecord, AReaderWaitsForARecordThatComesLater)
{
    const LateRecordCase &c = row();
    hrxtest::inFreshProcess([&] {
        alarm(10);
        const int reader = open(kQueue, O_RDWR | O_CLOEXEC | (c.nonBlocking ? O_NONBLOCK : 0));
        ASSERT_NE(reader, -1);
        if (c.signals) {
            struct sigaction sa = {};
            sa.sa_handler = onSignal;  // no SA_RESTART: every wait is cut short
            sigaction(SIGUSR1, &sa, nullptr);
        }
        pthread_t poster;
        const pthread_t self = pthread_self();
        static bool signals;
        static pthread_t target;
        signals = c.signals;
        target = self;
        auto postLater = [](void *q) -> void * {
            for (int i = 0; i < 20; i++) {
                usleep(10000);
                if (signals)
                    pthread_kill(target, SIGUSR1);
            }
            static IpmiMsg out;
            fillPatterned(out, 5000, 0x71);
            PostMsg(&out, *static_cast<int *>(q));
            return nullptr;
        };
        ASSERT_EQ(pthread_create(&poster, nullptr, postLater, &fd), 0);
        static IpmiMsg in;
        EXPECT_EQ(GetMsg(&in, reader, c.timeout), 0);
        EXPECT_TRUE(intact(in, 5000));
        pthread_join(poster, nullptr);
        close(reader);
    });
}

// A record whose payload follows its head a little later, at once or in
// parts, is still read whole by a reader whose time-out ran out
// meanwhile; one whose payload never comes leaves the caller's header as
// it was.
TEST_F(SharedQueue, TheRestOfAStartedRecordIsWaitedForAWhile)
{
    const hrxtest::Bytes head = hrxtest::rawRecord(hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + 100, 100,
                                                   IPMI_MSG_HEADER_SIZE);
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    pthread_t late;
    auto payloadLater = [](void *q) -> void * {
        usleep(40000);
        const std::vector<uint8_t> payload(100, 0x5A);
        (void)!write(*static_cast<int *>(q), payload.data(), payload.size());
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&late, nullptr, payloadLater, &fd), 0);
    static IpmiMsg in;
    EXPECT_EQ(GetMsg(&in, fd, 5), 0);
    EXPECT_EQ(in.Length, 100u);
    EXPECT_EQ(in.Payload[99], 0x5A);
    pthread_join(late, nullptr);

    // The payload in four parts, 60 ms apart: the grace runs from the
    // last bytes that came, not from the first.
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    auto payloadInParts = [](void *q) -> void * {
        const std::vector<uint8_t> part(25, 0x5B);
        for (int i = 0; i < 4; i++) {
            usleep(60000);
            (void)!write(*static_cast<int *>(q), part.data(), part.size());
        }
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&late, nullptr, payloadInParts, &fd), 0);
    EXPECT_EQ(GetMsg(&in, fd, 5), 0);
    EXPECT_EQ(in.Length, 100u);
    EXPECT_EQ(in.Payload[99], 0x5B);
    pthread_join(late, nullptr);

    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    IpmiMsg target = hrxtest::untouched<IpmiMsg>();
    EXPECT_EQ(GetMsg(&target, fd, 5), -1);
    const IpmiMsg before = hrxtest::untouched<IpmiMsg>();
    EXPECT_EQ(memcmp(&target, &before, IPMI_MSG_HEADER_SIZE), 0) << "the header came before its payload";
}

// ---- Posts that wait -----------------------------------------------------------

// A waiting post (PostMsg) meets a full queue or another process's large
// writer: it waits, on a non-blocking descriptor as on a blocking one and
// through caught signals (without SA_RESTART) that cut its waits short,
// returns only once the queue has room or the other writer is done, and
// its record comes whole. (The other writer lets go 500 ms after it took
// the byte, while this process looks at the post at 300 ms; a post that
// returns early is seen as early whenever it returns.)
struct WaitingPostCase {
    const char *name;
    uint32_t length;
    bool nonBlocking;  // the poster's descriptor is non-blocking of its own
    bool signals;      // the poster is signalled all through
    bool largeWriter;  // another process holds the large-writers byte (the queue has room)
};

const WaitingPostCase kWaitingPosts[] = {
    {"a small post on a non-blocking descriptor", 100, true, false, false},
    {"a large post on a non-blocking descriptor", 20000, true, false, false},
    {"a small post through signals", 100, false, true, false},
    {"a large post through signals", 20000, false, true, false},
    {"a large post behind another large writer, through signals", 20000, false, true, true},
    {"a large post behind another large writer, on a non-blocking descriptor", 20000, true, false, true},
};

using WaitingPost = hrxtest::CasesOf<SharedQueue, WaitingPostCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, WaitingPost, hrxtest::rows(kWaitingPosts), hrxtest::CaseName());

void onPosterSignal(int)
{
}

// Set, in memory that the processes of a case share, just before the
// queue gets room or the other writer lets go.
std::atomic<int> *freed;

struct WaitingPoster {
    int fd;
    uint32_t length;
    std::atomic<int> result{-2};
    std::atomic<int> early{0};  // the post returned before it could
    pthread_t thread{};
    static void *run(void *arg)
    {
        auto *self = static_cast<WaitingPoster *>(arg);
        static IpmiMsg msg;
        fillPatterned(msg, self->length, 0xC1);
        const int rc = PostMsg(&msg, self->fd);
        self->early = freed->load() == 0;
        self->result = rc;
        return nullptr;
    }
};

TEST_P(WaitingPost, AWaitingPostWaitsAndPostsWhole)
{
    const WaitingPostCase &c = row();
    void *shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    freed = new (shared) std::atomic<int>(0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Children holder;
    if (c.largeWriter) {
        // It holds the byte for 500 ms, then ends.
        holder.start([&] {
            const int own = open(kQueue, O_RDWR);
            if (own == -1 || lockOneByte(own, 1) != 0)
                return 1;
            (void)!write(ready[1], "x", 1);
            usleep(500 * 1000);
            freed->store(1);
            return 0;
        });
        char x;
        ASSERT_EQ(read(ready[0], &x, 1), 1);
    }
    hrxtest::inFreshProcess([&] {
        alarm(20);
        if (!c.largeWriter) {
            fillUp(fd);
            static IpmiMsg least;  // the smallest record: nothing the poster's fits in what is left
            fillPatterned(least, 0, 2);
            while (PostMsgNonBlock(&least, fd) == 0) {
            }
        }
        const int own = open(kQueue, O_RDWR | O_CLOEXEC | (c.nonBlocking ? O_NONBLOCK : 0));
        ASSERT_NE(own, -1);
        struct sigaction sa = {};
        sa.sa_handler = onPosterSignal;
        sigaction(SIGUSR1, &sa, nullptr);
        WaitingPoster poster{own, c.length};
        ASSERT_EQ(pthread_create(&poster.thread, nullptr, WaitingPoster::run, &poster), 0);
        for (int i = 0; i < 30; i++) {
            usleep(10 * 1000);
            if (c.signals)
                pthread_kill(poster.thread, SIGUSR1);
        }
        if (!c.largeWriter)
            freed->store(1);  // the queue gets room now; the other writer lets go of itself
        static IpmiMsg in;
        bool found = false;
        while (GetMsg(&in, fd, 300) == 0) {
            if (in.Cmd == 0xC1)
                found = intact(in, c.length);
        }
        pthread_join(poster.thread, nullptr);
        EXPECT_EQ(poster.result, 0);
        EXPECT_FALSE(poster.early) << "the post returned while the queue had no room for it";
        EXPECT_TRUE(found) << "the record didn't come whole";
        close(own);
    });
    holder.expectDone();
    close(ready[0]);
    close(ready[1]);
    munmap(shared, sizeof(std::atomic<int>));
}

// Another thread's large post waits inside the post for room: a
// non-waiting large post to the same queue, by the same descriptor or by
// another, fails at once instead of waiting for it.
struct StalledLargeCase {
    const char *name;
    bool sameDescriptor;
};

const StalledLargeCase kStalledLarge[] = {
    {"by the same descriptor", true},
    {"by another descriptor of the queue", false},
};

using StalledLarge = hrxtest::CasesOf<SharedQueue, StalledLargeCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, StalledLarge, hrxtest::rows(kStalledLarge), hrxtest::CaseName());

TEST_P(StalledLarge, ANonWaitingLargePostNeverWaitsForAStalledOne)
{
    const bool same = row().sameDescriptor;
    hrxtest::inFreshProcess([&] {
        alarm(5);
        fillUp(fd);
        StalledPost stalled = {fd, {}};
        ASSERT_EQ(pthread_create(&stalled.thread, nullptr, StalledPost::run, &stalled), 0);
        usleep(50000);  // it waits for room, holding what a large post holds
        const int own = same ? fd : open(kQueue, O_RDWR | O_CLOEXEC);
        ASSERT_NE(own, -1);
        static IpmiMsg big;
        fillPatterned(big, 20000, 0x45);
        const int64_t start = nowMs();
        errno = 0;
        EXPECT_EQ(PostMsgNonBlock(&big, own), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_LT(nowMs() - start, 1000) << "the non-waiting post waited";
        drain(fd);
        pthread_join(stalled.thread, nullptr);
        if (!same)
            close(own);
    });
}

// The pipe refuses a piece of a large record once, after the room check
// (others took the room meanwhile): a non-waiting post gives up with
// EAGAIN and the reader delivers nothing of it; a waiting post waits for
// room and its record comes whole. The piece refused is the case's.
struct RefusedPieceCase {
    const char *name;
    bool wait;
    int piece;
};

const RefusedPieceCase kRefusedPieces[] = {
    {"PostMsgNonBlock, the first piece", false, 1},
    {"PostMsgNonBlock, a middle piece", false, 3},
    {"PostMsgNonBlock, the last piece", false, 5},
    {"PostMsg, a middle piece", true, 3},
};

using RefusedPiece = hrxtest::CasesOf<SharedQueue, RefusedPieceCase>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, RefusedPiece, hrxtest::rows(kRefusedPieces), hrxtest::CaseName());

TEST_P(RefusedPiece, ARefusedPieceFailsANonWaitingPostAndDeliversNothingOfIt)
{
    const RefusedPieceCase &c = row();
    static IpmiMsg big, small, in;
    fillPatterned(big, 20000, 0x71);  // five pieces
    fillPatterned(small, 30, 0x72);
    refusePiece = c.piece;
    errno = 0;
    const int rc = c.wait ? PostMsg(&big, fd) : PostMsgNonBlock(&big, fd);
    refusePiece = 0;
    EXPECT_EQ(rc, c.wait ? 0 : -1);
    if (!c.wait) {
        EXPECT_EQ(errno, EAGAIN);
    }
    ASSERT_EQ(PostMsgNonBlock(&small, fd), 0);
    std::vector<int> got;
    while (GetMsg(&in, fd, 200) == 0) {
        EXPECT_TRUE(intact(in, in.Cmd == 0x71 ? 20000 : 30));
        got.push_back(in.Cmd);
    }
    EXPECT_EQ(got, c.wait ? (std::vector<int>{0x71, 0x72}) : (std::vector<int>{0x72}));
}

// A lock refusal of another kind than an old kernel's (another process's
// large writer holds byte 1) leaves the process on description locks:
// byte 1 that a later large post of this process holds is not dropped
// when the process closes another descriptor of the queue, as a lock of
// the process would be.
TEST_F(SharedQueue, AnotherWritersByteKeepsTheProcessOnDescriptionLocks)
{
    hrxtest::inFreshProcess([&] {
        alarm(20);
        int held[2], release[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(release), 0);
        Children holder;
        holder.start([&] {
            const int own = open(kQueue, O_RDWR);
            if (own == -1 || lockOneByte(own, 1) != 0)
                return 1;
            char c = 'H';
            (void)!write(held[1], &c, 1);
            (void)!read(release[0], &c, 1);
            return 0;
        });
        char c = 0;
        ASSERT_EQ(read(held[0], &c, 1), 1);
        static IpmiMsg big;
        fillPatterned(big, 20000, 0x73);
        EXPECT_EQ(PostMsgNonBlock(&big, fd), -1);  // byte 1 is the other writer's
        ASSERT_EQ(write(release[1], &c, 1), 1);
        holder.expectDone();

        fillUp(fd);
        StalledPost stalled = {fd, {}};
        ASSERT_EQ(pthread_create(&stalled.thread, nullptr, StalledPost::run, &stalled), 0);
        usleep(50000);  // it holds byte 1 and waits for room
        close(open(kQueue, O_RDWR | O_CLOEXEC));
        EXPECT_FALSE(otherProcessLocksByte(1)) << "byte 1 went with the close of another descriptor";
        drain(fd);
        pthread_join(stalled.thread, nullptr);
        EXPECT_TRUE(otherProcessLocksByte(1));
        for (int p : {held[0], held[1], release[0], release[1]})
            close(p);
    });
}

// Every write of a post carries at most PIPE_BUF bytes, which the pipe
// keeps whole, whatever the record's length (just above what goes whole,
// pieces that fill PIPE_BUF exactly, one byte more, the largest record).
using PieceSize = hrxtest::ValuesOf<SharedQueue, uint32_t>;
INSTANTIATE_TEST_SUITE_P(SharedQueue, PieceSize, ::testing::Values(4045u, 8116u, 8117u, 12196u, IPMI_MSG_PAYLOAD_MAX),
                         ::testing::PrintToStringParamName());

TEST_P(PieceSize, NoWriteOfAPostIsAbovePIPE_BUF)
{
    const uint32_t length = GetParam();
    static IpmiMsg out, in;
    fillPatterned(out, length, 0x46);
    for (bool wait : {true, false}) {
        largestWrite = 0;
        ASSERT_EQ(wait ? PostMsg(&out, fd) : PostMsgNonBlock(&out, fd), 0);
        EXPECT_LE(largestWrite.load(), size_t(PIPE_BUF)) << (wait ? "PostMsg" : "PostMsgNonBlock");
        EXPECT_GT(largestWrite.load(), size_t(PIPE_BUF) / 2) << "pieces smaller than they need be";
        ASSERT_EQ(GetMsg(&in, fd, 1000), 0);
        EXPECT_TRUE(intact(in, length));
    }
}

}  // namespace
