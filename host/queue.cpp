// Message queues over named pipes.
//
// A record travels as an 8-byte prefix (magic, byte count) and its first
// 44 + Length bytes, in the host's order. What each call costs, for a
// record of at most PIPE_BUF bytes with the prefix:
//   PostMsg          an F_GETPIPE_SZ (the descriptor must be a pipe) and one
//                    write, which the pipe keeps whole;
//   PostMsgNonBlock  the same write with O_NONBLOCK, which the kernel
//                    takes whole or refuses (EAGAIN): two fcntls around it
//                    when the descriptor was blocking;
//   GetMsg           one read of prefix and header, one of the payload;
//                    with a time-out, a poll before each.
// A larger record goes as pieces of at most PIPE_BUF bytes, each one
// write that the pipe keeps whole and each saying where in its record it
// belongs; the reader puts them back together (below). Small records of
// other writers may come between the pieces, never inside one.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include "hrxapi/core.h"
#include "hrxhost.h"

namespace {

constexpr char kSource[] = "host/queue";
constexpr uint32_t kMagic = 0x48525851;       // "HRXQ": a whole record
constexpr uint32_t kPieceMagic = 0x48525850;  // "HRXP": a piece of a larger one
constexpr uint32_t kRecordMax = sizeof(IpmiMsg);

struct Prefix {
    uint32_t magic;
    uint32_t bytes;  // record bytes that follow: 44 + Length
};
static_assert(sizeof(Prefix) == 8, "the prefix is two 32-bit words");
constexpr size_t kHead = sizeof(Prefix) + IPMI_MSG_HEADER_SIZE;  // what one read takes first
static_assert(kHead == 52, "prefix and header");

// A piece of a record larger than PIPE_BUF: record bytes [offset, offset
// + bytes) of a record of total bytes (44 + Length).
struct PiecePrefix {
    uint32_t magic;
    uint32_t bytes;
    uint32_t offset;
    uint32_t total;
};
static_assert(sizeof(PiecePrefix) == 16, "the piece prefix is four 32-bit words");
static_assert(offsetof(PiecePrefix, magic) == 0 && offsetof(PiecePrefix, bytes) == 4,
              "a piece prefix begins as a record's prefix does");
constexpr size_t kPieceMax = PIPE_BUF - sizeof(PiecePrefix);  // record bytes in one piece
// Every piece is at least a head long, so the reader's first read never
// takes bytes of what follows it.
constexpr size_t kPieceMin = kHead - sizeof(PiecePrefix);
constexpr size_t kWholeMax = PIPE_BUF - sizeof(Prefix);  // the largest record that goes whole
static_assert(kWholeMax / 2 >= kPieceMin, "a record cut into pieces has no piece shorter than a head");

// The lock seam with the library: on "/var/HRXAPIQ", byte 0 of the
// pipe's inode is API/CoreAPI.cpp's exchange lock; the queue code locks
// byte 1 of any queue, and only while it writes a record larger than
// PIPE_BUF. The two never meet.
constexpr off_t kLargeWritersByte = 1;

int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- Turns ---------------------------------------------------------------------

// Who holds a turn: threads that share a descriptor (fd) or a queue (the
// pipe's device and inode) take turns. The entry lives on the holder's
// stack for as long as it holds the turn, so there is no table to fill
// and nothing unrelated ever shares an entry.
struct Turn {
    Turn *next;
    dev_t dev;
    ino_t ino;
    int fd;
    bool same(const Turn &other) const { return fd == other.fd && dev == other.dev && ino == other.ino; }
};

class Turns {
public:
    // Takes the turn, waiting until deadline (ms of nowMs(), -1 without
    // limit) or, with wait false, not at all. false with errno ETIMEDOUT
    // or EAGAIN when another holds it.
    bool take(Turn &turn, int64_t deadline, bool wait)
    {
        pthread_mutex_lock(&lock_);
        bool taken = true;
        pthread_cleanup_push(unlockMutex, &lock_);
        while (heldLike(turn)) {
            if (!wait) {
                errno = EAGAIN;
                taken = false;
                break;
            }
            if (deadline < 0) {
                pthread_cond_wait(&released_, &lock_);
                continue;
            }
            const int64_t at = deadline > nowMs() ? deadline : nowMs();
            const struct timespec until = {time_t(at / 1000), long(at % 1000) * 1000000};
            if (pthread_cond_clockwait(&released_, &lock_, CLOCK_MONOTONIC, &until) == ETIMEDOUT &&
                heldLike(turn)) {
                errno = ETIMEDOUT;
                taken = false;
                break;
            }
        }
        if (taken) {
            turn.next = held_;
            held_ = &turn;
        }
        pthread_cleanup_pop(1);
        return taken;
    }

