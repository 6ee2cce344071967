// How the library opens a queue (openQueue) and posts a one-way message
// to a task (postToTask). The queues are the BMC's named pipes: the
// message handler's request queue, the reply queue of an exchange, and
// the queues of the other tasks (chassis control, PEF). Each is opened
// for one call and close-on-exec, so that no program a task starts
// keeps it.
#ifndef HRXAPI_QUEUEOPEN_H
#define HRXAPI_QUEUEOPEN_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "LogLine.h"
#include "hrxapi/core.h"
#include "hrxshared/cancellation.h"

namespace hrxapi {

// Opens the queue at path and returns its descriptor. On failure it logs
// why, at the caller's source path and line, and returns -1.
// Only a FIFO is a queue. Anything else at the path (a file, a link to
// one, a device) would take the record's bytes, so it is refused before
// anything is written, as a queue that can't be opened (ENXIO). Only a
// pipe has a pipe size, and F_GETPIPE_SZ tells it more cheaply than an
// fstat tells the file's type.
inline int openQueue(const char *path, int flags, const char *source, int line)
{
    int fd = open(path, O_RDWR | O_CLOEXEC | flags);
    if (fd >= 0 && fcntl(fd, F_GETPIPE_SZ) == -1) {
        hrxshared::closeNow(fd);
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
// returns the post's result. When the queue can't be opened, the post
// gets the descriptor -1: the host posts nothing and reports a failure.
// The non-waiting post opens the queue non-blocking, so the host needs
// nothing more to keep the write from waiting.
enum class Post { kWaiting, kNonBlocking };

inline int postToTask(IpmiMsg &msg, const char *queue, Post how, const char *source, int line)
{
    const bool waits = how == Post::kWaiting;
    const int fd = openQueue(queue, waits ? 0 : O_NONBLOCK, source, line);
    const int result = waits ? PostMsg(&msg, fd) : PostMsgNonBlock(&msg, fd);
    if (fd >= 0)
        hrxshared::closeNow(fd);
    return result;
}

}  // namespace hrxapi

#endif
