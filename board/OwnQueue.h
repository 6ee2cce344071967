// A task's own queue, the named pipe that it reads: the sensor monitor's
// for its replies, /var/MsgHndlrQ for the message handler's tasks (the
// bridge, the relay), which post each reply to the queue that its
// request names.
#ifndef HRXBOARD_OWNQUEUE_H
#define HRXBOARD_OWNQUEUE_H

#include "hrxapi/core.h"

namespace hrxboard {

// Makes a task's own named pipe (if missing) and opens it for reading
// and writing; -1 with the reason on standard error when it can't.
int openOwnQueue(const char *path);

// Opens /var/MsgHndlrQ for the task that serves it, as a message handler
// does when it starts: the records already waiting are dropped (their
// callers have given up, or wait for a reply that names no request: an
// answer now could reach the wrong caller), and the task's pid is
// published as HandlerHostPid when BmcSharedMem is there (a restarted
// handler; at the board's start the BMC core publishes it). -1 with the
// reason on standard error when the queue can't be opened.
int openHandlerQueue(const char *task);

// Opens the reply queue that a request names. It must be a named pipe:
// a request can't make a task write into any other file, nor follow a
// link to one. -1 (the reason logged, after the task's name) when the
// reply is to be dropped.
int openReplyQueue(const IpmiMsg &msg, const char *task);

// Posts a reply to the queue its record names, without waiting on a
// caller that has stopped reading; a reply that can't go is logged and
// dropped.
void postReply(IpmiMsg &msg, const char *task);

}  // namespace hrxboard

#endif
