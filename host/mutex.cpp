// Global mutexes shared by every process: one System V semaphore each,
// 0 when free. Taking it waits for 0 and raises it in one operation;
// SEM_UNDO gives it back when its holder dies.
#include <errno.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <time.h>

#include "hrxhost.h"

namespace {

key_t mutexKey()
{
    const char *key = getenv("HRX_MUTEX_KEY");
    return key ? key_t(strtol(key, nullptr, 0)) : key_t(0x48525831);
}

int mutexSet()
{
    return semget(mutexKey(), HRXHOST_MUTEX_COUNT, IPC_CREAT | 0666);
}

}  // namespace

// waitLimit in milliseconds; -1 when the mutex could not be had in time.
extern "C" int gm_lock_mutex(int mutex, int waitLimit)
{
    if (mutex < 0 || mutex >= HRXHOST_MUTEX_COUNT)
        return -1;
    int set = mutexSet();
    if (set == -1)
        return -1;
    struct sembuf take[2] = {{uint16_t(mutex), 0, 0}, {uint16_t(mutex), 1, SEM_UNDO}};
    struct timespec limit = {waitLimit / 1000, (waitLimit % 1000) * 1000000L};
    int rc;
    while ((rc = semtimedop(set, take, 2, waitLimit < 0 ? nullptr : &limit)) == -1 && errno == EINTR) {
    }
    return rc;
}

extern "C" int gm_unlock_mutex(int mutex)
{
    if (mutex < 0 || mutex >= HRXHOST_MUTEX_COUNT)
        return -1;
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
