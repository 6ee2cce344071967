// The named-pipe exchange and its floor, shared by the transport
// benchmark and hrx-exchange-probe (times on both targets, system
// calls per side).
//
// The floor is what any correct exchange must do: attach BmcSharedMem
// and read HandlerHostPid, open the two queues, carry 44 + Length bytes
// each way between the same two processes (the handler opening the
// reply queue per reply) and close them again.
#ifndef HRXBENCH_PIPEEXCHANGE_H
#define HRXBENCH_PIPEEXCHANGE_H

#include <sys/types.h>

#include <cstdint>

#include "hrxapi/core.h"

namespace hrxbench {

// Starts the message handler of this benchmark: it answers requests on
// /var/MsgHndlrQ with a reply of replyLength bytes (completion code 0
// first), and the floor's raw requests, which it knows to be as long as
// its replies, with as many raw bytes.
pid_t startHandler(uint32_t replyLength);
void stopHandler(pid_t handler);
// The same handler in this process, until it is killed.
[[noreturn]] void serve(uint32_t replyLength);

// One exchange through the library with a request of Length length;
// true when the reply is the handler's.
bool libraryExchange(IpmiMsg &msg, uint32_t length, uint32_t replyLength);

// The floor of the same exchange (length: the handler's replyLength).
// Callers that share the handler take its reply queue's lock around
// their exchange (locked), as the library does, so that each reads its
// own reply.
void floorExchange(uint32_t length, uint32_t replyLength, bool locked = false);

double nowNs();

// Where caller and handler run: a BMC's one processor, taken in turns,
// or two, each its own. The processors are the first of this process's
// affinity; false when it has too few or they can't be set.
enum class Regime { kOneProcessor, kTwoProcessors };
bool pin(Regime regime, pid_t handler);
// The same with the processors given.
bool pin(int callerCpu, int handlerCpu, pid_t handler);
const char *nameOf(Regime regime);

}  // namespace hrxbench

#endif
