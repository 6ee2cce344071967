// The link between the queue relay and the bridge (see
// MessageHandlerRelay.h). On one machine it is a local socket
// (SOCK_SEQPACKET), which keeps each message apart. Where the relay runs on another machine (the system
// tier's MIPS machine, which reaches the bridge through its emulator's
// network) it is TCP, a stream: there each message goes as its size, 4
// bytes MSB first, and that many bytes. The bridge listens on loopback
// only and takes no connection from anywhere else; either end bounds
// every wait on the other.
#ifndef HRXBOARD_RELAYLINK_H
#define HRXBOARD_RELAYLINK_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hrxapi/core.h"

namespace hrxboard {

// Where the link is: a local socket's path, or a TCP address. The
// bridge listens on loopback whatever host is given (on port 0, one that
// the kernel picks).
struct RelayAddress {
    std::string socketPath;
    bool tcp = false;
    in_addr_t host = htonl(INADDR_LOOPBACK);  // network order
    uint16_t port = 0;
};

// A TCP address from an option: "HOST:PORT" (HOST a numeric IPv4
// address, PORT not 0) or, for loopback, "PORT". False (logged after
// task) when it is neither.
bool parseTcpAddress(const std::string &text, RelayAddress *address, const char *task);

// The address as the logs show it: the path, or HOST:PORT.
std::string relayAddressName(const RelayAddress &address);

// One end of the link: stream tells how messages are kept apart.
struct RelayLink {
    int fd = -1;
    bool stream = false;
};

// The largest message: a whole record.
constexpr size_t kRelayMessageMax = sizeof(IpmiMsg);
// The answer to a request that has no reply to post: a single byte.
constexpr size_t kRelayNoReply = 1;
// Once a message has begun on a stream, the time its rest may take.
constexpr int kRelayRestMs = 2000;

// The listening end (the bridge's, or another service's on the same
// framing); fd -1 (logged after task) when it can't be made.
RelayLink listenForRelay(const RelayAddress &address, const char *task);

// The next peer that connects to a listening end; fd -1 when none did
// (a signal, or an error: logged after task), or when the one that did
// is not on loopback (refused, logged).
RelayLink acceptRelay(const RelayLink &listening, const char *task);

// The connecting end (the relay's); fd -1 when the listening end can't
// be reached (errno tells why).
RelayLink connectToBridge(const RelayAddress &address);

// Sends one message whole (size at most kRelayMessageMax); false when
// the other end has gone, or has not taken it within kRelayRestMs.
bool sendRelayMessage(const RelayLink &link, const void *message, size_t size);

// Receives one message into buffer (kRelayMessageMax bytes), waiting for
// it at most waitMs (-1: for as long as it takes). Returns its size; 0
// when the other end has gone or broke the link (on a stream, a size
// out of range or a message that stops half way: nothing after it can
// be read as a message); -1 when none began in time or a signal came.
ssize_t receiveRelayMessage(const RelayLink &link, void *buffer, int waitMs);

// A stream's message gathered from its bytes as they come: next() is
// where the next bytes go and how many of them belong to the message
// (the rest of its size, then the rest of the message), took() counts
// those that came.
class RelayGatherer {
public:
    enum State { kPartial, kWhole, kBroken };
    // Where up to *room bytes go.
    uint8_t *next(size_t *room);
    // n bytes came at next(): kWhole when the message is whole (message()
    // and size() then hold it until the next reset()), kBroken when its
    // size is out of range (nothing after it can be read as a message).
    State took(size_t n);
    bool begun() const { return got_ > 0; }
    // The size that the message's first bytes claim.
    uint32_t claimed() const;
    const uint8_t *message() const { return bytes_.data() + kSizeBytes; }
    size_t size() const { return bytes_.size() - kSizeBytes; }
    void reset();

    static constexpr size_t kSizeBytes = 4;

private:
    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kSizeBytes);
    size_t got_ = 0;
};

// The peers of a listening end, served side by side: each one's messages
// are gathered as they arrive, so that a peer that is idle, or stops
// within a message, never holds up another. A peer whose message has
// begun and is not whole within kRelayRestMs, or that does not take a
// reply within it, is dropped. At most kRelayPeersMax are connected; one
// more takes the place of the one idle longest when that one has sent
// nothing for kRelayIdleMs, and is refused otherwise. An idle peer keeps
// its place until then: the system tier's emulator opens its one stream
// when the machine starts, long before the machine's first message, and
// cannot open it again.
constexpr size_t kRelayPeersMax = 8;
constexpr int kRelayIdleMs = 5000;

class RelayServer {
public:
    // listening: from listenForRelay (fd -1: peers come by adopt alone);
    // it stays the caller's. task names the logs.
    RelayServer(const RelayLink &listening, const char *task);
    ~RelayServer();
    RelayServer(const RelayServer &) = delete;
    RelayServer &operator=(const RelayServer &) = delete;

    // The next whole message of any peer into buffer (kRelayMessageMax
    // bytes), waiting at most waitMs (-1: for as long as it takes): its
    // peer's number, with its size in *size; -1 when none came in time or
    // a signal came.
    int receive(void *buffer, int waitMs, size_t *size);
    // A reply to a peer; false, and the peer dropped, when it can't go.
    bool send(int peer, const void *message, size_t size);
    // A held peer's messages wait, and it is not dropped for being idle,
    // until it is released (while something of its own goes on).
    void hold(int peer);
    void release(int peer);
    void drop(int peer, const char *why);
    // A peer that is connected already (the fuzzer's, the tests'); -1
    // when every place is taken (its descriptor is then closed).
    int adopt(const RelayLink &peer);
    RelayLink link(int peer) const;
    size_t connected() const;
    // In a process of its own that serves peer alone: closes the others'
    // descriptors, and the listening end's, in this process only.
    void keepOnly(int peer);

private:
    struct Peer {
        RelayLink link;
        RelayGatherer gathered;
        int64_t begunMs = 0;  // when the message being gathered began
        int64_t lastMs = 0;   // when the last message was whole
        bool held = false;
    };
    void acceptOne();
    int place();
    // Reads what peer i has sent; true when a message is whole (for a
    // stream, in its gatherer; for packets, in buffer with *size).
    bool readPeer(size_t i, void *buffer, size_t *size);
    void dropSlow(int64_t now);
    int64_t nextDeadline() const;

    RelayLink listening_;
    const char *task_;
    std::vector<Peer> peers_;  // kRelayPeersMax places; link.fd -1: free
    size_t turn_ = 0;          // the peer read first in the next round
};

}  // namespace hrxboard

#endif
