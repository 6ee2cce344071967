#include "Queues.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// The bridge listens before it is marked ready; a few tries cover a
// socket that is about to appear.
int connectToBridge(const std::string &socketPath)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "queue-relay: socket path %s is too long\n", socketPath.c_str());
        return -1;
    }
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    for (int attempt = 0; attempt < 100; attempt++) {
        int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0)
            break;
        if (connect(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
            return s;
        close(s);
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    fprintf(stderr, "queue-relay: cannot reach the bridge on %s: %s\n", socketPath.c_str(), strerror(errno));
    return -1;
}

}  // namespace

int runQueueRelay(const std::string &stateDir, const std::string &socketPath)
{
    const int bridge = connectToBridge(socketPath);
    if (bridge < 0)
        return 1;
    const int queue = openOwnQueue(HRX_MSGHNDLR_Q);
    if (queue < 0)
        return 1;
    fprintf(stderr, "queue-relay: serving %s for the bridge on %s\n", HRX_MSGHNDLR_Q, socketPath.c_str());
    announceReady(stateDir, "queue-relay");

    static IpmiMsg msg;
    while (!stopRequested()) {
        if (GetMsg(&msg, queue, 200) != 0)
            continue;
        const size_t size = IPMI_MSG_HEADER_SIZE + msg.Length;
        if (send(bridge, &msg, size, MSG_NOSIGNAL) != ssize_t(size)) {
            fprintf(stderr, "queue-relay: the bridge is gone: %s\n", strerror(errno));
            return 1;
        }
        ssize_t got;
        while ((got = recv(bridge, &msg, sizeof msg, 0)) < 0 && errno == EINTR) {
        }
        if (got <= 0) {
            fprintf(stderr, "queue-relay: the bridge is gone\n");
            return 1;
        }
        if (size_t(got) < IPMI_MSG_HEADER_SIZE)
            continue;  // no reply for this request
        if (size_t(got) != IPMI_MSG_HEADER_SIZE + msg.Length) {
            fprintf(stderr, "queue-relay: reply of %zd bytes with Length %u from the bridge, dropped\n", got,
                    unsigned(msg.Length));
            continue;
        }
        postReply(msg, "queue-relay");
    }
    return 0;
}

}  // namespace hrxboard
