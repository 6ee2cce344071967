// Message queues over named pipes.
//
// A record travels as an 8-byte prefix (magic, byte count) and its first
// 44 + Length bytes, in the host's order. What each call costs, for a
// record of at most PIPE_BUF bytes with the prefix:
//   PostMsg          one write, which the pipe keeps whole;
//   PostMsgNonBlock  the same write with O_NONBLOCK, which the kernel
//                    takes whole or refuses (EAGAIN): two fcntls around it
//                    when the descriptor was blocking;
//   GetMsg           one read of prefix and header, one of the payload;
//                    with a time-out, a poll before each.
// Larger records pay for what they need: one writer at a time, and room
// for the whole record before its first byte goes in (below).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include "hrxapi/core.h"
#include "hrxhost.h"

namespace {

constexpr char kSource[] = "host/queue";
constexpr uint32_t kMagic = 0x48525851;  // "HRXQ"
constexpr uint32_t kRecordMax = sizeof(IpmiMsg);

struct Prefix {
    uint32_t magic;
    uint32_t bytes;  // record bytes that follow: 44 + Length
};
static_assert(sizeof(Prefix) == 8, "the prefix is two 32-bit words");
constexpr size_t kHead = sizeof(Prefix) + IPMI_MSG_HEADER_SIZE;  // what one read takes first
static_assert(kHead == 52, "prefix and header");

// The lock seam with the library: on "/var/HRXAPIQ", byte 0 of the
// pipe's inode is API/CoreAPI.cpp's exchange lock; the queue code locks
// byte 1 of any queue, and only while it writes a record larger than
// PIPE_BUF. The two never meet.
constexpr off_t kLargeWritersByte = 1;

// Descriptor-indexed mutexes: threads that share a descriptor take
// turns without a system call when nobody else is there. Descriptors
// beyond the table share its slots.
constexpr unsigned kFdSlots = 1024;
pthread_mutex_t readersOfFd[kFdSlots] = {PTHREAD_MUTEX_INITIALIZER};
pthread_mutex_t flagsOfFd[kFdSlots] = {PTHREAD_MUTEX_INITIALIZER};

pthread_mutex_t *slotOf(pthread_mutex_t *slots, int fd)
{
    return &slots[unsigned(fd) % kFdSlots];
}

// Writers of large records in this process, by the pipe's inode: open
// file description locks don't exclude threads that share a descriptor.
constexpr unsigned kInodeSlots = 16;
pthread_mutex_t largeWritersOfInode[kInodeSlots] = {PTHREAD_MUTEX_INITIALIZER};

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd has data; deadline in ms of nowMs(), -1 without limit.
// 1 readable, 0 timed out, -1 error.
int waitReadable(int fd, int64_t deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline >= 0) {
            int64_t left = deadline - nowMs();
            timeout = left > 0 ? int(left) : 0;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, timeout);
        if (rc > 0)
            return (p.revents & POLLNVAL) ? -1 : 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool readable(int fd)
{
    return waitReadable(fd, 0) == 1;
}

// Reads exactly n bytes. Writers put each record in at once, so the rest
// of a started record follows at once; a reader with a deadline (not -1)
// waits for the first bytes until then, and for the rest until then and
// at least kRestOfRecordMs after the last bytes came, before it takes the
// record for one that its writer broke off (ETIMEDOUT). A descriptor at
// its end (no pipe, or one that nobody writes) fails with ENODATA.
// Returns the bytes read; once: after the first read that brought any.
constexpr int64_t kRestOfRecordMs = 100;

size_t readFull(int fd, void *buf, size_t n, int64_t deadline, bool started, bool once)
{
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    int64_t last = started && deadline >= 0 ? nowMs() : -1;
    while (done < n) {
        if (deadline >= 0) {
            const int64_t until = last >= 0 && last + kRestOfRecordMs > deadline ? last + kRestOfRecordMs : deadline;
            const int ready = waitReadable(fd, until);
            if (ready <= 0) {
                if (ready == 0)
                    errno = ETIMEDOUT;
                return done;
            }
        }
        ssize_t got = read(fd, p + done, n - done);
        if (got > 0) {
            done += size_t(got);
            if (once)
                return done;
            if (deadline >= 0)
                last = nowMs();
        } else if (got == 0) {
            errno = ENODATA;
            return done;
        } else if (errno == EAGAIN) {
            // A descriptor in non-blocking mode: wait as a blocking one would.
            if (deadline < 0 && waitReadable(fd, -1) < 0)
                return done;
        } else if (errno != EINTR) {
            return done;
        }
    }
    return done;
}

// Writes what is left of iov after the first `done` bytes.
bool writeFull(int fd, struct iovec *iov, int count, size_t done = 0)
{
    for (;;) {
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            count--;
        }
        if (count == 0)
            return true;
        iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + done;
        iov->iov_len -= done;
        ssize_t put = writev(fd, iov, count);
        if (put >= 0) {
            done = size_t(put);
        } else if (errno == EAGAIN) {
            done = 0;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (errno == EINTR) {
            done = 0;
        } else {
            return false;
        }
    }
}

// O_NONBLOCK on a descriptor for one write, then as it was. Threads that
// share the descriptor take turns, so none of them finds it blocking
// again halfway through its own write.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), lock_(slotOf(flagsOfFd, fd))
    {
        pthread_mutex_lock(lock_);
        flags_ = fcntl(fd, F_GETFL);
        if (flags_ != -1 && !(flags_ & O_NONBLOCK) && fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == -1)
            flags_ = -1;
    }
    ~NonBlocking()
    {
        if (flags_ != -1 && !(flags_ & O_NONBLOCK))
            fcntl(fd_, F_SETFL, flags_);
        pthread_mutex_unlock(lock_);
    }
    bool ok() const { return flags_ != -1; }

private:
    int fd_;
    int flags_;
    pthread_mutex_t *lock_;
};

