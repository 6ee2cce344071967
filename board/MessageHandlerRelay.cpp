#include "MessageHandlerRelay.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "OwnQueue.h"
#include "Tasks.h"

namespace hrxboard {

namespace {

// The bridge listens before it is marked ready; tries every 20 ms cover
// a bridge that is about to listen, or one being restarted.
RelayLink reachBridge(const RelayAddress &bridge, const std::string &name, int attempts)
{
    for (int attempt = 0; attempt < attempts && !stopRequested(); attempt++) {
        const RelayLink link = connectToBridge(bridge);
        if (link.fd >= 0)
            return link;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    fprintf(stderr, "queue-relay: cannot reach the bridge on %s: %s\n", name.c_str(), strerror(errno));
    return RelayLink();
}

constexpr int kFirstAttempts = 100;       // 2 s for the bridge of a board that starts
constexpr int kReconnectAttempts = 1500;  // 30 s for a bridge that restarts (its engine session)
// The bridge answers within its engine's limits (a whole SDR record is a
// few exchanges, each given up after about a second); past this one it
// is taken for gone, and its connection with whatever it answers late.
constexpr int kReplyWaitMs = 10000;

// Hands one request to the bridge: the answer in msg, and whether there
// is a reply to post; false in *gone when the bridge has gone.
bool relayRequest(const RelayLink &bridge, IpmiMsg &msg, bool *gone)
{
    *gone = false;
    const size_t size = IPMI_MSG_HEADER_SIZE + msg.Length;
    if (!sendRelayMessage(bridge, &msg, size)) {
        fprintf(stderr, "queue-relay: the bridge is gone: %s\n", strerror(errno));
        *gone = true;
        return false;
    }
    const ssize_t got = receiveRelayMessage(bridge, &msg, kReplyWaitMs);
    if (got <= 0) {
        fprintf(stderr, "queue-relay: the bridge is gone%s\n", got < 0 ? " (no answer in time)" : "");
        *gone = true;
        return false;
    }
    if (size_t(got) < IPMI_MSG_HEADER_SIZE)
        return false;  // no reply for this request
    if (size_t(got) != IPMI_MSG_HEADER_SIZE + msg.Length) {
        fprintf(stderr, "queue-relay: reply of %zd bytes with Length %u from the bridge, dropped\n", got,
                unsigned(msg.Length));
        return false;
    }
    return true;
}

}  // namespace

int runMessageHandlerRelay(const std::string &stateDir, const RelayAddress &bridgeAddress)
{
    const std::string name = relayAddressName(bridgeAddress);
    RelayLink bridge = reachBridge(bridgeAddress, name, kFirstAttempts);
    if (bridge.fd < 0)
        return 1;
    const int queue = openHandlerQueue("queue-relay");
    if (queue < 0)
        return 1;
    fprintf(stderr, "queue-relay: serving %s for the bridge on %s\n", HRX_MSGHNDLR_Q, name.c_str());
    announceReady(stateDir, "queue-relay");

    static IpmiMsg msg;
    while (!stopRequested()) {
        if (GetMsg(&msg, queue, 200) != 0)
            continue;
        bool gone;
        if (relayRequest(bridge, msg, &gone)) {
            postReply(msg, "queue-relay");
            continue;
        }
        if (!gone)
            continue;
        // The request in hand had no answer: its caller gives up (or is
        // told so), and the bridge that comes back starts afresh.
        close(bridge.fd);
        bridge = reachBridge(bridgeAddress, name, kReconnectAttempts);
        if (bridge.fd < 0)
            return 1;
        fprintf(stderr, "queue-relay: the bridge is back\n");
    }
    return 0;
}

}  // namespace hrxboard
