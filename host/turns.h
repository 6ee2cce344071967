// The queues' turns: how the threads of a process that share a
// descriptor or a queue take turns at it, for GetMsg's readers
// (getmsg.cpp) and PostMsg's writers of large records (postmsg.cpp).
#ifndef HRXHOST_TURNS_H
#define HRXHOST_TURNS_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

// Shared by the two halves of libhrxhost, exported by neither.
#pragma GCC visibility push(hidden)

namespace hrxhost {

// Milliseconds of the monotonic clock: the deadlines of the turns and of
// the reads.
inline int64_t nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Who holds a turn: threads that share a descriptor (fd) or a queue (the
// pipe's device and inode) take turns. The entry lives on the holder's
// stack for as long as it holds the turn, so there is no table to fill
// and nothing unrelated ever shares an entry.
struct Turn {
    Turn *next;
    dev_t dev;
    ino_t ino;
    int fd;
    bool alone;  // held as the only thread in these turns (Turns::alone_)
    bool same(const Turn &other) const { return fd == other.fd && dev == other.dev && ino == other.ino; }
    bool ofDescriptor() const { return fd >= 0 && dev == 0 && ino == 0; }
};

inline Turn descriptorTurn(int fd)
{
    return Turn{nullptr, 0, 0, fd, false};
}

// A thread that takes a descriptor's turn while no other thread is in
// these turns at all holds it with one atomic word and no mutex: alone_
// names its descriptor. It and the threads that come meanwhile meet as
// in Dekker's exclusion: the one alone sets alone_ and then looks for
// others, the others count themselves in others_ and then look at alone_
// (every access sequentially consistent), so at least one of them sees
// the other. One alone that sees others gives up alone_ and takes its
// turn with them; the others wait, under the mutex, for a holder alone
// of their own descriptor as for one in the list. Whoever gives up
// alone_ while others are counted wakes them.
//
// A child that the process forks holds none of these turns: forget() is
// called in it, where the only thread is the one that forked.
class Turns {
public:
    Turns() { init(); }

    void forget() { init(); }

    // Gives back the turn held alone, by the thread that holds it.
    void giveAlone()
    {
        alone_.store(-1);
        if (others_.load() != 0)
            wakeWaiters();
    }

    // Takes the turn, waiting until deadline (ms of nowMs(), -1 without
    // limit) or, with wait false, not at all. false with errno ETIMEDOUT
    // or EAGAIN when another holds it. Only a wait needs a cleanup
    // handler: it is the one cancellation point.
    bool take(Turn &turn, int64_t deadline, bool wait)
    {
        int none = -1;
        if (turn.ofDescriptor() && alone_.compare_exchange_strong(none, turn.fd)) {
            if (others_.load() == 0) {
                turn.alone = true;
                return true;
            }
            alone_.store(-1);
            wakeWaiters();
        }
        return takeAmongOthers(turn, deadline, wait);
    }

    void give(Turn &turn)
    {
        if (turn.alone) {
            turn.alone = false;
            giveAlone();
            return;
        }
        // A turn that a fork made the child forget is no longer in the
        // list, and giving it changes nothing.
        pthread_mutex_lock(&lock_);
        for (Turn **at = &held_; *at; at = &(*at)->next) {
            if (*at == &turn) {
                *at = turn.next;
                others_.fetch_sub(1);
                break;
            }
        }
        if (waiting_ > 0)
            pthread_cond_broadcast(&released_);
        pthread_mutex_unlock(&lock_);
    }

private:
    // Deadlines are of the monotonic clock, so the condition waits by it.
    void init()
    {
        alone_.store(-1);
        others_.store(0);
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

    bool takeAmongOthers(Turn &turn, int64_t deadline, bool wait)
    {
        pthread_mutex_lock(&lock_);
        others_.fetch_add(1);
        bool taken = !heldLike(turn);
        if (!taken && wait)
            taken = waitUntilFree(turn, deadline);
        else if (!taken)
            errno = EAGAIN;
        if (taken) {
            turn.next = held_;
            held_ = &turn;
        } else {
            others_.fetch_sub(1);
        }
        pthread_mutex_unlock(&lock_);
        return taken;
    }

    void wakeWaiters()
    {
        pthread_mutex_lock(&lock_);
        if (waiting_ > 0)
            pthread_cond_broadcast(&released_);
        pthread_mutex_unlock(&lock_);
    }

    // With the mutex held; returns with it held, true once no other
    // holder is like turn. The answer is the one that ended the wait: a
    // holder alone may come at any time after it (and then finds this
    // one counted among the others, and waits for it).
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
        self->others_.fetch_sub(1);
        pthread_mutex_unlock(&self->lock_);
    }

    // Another holds a turn like this one: in the list, or alone.
    bool heldLike(const Turn &turn) const
    {
        if (turn.ofDescriptor() && alone_.load() == turn.fd)
            return true;
        for (const Turn *t = held_; t; t = t->next) {
            if (t->same(turn))
                return true;
        }
        return false;
    }

    std::atomic<int> alone_;   // the descriptor of the one holder alone
    std::atomic<int> others_;  // threads taking or holding a turn in the list
    pthread_mutex_t lock_;
    pthread_cond_t released_;
    Turn *held_;
    int waiting_;  // threads in waitUntilFree
};

}  // namespace hrxhost

#pragma GCC visibility pop

#endif