// One write that the pipe takes whole or not at all.
int postSmall(int fd, struct iovec *iov, size_t frame, bool wait)
{
    if (wait)
        return writeFull(fd, iov, 2) ? 0 : -1;
    NonBlocking nonBlocking(fd);
    if (!nonBlocking.ok())
        return -1;
    ssize_t put;
    while ((put = writev(fd, iov, 2)) == -1 && errno == EINTR) {
    }
    return size_t(put) == frame ? 0 : -1;
}

int lockLargeWriters(int fd, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLargeWritersByte;
    lock.l_len = 1;
    int rc;
    while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) == -1 && errno == EINTR) {
    }
    return rc;
}

// Whether the pipe has room for frame bytes in whole, with a margin for
// small records that other writers put in meanwhile (they take no lock).
// The pipe keeps data in page buffers; a buffer that is not full has
// either a full one before it or one that together with it holds more
// than a page, so the buffers in use are at most 2 * unread / page + 2.
// When there isn't room, the pipe is grown once to make it. Not a pipe:
// room enough.
constexpr long kMarginBuffers = 4;
constexpr int kPipeMaxBytes = 1024 * 1024;  // the unprivileged limit's default

bool roomFor(int fd, size_t frame)
{
    const long page = sysconf(_SC_PAGESIZE);
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    if (capacity == -1)
        return true;
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) == -1)
        return true;
    const long inUse = 2 * (unread / page) + 2;
    const long needed = inUse + long((frame + size_t(page) - 1) / size_t(page)) + kMarginBuffers;
    if (capacity / page >= needed)
        return true;
    const long wanted = needed * page;
    if (wanted > kPipeMaxBytes)
        return false;
    const int grown = fcntl(fd, F_SETPIPE_SZ, int(wanted));
    return grown != -1 && grown / page >= needed;
}

