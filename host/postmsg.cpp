// PostMsg and PostMsgNonBlock: the writing half of the queues (the
// framing and the turns are in queue.h).
//
// What each post costs, for a record of at most PIPE_BUF bytes with the
// prefix:
//   PostMsg          an F_GETPIPE_SZ (the descriptor must be a pipe) and one
//                    write, which the pipe keeps whole;
//   PostMsgNonBlock  the same write with O_NONBLOCK, which the kernel
//                    takes whole or refuses (EAGAIN): two fcntls around it
//                    when the descriptor was blocking.
// A larger record goes as pieces, each one write that the pipe keeps
// whole, one large writer of a queue at a time.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "hrx/logline.h"
#include "hrx/queuelocks.h"
#include "hrxapi/core.h"
#include "hrxhost.h"
#include "queue.h"

namespace {

using hrxhost::descriptorTurn;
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
    hrx::LogLine refusedLength{DBG_SYS_ERROR, "[%s:%d]refusing to post a record of Length %u (at most %u)\n"};
} kLog;

Turns modeTurns;          // by descriptor: its O_NONBLOCK for one write
Turns largeWriterTurns;   // by queue: one writer of a large record per process

// One write of at most PIPE_BUF bytes, which the pipe takes whole or not
// at all; a waiting writer on a non-blocking descriptor waits for room.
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

// O_NONBLOCK on a descriptor for the writes of one post, then as it was.
// Threads that share the descriptor take turns, so none of them finds it
// blocking again halfway through its own write.
//
// A descriptor that is non-blocking of its own (the library opens its
// request queue so) needs no change and no turn. Only a post that finds
// it so while no change is under way anywhere in the process can know
// the mode to be the descriptor's own, not another thread's passing one:
// every change counts itself begun before it sets O_NONBLOCK and ended
// after the mode is back, so a post that sees none under way before and
// none begun since its F_GETFL saw the descriptor's own mode.
std::atomic<unsigned> modeChangesBegun{0};
std::atomic<unsigned> modeChangesEnded{0};

struct ModeChange {
    Turn turn;
    int fd;
    int flags;     // as it was; -1 when unknown
    bool changed;  // counted among the changes begun
    bool posted;
};

void restoreMode(void *arg)
{
    auto *change = static_cast<ModeChange *>(arg);
    if (change->changed) {
        fcntl(change->fd, F_SETFL, change->flags);
        modeChangesEnded.fetch_add(1);
    }
    modeTurns.give(change->turn);
}

// The descriptor's mode, and whether it is known to be its own (-1 when
// it can't be known at all).
int ownMode(int fd, bool &own)
{
    const unsigned ended = modeChangesEnded.load();
    const unsigned begun = modeChangesBegun.load();
    const int flags = fcntl(fd, F_GETFL);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    own = begun == ended && modeChangesBegun.load() == begun;
    return flags;
}

// With the turn taken; false when the mode can't be known or set, and
// restoreMode is still due. flags: the mode seen before the turn was
// taken, when it was the descriptor's own (a change by another thread
// since then has been undone before its turn ended), else -1.
bool makeNonBlocking(ModeChange &change, int flags)
{
    modeTurns.take(change.turn, -1, true);
    change.flags = flags != -1 ? flags : fcntl(change.fd, F_GETFL);
    if (change.flags == -1 || (change.flags & O_NONBLOCK))
        return change.flags != -1;
    modeChangesBegun.fetch_add(1);
    change.changed = true;
    if (fcntl(change.fd, F_SETFL, change.flags | O_NONBLOCK) == 0)
        return true;
    change.changed = false;
    modeChangesEnded.fetch_add(1);
    return false;
}

// A non-waiting post on a descriptor whose mode is not known to be
// non-blocking of its own. flags: as for makeNonBlocking.
int postSmallInTurn(int fd, const struct iovec *iov, size_t frame, int flags)
{
    ModeChange change = {descriptorTurn(fd), fd, -1, false, false};
    pthread_cleanup_push(restoreMode, &change);
    change.posted = makeNonBlocking(change, flags) && writeWhole(fd, iov, frame, false);
    pthread_cleanup_pop(1);
    return change.posted ? 0 : -1;
}

