/*
 * Carries whole messages over a local SOCK_SEQPACKET socket, which keeps their bounds itself, or
 * over TCP, where each message follows its size in 4 bytes, MSB first. sendRelayMessage() and
 * receiveRelayMessage() work on a single link. RelayGatherer puts a framed message together from
 * the pieces that arrive, for receiveRelayMessage() and for RelayServer. RelayServer polls the
 * listening socket and a fixed set of places for peers, and receive() gives its caller one whole
 * message with the number of its peer. The caller replies with send(), and may take a peer out of
 * the polling with hold() until release().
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
#include "hrxipmi/bytes.h"

namespace hrxboard {

namespace {

constexpr size_t kSizeBytes = RelayGatherer::kSizeBytes;

bool parsePort(const std::string &text, uint16_t *port)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 65535: "623" passes, "623x" leaves an x unread,
    // "70000" is beyond 0xFFFF, and 0 names no port to connect to.
    if (text.empty() || *end != '\0' || errno != 0 || value == 0 || value > 0xFFFF)
        return false;
    *port = uint16_t(value);
    return true;
}

bool unixAddress(const std::string &path, struct sockaddr_un *addr)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    // A path that fills sun_path is refused too, since its closing NUL needs the last byte; the
    // zeroed structure supplies that NUL.
    if (path.size() >= sizeof addr->sun_path)
        return false;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

struct sockaddr_in tcpAddress(const RelayAddress &address)
{
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The host is kept in network byte order, as inet_pton() gave it, and is copied as it is; only
    // the port is in host order and needs htons().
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
    // poll() also reports a hang-up or an error as ready, so a positive result promises only that
    // the next recv() won't wait for long: it may bring the end of the stream instead of data.
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, waitMs);
}

// Some of the size bytes that may come on a stream by the deadline
// (monotonicMs): how many in *got; false when the stream ends, fails or
// the deadline passes first.
bool readSome(int fd, uint8_t *to, size_t size, int64_t deadline, size_t *got)
{
    for (;;) {
        // The time left is worked out anew on each round, so signals and false wake-ups don't
        // stretch the deadline.
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        const int ready = waitReadable(fd, int(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        // MSG_DONTWAIT, because poll() can report data that recv() then doesn't find; EAGAIN goes
        // back to waiting under the deadline instead of blocking past it.
        const ssize_t n = recv(fd, to, size, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return false;
        if (n > 0) {
            *got = size_t(n);
            return true;
        }
    }
}

// Until fd can take more or the deadline (monotonicMs) passes.
bool waitWritable(int fd, int64_t deadline)
{
    for (;;) {
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLOUT, 0};
        const int ready = poll(&p, 1, int(left));
        if (ready > 0)
            return (p.revents & (POLLERR | POLLHUP)) == 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// All size bytes on a stream by the deadline; false when the other end
// has gone or has not taken them in time.
bool sendWhole(int fd, const uint8_t *at, size_t size, int flags, int64_t deadline)
{
    while (size > 0) {
        // Sends first and waits only when the socket's buffer is full. MSG_NOSIGNAL turns a peer
        // that has gone into an EPIPE error, where a SIGPIPE would end the process. A false return
        // may leave part of the message sent, so the stream can't carry another message after it.
        const ssize_t sent = send(fd, at, size, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN) {
            if (!waitWritable(fd, deadline))
                return false;
            continue;
        }
        if (sent <= 0)
            return false;
        at += sent;
        size -= size_t(sent);
    }
    return true;
}

void logBroken(const RelayGatherer &gathered)
{
    fprintf(stderr, "relay link: a message of %u bytes, beyond the %zu of a record: the link is broken\n",
            unsigned(gathered.claimed()), kRelayMessageMax);
}

}  // namespace

bool parseTcpAddress(const std::string &text, RelayAddress *address, const char *task)
{
    // Splits at the last colon; without one, the whole text is the port. The host must be a dotted
    // IPv4 address, as inet_pton() looks up no names. On failure *address is left as it was,
    // because parsePort() writes the port only once both parts have passed.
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
    bound.host = htonl(INADDR_LOOPBACK);
    int s = -1;
    if (link.stream) {
        const struct sockaddr_in addr = tcpAddress(bound);
        const int on = 1;
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR has to be set before bind(): it lets a restarted service take its port
        // again while connections of the former one still linger in TIME_WAIT.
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
        // A socket file left by an earlier run would make bind() fail with EADDRINUSE, so whatever
        // file has this name is removed first.
        unlink(addr.sun_path);
        s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s >= 0 && bind(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
            close(s);
            s = -1;
        }
    }
    if (s < 0 || listen(s, int(kRelayPeersMax)) != 0) {
        fprintf(stderr, "%s: %s: %s\n", task, relayAddressName(bound).c_str(), strerror(errno));
        if (s >= 0)
            close(s);
        return link;
    }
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
        // A signal, or a peer that gave up before it was accepted, says nothing about the
        // listening socket, so neither is logged. The caller gets a link without a descriptor in
        // both cases.
        if (errno != EINTR && errno != ECONNABORTED)
            fprintf(stderr, "%s: accepting a connection: %s\n", task, strerror(errno));
        return link;
    }
    if (link.stream) {
        // The top byte of the peer's address decides, so the whole 127 network passes, not just
        // the one address that listenForRelay() binds.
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
            // No system call has failed here, so errno is set by hand: callers report the reason
            // for a failed link from it.
            errno = ENAMETOOLONG;
            return link;
        }
        s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0)
            return link;
        rc = connect(s, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
    }
    if (rc != 0) {
        // close() may change errno, so the reason that connect() gave is kept across it.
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
    const int64_t deadline = monotonicMs() + kRelayRestMs;
    if (!link.stream) {
        for (;;) {
            // A SOCK_SEQPACKET socket takes a message whole or not at all, so there is no rest to
            // send. A signal leads to a new try at once, a full buffer to a wait until the
            // deadline.
            const ssize_t sent = send(link.fd, message, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0)
                return sent == ssize_t(size);
            if ((errno != EAGAIN && errno != EINTR) || (errno == EAGAIN && !waitWritable(link.fd, deadline)))
                return false;
        }
    }
    // The receiving gatherer takes a larger size for a broken link, so such a message is refused
    // before any byte goes out and the link stays usable.
    if (size > kRelayMessageMax)
        return false;
    // Size and message in one segment (MSG_MORE holds the size back for
    // the message): a request is one write, one reply one read.
    uint8_t header[kSizeBytes];
    // A message of 300 bytes (0x12C) goes behind the bytes 00 00 01 2C.
    hrxipmi::storeMsbFirst32(header, uint32_t(size));
    return sendWhole(link.fd, header, sizeof header, MSG_MORE, deadline) &&
           sendWhole(link.fd, static_cast<const uint8_t *>(message), size, 0, deadline);
}

ssize_t receiveRelayMessage(const RelayLink &link, void *buffer, int waitMs)
{
    // The result has three cases: -1 when nothing came in waitMs or a signal cut the wait short,
    // and the link is still good; 0 when the link has ended, broken or stalled within a message;
    // otherwise the message's size. The buffer must have room for kRelayMessageMax bytes.
    if (waitReadable(link.fd, waitMs) <= 0)
        return -1;
    if (!link.stream) {
        const ssize_t got = recv(link.fd, buffer, kRelayMessageMax, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return -1;
        return got < 0 ? 0 : got;
    }
    // waitMs covers only the wait for the first byte. From there the size and the message together
    // have kRelayRestMs, so a peer that stalls halfway can't hold the caller longer.
    const int64_t deadline = monotonicMs() + kRelayRestMs;
    // A new gatherer for each call loses nothing: next() offers no more room than the current
    // message needs, so bytes of a following message stay in the socket.
    RelayGatherer gathered;
    for (;;) {
        size_t room = 0, got = 0;
        uint8_t *at = gathered.next(&room);
        if (!readSome(link.fd, at, room, deadline, &got))
            return 0;
        switch (gathered.took(got)) {
        case RelayGatherer::kPartial: break;
        case RelayGatherer::kBroken: logBroken(gathered); return 0;
        case RelayGatherer::kWhole:
            memcpy(buffer, gathered.message(), gathered.size());
            return ssize_t(gathered.size());
        }
    }
}

uint8_t *RelayGatherer::next(size_t *room)
{
    *room = bytes_.size() - got_;
    // The room ends where the known part of the message ends: first at the size field, then, once
    // took() has read the size, at the message's last byte. The pointer holds only until took(),
    // whose resize may move the bytes.
    return bytes_.data() + got_;
}

RelayGatherer::State RelayGatherer::took(size_t n)
{
    got_ += n;
    if (got_ < bytes_.size())
        return kPartial;
    // The buffer's length tells the stage: exactly kSizeBytes while the size is awaited, more once
    // the message is. That works because a size of 0 is refused below, so a message makes the
    // buffer longer by at least one byte.
    if (bytes_.size() > kSizeBytes)
        return kWhole;
    const uint32_t length = claimed();
    // Checked before the resize, so a peer's claimed size can't make this allocate more than one
    // record's worth.
    if (length == 0 || length > kRelayMessageMax)
        return kBroken;
    bytes_.resize(kSizeBytes + length);
    return kPartial;
}

uint32_t RelayGatherer::claimed() const
{
    return hrxipmi::loadMsbFirst32(bytes_.data());
}

void RelayGatherer::reset()
{
    // Back to awaiting a size. After kWhole this must come before the next read: next() would
    // offer no room, and a recv() of 0 bytes returns 0, which reads as a peer that has gone. The
    // memory of a large message is given up too, so that an idle peer doesn't keep it.
    bytes_.resize(kSizeBytes);
    bytes_.shrink_to_fit();
    got_ = 0;
}

// The places are made once, and a peer's number is its index among them. A place with a descriptor
// below 0 is free; after a drop its number may go to another peer, so a caller must not keep a
// number past that.
RelayServer::RelayServer(const RelayLink &listening, const char *task)
    : listening_(listening), task_(task), peers_(kRelayPeersMax)
{
}

RelayServer::~RelayServer()
{
    // Closes the peers' links only; the listening socket is left open here.
    for (Peer &p : peers_)
        if (p.link.fd >= 0)
            close(p.link.fd);
}

size_t RelayServer::connected() const
{
    size_t n = 0;
    for (const Peer &p : peers_)
        n += p.link.fd >= 0;
    return n;
}

RelayLink RelayServer::link(int peer) const
{
    // The copy shares the descriptor, which still belongs to the server: the caller must not close
    // it.
    return peers_[size_t(peer)].link;
}

void RelayServer::drop(int peer, const char *why)
{
    Peer &p = peers_[size_t(peer)];
    if (p.link.fd < 0)
        return;
    fprintf(stderr, "%s: a peer %s, its link closed\n", task_, why);
    close(p.link.fd);
    // A fresh Peer also clears the hold and any half-gathered message, which the next peer in this
    // place would otherwise inherit.
    p = Peer();
}

bool RelayServer::send(int peer, const void *message, size_t size)
{
    if (sendRelayMessage(peers_[size_t(peer)].link, message, size))
        return true;
    // A failed send may have left part of a message on the stream, and the peer could no longer
    // tell where the next begins, so the link is closed. After false the peer's number is no
    // longer valid.
    drop(peer, "did not take its reply");
    return false;
}

void RelayServer::hold(int peer)
{
    // A held peer is not polled, has no message deadline and can't lose its place to a new one.
    // What it sends meanwhile waits in its socket.
    peers_[size_t(peer)].held = true;
}

void RelayServer::release(int peer)
{
    Peer &p = peers_[size_t(peer)];
    p.held = false;
    // Idle time counts from here; otherwise a peer held through a long run could be dropped as
    // idle right after it.
    p.lastMs = monotonicMs();
}

void RelayServer::keepOnly(int peer)
{
    for (size_t i = 0; i < peers_.size(); i++)
        if (int(i) != peer && peers_[i].link.fd >= 0) {
            // Closed without shutdown(): in a forked process this gives up only that process's
            // descriptors, and the parent's connections go on.
            close(peers_[i].link.fd);
            peers_[i] = Peer();
        }
    if (listening_.fd >= 0)
        close(listening_.fd);
    // receive() leaves the listening socket out of its poll when this is below 0.
    listening_.fd = -1;
}

int RelayServer::place()
{
    const int64_t now = monotonicMs();
    int idlest = -1;
    for (size_t i = 0; i < peers_.size(); i++) {
        const Peer &p = peers_[i];
        // A free place is taken before any peer is made to leave.
        if (p.link.fd < 0)
            return int(i);
        // Only a peer that is neither held nor partway through a message may be put out; among
        // those the one with the oldest lastMs is chosen. Of two idle for 5 s and 9 s, it is the
        // second.
        if (!p.held && !p.gathered.begun() && (idlest < 0 || p.lastMs < peers_[size_t(idlest)].lastMs))
            idlest = int(i);
    }
    // Even the idlest keeps its place until it has been quiet for kRelayIdleMs, so a burst of new
    // connections can't push out peers in use.
    if (idlest < 0 || now - peers_[size_t(idlest)].lastMs < kRelayIdleMs)
        return -1;
    drop(idlest, "idle longest gave its place to a new one");
    return idlest;
}

int RelayServer::adopt(const RelayLink &peer)
{
    // The descriptor is taken over in either case: kept in a place, or closed when there is none.
    const int at = place();
    if (at < 0) {
        fprintf(stderr, "%s: %zu peers connected and none idle for %d ms: a new one refused\n", task_, peers_.size(),
                kRelayIdleMs);
        close(peer.fd);
        return -1;
    }
    peers_[size_t(at)].link = peer;
    peers_[size_t(at)].lastMs = monotonicMs();
    return at;
}

void RelayServer::acceptOne()
{
    const RelayLink peer = acceptRelay(listening_, task_);
    if (peer.fd >= 0 && adopt(peer) >= 0)
        fprintf(stderr, "%s: a peer connected (%zu of %zu)\n", task_, connected(), peers_.size());
}

bool RelayServer::readPeer(size_t i, void *buffer, size_t *size)
{
    // True means one whole message in buffer. False means that nothing is complete yet or that the
    // peer was dropped; receive() goes on to the next peer in both cases.
    Peer &p = peers_[i];
    if (!p.link.stream) {
        const ssize_t got = recv(p.link.fd, buffer, kRelayMessageMax, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return false;
        if (got <= 0) {
            drop(int(i), "has gone");
            return false;
        }
        *size = size_t(got);
        p.lastMs = monotonicMs();
        return true;
    }
    // Reads until the message is whole or the socket is empty, commonly one round for the size and
    // one for the message. Only one message is taken per call; a second one in the socket makes
    // the next poll() report the peer again.
    for (;;) {
        size_t room = 0;
        uint8_t *at = p.gathered.next(&room);
        const ssize_t got = recv(p.link.fd, at, room, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return false;
        if (got <= 0) {
            drop(int(i), p.gathered.begun() ? "has gone within a message" : "has gone");
            return false;
        }
        // Has to come before took() counts these bytes. The clock starts at a message's first byte
        // and isn't set again, so a peer that sends a byte now and then gains no time.
        if (!p.gathered.begun())
            p.begunMs = monotonicMs();
        switch (p.gathered.took(size_t(got))) {
        case RelayGatherer::kPartial: break;
        case RelayGatherer::kBroken:
            logBroken(p.gathered);
            drop(int(i), "broke the framing");
            return false;
        case RelayGatherer::kWhole:
            *size = p.gathered.size();
            memcpy(buffer, p.gathered.message(), *size);
            p.gathered.reset();
            p.lastMs = monotonicMs();
            return true;
        }
    }
}

void RelayServer::dropSlow(int64_t now)
{
    for (size_t i = 0; i < peers_.size(); i++) {
        const Peer &p = peers_[i];
        // The same conditions as in nextDeadline(): if that named a peer which this passes over,
        // receive() would poll again and again with a timeout of 0.
        if (p.link.fd >= 0 && !p.held && p.gathered.begun() && now - p.begunMs >= kRelayRestMs)
            drop(int(i), "did not finish its message in time");
    }
}

int64_t RelayServer::nextDeadline() const
{
    // The earliest time at which a started message runs out, or -1 when none is under way. With
    // messages begun at 1000 and 1400 ms it is 1000 + kRelayRestMs.
    int64_t next = -1;
    for (const Peer &p : peers_)
        if (p.link.fd >= 0 && !p.held && p.gathered.begun() && (next < 0 || p.begunMs + kRelayRestMs < next))
            next = p.begunMs + kRelayRestMs;
    return next;
}

int RelayServer::receive(void *buffer, int waitMs, size_t *size)
{
    const int64_t end = waitMs < 0 ? -1 : monotonicMs() + waitMs;
    std::vector<struct pollfd> fds;
    std::vector<size_t> which;
    for (;;) {
        const int64_t now = monotonicMs();
        // Done before the list is built, so that a link closed here isn't polled.
        dropSlow(now);
        fds.clear();
        which.clear();
        // The listening socket, when there is one, takes fds[0] and moves the peers up by one: the
        // peer which[j] is at fds[first + j].
        const size_t first = listening_.fd >= 0 ? 1 : 0;
        if (first)
            fds.push_back({listening_.fd, POLLIN, 0});
        for (size_t i = 0; i < peers_.size(); i++)
            if (peers_[i].link.fd >= 0 && !peers_[i].held) {
                fds.push_back({peers_[i].link.fd, POLLIN, 0});
                which.push_back(i);
            }
        int64_t until = nextDeadline();
        if (end >= 0 && (until < 0 || end < until))
            until = end;
        // Waits until the caller's limit or the nearest message deadline, whichever is first: at
        // 4000 ms, with the limit at 5000 and a deadline at 4200, for 200 ms. A time already past
        // gives 0, a look without waiting.
        const int timeout = until < 0 ? -1 : int(until > now ? until - now : 0);
        const int ready = poll(fds.data(), nfds_t(fds.size()), timeout);
        // A signal ends the call here as well, so the caller can look at its stop request.
        if (ready < 0)
            return -1;
        if (first && (fds[0].revents & POLLIN))
            acceptOne();
        for (size_t k = 0; ready > 0 && k < which.size(); k++) {
            // Starts after the peer served last, so a busy one can't keep the others waiting. With
            // three peers and turn_ at 2 the order is 2, 0, 1; once 2 is served, turn_ is 3 and
            // the next round starts at 0.
            const size_t j = (turn_ + k) % which.size();
            // Any event counts, not just POLLIN: a hang-up or an error has to reach readPeer(),
            // whose recv() finds that the peer has gone.
            if (fds[first + j].revents == 0)
                continue;
            if (readPeer(which[j], buffer, size)) {
                turn_ = j + 1;
                return int(which[j]);
            }
        }
        // Looked at only after a round of polling, so a waitMs of 0 still takes a message that is
        // already there.
        if (end >= 0 && monotonicMs() >= end)
            return -1;
    }
}

}  // namespace hrxboard