// A record larger than PIPE_BUF: one writer at a time (lock and mutex),
// and its first byte goes in only once the whole record fits, so the
// kernel copies it in one go and no small record lands inside it. A
// waiting post sleeps until the reader has made room.
int postLarge(int fd, struct iovec *iov, bool wait)
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return -1;
    pthread_mutex_t *writers = &largeWritersOfInode[st.st_ino % kInodeSlots];
    if (wait) {
        pthread_mutex_lock(writers);
    } else if (pthread_mutex_trylock(writers) != 0) {
        errno = EAGAIN;
        return -1;
    }
    int rc = -1;
    if (lockLargeWriters(fd, F_WRLCK, wait) == 0) {
        const size_t frame = iov[0].iov_len + iov[1].iov_len;
        for (;;) {
            if (roomFor(fd, frame)) {
                // With room, the write takes everything at once; should
                // others' small records have used the margin up, the rest
                // is still written, never left half.
                ssize_t put = 0;
                if (!wait) {
                    NonBlocking nonBlocking(fd);
                    while ((put = writev(fd, iov, 2)) == -1 && errno == EINTR) {
                    }
                }
                rc = put >= 0 && writeFull(fd, iov, 2, size_t(put)) ? 0 : -1;
                break;
            }
            if (!wait) {
                errno = EAGAIN;
                break;
            }
            const struct timespec pause = {0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        lockLargeWriters(fd, F_UNLCK, false);
    }
    pthread_mutex_unlock(writers);
    return rc;
}

int post(void *record, int fd, bool wait)
{
    auto *msg = static_cast<IpmiMsg *>(record);
    const uint32_t length = msg->Length;
    if (length > IPMI_MSG_PAYLOAD_MAX) {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]refusing to post a record of Length %u (at most %u)\n",
                             kSource, __LINE__, length, IPMI_MSG_PAYLOAD_MAX);
        errno = EMSGSIZE;
        return -1;
    }
    Prefix prefix = {kMagic, IPMI_MSG_HEADER_SIZE + length};
    const size_t frame = sizeof prefix + prefix.bytes;
    struct iovec iov[2] = {{&prefix, sizeof prefix}, {record, prefix.bytes}};
    return frame <= PIPE_BUF ? postSmall(fd, iov, frame, wait) : postLarge(fd, iov, wait);
}

// ---- Reading ------------------------------------------------------------------

enum class Head { kGood, kBadPrefix, kBadLength };

Head judge(const uint8_t *head, Prefix &prefix, uint32_t &length)
{
    memcpy(&prefix, head, sizeof prefix);
    memcpy(&length, head + sizeof prefix + offsetof(IpmiMsg, Length), sizeof length);
    if (prefix.magic != kMagic || prefix.bytes < IPMI_MSG_HEADER_SIZE || prefix.bytes > kRecordMax)
        return Head::kBadPrefix;
    return length == prefix.bytes - IPMI_MSG_HEADER_SIZE ? Head::kGood : Head::kBadLength;
}

// Whether the first n bytes of a head (fewer than a whole one) may
// still begin a record.
bool startsARecord(const uint8_t *head, size_t n)
{
    uint8_t magic[4];
    memcpy(magic, &kMagic, sizeof magic);
    if (memcmp(head, magic, n < sizeof magic ? n : sizeof magic) != 0)
        return false;
    if (n < sizeof(Prefix))
        return true;
    Prefix prefix;
    memcpy(&prefix, head, sizeof prefix);
    return prefix.bytes >= IPMI_MSG_HEADER_SIZE && prefix.bytes <= kRecordMax;
}

void logMalformed(int fd, const uint8_t *head)
{
    Prefix prefix;
    uint32_t length;
    if (judge(head, prefix, length) == Head::kBadPrefix) {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]malformed record on queue fd %d: magic %08x, %u bytes\n",
                             kSource, __LINE__, fd, prefix.magic, prefix.bytes);
    } else {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
                             "[%s:%d]malformed record on queue fd %d: Length %u in a record of %u payload bytes\n",
                             kSource, __LINE__, fd, length, prefix.bytes - IPMI_MSG_HEADER_SIZE);
    }
}

