// The BMC's named pipes as the library opens them: the message
// handler's request queue and the reply queue of an exchange, and the
// queues of the one-way messages to the other tasks (chassis control,
// PEF). Each is opened for one call, close-on-exec so that no program a
// task starts keeps it.
#ifndef HRX_API_TASKQUEUE_H
#define HRX_API_TASKQUEUE_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "LogLine.h"
#include "hrxapi/core.h"

namespace hrx {

// A close that is no cancellation point: a cancellation acted on at the
// close would leave the descriptor open.
inline void closeNow(int fd)
{
    syscall(SYS_close, fd);
}

// Opens a queue, or logs at the caller's source path and line why it
// can't be had, and returns -1. Only a FIFO is a queue: anything else at
// the path (a file, a link to one, a device) would take the record's
// bytes into it, so it is refused as a queue that can't be opened, before
// anything is written. Only a pipe has a pipe size, and the kernel tells
// it more cheaply than an fstat.
inline int openQueue(const char *path, int flags, const char *source, int line)
{
    int fd = open(path, O_RDWR | O_CLOEXEC | flags);
    if (fd >= 0 && fcntl(fd, F_GETPIPE_SZ) == -1) {
        closeNow(fd);
        fd = -1;
        errno = ENXIO;
    }
    if (fd < 0) {
        HRX_LOG_AT(kNamedPipeOpenFailed, source, line, path);
        perror("");
    }
    return fd;
}

// Starts a message in a stack record. The header fields that the task
// does not read are cleared, so no stack content leaves the process.
inline void startTaskMessage(IpmiMsg &msg, uint32_t msgType)
{
    memset(&msg, 0, IPMI_MSG_HEADER_SIZE);
    msg.MsgType = msgType;
}

// Posts msg on the task's queue with the host's post function and
// returns the post's result. A queue that can't be had gives the post
// the failed descriptor, on which the host posts nothing and reports
// failure. For the non-waiting post the queue is opened non-blocking, so
// that the host needs nothing more to make the write not wait.
enum class Post { kWaiting, kNonBlocking };

inline int postToTask(IpmiMsg &msg, const char *queue, Post how, const char *source, int line)
{
    const bool waits = how == Post::kWaiting;
    const int fd = openQueue(queue, waits ? 0 : O_NONBLOCK, source, line);
    const int result = waits ? PostMsg(&msg, fd) : PostMsgNonBlock(&msg, fd);
    if (fd >= 0)
        closeNow(fd);
    return result;
}

}  // namespace hrx

#endif