    void give(Turn &turn)
    {
        pthread_mutex_lock(&lock_);
        for (Turn **at = &held_; *at; at = &(*at)->next) {
            if (*at == &turn) {
                *at = turn.next;
                break;
            }
        }
        pthread_cond_broadcast(&released_);
        pthread_mutex_unlock(&lock_);
    }

private:
    static void unlockMutex(void *mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)); }
    bool heldLike(const Turn &turn) const
    {
        for (const Turn *t = held_; t; t = t->next) {
            if (t->same(turn))
                return true;
        }
        return false;
    }

    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t released_ = PTHREAD_COND_INITIALIZER;
    Turn *held_ = nullptr;
};

Turns readerTurns;        // by descriptor
Turns modeTurns;          // by descriptor: its O_NONBLOCK for one write
Turns largeWriterTurns;   // by queue: one writer of a large record per process

Turn descriptorTurn(int fd)
{
    return Turn{nullptr, 0, 0, fd};
}

// ---- Waiting -------------------------------------------------------------------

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

// ---- Writing -------------------------------------------------------------------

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
struct ModeChange {
    Turn turn;
    int fd;
    int flags;  // as it was; -1 when unknown
};

void restoreMode(void *arg)
{
    auto *change = static_cast<ModeChange *>(arg);
    if (change->flags != -1 && !(change->flags & O_NONBLOCK))
        fcntl(change->fd, F_SETFL, change->flags);
    modeTurns.give(change->turn);
}

// false when the mode can't be known or set; then restoreMode is still due.
bool makeNonBlocking(ModeChange &change)
{
    modeTurns.take(change.turn, -1, true);
    change.flags = fcntl(change.fd, F_GETFL);
    if (change.flags != -1 && !(change.flags & O_NONBLOCK) &&
        fcntl(change.fd, F_SETFL, change.flags | O_NONBLOCK) == -1)
        change.flags = -1;
    return change.flags != -1;
}

int postSmall(int fd, const struct iovec *iov, size_t frame, bool wait)
{
    if (wait)
        return writeWhole(fd, iov, frame, true) ? 0 : -1;
    ModeChange change = {descriptorTurn(fd), fd, -1};
    int rc = -1;
    pthread_cleanup_push(restoreMode, &change);
    if (makeNonBlocking(change) && writeWhole(fd, iov, frame, false))
        rc = 0;
    pthread_cleanup_pop(1);
    return rc;
}

// Byte 1 of the queue, for one writer of a large record at a time among
// processes. Open file description locks are the queue's own and die
// with it; a kernel that refuses them (EINVAL: before Linux 3.15) gets
// process-associated locks instead, which the per-queue turn completes
// for the threads of one process. Never unlocked in silence: a post that
// can't lock doesn't write.
int ofdRefused;  // set once the kernel refused open file description locks

int lockLargeWriters(int fd, short type, bool wait)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLargeWritersByte;
    lock.l_len = 1;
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

// What a writer of a large record holds: its turn in the process, byte 1,
// and for a non-waiting post the descriptor's mode.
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
    LargeWrite write = {{nullptr, st.st_dev, st.st_ino, -1}, fd, false};
    if (!largeWriterTurns.take(write.turn, -1, wait))
        return -1;
    int rc = -1;
    pthread_cleanup_push(endLargeWrite, &write);
    write.locked = lockLargeWriters(fd, F_WRLCK, wait) == 0;
    if (write.locked && wait) {
        rc = writePieces(fd, record, total, true);
    } else if (write.locked) {
        ModeChange change = {descriptorTurn(fd), fd, -1};
        pthread_cleanup_push(restoreMode, &change);
        if (makeNonBlocking(change))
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
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]refusing to post a record of Length %u (at most %u)\n",
                             kSource, __LINE__, length, IPMI_MSG_PAYLOAD_MAX);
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

// ---- Reading ------------------------------------------------------------------

enum class Head { kRecord, kPiece, kBadPrefix, kBadLength };

uint32_t lengthInHeader(const uint8_t *header)
{
    uint32_t length;
    memcpy(&length, header + offsetof(IpmiMsg, Length), sizeof length);
    return length;
}

// A piece's head holds its prefix and too little of the record for its
// header: the first piece's Length is judged once the piece is in.
Head judgePiece(const uint8_t *head)
{
    PiecePrefix piece;
    memcpy(&piece, head, sizeof piece);
    if (piece.total <= kWholeMax || piece.total > kRecordMax || piece.bytes < kPieceMin ||
        piece.bytes > kPieceMax || piece.offset >= piece.total || piece.bytes > piece.total - piece.offset ||
        (piece.offset == 0 && piece.bytes < IPMI_MSG_HEADER_SIZE))
        return Head::kBadPrefix;
    return Head::kPiece;
}

