// One-way messages to the BMC's other tasks (chassis control, PEF): an
// IpmiMsg posted on the task's named pipe, which is opened for that one
// post, close-on-exec so that no program a task starts keeps it. No
// reply is awaited.
#ifndef HRX_API_TASKQUEUE_H
#define HRX_API_TASKQUEUE_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "LogLine.h"
#include "hrxapi/core.h"

namespace hrx {

// Starts a message in a stack record. The header fields that the task
// does not read are cleared, so no stack content leaves the process.
inline void startTaskMessage(IpmiMsg &msg, uint32_t msgType)
{
    memset(&msg, 0, IPMI_MSG_HEADER_SIZE);
    msg.MsgType = msgType;
}

// Posts msg on the task's queue with the host's post function and
// returns the post's result. A queue that cannot be opened is logged at
// the caller's source path and line; the post then gets the failed
// descriptor, on which the host posts nothing and reports failure.
inline int postToTask(IpmiMsg &msg, const char *queue, int (*post)(void *, int), const char *source, int line)
{
    const int fd = open(queue, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        HRX_LOG_AT(kNamedPipeOpenFailed, source, line, queue);
        perror("");
    }
    const int result = post(&msg, fd);
    if (fd >= 0)
        close(fd);
    return result;
}

}  // namespace hrx

#endif
