// Message queues over named pipes.
#include <errno.h>
#include <fcntl.h>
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
constexpr int kPipeCapacity = 256 * 1024;  // room for four records of any size
constexpr uint32_t kRecordMax = sizeof(IpmiMsg);

struct Prefix {
    uint32_t magic;
    uint32_t bytes;  // record bytes that follow: 44 + Length
};

// Lock ranges on the pipe's inode, one per direction.
enum LockRange { kWriters = 1, kReaders = 2 };

// Open file description locks don't exclude threads that share a
// descriptor, so each direction of a pipe also has a mutex in the
// process, picked by the pipe's inode.
constexpr unsigned kMutexSlots = 16;
pthread_mutex_t writersInProcess[kMutexSlots] = {PTHREAD_MUTEX_INITIALIZER};
pthread_mutex_t readersInProcess[kMutexSlots] = {PTHREAD_MUTEX_INITIALIZER};

pthread_mutex_t *slotOf(pthread_mutex_t *slots, int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return nullptr;
    return &slots[st.st_ino % kMutexSlots];
}

int pipeLock(int fd, LockRange range, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = range;
    lock.l_len = 1;
    int rc;
    while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) == -1 && errno == EINTR) {
    }
    return rc;
}

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd has data; timeout in ms, -1 without limit. 1 readable,
// 0 timed out, -1 error.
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

// Reads exactly n bytes. A writer holds its lock until its record is
// complete, so the rest of a started record follows at once; a reader
// with a deadline (not -1) gives the rest until then, and at least
// kRestOfRecordMs after the last bytes came, before it takes the record
// for one that its writer broke off.
constexpr int64_t kRestOfRecordMs = 100;

bool readFull(int fd, void *buf, size_t n, int64_t deadline)
{
    auto *p = static_cast<uint8_t *>(buf);
    int64_t last = deadline < 0 ? 0 : nowMs();
    while (n > 0) {
        if (deadline >= 0) {
            const int ready = waitReadable(fd, deadline > last + kRestOfRecordMs ? deadline : last + kRestOfRecordMs);
            if (ready <= 0) {
                if (ready == 0)
                    errno = ETIMEDOUT;
                return false;
            }
        }
        ssize_t got = read(fd, p, n);
        if (got > 0) {
            p += got;
            n -= size_t(got);
            if (deadline >= 0)
                last = nowMs();
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        } else if (errno == EAGAIN && deadline < 0 && waitReadable(fd, -1) < 0) {
            return false;
        }
    }
    return true;
}

bool writeFull(int fd, struct iovec *iov, int count)
{
    while (count > 0) {
        ssize_t put = writev(fd, iov, count);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        while (count > 0 && size_t(put) >= iov->iov_len) {
            put -= ssize_t(iov->iov_len);
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + put;
            iov->iov_len -= size_t(put);
        }
    }
    return true;
}

// Throws away whatever is in the pipe after a record that cannot be
// trusted, so that the next read starts at a record boundary again.
void discardPending(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    uint8_t sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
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
    pthread_mutex_t *writers = slotOf(writersInProcess, fd);
    if (!writers)
        return -1;

    Prefix prefix = {kMagic, IPMI_MSG_HEADER_SIZE + length};
    const size_t frame = sizeof prefix + prefix.bytes;
    struct iovec iov[2] = {{&prefix, sizeof prefix}, {record, prefix.bytes}};

    if (wait) {
        pthread_mutex_lock(writers);
    } else if (pthread_mutex_trylock(writers) != 0) {
        errno = EAGAIN;
        return -1;
    }
    int rc = -1;
    if (pipeLock(fd, kWriters, F_WRLCK, wait) == 0) {
        int capacity = fcntl(fd, F_GETPIPE_SZ);
        if (capacity < kPipeCapacity) {
            const int grown = fcntl(fd, F_SETPIPE_SZ, kPipeCapacity);
            if (grown != -1)
                capacity = grown;
        }
        if (wait) {
            rc = writeFull(fd, iov, 2) ? 0 : -1;
        } else {
            // Only lock holders write, so the room seen here can only grow.
            // One page of slack covers the pipe's page-granular buffers.
            int unread = 0;
            ioctl(fd, FIONREAD, &unread);
            const int room = capacity - unread;
            if (room >= int(frame) + 2 * 4096) {
                rc = writeFull(fd, iov, 2) ? 0 : -1;
            } else {
                errno = EAGAIN;
            }
        }
        pipeLock(fd, kWriters, F_UNLCK, false);
    }
    pthread_mutex_unlock(writers);
    return rc;
}

// A record whose bytes stopped coming: what did come is gone, and
// whatever follows is dropped until the next record starts afresh.
int cutShort(int fd)
{
    if (errno != ETIMEDOUT)
        return -1;
    IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]record cut short on queue fd %d\n", kSource, __LINE__, fd);
    discardPending(fd);
    return -1;
}

// Reads one record once data is there; 0 read, 1 nothing there (another
// reader took it), -1 failed.
int readRecord(IpmiMsg *msg, int fd, int64_t deadline)
{
    int unread = 0;
    if (ioctl(fd, FIONREAD, &unread) == -1)
        return -1;
    if (unread == 0)
        return 1;

    Prefix prefix;
    if (!readFull(fd, &prefix, sizeof prefix, deadline))
        return cutShort(fd);
    if (prefix.magic != kMagic || prefix.bytes < IPMI_MSG_HEADER_SIZE || prefix.bytes > kRecordMax) {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]malformed record on queue fd %d: magic %08x, %u bytes\n",
                             kSource, __LINE__, fd, prefix.magic, prefix.bytes);
        discardPending(fd);
        errno = EBADMSG;
        return -1;
    }
    if (!readFull(fd, msg, IPMI_MSG_HEADER_SIZE, deadline))
        return cutShort(fd);
    const uint32_t length = msg->Length;
    if (length != prefix.bytes - IPMI_MSG_HEADER_SIZE) {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
                             "[%s:%d]malformed record on queue fd %d: Length %u in a record of %u payload bytes\n",
                             kSource, __LINE__, fd, length, prefix.bytes - IPMI_MSG_HEADER_SIZE);
        discardPending(fd);
        errno = EBADMSG;
        return -1;
    }
    return readFull(fd, msg->Payload, length, deadline) ? 0 : cutShort(fd);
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
    pthread_mutex_t *readers = slotOf(readersInProcess, fd);
    if (!readers)
        return -1;
    const int64_t deadline = timeout < 0 ? -1 : nowMs() + timeout;
    for (;;) {
        int ready = waitReadable(fd, deadline);
        if (ready <= 0) {
            if (ready == 0)
                errno = ETIMEDOUT;
            return -1;
        }
        pthread_mutex_lock(readers);
        int rc = -1;
        if (pipeLock(fd, kReaders, F_WRLCK, true) == 0) {
            rc = readRecord(static_cast<IpmiMsg *>(record), fd, deadline);
            pipeLock(fd, kReaders, F_UNLCK, false);
        }
        pthread_mutex_unlock(readers);
        if (rc == 0 && receiveObserver)
            receiveObserver(record, fd, receiveContext);
        if (rc <= 0)
            return rc;
    }
}
