// The queues' locks: which byte of a queue's pipe the library and the
// host layer each lock, so that neither ever waits for the other.
#ifndef HRXSHARED_QUEUELOCKS_H
#define HRXSHARED_QUEUELOCKS_H

#include <fcntl.h>
#include <sys/types.h>

namespace hrxshared {

// On the reply queue, every exchange of the pipe route holds this byte,
// post and wait together: replies name no request, so one exchange at a
// time owns the queue.
constexpr off_t kExchangeLockByte = 0;

// On any queue, a writer of a record larger than PIPE_BUF holds this
// byte while it writes the record's pieces: one such writer at a time.
constexpr off_t kLargeWritersLockByte = 1;

static_assert(kExchangeLockByte != kLargeWritersLockByte,
              "a handler posts its reply, of any size, while the caller holds the exchange lock");

// fcntl's description of a lock (type F_WRLCK or F_UNLCK) of one of these
// bytes.
inline struct flock queueByteLock(short type, off_t byte)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

}  // namespace hrxshared

#endif
