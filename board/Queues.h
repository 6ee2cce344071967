// The named pipes of the board's tasks, and the queue relay: how the
// message handler's records reach a bridge that runs on another
// processor than the board's tasks.
#ifndef HRXBOARD_QUEUES_H
#define HRXBOARD_QUEUES_H

#include <string>

#include "RelayLink.h"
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

// The queue relay serves /var/MsgHndlrQ with this processor's host
// layer for a bridge that can't read its records (the board's processor
// has the other byte order). Over the link to the bridge (RelayLink.h:
// a local socket, or TCP from another machine) it hands each request
// record to the bridge as it came, header and Length payload bytes, and
// takes back one message per request: the reply record, to be posted to
// the request's ReplyQueue, or a single byte when there is no reply to
// post.
constexpr size_t kRelayNoReply = 1;
int runQueueRelay(const std::string &stateDir, const RelayAddress &bridge);

}  // namespace hrxboard

#endif