int postSmall(int fd, const struct iovec *iov, size_t frame, bool wait)
{
    if (wait)
        return writeWhole(fd, iov, frame, true) ? 0 : -1;
    bool own = false;
    const int flags = ownMode(fd, own);
    if (flags == -1)
        return -1;
    if (own && (flags & O_NONBLOCK))
        return writeWhole(fd, iov, frame, false) ? 0 : -1;
    return postSmallInTurn(fd, iov, frame, own ? flags : -1);
}

// The queue's large-writers byte, for one writer of a large record at a
// time among processes. Open file description locks are the queue's own and die
// with it; a kernel that refuses them (EINVAL: before Linux 3.15) gets
// process-associated locks instead, which the per-queue turn completes
// for the threads of one process. Never unlocked in silence: a post that
// can't lock doesn't write.
int ofdRefused;  // set once the kernel refused open file description locks

int lockLargeWriters(int fd, short type, bool wait)
{
    struct flock lock = hrx::queueByteLock(type, hrx::kLargeWritersLockByte);
    for (;;) {
        const bool ofd = !__atomic_load_n(&ofdRefused, __ATOMIC_RELAXED);
        const int command = ofd ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
        if (fcntl(fd, command, &lock) == 0)
            return 0;
        if (ofd && errno == EINVAL) {
            __atomic_store_n(&ofdRefused, 1, __ATOMIC_RELAXED);
        } else if (errno != EINTR) {
            if (errno == EACCES)
                errno = EAGAIN;
            return -1;
        }
    }
}

// Whether the pipe has room for `pieces` writes of at most a page each.
// The pipe keeps data in page buffers; a buffer that is not full has
// either a full one before it or one that together with it holds more
// than a page, so the buffers in use are at most 2 * unread / page + 2,
// and each piece takes one more at most. When there isn't room, the pipe
// is grown once to make it.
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

// The record in pieces of about equal size, none above kPieceMax. A
// waiting post writes them as the pipe takes them; a non-waiting one
// only when the pipe has room for all, and a piece that it still refuses
// (others' records took the room meanwhile) ends the post: the reader
// drops a record whose pieces stop, and a record is never left open for
// anyone's bytes to land in.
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

// What a writer of a large record holds: its turn in the process, the
// large-writers byte, and for a non-waiting post the descriptor's mode.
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
        ModeChange change = {descriptorTurn(fd), fd, -1, false, false};
        pthread_cleanup_push(restoreMode, &change);
        if (makeNonBlocking(change, -1))
            rc = writePieces(fd, record, total, false);
        pthread_cleanup_pop(1);
    }
    pthread_cleanup_pop(1);
    return rc;
}

int post(void *record, int fd, bool wait)
{
    auto *msg = static_cast<IpmiMsg *>(record);
    const uint32_t length = msg->Length;
    if (length > IPMI_MSG_PAYLOAD_MAX) {
        HRX_LOG(kLog.refusedLength, length, IPMI_MSG_PAYLOAD_MAX);
        errno = EMSGSIZE;
        return -1;
    }
    // A queue is a pipe: whatever else the descriptor names (a file that
    // took the queue's path) gets nothing written into it. Only a pipe
    // has a pipe size (and the kernel answers that more cheaply than an
    // fstat, which a large record needs for the queue's identity).
    if (fcntl(fd, F_GETPIPE_SZ) == -1) {
        if (errno == EBADF && fcntl(fd, F_GETFD) != -1)
            errno = EINVAL;
        return -1;
    }
    Prefix prefix = {kMagic, IPMI_MSG_HEADER_SIZE + length};
    if (prefix.bytes > kWholeMax) {
        struct stat st;
        if (fstat(fd, &st) == -1)
            return -1;
        return postLarge(fd, st, static_cast<const uint8_t *>(record), prefix.bytes, wait);
    }
    const struct iovec iov[2] = {{&prefix, sizeof prefix}, {record, prefix.bytes}};
    return postSmall(fd, iov, sizeof prefix + prefix.bytes, wait);
}

}  // namespace

extern "C" int PostMsg(void *msg, int fd)
{
    return post(msg, fd, true);
}

extern "C" int PostMsgNonBlock(void *msg, int fd)
{
    return post(msg, fd, false);
}
