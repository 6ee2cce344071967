// The queues' framing and turns: what PostMsg's writing half
// (postmsg.cpp) and GetMsg's reading half (getmsg.cpp) agree on.
//
// A record travels as an 8-byte prefix (magic, byte count) and its first
// 44 + Length bytes, in the host's order. A larger record than one write
// keeps whole goes as pieces of at most PIPE_BUF bytes, each one write
// with a prefix saying where in its record it belongs; the reader puts
// them back together. Small records of other writers may come between
// the pieces, never inside one.
#ifndef HRX_HOST_QUEUE_H
#define HRX_HOST_QUEUE_H

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "hrxapi/core.h"

// Shared by the two halves of libhrxhost, exported by neither.
#pragma GCC visibility push(hidden)

namespace hrxhost {

// The source that the queues' log lines name, whichever half writes one.
constexpr char kSource[] = "host/queue";

// ---- Framing -------------------------------------------------------------------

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

inline int64_t nowMs()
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

inline Turn descriptorTurn(int fd)
{
    return Turn{nullptr, 0, 0, fd};
}

// The turns of one kind, under one mutex. A child that the process forks
// holds none of them: forget() is called in it, where the only thread is
// the one that forked.
class Turns {
public:
    Turns() { init(); }

    // Takes the turn, waiting until deadline (ms of nowMs(), -1 without
    // limit) or, with wait false, not at all. false with errno ETIMEDOUT
    // or EAGAIN when another holds it. Only a wait needs a cleanup
    // handler: it is the one cancellation point.
    bool take(Turn &turn, int64_t deadline, bool wait)
    {
        pthread_mutex_lock(&lock_);
        bool taken = !heldLike(turn);
        if (!taken && wait)
            taken = waitUntilFree(turn, deadline);
        else if (!taken)
            errno = EAGAIN;
        if (taken) {
            turn.next = held_;
            held_ = &turn;
        }
        pthread_mutex_unlock(&lock_);
        return taken;
    }

    // A turn that a fork made the child forget is no longer in the list,
    // and giving it changes nothing.
    void give(Turn &turn)
    {
        pthread_mutex_lock(&lock_);
        for (Turn **at = &held_; *at; at = &(*at)->next) {
            if (*at == &turn) {
                *at = turn.next;
                break;
            }
        }
        if (waiting_ > 0)
            pthread_cond_broadcast(&released_);
        pthread_mutex_unlock(&lock_);
    }

    void forget() { init(); }

private:
    // Deadlines are of the monotonic clock, so the condition waits by it.
    void init()
    {
        const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
        lock_ = unlocked;
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&released_, &attr);
        pthread_condattr_destroy(&attr);
        held_ = nullptr;
        waiting_ = 0;
    }

    // With the mutex held; returns with it held, true once no other
    // holder is like turn.
    bool waitUntilFree(const Turn &turn, int64_t deadline)
    {
        waiting_++;
        volatile bool freed = false;
        pthread_cleanup_push(stopWaiting, this);
        for (;;) {
            if (!heldLike(turn)) {
                freed = true;
                break;
            }
            if (deadline < 0) {
                pthread_cond_wait(&released_, &lock_);
                continue;
            }
            const int64_t at = deadline > nowMs() ? deadline : nowMs();
            const struct timespec until = {time_t(at / 1000), long(at % 1000) * 1000000};
            if (pthread_cond_timedwait(&released_, &lock_, &until) == ETIMEDOUT) {
                freed = !heldLike(turn);
                break;
            }
        }
        pthread_cleanup_pop(0);
        waiting_--;
        if (!freed)
            errno = ETIMEDOUT;
        return freed;
    }

    // A wait cancelled: the condition's wait has taken the mutex again.
    static void stopWaiting(void *turns)
    {
        auto *self = static_cast<Turns *>(turns);
        self->waiting_--;
        pthread_mutex_unlock(&self->lock_);
    }

    bool heldLike(const Turn &turn) const
    {
        for (const Turn *t = held_; t; t = t->next) {
            if (t->same(turn))
                return true;
        }
        return false;
    }

    pthread_mutex_t lock_;
    pthread_cond_t released_;
    Turn *held_;
    int waiting_;  // threads in waitUntilFree
};

}  // namespace hrxhost

#pragma GCC visibility pop

#endif
