// Global mutexes shared by every process: one System V semaphore each,
// 0 when free. Taking it waits for 0 and raises it in one operation;
// SEM_UNDO gives it back when its holder dies.
//
// The holder is the thread that took the mutex. Each thread counts its
// holds of each mutex, so a thread whose wait ran out (or any other
// thread or process) can't release a mutex that someone else holds. A
// holder that takes its mutex again (porting code that calls an LED
// function while it holds mutex 0) has it at once, and keeps it until
// its last unlock. A forked child holds nothing of its parent's: the
// kernel gives the child no share of the parent's SEM_UNDO, so the
// record names its process.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "hrxhost.h"

namespace {

struct Held {
    pid_t process;
    unsigned holds[HRXHOST_MUTEX_COUNT];
};
thread_local Held held;

// This thread's holds of each mutex.
unsigned *holdsHere()
{
    const pid_t self = getpid();
    if (held.process != self) {
        held.process = self;
        for (unsigned &n : held.holds)
            n = 0;
    }
    return held.holds;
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

// A cancelled wait must not leave the mutex taken but unrecorded. A
// cancellation acted on right after the semaphore operation would do
// that, so the operation runs with cancellation disabled, in slices of
// this length, and cancellation is looked for between them.
constexpr long kCancellableSliceNs = 100 * 1000000L;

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
    unsigned &holds = holdsHere()[mutex];
    if (holds > 0) {
        holds++;
        return 0;
    }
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
    for (;;) {
        timespec slice = {0, kCancellableSliceNs};
        if (waitLimit >= 0) {
            const timespec left = leftUntil(deadline);
            if (left.tv_sec == 0 && left.tv_nsec < slice.tv_nsec)
                slice = left;
        }
        int cancelState;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        const int rc = semtimedop(set, take, 2, &slice);
        const int error = errno;
        if (rc == 0)
            holds = 1;
        pthread_setcancelstate(cancelState, nullptr);
        if (rc == 0)
            return 0;
        if (error != EAGAIN && error != EINTR)
            return -1;
        const timespec left = leftUntil(deadline);
        if (waitLimit >= 0 && left.tv_sec == 0 && left.tv_nsec == 0)
            return -1;
        pthread_testcancel();
    }
}

extern "C" int gm_unlock_mutex(int mutex)
{
    if (mutex < 0 || mutex >= HRXHOST_MUTEX_COUNT)
        return -1;
    unsigned &holds = holdsHere()[mutex];
    if (holds == 0)
        return -1;
    if (--holds > 0)
        return 0;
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
