// GetMsg: the queues' reading half (framing.h, turns.h). A call reads
// twice: the prefix with the header, then the payload. With a time-out
// it polls before each read. It puts a larger record's pieces back
// together and hands out the small records that come between them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framing.h"
#include "hrxapi/core.h"
#include "hrxhost.h"
#include "hrxshared/cancellation.h"
#include "hrxshared/logline.h"
#include "turns.h"

namespace {

using hrxhost::descriptorTurn;
using hrxhost::kHead;
using hrxhost::kMagic;
using hrxhost::kPieceMagic;
using hrxhost::kPieceMax;
using hrxhost::kPieceMin;
using hrxhost::kRecordMax;
using hrxhost::kSource;
using hrxhost::kWholeMax;
using hrxhost::nowMs;
using hrxhost::PiecePrefix;
using hrxhost::Prefix;
using hrxhost::Turn;
using hrxhost::Turns;

// What the reading half logs.
constexpr struct {
    hrxshared::LogLine badLength{DBG_SYS_ERROR,
                                 "[%s:%d]malformed record on queue fd %d: Length %u in a record of %u payload bytes\n"};
    hrxshared::LogLine badPrefix{DBG_SYS_ERROR, "[%s:%d]malformed record on queue fd %d: magic %08x, %u bytes\n"};
    hrxshared::LogLine cutShort{DBG_SYS_ERROR, "[%s:%d]record cut short on queue fd %d\n"};
} kLog;

Turns readerTurns;  // by descriptor

// ---- Waiting -------------------------------------------------------------------

// Waits until fd has data, up to deadline (ms of nowMs(); -1: no limit).
// Returns 1 when fd is readable, 0 when the wait timed out, -1 on error.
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

// Reads up to n bytes and returns how many it read. A writer puts each
// record in at once, so the rest of a started record follows at once.
// With a deadline (not -1), the reader waits for the first bytes until
// the deadline. It waits for the rest until the deadline too, and at
// least kRestOfRecordMs after the last bytes came. Then it takes the
// record for one whose writer broke off (ETIMEDOUT). At the end of the
// descriptor (no pipe, or one that nobody writes) it fails with ENODATA.
constexpr int64_t kRestOfRecordMs = 100;

enum class ReadMode {
    kFirstBytes,    // a record's first bytes: returns after the first read that brings any
    kRestOfRecord,  // bytes of a record that has begun: all n of them, the grace for the rest included
};

size_t readFull(int fd, void *buf, size_t n, int64_t deadline, ReadMode mode)
{
    const bool started = mode == ReadMode::kRestOfRecord;
    const bool once = mode == ReadMode::kFirstBytes;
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

// ---- Reading ------------------------------------------------------------------

enum class Head { kRecord, kPiece, kBadPrefix, kBadLength };

uint32_t lengthInHeader(const uint8_t *header)
{
    uint32_t length;
    memcpy(&length, header + offsetof(IpmiMsg, Length), sizeof length);
    return length;
}

// A piece's head holds its prefix but too little of the record for the
// header. So the first piece's Length is judged once the piece is in.
Head judgePiece(const uint8_t *head)
{
    PiecePrefix piece;
    memcpy(&piece, head, sizeof piece);
    if (piece.total <= kWholeMax || piece.total > kRecordMax || piece.bytes < kPieceMin || piece.bytes > kPieceMax ||
        piece.offset >= piece.total || piece.bytes > piece.total - piece.offset ||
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
    HRX_LOG(kLog.badLength, fd, length, recordBytes - IPMI_MSG_HEADER_SIZE);
}

void logMalformed(int fd, const uint8_t *head)
{
    Prefix prefix;
    memcpy(&prefix, head, sizeof prefix);
    if (judge(head) == Head::kBadLength) {
        logBadLength(fd, lengthInHeader(head + sizeof prefix), prefix.bytes);
    } else {
        HRX_LOG(kLog.badPrefix, fd, prefix.magic, prefix.bytes);
    }
}

// Called after bytes that start no record (a broken record's late tail,
// or a writer that doesn't frame as we do); the window holds have bytes.
// It looks for the next record from window[1] on, among the bytes that
// are already in the queue. It returns true with the record's head in
// window[0..kHead), or false once it has emptied the queue of what was
// there. It never reads past the first kHead bytes of a record that
// starts in what it reads, so the whole records behind the junk stay.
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

// A record whose bytes stopped coming. What came of it is gone, and its
// late tail, if it comes, is passed over by the next read.
int cutShort(int fd)
{
    if (errno == ETIMEDOUT)
        HRX_LOG(kLog.cutShort, fd);
    return -1;
}

// A record coming in pieces. It is kept between calls, by queue (its
// device and inode: a queue has one reading process, whatever descriptors
// it reads through), while the small records of other writers are read
// and handed out between its pieces. It is mapped while the record is
// open and unmapped once the record is whole or dropped.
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

// A child holds no turn of its parent's threads. If a thread of the
// parent was changing the list of assemblies when the process forked,
// the child lets the list go: its records are the parent's to finish.
__attribute__((constructor)) void startChildrenWithNothingHeld()
{
    pthread_atfork(nullptr, nullptr, [] {
        readerTurns.forget();
        if (pthread_mutex_trylock(&assembliesLock) != 0) {
            const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
            assembliesLock = unlocked;
            assemblies = nullptr;
            return;
        }
        pthread_mutex_unlock(&assembliesLock);
    });
}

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

// Takes the piece whose head is in head. Returns 1: its record is whole
// and in msg. 0: the record is still open, or the piece belonged to none
// and was passed over. -1: the piece was cut short, or a read failed.
int takePiece(IpmiMsg *msg, int fd, const uint8_t *head, int64_t deadline)
{
    PiecePrefix piece;
    memcpy(&piece, head, sizeof piece);
    struct stat st;
    if (fstat(fd, &st) == -1)
        return -1;
    // A first piece opens a record and drops one whose pieces stopped.
    // Any other piece continues the open record, or is passed over.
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
    const size_t rest = piece.bytes - inHead;
    if (readFull(fd, into + inHead, rest, deadline, ReadMode::kRestOfRecord) < rest) {
        if (a)
            dropAssembly(a);
        return cutShort(fd);
    }
    if (!a)
        return 0;
    if (into == spare) {
        // A piece out of its place: the open record lost one.
        HRX_LOG(kLog.cutShort, fd);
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
// has come: the prefix and header are judged first, and the header is
// copied once the payload is in. A payload cut short in a timed wait
// leaves in Payload the bytes that came.
int readRecord(IpmiMsg *msg, int fd, int64_t deadline)
{
    for (;;) {
        uint8_t head[kHead] = {};
        // A writer puts a record in at once, so one read takes its whole
        // head. A head that comes in parts is judged by its prefix first,
        // so that a writer that doesn't frame as we do is refused at
        // once.
        size_t got = readFull(fd, head, kHead, deadline, ReadMode::kFirstBytes);
        if (got > 0 && got < kHead && startsARecord(head, got))
            got += readFull(fd, head + got, kHead - got, deadline, ReadMode::kRestOfRecord);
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
        if (readFull(fd, msg->Payload, length, deadline, ReadMode::kRestOfRecord) < length)
            return cutShort(fd);
        memcpy(msg, head + sizeof(Prefix), IPMI_MSG_HEADER_SIZE);
        return 0;
    }
}

void giveReaderTurn(void *turn)
{
    readerTurns.give(*static_cast<Turn *>(turn));
}

// A turn held alone is one atomic word. On that path no clean-up handler
// is registered around the read: if a cancellation ends the thread inside
// the read, the thread gives the turn back as it ends (giveTurnAtExit).
// A registration saves the floating-point registers, and on a MIPS
// kernel their first use after each switch costs a trap: two traps in
// every exchange on one processor. A turn among others keeps its
// clean-up handler. Under AddressSanitizer a cancellation's jump out of
// a read leaves the read's frames poisoned, and a clean-up handler clears
// them as it runs (hrxshared/cancellation.h). So the sanitizer build keeps one
// around every read.
#ifdef HRX_ASAN
constexpr bool kReadsAloneWithoutFrame = false;
#else
constexpr bool kReadsAloneWithoutFrame = true;
#endif

thread_local bool holdsTurnAlone;
thread_local bool exitWatched;
pthread_key_t exitKey;
pthread_once_t exitKeyMade = PTHREAD_ONCE_INIT;

void giveTurnAtExit(void *)
{
    if (holdsTurnAlone)
        readerTurns.giveAlone();
    holdsTurnAlone = false;
}

void watchExit()
{
    if (exitWatched)
        return;
    pthread_once(&exitKeyMade, [] { pthread_key_create(&exitKey, giveTurnAtExit); });
    exitWatched = pthread_setspecific(exitKey, &exitKey) == 0;
}

hrxhost_receive_observer receiveObserver;
void *receiveContext;

}  // namespace

extern "C" void hrxhost_set_receive_observer(hrxhost_receive_observer observer, void *context)
{
    receiveObserver = observer;
    receiveContext = context;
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
    watchExit();
    if (kReadsAloneWithoutFrame && turn.alone && exitWatched) {
        holdsTurnAlone = true;
        rc = readRecord(static_cast<IpmiMsg *>(record), fd, deadline);
        holdsTurnAlone = false;
        readerTurns.give(turn);
    } else {
        pthread_cleanup_push(giveReaderTurn, &turn);
        rc = readRecord(static_cast<IpmiMsg *>(record), fd, deadline);
        pthread_cleanup_pop(1);
    }
    if (rc == 0 && receiveObserver)
        receiveObserver(record, fd, receiveContext);
    return rc;
}
