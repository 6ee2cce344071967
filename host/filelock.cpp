// Whole-file locks with fcntl, owned by the open file description: two
// threads of one process, each with its own descriptor of the file,
// exclude each other as two processes do, and a plain process-owned
// POSIX lock of another task on the same file conflicts with them.
// Closing some other descriptor of the file does not drop the lock.
#include <errno.h>
#include <fcntl.h>

#include "hrxhost.h"

namespace {

int setLock(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc;
    while ((rc = fcntl(fd, F_OFD_SETLKW, &lock)) == -1 && errno == EINTR) {
    }
    return rc == -1 ? -1 : 0;
}

}  // namespace

// A descriptor open for reading only can't carry a write lock: it gets a
// read lock, which keeps every writer out just the same.
extern "C" int file_lock_write(int fd)
{
    const int access = fcntl(fd, F_GETFL);
    if (access == -1)
        return -1;
    return setLock(fd, (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK);
}

extern "C" int file_unlock(int fd)
{
    return setLock(fd, F_UNLCK);
}