// After bytes that start no record (a broken record's late tail, a
// writer that doesn't frame as we do): looks for the next record among
// the bytes already in the queue, from window[1] (have bytes are in the
// window), and leaves it in window[0..kHead) (true), or empties the queue
// of what is there (false).
// It never reads past the first kHead bytes of a record that starts in
// what it reads, so whole records behind the junk are not lost.
bool resynchronise(int fd, uint8_t *window, size_t have)
{
    uint8_t magic[4];
    memcpy(magic, &kMagic, sizeof magic);
    size_t from = 1;
    for (;;) {
        // The earliest place a record may start: a whole magic, or the
        // start of one at the end of the window.
        size_t start = from;
        for (; start < have; start++) {
            const size_t n = have - start < sizeof magic ? have - start : sizeof magic;
            if (memcmp(window + start, magic, n) == 0)
                break;
        }
        memmove(window, window + start, have - start);
        have -= start;
        if (have == kHead) {
            Prefix prefix;
            uint32_t length;
            if (judge(window, prefix, length) == Head::kGood)
                return true;
            from = 1;  // not a record after all: on from the next byte
            continue;
        }
        if (!readable(fd))
            return false;
        const ssize_t got = read(fd, window + have, kHead - have);
        if (got <= 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (got > 0)
            have += size_t(got);
        from = 0;
    }
}

// A record whose bytes stopped coming: what came is gone; its late tail,
// should it come, is passed over by the next read.
int cutShort(int fd)
{
    if (errno == ETIMEDOUT)
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]record cut short on queue fd %d\n", kSource, __LINE__, fd);
    return -1;
}

// Reads one record. The caller's record changes only once a record has
// come: the prefix and header are judged first, the header is copied
// once the payload is in. (A payload cut short in a timed wait leaves
// the Payload bytes that came.)
int readRecord(IpmiMsg *msg, int fd, int64_t deadline)
{
    uint8_t head[kHead] = {};
    // One read takes the whole head of a record that its writer put in at
    // once; a head that comes in parts is judged by its prefix first, so
    // that a writer that doesn't frame as we do is refused at once.
    size_t got = readFull(fd, head, kHead, deadline, false, true);
    if (got > 0 && got < kHead && startsARecord(head, got))
        got += readFull(fd, head + got, kHead - got, deadline, true, false);
    Prefix prefix;
    uint32_t length;
    if (got == kHead && judge(head, prefix, length) == Head::kGood) {
        // a record
    } else if (got == kHead || (got > 0 && !startsARecord(head, got))) {
        logMalformed(fd, head);
        if (!resynchronise(fd, head, got)) {
            errno = EBADMSG;
            return -1;
        }
        judge(head, prefix, length);
    } else {
        return got > 0 ? cutShort(fd) : -1;
    }
    if (readFull(fd, msg->Payload, length, deadline, true, false) < length)
        return cutShort(fd);
    memcpy(msg, head + sizeof prefix, IPMI_MSG_HEADER_SIZE);
    return 0;
}

// The readers of one descriptor take turns, waiting no longer than the
// caller's time-out for the turn.
bool lockReaders(pthread_mutex_t *readers, int64_t deadline)
{
    if (deadline < 0)
        return pthread_mutex_lock(readers) == 0;
    if (pthread_mutex_trylock(readers) == 0)
        return true;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const int64_t left = deadline - nowMs();
    if (left > 0) {
        until.tv_sec += time_t(left / 1000);
        until.tv_nsec += long(left % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
    }
    if (pthread_mutex_timedlock(readers, &until) == 0)
        return true;
    errno = ETIMEDOUT;
    return false;
}

hrxhost_receive_observer receiveObserver;
void *receiveContext;

}  // namespace

extern "C" void hrxhost_set_receive_observer(hrxhost_receive_observer observer, void *context)
{
    receiveObserver = observer;
    receiveContext = context;
}

extern "C" int PostMsg(void *msg, int fd)
{
    return post(msg, fd, true);
}

extern "C" int PostMsgNonBlock(void *msg, int fd)
{
    return post(msg, fd, false);
}

extern "C" int GetMsg(void *record, int fd, int timeout)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const int64_t deadline = timeout < 0 ? -1 : nowMs() + timeout;
    pthread_mutex_t *readers = slotOf(readersOfFd, fd);
    if (!lockReaders(readers, deadline))
        return -1;
    const int rc = readRecord(static_cast<IpmiMsg *>(record), fd, deadline);
    pthread_mutex_unlock(readers);
    if (rc == 0 && receiveObserver)
        receiveObserver(record, fd, receiveContext);
    return rc;
}
