// The message handler's relay (hrx-board queue-relay): how the message
// handler's records reach a bridge that runs on another processor than
// the board's tasks.
#ifndef HRXBOARD_MESSAGEHANDLERRELAY_H
#define HRXBOARD_MESSAGEHANDLERRELAY_H

#include <string>

#include "RelayLink.h"

namespace hrxboard {

// Serves /var/MsgHndlrQ with this processor's host layer for a bridge
// that can't read its records (the board's processor has the other byte
// order). Over the link to the bridge (RelayLink.h: a local socket, or
// TCP from another machine) it hands each request record to the bridge
// as it came, header and Length payload bytes, and takes back one
// message per request: the reply record, which it posts to the request's
// ReplyQueue, or kRelayNoReply when there is no reply to post.
int runMessageHandlerRelay(const std::string &stateDir, const RelayAddress &bridge);

}  // namespace hrxboard

#endif
