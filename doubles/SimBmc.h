// A simulated BMC for tests and tools: the BMC core's segment (owned as
// the board's BMC core owns it) and a message handler on /var/MsgHndlrQ
// that answers on each request's ReplyQueue, from a script or a
// responder, and records every request.
#ifndef HRXDOUBLES_SIMBMC_H
#define HRXDOUBLES_SIMBMC_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "BmcSegment.h"
#include "QueueFifos.h"
#include "hrxapi/core.h"

namespace hrxdoubles {

constexpr size_t kRecordedPayload = 1024;

struct Request {
    uint32_t msgType;
    uint8_t channel;
    char replyQueue[20];
    uint8_t cmd;
    uint8_t netFnLun;
    uint8_t origin;
    uint32_t length;                    // the request's Length, in full
    uint8_t payload[kRecordedPayload];  // its first bytes

    std::vector<uint8_t> data() const;
};

// Reply bytes, completion code first. A responder's empty reply sends
// nothing; a scripted empty reply is sent with Length 0.
using Reply = std::vector<uint8_t>;
using Responder = std::function<Reply(const Request &)>;

// Makes the tasks' named pipes and BmcSharedMem (aborting when it can't).
class SimBmc : public hrxbmc::BmcSegment {
public:
    SimBmc();
    ~SimBmc();
    SimBmc(const SimBmc &) = delete;
    SimBmc &operator=(const SimBmc &) = delete;

    // Starts the message handler process. Requests are answered by the
    // script first, then by the responder, then with 0xC1. HandlerHostPid
    // becomes the handler's pid.
    void start(Responder responder = {});
    void stop();
    pid_t handlerPid() const { return handler_; }

    void script(const Reply &reply);
    void scriptNoReply();
    // Drops what is scripted and not yet answered.
    void dropScript();

    size_t requestCount() const;
    Request request(size_t i) const;
    void clearRequests();

private:
    struct Shared;
    [[noreturn]] void serve(int queue, const Responder &responder);

    Shared *shared_ = nullptr;
    pid_t handler_ = -1;
};

}  // namespace hrxdoubles

#endif
