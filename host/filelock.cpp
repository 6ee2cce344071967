// Whole-file locks with fcntl, owned by the open file description: two
// threads of one process, each with its own descriptor of the file,
// exclude each other as two processes do, and a plain process-owned
// POSIX lock of another task on the same file conflicts with them.
// Closing some other descriptor of the file does not drop the lock.
//
// A kernel without open file description locks (before Linux 3.15)
// refuses them with EINVAL. The lock is then two locks. A BSD lock
// (flock) also belongs to the open file description, so it excludes
// every other transfer, by this process's threads and by other processes
// alike. Under it, the process's own POSIX lock meets the plain POSIX
// locks of other tasks. The kernel drops the process's lock when the
// process closes any descriptor of the file. So against those other
// tasks the exclusion can end early while threads of one process hand
// the file on; between the users of these functions it never does.
//
// A thread cancelled inside a call leaves nothing of it held.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

#include "hrxhost.h"
#include "hrxshared/cancellation.h"
#include "hrxshared/descriptionlocks.h"

namespace {

int setLock(int fd, int command, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd, command, &lock)) == -1 && errno == EINTR) {
    }
    return rc == -1 ? -1 : 0;
}

int setBsdLock(int fd, int operation)
{
    int rc;
    while ((rc = flock(fd, operation)) == -1 && errno == EINTR) {
    }
    return rc;
}

hrxshared::DescriptionLocks descriptionLocks;

// Given back by a cancelled call whether or not the kernel had granted
// it when the cancellation came.
void dropDescriptionLock(void *fd)
{
    hrxshared::enteringCancellationCleanup();
    setLock(*static_cast<int *>(fd), F_OFD_SETLK, F_UNLCK);
}

void dropBothLocks(void *fd)
{
    hrxshared::enteringCancellationCleanup();
    setLock(*static_cast<int *>(fd), F_SETLK, F_UNLCK);
    setBsdLock(*static_cast<int *>(fd), LOCK_UN);
}

// flock is no cancellation point: its wait is made cancellable as the C
// library makes those of its own blocking calls, with asynchronous
// cancellation for the system call alone.
int lockWithoutDescriptionLocks(int fd, short type)
{
    int rc;
    pthread_cleanup_push(dropBothLocks, &fd);
    int cancelType;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &cancelType);
    rc = setBsdLock(fd, type == F_RDLCK ? LOCK_SH : LOCK_EX);
    pthread_setcanceltype(cancelType, nullptr);
    if (rc == 0)
        rc = setLock(fd, F_SETLKW, type);
    pthread_cleanup_pop(rc == -1);
    return rc;
}

}  // namespace

// A descriptor open for reading only can't carry a write lock: it gets a
// read lock, which keeps every writer out just the same.
extern "C" int file_lock_write(int fd)
{
    const int access = fcntl(fd, F_GETFL);
    if (access == -1)
        return -1;
    const short type = (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (!descriptionLocks.refused()) {
        int rc;
        pthread_cleanup_push(dropDescriptionLock, &fd);
        rc = setLock(fd, F_OFD_SETLKW, type);
        pthread_cleanup_pop(0);
        if (rc == 0 || !descriptionLocks.refusedBy(F_OFD_SETLKW, errno))
            return rc;
    }
    return lockWithoutDescriptionLocks(fd, type);
}

extern "C" int file_unlock(int fd)
{
    if (!descriptionLocks.refused())
        return setLock(fd, F_OFD_SETLK, F_UNLCK);
    const int rc = setLock(fd, F_SETLK, F_UNLCK);
    return setBsdLock(fd, LOCK_UN) == -1 ? -1 : rc;
}
