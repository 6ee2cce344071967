// Whole-file locks with fcntl, owned by the open file description: two
// threads of one process, each with its own descriptor of the file,
// exclude each other as two processes do, and a plain process-owned
// POSIX lock of another task on the same file conflicts with them.
// Closing some other descriptor of the file does not drop the lock.
//
// A kernel without open file description locks (before Linux 3.15)
// refuses them with EINVAL. The locks are then the process's own, which
// exclude other processes but not the process's other threads; those
// take turns per file (device and inode) in the list of files that the
// process has locked. Such a lock is dropped when the process closes
// any descriptor of its file: the price of an old kernel.
//
// A thread cancelled inside a call leaves nothing of it held.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>

#include "hrxhost.h"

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

std::atomic<bool> descriptionLocksRefused{false};

struct LockedFile {
    dev_t device;
    ino_t inode;
    LockedFile *next;
};

// The files that this process holds a lock of its own on.
pthread_mutex_t lockedFilesMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t fileReleased = PTHREAD_COND_INITIALIZER;
LockedFile *lockedFiles;

LockedFile **findLocked(const struct stat &file)
{
    LockedFile **at = &lockedFiles;
    while (*at && !((*at)->device == file.st_dev && (*at)->inode == file.st_ino))
        at = &(*at)->next;
    return at;
}

void unlockMutex(void *mutex)
{
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
}

// Waits until no other thread of the process holds the file, then
// enters it in the list; null when there is no memory for the entry.
LockedFile *enterFile(const struct stat &file)
{
    auto *entry = static_cast<LockedFile *>(malloc(sizeof(LockedFile)));
    if (!entry)
        return nullptr;
    *entry = {file.st_dev, file.st_ino, nullptr};
    pthread_mutex_lock(&lockedFilesMutex);
    pthread_cleanup_push(unlockMutex, &lockedFilesMutex);
    pthread_cleanup_push(free, entry);
    while (*findLocked(file))
        pthread_cond_wait(&fileReleased, &lockedFilesMutex);
    pthread_cleanup_pop(0);
    entry->next = lockedFiles;
    lockedFiles = entry;
    pthread_cleanup_pop(1);
    return entry;
}

void leaveFile(LockedFile *entry)
{
    pthread_mutex_lock(&lockedFilesMutex);
    LockedFile **at = &lockedFiles;
    while (*at != entry)
        at = &(*at)->next;
    *at = entry->next;
    pthread_cond_broadcast(&fileReleased);
    pthread_mutex_unlock(&lockedFilesMutex);
    free(entry);
}

// The lock of a cancelled call: given back whether or not the kernel
// had granted it when the cancellation came.
struct PendingLock {
    int fd;
    int command;
    LockedFile *entry;
};

void dropPendingLock(void *pending)
{
    const PendingLock &p = *static_cast<const PendingLock *>(pending);
    setLock(p.fd, p.command, F_UNLCK);
    if (p.entry)
        leaveFile(p.entry);
}

int lockOfTheProcess(int fd, short type)
{
    struct stat file;
    if (fstat(fd, &file) == -1)
        return -1;
    LockedFile *entry = enterFile(file);
    if (!entry)
        return -1;
    PendingLock pending = {fd, F_SETLK, entry};
    int rc;
    pthread_cleanup_push(dropPendingLock, &pending);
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
    if (!descriptionLocksRefused.load(std::memory_order_relaxed)) {
        PendingLock pending = {fd, F_OFD_SETLK, nullptr};
        int rc;
        pthread_cleanup_push(dropPendingLock, &pending);
        rc = setLock(fd, F_OFD_SETLKW, type);
        pthread_cleanup_pop(0);
        if (rc == 0 || errno != EINVAL)
            return rc;
        descriptionLocksRefused.store(true, std::memory_order_relaxed);
    }
    return lockOfTheProcess(fd, type);
}

extern "C" int file_unlock(int fd)
{
    if (descriptionLocksRefused.load(std::memory_order_relaxed)) {
        struct stat file;
        if (fstat(fd, &file) == -1)
            return -1;
        pthread_mutex_lock(&lockedFilesMutex);
        LockedFile *entry = *findLocked(file);
        pthread_mutex_unlock(&lockedFilesMutex);
        if (entry) {
            const int rc = setLock(fd, F_SETLK, F_UNLCK);
            leaveFile(entry);
            return rc;
        }
    }
    return setLock(fd, F_OFD_SETLK, F_UNLCK);
}
