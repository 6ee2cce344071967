// Global mutexes shared by every process: one System V semaphore each,
// 0 when free. Taking it waits for 0 and raises it in one operation;
// SEM_UNDO gives it back when its holder dies.
//
// The holder is the thread that took it: each thread keeps the set of
// mutexes it holds, so that a thread whose wait ran out (or any other
// thread or process) can't release a mutex that someone else holds. A
// forked child holds nothing of its parent's: the kernel gives the child
// no share of the parent's SEM_UNDO, so the record names its process.
#include <errno.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "hrxhost.h"

namespace {

static_assert(HRXHOST_MUTEX_COUNT <= 32, "one bit per mutex");

struct Held {
    pid_t process;
    uint32_t mutexes;
};
thread_local Held held;

uint32_t &heldHere()
{
    const pid_t self = getpid();
    if (held.process != self) {
        held.process = self;
        held.mutexes = 0;
    }
    return held.mutexes;
}

key_t mutexKey()
{
    const char *key = getenv("HRX_MUTEX_KEY");
    return key ? key_t(strtol(key, nullptr, 0)) : key_t(0x48525831);
}

int mutexSet()
{
    return semget(mutexKey(), HRXHOST_MUTEX_COUNT, IPC_CREAT | 0666);
}

timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// What is left of the wait until deadline, never below 0.
timespec leftUntil(const timespec &deadline)
{
    const timespec t = now();
    long sec = deadline.tv_sec - t.tv_sec, nsec = deadline.tv_nsec - t.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000L;
    }
    if (sec < 0)
        return {0, 0};
    return {sec, nsec};
}

}  // namespace

// waitLimit in milliseconds (negative: no limit); -1 when the mutex could
// not be had in time. A signal doesn't stretch the wait.
extern "C" int gm_lock_mutex(int mutex, int waitLimit)
{
    if (mutex < 0 || mutex >= HRXHOST_MUTEX_COUNT)
        return -1;
    int set = mutexSet();
    if (set == -1)
        return -1;
    struct sembuf take[2] = {{uint16_t(mutex), 0, 0}, {uint16_t(mutex), 1, SEM_UNDO}};
    timespec deadline = now();
    if (waitLimit >= 0) {
        deadline.tv_sec += waitLimit / 1000;
        deadline.tv_nsec += (waitLimit % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    int rc;
    do {
        timespec left = leftUntil(deadline);
        rc = semtimedop(set, take, 2, waitLimit < 0 ? nullptr : &left);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0)
        heldHere() |= 1u << mutex;
    return rc;
}

extern "C" int gm_unlock_mutex(int mutex)
{
    if (mutex < 0 || mutex >= HRXHOST_MUTEX_COUNT)
        return -1;
    uint32_t &mine = heldHere();
    if (!(mine & (1u << mutex)))
        return -1;
    mine &= ~(1u << mutex);
    int set = mutexSet();
    if (set == -1)
        return -1;
    struct sembuf give = {uint16_t(mutex), -1, short(SEM_UNDO | IPC_NOWAIT)};
    return semop(set, &give, 1);
}

extern "C" int hrxhost_remove_mutexes(void)
{
    int set = semget(mutexKey(), 0, 0);
    return set == -1 ? -1 : semctl(set, 0, IPC_RMID);
}