Head judge(const uint8_t *head)
{
    Prefix prefix;
    memcpy(&prefix, head, sizeof prefix);
    if (prefix.magic == kPieceMagic)
        return judgePiece(head);
    if (prefix.magic != kMagic || prefix.bytes < IPMI_MSG_HEADER_SIZE || prefix.bytes > kRecordMax)
        return Head::kBadPrefix;
    return lengthInHeader(head + sizeof prefix) == prefix.bytes - IPMI_MSG_HEADER_SIZE ? Head::kRecord
                                                                                      : Head::kBadLength;
}

bool good(Head head)
{
    return head == Head::kRecord || head == Head::kPiece;
}

// Whether n bytes (at most 4 of a magic) may begin either prefix.
bool mayBeMagic(const uint8_t *bytes, size_t n)
{
    static const uint32_t magics[] = {kMagic, kPieceMagic};
    for (uint32_t magic : magics) {
        uint8_t word[4];
        memcpy(word, &magic, sizeof word);
        if (memcmp(bytes, word, n < sizeof word ? n : sizeof word) == 0)
            return true;
    }
    return false;
}

// Whether the first n bytes of a head (fewer than a whole one) may
// still begin a record or a piece.
bool startsARecord(const uint8_t *head, size_t n)
{
    if (!mayBeMagic(head, n))
        return false;
    if (n < sizeof(Prefix))
        return true;
    Prefix prefix;
    memcpy(&prefix, head, sizeof prefix);
    if (prefix.magic == kPieceMagic)
        return prefix.bytes >= kPieceMin && prefix.bytes <= kPieceMax;
    return prefix.bytes >= IPMI_MSG_HEADER_SIZE && prefix.bytes <= kRecordMax;
}

void logBadLength(int fd, uint32_t length, uint32_t recordBytes)
{
    IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
                         "[%s:%d]malformed record on queue fd %d: Length %u in a record of %u payload bytes\n",
                         kSource, __LINE__, fd, length, recordBytes - IPMI_MSG_HEADER_SIZE);
}

void logMalformed(int fd, const uint8_t *head)
{
    Prefix prefix;
    memcpy(&prefix, head, sizeof prefix);
    if (judge(head) == Head::kBadLength) {
        logBadLength(fd, lengthInHeader(head + sizeof prefix), prefix.bytes);
    } else {
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]malformed record on queue fd %d: magic %08x, %u bytes\n",
                             kSource, __LINE__, fd, prefix.magic, prefix.bytes);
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
    size_t from = 1;
    for (;;) {
        // The earliest place a record may start: a whole magic, or the
        // start of one at the end of the window.
        size_t start = from;
        while (start < have && !mayBeMagic(window + start, have - start))
            start++;
        memmove(window, window + start, have - start);
        have -= start;
        if (have == kHead) {
            if (good(judge(window)))
                return true;
            from = 1;  // not a record after all: on from the next byte
            continue;
        }
        if (!readable(fd))
            return false;
        const ssize_t got = read(fd, window + have, kHead - have);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return false;  // at its end, or failing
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

// A record coming in pieces, kept between calls for the queue (its
// device and inode: a queue has one reading process, whatever
// descriptors it reads through) while small records of other writers
// are read and handed out between its pieces. Mapped while a record is
// open, unmapped once it is whole or dropped.
struct Assembly {
    Assembly *next;
    dev_t dev;
    ino_t ino;
    uint32_t have;   // record bytes [0, have) are in
    uint32_t total;  // of total
    uint8_t bytes[kRecordMax];
};

pthread_mutex_t assembliesLock = PTHREAD_MUTEX_INITIALIZER;
Assembly *assemblies;

Assembly *assemblyOf(const struct stat &st, bool open)
{
    pthread_mutex_lock(&assembliesLock);
    Assembly *a = assemblies;
    while (a && !(a->dev == st.st_dev && a->ino == st.st_ino))
        a = a->next;
    if (!a && open) {
        void *mapped = mmap(nullptr, sizeof(Assembly), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            a = static_cast<Assembly *>(mapped);
            a->next = assemblies;
            a->dev = st.st_dev;
            a->ino = st.st_ino;
            assemblies = a;
        }
    }
    pthread_mutex_unlock(&assembliesLock);
    return a;
}

void dropAssembly(Assembly *gone)
{
    pthread_mutex_lock(&assembliesLock);
    for (Assembly **at = &assemblies; *at; at = &(*at)->next) {
        if (*at == gone) {
            *at = gone->next;
            break;
        }
    }
    pthread_mutex_unlock(&assembliesLock);
    munmap(gone, sizeof(Assembly));
}

// Takes the piece whose head is in head. 1: its record is whole and in
// msg; 0: the record is still open (or the piece belonged to none and
// was passed over); -1: the piece was cut short, or failing.
int takePiece(IpmiMsg *msg, int fd, const uint8_t *head, int64_t deadline)
{
    PiecePrefix piece;
    memcpy(&piece, head, sizeof piece);
    struct stat st;
    if (fstat(fd, &st) == -1)
        return -1;
    // A first piece opens a record (dropping one whose pieces stopped);
    // any other continues the open record, or is passed over.
    Assembly *a = assemblyOf(st, piece.offset == 0);
    uint8_t spare[kPieceMax];
    uint8_t *into = spare;
    if (a && piece.offset == 0) {
        a->have = 0;
        a->total = piece.total;
    }
    if (a && piece.offset == a->have && piece.total == a->total)
        into = a->bytes + piece.offset;
    const size_t inHead = kHead - sizeof piece;
    memcpy(into, head + sizeof piece, inHead);
    if (readFull(fd, into + inHead, piece.bytes - inHead, deadline, true, false) < piece.bytes - inHead) {
        if (a)
            dropAssembly(a);
        return cutShort(fd);
    }
    if (!a)
        return 0;
    if (into == spare) {
        // A piece out of its place: the open record lost one.
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR, "[%s:%d]record cut short on queue fd %d\n", kSource, __LINE__, fd);
        dropAssembly(a);
        return 0;
    }
    if (piece.offset == 0 && lengthInHeader(a->bytes) != a->total - IPMI_MSG_HEADER_SIZE) {
        logBadLength(fd, lengthInHeader(a->bytes), a->total);
        dropAssembly(a);
        return 0;
    }
    a->have += piece.bytes;
    if (a->have < a->total)
        return 0;
    memcpy(msg, a->bytes, a->total);
    dropAssembly(a);
    return 1;
}

