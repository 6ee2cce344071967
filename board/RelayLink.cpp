/*
 * Carries records between the two ends of the relay link, each message arriving whole whatever
 * socket lies beneath. One end is made by listenForRelay and then acceptRelay for each peer, the
 * other by connectToBridge; all three return a RelayLink whose fd stays -1 on failure. Its stream
 * flag, taken from the address or the listening link, picks the framing in sendRelayMessage and
 * receiveRelayMessage, so both ends must use the same kind of address. The caller owns the
 * descriptor and closes it; there is no destructor here to do so.
 */
#include "RelayLink.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tasks.h"
#include "hrx/bytes.h"

namespace hrxboard {

namespace {

constexpr size_t kSizeBytes = 4;

// Accepts decimal text for 1 to 65535 and writes port on success alone: "623" passes, while "80x"
// stops at the x and "70000" is beyond 0xFFFF.
bool parsePort(const std::string &text, uint16_t *port)
{
    char *end = nullptr;
    // strtoul sets errno on overflow but doesn't clear it on success, so an old error would
    // otherwise reject a good port.
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value == 0 || value > 0xFFFF)
        return false;
    *port = uint16_t(value);
    return true;
}

bool unixAddress(const std::string &path, struct sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // One byte must stay free for the terminating zero, which the cleared structure supplies: with
    // the 108 bytes of Linux, a path may have 107.
    if (path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

struct sockaddr_in tcpAddress(const RelayAddress &address)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address.host;
    addr.sin_port = htons(address.port);
    return addr;
}

// Small records go out at once rather than wait for an acknowledgement.
void sendAtOnce(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Until fd is readable or waitMs is out (-1: without end): > 0 readable,
// 0 out of time, < 0 a signal or an error.
int waitReadable(int fd, int waitMs)
{
    // A hang-up or a socket error also counts as readable; the recv that follows tells which it
    // was.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, waitMs);
}

// Exactly size bytes of a stream by the deadline (monotonicMs);
// false when the stream ends, fails or the deadline passes first.
bool readExactly(int fd, uint8_t *to, size_t size, int64_t deadline)
{
    while (size > 0) {
        const int64_t left = deadline - monotonicMs();
        // This check also keeps a negative timeout from poll, which would take it as a wait
        // without end.
        if (left <= 0)
            return false;
        const int ready = waitReadable(fd, int(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t got = recv(fd, to, size, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (got > 0) {
            to += got;
            size -= size_t(got);
        }
    }
    return true;
}

// All size bytes on a stream; false when the other end has gone.
bool sendWhole(int fd, const uint8_t *at, size_t size, int flags)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a lost peer into an EPIPE error; without it SIGPIPE would end the
        // process. A failure part way leaves a cut message on the stream, so the link can't be
        // used for another.
        const ssize_t sent = send(fd, at, size, MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        size -= size_t(sent);
    }
    return true;
}

}  // namespace

bool parseTcpAddress(const std::string &text, RelayAddress *address, const char *task)
{
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    struct in_addr in;
    if (inet_pton(AF_INET, host.c_str(), &in) != 1 || !parsePort(port, &address->port)) {
        fprintf(stderr, "%s: %s is no TCP address (HOST:PORT, or PORT on loopback)\n", task, text.c_str());
        return false;
    }
    address->tcp = true;
    address->host = in.s_addr;
    return true;
}

std::string relayAddressName(const RelayAddress &address)
{
    if (!address.tcp)
        return address.socketPath;
    char host[INET_ADDRSTRLEN] = "?";
    struct in_addr in = {address.host};
    inet_ntop(AF_INET, &in, host, sizeof host);
    return std::string(host) + ":" + std::to_string(address.port);
}

RelayLink listenForRelay(const RelayAddress &address, const char *task)
{
    RelayLink link;
    link.stream = address.tcp;
    // Loopback only: the relay's machine reaches it through its
    // emulator, which connects from there.
    RelayAddress bound = address;
    // Replaces whatever host the caller gave; the log line below names this address, not the
    // caller's.
    bound.host = htonl(INADDR_LOOPBACK);
    int s = -1;
    if (link.stream) {
        const struct sockaddr_in addr = tcpAddress(bound);
        const int on = 1;
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets a restarted listener bind while connections of the previous one still
        // linger in TIME_WAIT.
        if (s >= 0 && (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                       bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0)) {
            close(s);
            s = -1;
        }
    } else {
        struct sockaddr_un addr;
        if (!unixAddress(address.socketPath, &addr)) {
            fprintf(stderr, "%s: socket path %s is too long\n", task, address.socketPath.c_str());
            return link;
        }
        // A socket file left by an earlier run would make bind fail with EADDRINUSE.
        unlink(addr.sun_path);
        s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s >= 0 && bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
            close(s);
            s = -1;
        }
    }
    if (s < 0 || listen(s, 1) != 0) {
        fprintf(stderr, "%s: %s: %s\n", task, relayAddressName(bound).c_str(), strerror(errno));
        if (s >= 0)
            close(s);
        return link;
    }
    // Set last, so that each earlier return hands back fd -1.
    link.fd = s;
    return link;
}

RelayLink acceptRelay(const RelayLink &listening, const char *task)
{
    RelayLink link;
    link.stream = listening.stream;
    struct sockaddr_in peer = {};
    socklen_t size = sizeof peer;
    const int fd = accept4(listening.fd, link.stream ? reinterpret_cast<struct sockaddr *>(&peer) : nullptr,
                           link.stream ? &size : nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // A signal or a peer that gave up before it was accepted is no fault of the listener:
        // nothing is logged and the caller may accept again.
        if (errno != EINTR && errno != ECONNABORTED)
            fprintf(stderr, "%s: accepting a connection: %s\n", task, strerror(errno));
        return link;
    }
    if (link.stream) {
        // Compares the first octet, so all of 127.x.x.x passes: 0x7F000001 >> 24 is 0x7F, which is
        // IN_LOOPBACKNET.
        if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != IN_LOOPBACKNET) {
            char name[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, name, sizeof name);
            fprintf(stderr, "%s: a connection from %s, not from loopback, refused\n", task, name);
            close(fd);
            return link;
        }
        sendAtOnce(fd);
    }
    link.fd = fd;
    return link;
}

RelayLink connectToBridge(const RelayAddress &address)
{
    RelayLink link;
    link.stream = address.tcp;
    int s;
    int rc;
    if (link.stream) {
        const struct sockaddr_in addr = tcpAddress(address);
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return link;
        rc = connect(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
        if (rc == 0)
            sendAtOnce(s);
    } else {
        struct sockaddr_un addr;
        if (!unixAddress(address.socketPath, &addr)) {
            // unixAddress makes no system call that would set errno, yet the caller reads the
            // reason there.
            errno = ENAMETOOLONG;
            return link;
        }
        s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0)
            return link;
        rc = connect(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
    }
    if (rc != 0) {
        // close may overwrite errno, and the caller needs the reason connect gave.
        const int why = errno;
        close(s);
        errno = why;
        return link;
    }
    link.fd = s;
    return link;
}

bool sendRelayMessage(const RelayLink &link, const void *message, size_t size)
{
    // A SOCK_SEQPACKET send takes the message whole or fails, so no loop is needed.
    if (!link.stream)
        return send(link.fd, message, size, MSG_NOSIGNAL) == ssize_t(size);
    if (size > kRelayMessageMax)
        return false;
    // Size and message in one segment (MSG_MORE holds the size back for
    // the message): a request is one write, one reply one read.
    uint8_t header[kSizeBytes];
    // A message of 300 bytes is preceded by 00 00 01 2C.
    hrx::storeMsbFirst32(header, uint32_t(size));
    return sendWhole(link.fd, header, sizeof header, MSG_MORE) &&
           sendWhole(link.fd, static_cast<const uint8_t *>(message), size, 0);
}

ssize_t receiveRelayMessage(const RelayLink &link, void *buffer, int waitMs)
{
    if (waitReadable(link.fd, waitMs) <= 0)
        return -1;
    if (!link.stream) {
        // MSG_DONTWAIT keeps waitMs the limit even if poll's report no longer holds; that case
        // returns -1, as if nothing had begun.
        const ssize_t got = recv(link.fd, buffer, kRelayMessageMax, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return -1;
        return got < 0 ? 0 : got;
    }
    // One deadline covers size and body together, and arriving bytes don't extend it: if the size
    // takes 500 ms, the body has 1500 left.
    const int64_t deadline = monotonicMs() + kRelayRestMs;
    uint8_t size[kSizeBytes];
    if (!readExactly(link.fd, size, sizeof size, deadline))
        return 0;
    const uint32_t length = hrx::loadMsbFirst32(size);
    // Checked before the body is read, as buffer holds kRelayMessageMax bytes. Zero is refused
    // because a return of 0 already means a lost link, so a sender must give at least one byte.
    if (length == 0 || length > kRelayMessageMax) {
        fprintf(stderr, "relay link: a message of %u bytes, beyond the %zu of a record: the link is broken\n",
                unsigned(length), kRelayMessageMax);
        return 0;
    }
    if (!readExactly(link.fd, static_cast<uint8_t *>(buffer), length, deadline))
        return 0;
    return ssize_t(length);
}

}  // namespace hrxboard
