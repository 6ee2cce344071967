// PostMsg and PostMsgNonBlock: the queues' writing half (framing.h, turns.h).
//
// What each post costs, for a record of at most PIPE_BUF bytes with the
// prefix:
//   PostMsg          an F_GETPIPE_SZ (the descriptor must be a pipe) and one
//                    write, which the pipe keeps whole;
//   PostMsgNonBlock  the same and an F_GETFL. The write goes to a
//                    descriptor that is non-blocking of its own, and the
//                    kernel takes it whole or refuses it (EAGAIN). For a
//                    blocking descriptor the post opens a non-blocking
//                    description of its pipe (an open and a close).
// A larger record goes as pieces, each one write that the pipe keeps
// whole, one large writer of a queue at a time.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "framing.h"
#include "hrxapi/core.h"
#include "hrxhost.h"
#include "hrxshared/cancellation.h"
#include "hrxshared/checkedpost.h"
#include "hrxshared/descriptionlocks.h"
#include "hrxshared/logline.h"
#include "hrxshared/queuelocks.h"
#include "turns.h"

namespace {

using hrxhost::kMagic;
using hrxhost::kPieceMagic;
using hrxhost::kPieceMax;
using hrxhost::kSource;
using hrxhost::kWholeMax;
using hrxhost::PiecePrefix;
using hrxhost::Prefix;
using hrxhost::Turn;
using hrxhost::Turns;

// What the writing half logs.
constexpr struct {
    hrxshared::LogLine refusedLength{DBG_SYS_ERROR, "[%s:%d]refusing to post a record of Length %u (at most %u)\n"};
} kLog;

Turns largeWriterTurns;  // by queue: one writer of a large record per process

// A child holds no turn of its parent's threads.
__attribute__((constructor)) void forgetTurnsInChildren()
{
    pthread_atfork(nullptr, nullptr, [] { largeWriterTurns.forget(); });
}

// One write of at most PIPE_BUF bytes: the pipe takes it whole or not at
// all. A writer that may wait polls for room on a non-blocking descriptor.
bool writeWhole(int fd, const struct iovec *iov, size_t frame, bool wait)
{
    for (;;) {
        const ssize_t put = writev(fd, iov, 2);
        if (put >= 0)
            return size_t(put) == frame;
        if (errno == EAGAIN && wait) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// Where a post that must not wait writes. O_NONBLOCK belongs to the open
// file description, not to the descriptor. Other threads share the
// description, and so do other processes after a fork or when it is
// passed to them. Any of them could set the mode back in the middle of
// a write. So when the caller's descriptor is not non-blocking of its
// own, the post opens a non-blocking description of the same pipe for
// itself (through /proc) and writes there. That open finds a reader: the
// caller's descriptor is open for reading and writing. Without /proc,
// the post sets the descriptor's own mode for the write and sets it
// back, under one mutex for the process.
pthread_mutex_t modeLock = PTHREAD_MUTEX_INITIALIZER;

struct NonBlocking {
    int fd = -1;     // what the post writes on
    int own = -1;    // the description opened for it
    int flags = -1;  // the mode to set back
};

bool openNonBlocking(NonBlocking &nb, int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return false;
    if (flags & O_NONBLOCK) {
        nb.fd = fd;
        return true;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    nb.own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (nb.own >= 0) {
        nb.fd = nb.own;
        return true;
    }
    pthread_mutex_lock(&modeLock);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        pthread_mutex_unlock(&modeLock);
        return false;
    }
    nb.flags = flags;
    nb.fd = fd;
    return true;
}

void closeNonBlocking(void *arg)
{
    auto *nb = static_cast<NonBlocking *>(arg);
    if (nb->own >= 0)
        hrxshared::closeNow(nb->own);
    if (nb->flags != -1) {
        fcntl(nb->fd, F_SETFL, nb->flags);
        pthread_mutex_unlock(&modeLock);
    }
}

// How a post may write: waiting for room, or not. A descriptor known to
// be non-blocking of its own (the library's checked request queue) needs
// no look at its mode.
enum class Write { kWaiting, kNonBlocking, kOwnNonBlocking };

int postSmall(int fd, const struct iovec *iov, size_t frame, Write how)
{
    if (how != Write::kNonBlocking)
        return writeWhole(fd, iov, frame, how == Write::kWaiting) ? 0 : -1;
    NonBlocking nb;
    bool posted = false;
    pthread_cleanup_push(closeNonBlocking, &nb);
    posted = openNonBlocking(nb, fd) && writeWhole(nb.fd, iov, frame, false);
    pthread_cleanup_pop(1);
    return posted ? 0 : -1;
}

// The queue's large-writers byte: one writer of a large record at a time
// among processes. An open file description lock goes when the queue's
// description closes. A kernel that refuses those (EINVAL: before Linux
// 3.15) gets process-associated locks instead, and the per-queue turn
// keeps the threads of one process apart. A post that can't take the
// lock doesn't write: it never goes on without it.
hrxshared::DescriptionLocks descriptionLocks;

int lockLargeWriters(int fd, short type, bool wait)
{
    struct flock lock = hrxshared::queueByteLock(type, hrxshared::kLargeWritersLockByte);
    for (;;) {
        const int command = descriptionLocks.command(wait);
        if (fcntl(fd, command, &lock) == 0)
            return 0;
        if (!descriptionLocks.refusedBy(command, errno) && errno != EINTR) {
            if (errno == EACCES)
                errno = EAGAIN;
            return -1;
        }
    }
}

// Whether the pipe has room for `pieces` writes of at most a page each.
// The pipe keeps its data in page buffers. A buffer that is not full has
// before it either a full one or one that holds more than a page with
// it. So at most 2 * unread / page + 2 buffers are in use, and each
// piece takes at most one more. Without room, the pipe is grown once to
// make it.
constexpr int kPipeMaxBytes = 1024 * 1024;  // the unprivileged limit's default

bool roomFor(int fd, long pieces)
{
    const long page = sysconf(_SC_PAGESIZE);
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    int unread = 0;
    if (capacity == -1 || ioctl(fd, FIONREAD, &unread) == -1)
        return false;
    const long needed = 2 * (unread / page) + 2 + pieces;
    if (capacity / page >= needed)
        return true;
    const long wanted = needed * page;
    if (wanted > kPipeMaxBytes)
        return false;
    const int grown = fcntl(fd, F_SETPIPE_SZ, int(wanted));
    return grown != -1 && grown / page >= needed;
}

// Writes the record in pieces of about equal size, none above kPieceMax.
// A waiting post writes them as the pipe takes them. A non-waiting post
// writes only when the pipe has room for all of them. If the pipe still
// refuses a piece (others' records took the room meanwhile), the post
// ends there. The reader drops a record whose pieces stop, so no record
// is left open for anyone's bytes to land in.
int writePieces(int fd, const uint8_t *record, uint32_t total, bool wait)
{
    const uint32_t count = (total + kPieceMax - 1) / kPieceMax;
    const uint32_t share = (total + count - 1) / count;
    if (!wait && !roomFor(fd, long(count))) {
        errno = EAGAIN;
        return -1;
    }
    for (uint32_t offset = 0; offset < total; offset += share) {
        const uint32_t bytes = total - offset < share ? total - offset : share;
        PiecePrefix piece = {kPieceMagic, bytes, offset, total};
        const struct iovec iov[2] = {{&piece, sizeof piece}, {const_cast<uint8_t *>(record + offset), bytes}};
        if (!writeWhole(fd, iov, sizeof piece + bytes, wait))
            return -1;
    }
    return 0;
}

// What a writer of a large record holds: its turn in the process and the
// large-writers byte. A non-waiting post holds its NonBlocking as well.
struct LargeWrite {
    Turn turn;
    int fd;
    bool locked;
};

void endLargeWrite(void *arg)
{
    auto *write = static_cast<LargeWrite *>(arg);
    if (write->locked)
        lockLargeWriters(write->fd, F_UNLCK, false);
    largeWriterTurns.give(write->turn);
}

int postLarge(int fd, const struct stat &st, const uint8_t *record, uint32_t total, bool wait)
{
    LargeWrite write = {{nullptr, st.st_dev, st.st_ino, -1, false}, fd, false};
    if (!largeWriterTurns.take(write.turn, -1, wait))
        return -1;
    int rc = -1;
    pthread_cleanup_push(endLargeWrite, &write);
    write.locked = lockLargeWriters(fd, F_WRLCK, wait) == 0;
    if (write.locked && wait) {
        rc = writePieces(fd, record, total, true);
    } else if (write.locked) {
        NonBlocking nb;
        pthread_cleanup_push(closeNonBlocking, &nb);
        if (openNonBlocking(nb, fd))
            rc = writePieces(nb.fd, record, total, false);
        pthread_cleanup_pop(1);
    }
    pthread_cleanup_pop(1);
    return rc;
}

int post(void *record, int fd, Write how)
{
    auto *msg = static_cast<IpmiMsg *>(record);
    const uint32_t length = msg->Length;
    if (length > IPMI_MSG_PAYLOAD_MAX) {
        HRX_LOG(kLog.refusedLength, length, IPMI_MSG_PAYLOAD_MAX);
        errno = EMSGSIZE;
        return -1;
    }
    // A queue is a pipe. Whatever else the descriptor names (a file that
    // took the queue's path) gets nothing written into it. Only a pipe
    // has a pipe size, and the kernel tells it more cheaply than an
    // fstat. (A large record needs the fstat too, for the queue's
    // identity.)
    if (how != Write::kOwnNonBlocking && fcntl(fd, F_GETPIPE_SZ) == -1) {
        if (errno == EBADF && fcntl(fd, F_GETFD) != -1)
            errno = EINVAL;
        return -1;
    }
    Prefix prefix = {kMagic, IPMI_MSG_HEADER_SIZE + length};
    if (prefix.bytes > kWholeMax) {
        struct stat st;
        if (fstat(fd, &st) == -1)
            return -1;
        return postLarge(fd, st, static_cast<const uint8_t *>(record), prefix.bytes, how == Write::kWaiting);
    }
    const struct iovec iov[2] = {{&prefix, sizeof prefix}, {record, prefix.bytes}};
    return postSmall(fd, iov, sizeof prefix + prefix.bytes, how);
}

}  // namespace

extern "C" int PostMsg(void *msg, int fd)
{
    return post(msg, fd, Write::kWaiting);
}

extern "C" int PostMsgNonBlock(void *msg, int fd)
{
    return post(msg, fd, Write::kNonBlocking);
}

extern "C" int hrxhost_post_checked(void *msg, int fd)
{
    return post(msg, fd, Write::kOwnNonBlocking);
}
