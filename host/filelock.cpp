// Exclusive whole-file locks with fcntl.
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
    while ((rc = fcntl(fd, F_SETLKW, &lock)) == -1 && errno == EINTR) {
    }
    return rc == -1 ? -1 : 0;
}

}  // namespace

extern "C" int file_lock_write(int fd)
{
    return setLock(fd, F_WRLCK);
}

extern "C" int file_unlock(int fd)
{
    return setLock(fd, F_UNLCK);
}
