#include "Queues.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Tasks.h"

namespace hrxboard {

int openOwnQueue(const char *path)
{
    if (mkfifo(path, 0666) != 0 && errno != EEXIST) {
        perror(path);
        return -1;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        perror(path);
    return fd;
}

namespace {

// Reads and drops every record that waits in the queue; how many.
unsigned dropWaitingRecords(int queue)
{
    static IpmiMsg stale;
    unsigned dropped = 0;
    int waiting = 0;
    while (ioctl(queue, FIONREAD, &waiting) == 0 && waiting > 0 && GetMsg(&stale, queue, 100) == 0)
        dropped++;
    return dropped;
}

void publishHandlerPid(const char *task)
{
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0);
    if (id == -1)
        return;
    void *at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1))
        return;
    const uint32_t pid = uint32_t(getpid());
    memcpy(static_cast<uint8_t *>(at) + BMC_SHM_HANDLER_HOST_PID, &pid, sizeof pid);
    shmdt(at);
    fprintf(stderr, "%s: published as the message handler, pid %u\n", task, unsigned(pid));
}

}  // namespace

int openHandlerQueue(const char *task)
{
    const int queue = openOwnQueue(HRX_MSGHNDLR_Q);
    if (queue < 0)
        return -1;
    if (const unsigned dropped = dropWaitingRecords(queue))
        fprintf(stderr, "%s: dropped %u records queued before it started\n", task, dropped);
    publishHandlerPid(task);
    return queue;
}

int openReplyQueue(const IpmiMsg &msg, const char *task)
{
    char path[sizeof msg.ReplyQueue + 1] = {};
    memcpy(path, msg.ReplyQueue, sizeof msg.ReplyQueue);
    if (strnlen(msg.ReplyQueue, sizeof msg.ReplyQueue) == sizeof msg.ReplyQueue) {
        fprintf(stderr, "%s: reply queue name without its end, reply dropped\n", task);
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: reply queue %s: %s, reply dropped\n", task, path, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "%s: reply queue %s is not a named pipe, reply dropped\n", task, path);
        close(fd);
        return -1;
    }
    return fd;
}

void postReply(IpmiMsg &msg, const char *task)
{
    const int out = openReplyQueue(msg, task);
    if (out < 0)
        return;
    // Never wait on a caller that has stopped reading.
    if (PostMsgNonBlock(&msg, out) != 0)
        fprintf(stderr, "%s: reply queue full, reply dropped\n", task);
    close(out);
}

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

int runQueueRelay(const std::string &stateDir, const RelayAddress &bridgeAddress)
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
