// The link between the queue relay and the bridge (see Queues.h). On one
// machine it is a local socket (SOCK_SEQPACKET), which keeps each
// message apart. Where the relay runs on another machine (the system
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
// the other end has gone.
bool sendRelayMessage(const RelayLink &link, const void *message, size_t size);

// Receives one message into buffer (kRelayMessageMax bytes), waiting for
// it at most waitMs (-1: for as long as it takes). Returns its size; 0
// when the other end has gone or broke the link (on a stream, a size
// out of range or a message that stops half way: nothing after it can
// be read as a message); -1 when none began in time or a signal came.
ssize_t receiveRelayMessage(const RelayLink &link, void *buffer, int waitMs);

}  // namespace hrxboard

#endif