// Reads the next record. The caller's record changes only once a record
// has come: the prefix and header are judged first, the header is copied
// once the payload is in. (A payload cut short in a timed wait leaves
// the Payload bytes that came.)
int readRecord(IpmiMsg *msg, int fd, int64_t deadline)
{
    for (;;) {
        uint8_t head[kHead] = {};
        // One read takes the whole head of a record that its writer put in
        // at once; a head that comes in parts is judged by its prefix
        // first, so that a writer that doesn't frame as we do is refused
        // at once.
        size_t got = readFull(fd, head, kHead, deadline, false, true);
        if (got > 0 && got < kHead && startsARecord(head, got))
            got += readFull(fd, head + got, kHead - got, deadline, true, false);
        Head kind = got == kHead ? judge(head) : Head::kBadPrefix;
        if (!good(kind)) {
            if (got < kHead && (got == 0 || startsARecord(head, got)))
                return got > 0 ? cutShort(fd) : -1;
            logMalformed(fd, head);
            if (!resynchronise(fd, head, got)) {
                errno = EBADMSG;
                return -1;
            }
            kind = judge(head);
        }
        if (kind == Head::kPiece) {
            const int taken = takePiece(msg, fd, head, deadline);
            if (taken != 0)
                return taken > 0 ? 0 : -1;
            continue;
        }
        const uint32_t length = lengthInHeader(head + sizeof(Prefix));
        if (readFull(fd, msg->Payload, length, deadline, true, false) < length)
            return cutShort(fd);
        memcpy(msg, head + sizeof(Prefix), IPMI_MSG_HEADER_SIZE);
        return 0;
    }
}

void giveReaderTurn(void *turn)
{
    readerTurns.give(*static_cast<Turn *>(turn));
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

// The readers of one descriptor take turns, waiting no longer than the
// caller's time-out for the turn.
extern "C" int GetMsg(void *record, int fd, int timeout)
{
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const int64_t deadline = timeout < 0 ? -1 : nowMs() + timeout;
    Turn turn = descriptorTurn(fd);
    if (!readerTurns.take(turn, deadline, true))
        return -1;
    int rc;
    pthread_cleanup_push(giveReaderTurn, &turn);
    rc = readRecord(static_cast<IpmiMsg *>(record), fd, deadline);
    pthread_cleanup_pop(1);
    if (rc == 0 && receiveObserver)
        receiveObserver(record, fd, receiveContext);
    return rc;
}
