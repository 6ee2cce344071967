// The link between the queue relay and the bridge: whole messages on
// either kind of link, a stream that breaks its framing or stalls
// within a message ends the link within its bound, and the TCP end of
// the bridge is on loopback only.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "RelayLink.h"

namespace {

using hrxboard::kRelayMessageMax;
using hrxboard::RelayLink;
using Bytes = std::vector<uint8_t>;

// The two ends of a local link of one kind.
struct LinkPair {
    // Both ends belong to the pair, and the destructor closes them. A copy of the pair would close
    // the same descriptors twice, so the tests keep pairs as locals or point to them.
    RelayLink a, b;
    explicit LinkPair(bool stream)
    {
        int fds[2];
        // A SOCK_SEQPACKET socket keeps message boundaries itself. A SOCK_STREAM socket doesn't,
        // so there each message needs its size in front.
        if (socketpair(AF_UNIX, stream ? SOCK_STREAM : SOCK_SEQPACKET, 0, fds) == 0) {
            a = {fds[0], stream};
            b = {fds[1], stream};
        }
    }
    ~LinkPair()
    {
        closeEnd(a);
        closeEnd(b);
    }
    // Marking the end as closed lets a test close it early: the destructor then skips it instead
    // of closing a number that may since belong to another descriptor.
    static void closeEnd(RelayLink &end)
    {
        if (end.fd >= 0)
            close(end.fd);
        end.fd = -1;
    }
};

// Bytes run 1, 8, 15 and so on, wrapping at 256. The step is odd, so the pattern repeats after 256
// bytes and a shift by fewer shows up as a mismatch.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = uint8_t(i * 7 + 1);
    return bytes;
}

// The parameter is LinkPair's stream flag: true for a stream, false for local packets.
class RelayLinkKinds : public ::testing::TestWithParam<bool> {};

TEST_P(RelayLinkKinds, MessagesArriveWholeAndApart)
{
    LinkPair link(GetParam());
    ASSERT_GE(link.a.fd, 0);
    static uint8_t got[kRelayMessageMax];
    // The no-reply byte, a bare header, a whole record of the largest size.
    for (const size_t size : {size_t(1), size_t(IPMI_MSG_HEADER_SIZE), kRelayMessageMax}) {
        SCOPED_TRACE(size);
        const Bytes sent = pattern(size);
        // Two messages go out before either is read, so a receiver that takes whatever has arrived
        // would run them together. This thread is also the reader, so the socket's buffers must
        // hold both.
        ASSERT_TRUE(hrxboard::sendRelayMessage(link.a, sent.data(), sent.size()));
        ASSERT_TRUE(hrxboard::sendRelayMessage(link.a, sent.data(), 1));
        ASSERT_EQ(hrxboard::receiveRelayMessage(link.b, got, 1000), ssize_t(size));
        EXPECT_EQ(Bytes(got, got + size), sent);
        ASSERT_EQ(hrxboard::receiveRelayMessage(link.b, got, 1000), 1);
        EXPECT_EQ(got[0], sent[0]);
    }
}

TEST_P(RelayLinkKinds, NothingSentIsNoMessageWithinTheWait)
{
    LinkPair link(GetParam());
    static uint8_t got[kRelayMessageMax];
    // A wait that runs out gives -1 and leaves the link usable, while 0 means that the link has
    // ended. Callers must keep the two apart.
    EXPECT_EQ(hrxboard::receiveRelayMessage(link.b, got, 50), -1);
}

TEST_P(RelayLinkKinds, AnEndThatHasGoneEndsTheLink)
{
    LinkPair link(GetParam());
    LinkPair::closeEnd(link.a);
    static uint8_t got[kRelayMessageMax];
    EXPECT_EQ(hrxboard::receiveRelayMessage(link.b, got, 1000), 0);
    const uint8_t one = 1;
    // The send must fail by its return value. A plain write to a stream whose peer has gone raises
    // SIGPIPE, which by default would end the whole test program.
    EXPECT_FALSE(hrxboard::sendRelayMessage(link.b, &one, 1));
}

INSTANTIATE_TEST_SUITE_P(LocalAndStream, RelayLinkKinds, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Stream" : "LocalPackets";
                         });

// What a stream's other end sends, as raw bytes, and whether it closes
// after them.
struct BrokenStream {
    const char *name;
    // The bytes include the size field: four bytes, highest first, ahead of the message.
    Bytes raw;
    // When false, the other end stays open and silent, so no end of file helps the receiver and it
    // has to stop by its own time limit.
    bool closes;
};

// GoogleTest finds this by argument type and prints the case's name in place of the object's raw
// bytes.
void PrintTo(const BrokenStream &c, std::ostream *os)
{
    *os << c.name;
}

class RelayLinkBrokenStream : public ::testing::TestWithParam<BrokenStream> {};

TEST_P(RelayLinkBrokenStream, EndsTheLinkWithinItsBound)
{
    LinkPair link(true);
    const Bytes &raw = GetParam().raw;
    // Written straight to the descriptor, since sendRelayMessage would frame the bytes properly.
    ASSERT_EQ(write(link.a.fd, raw.data(), raw.size()), ssize_t(raw.size()));
    if (GetParam().closes)
        LinkPair::closeEnd(link.a);
    static uint8_t got[kRelayMessageMax];
    const auto start = std::chrono::steady_clock::now();
    // The result is 0 and not -1: once the framing is lost, the start of the next message can't be
    // found, so waiting longer is no use.
    EXPECT_EQ(hrxboard::receiveRelayMessage(link.b, got, 1000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(hrxboard::kRelayRestMs + 2000));
}

// The size is one more than the record asserted below, the smallest that has to be refused.
constexpr uint8_t kBeyondARecord[] = {0x00, 0x00, 0xF0, 0x31};  // 61489 bytes
// If the record grew, 61489 would become a valid size and the case would test a stall instead.
static_assert(sizeof(IpmiMsg) == 0xF030, "a record is 61488 bytes");

// StallsWithinTheSize sends two of the size's four bytes. StallsWithinTheMessage announces eight
// bytes and sends three, leaving five to wait for.
INSTANTIATE_TEST_SUITE_P(Cases, RelayLinkBrokenStream,
                         ::testing::Values(BrokenStream{"SizeBeyondARecord", Bytes(kBeyondARecord, kBeyondARecord + 4),
                                                        false},
                                           BrokenStream{"SizeZero", Bytes{0, 0, 0, 0}, false},
                                           BrokenStream{"StallsWithinTheSize", Bytes{0, 0}, false},
                                           BrokenStream{"StallsWithinTheMessage", Bytes{0, 0, 0, 8, 1, 2, 3}, false},
                                           BrokenStream{"ClosesWithinTheMessage", Bytes{0, 0, 0, 8, 1, 2, 3}, true}),
                         [](const ::testing::TestParamInfo<BrokenStream> &info) { return info.param.name; });

// A serving end's peers side by side: a message that comes in pieces is
// gathered, a silent peer and one that stops within a message hold up
// no other, and the one that stopped is dropped within the bound.
TEST(RelayServer, ServesEachPeerAsItsMessagesComeWhole)
{
    // The server is given a default link, and its peers in this test come through adopt.
    hrxboard::RelayServer server(RelayLink(), "test");
    LinkPair idle(true), slow(true), pieces(true), packets(false);
    for (LinkPair *pair : {&idle, &slow, &pieces, &packets}) {
        ASSERT_GE(server.adopt(pair->b), 0);
        // Without this, the pair's destructor would close a descriptor that the server now owns.
        pair->b.fd = -1;  // the server's now
    }
    EXPECT_EQ(server.connected(), 4u);
    // Announces nine bytes and sends one, so this peer's time limit is running while the others
    // are served.
    const uint8_t begun[] = {0, 0, 0, 9, 1};
    ASSERT_EQ(write(slow.a.fd, begun, sizeof begun), ssize_t(sizeof begun));
    const Bytes whole = {0, 0, 0, 3, 7, 8, 9};
    static uint8_t got[kRelayMessageMax];
    size_t size = 0;
    // The first cut falls inside the size field, the second after the size and one byte of the
    // message.
    for (const size_t cut : {size_t(2), size_t(5)}) {
        ASSERT_EQ(write(pieces.a.fd, whole.data(), cut), ssize_t(cut));
        // No message is complete yet. The server must keep the piece between calls, because the
        // rest is read by a later receive.
        EXPECT_EQ(server.receive(got, 50, &size), -1);
        ASSERT_EQ(write(pieces.a.fd, whole.data() + cut, whole.size() - cut), ssize_t(whole.size() - cut));
        const auto start = std::chrono::steady_clock::now();
        const int peer = server.receive(got, 1000, &size);
        // Well under the 1000 ms wait, so receive has to return as soon as one message is whole,
        // whatever the idle and slow peers do.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        ASSERT_GE(peer, 0);
        EXPECT_EQ(Bytes(got, got + size), (Bytes{7, 8, 9}));
        // The number that receive returned selects the peer that gets the answer.
        ASSERT_TRUE(server.send(peer, got, size));
        EXPECT_EQ(hrxboard::receiveRelayMessage(pieces.a, got, 1000), 3);
    }
    // No size goes in front here: on a packet link the packet itself is the message.
    const uint8_t packet[] = {4, 5};
    ASSERT_EQ(write(packets.a.fd, packet, sizeof packet), ssize_t(sizeof packet));
    ASSERT_GE(server.receive(got, 1000, &size), 0);
    EXPECT_EQ(size, 2u);
    // Past the bound, the slow one is gone and the rest stay.
    EXPECT_EQ(server.receive(got, hrxboard::kRelayRestMs + 500, &size), -1);
    // Idle is still connected, since the limit applies within a message and not to silence between
    // messages.
    EXPECT_EQ(server.connected(), 3u);
    EXPECT_EQ(hrxboard::receiveRelayMessage(slow.a, got, 1000), 0);
}

TEST(RelayLinkTcp, BridgeListensOnLoopbackOnlyAndCarriesMessages)
{
    hrxboard::RelayAddress address;
    address.tcp = true;
    address.host = htonl(INADDR_ANY);  // asked for everywhere, given loopback
    RelayLink listening = hrxboard::listenForRelay(address, "bridge");
    ASSERT_GE(listening.fd, 0);
    struct sockaddr_in bound = {};
    socklen_t size = sizeof bound;
    // The port was not set by the test, so the one in use is read back from the socket.
    ASSERT_EQ(getsockname(listening.fd, reinterpret_cast<struct sockaddr *>(&bound), &size), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);

    address.host = htonl(INADDR_LOOPBACK);
    // RelayAddress holds its host in network byte order but its port in host order, hence the
    // conversion here.
    address.port = ntohs(bound.sin_port);
    // Connecting before accepting works in one thread, because the kernel completes the connection
    // into the listening socket's backlog.
    RelayLink relay = hrxboard::connectToBridge(address);
    ASSERT_GE(relay.fd, 0);
    RelayLink bridge = hrxboard::acceptRelay(listening, "bridge");
    ASSERT_GE(bridge.fd, 0);
    EXPECT_TRUE(relay.stream && bridge.stream);

    static uint8_t got[kRelayMessageMax];
    // The two sizes differ, so a reply can't be mistaken for the request.
    const Bytes request = pattern(IPMI_MSG_HEADER_SIZE + 6), reply = pattern(IPMI_MSG_HEADER_SIZE + 40);
    ASSERT_TRUE(hrxboard::sendRelayMessage(relay, request.data(), request.size()));
    ASSERT_EQ(hrxboard::receiveRelayMessage(bridge, got, 1000), ssize_t(request.size()));
    EXPECT_EQ(Bytes(got, got + request.size()), request);
    ASSERT_TRUE(hrxboard::sendRelayMessage(bridge, reply.data(), reply.size()));
    ASSERT_EQ(hrxboard::receiveRelayMessage(relay, got, 1000), ssize_t(reply.size()));
    EXPECT_EQ(Bytes(got, got + reply.size()), reply);
    close(relay.fd);
    close(bridge.fd);
    close(listening.fd);
}

struct AddressCase {
    const char *text;
    bool valid;
    const char *host;
    uint16_t port;
};

// The quotes keep the empty text visible in a failure message.
void PrintTo(const AddressCase &c, std::ostream *os)
{
    *os << '"' << c.text << '"';
}

class RelayLinkAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RelayLinkAddress, IsHostAndPortOrPortOnLoopback)
{
    const AddressCase &c = GetParam();
    hrxboard::RelayAddress address;
    ASSERT_EQ(hrxboard::parseTcpAddress(c.text, &address, "test"), c.valid);
    // A refused text promises nothing about the address, so its fields aren't checked.
    if (!c.valid)
        return;
    EXPECT_TRUE(address.tcp);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(hrxboard::relayAddressName(address), std::string(c.host) + ":" + std::to_string(c.port));
}

// Ports are tried at both edges: 65535 is accepted, while 0 and 65536 are refused, the latter
// being 0 if cut to 16 bits. A host must be numeric, and trailing characters such as the x in
// "70x" are refused.
INSTANTIATE_TEST_SUITE_P(Cases, RelayLinkAddress,
                         ::testing::Values(AddressCase{"10.0.2.100:7000", true, "10.0.2.100", 7000},
                                           AddressCase{"7000", true, "127.0.0.1", 7000},
                                           AddressCase{"127.0.0.1:65535", true, "127.0.0.1", 65535},
                                           AddressCase{"bridge:7000", false, "", 0},
                                           AddressCase{"10.0.2.100:0", false, "", 0},
                                           AddressCase{"10.0.2.100:65536", false, "", 0},
                                           AddressCase{"10.0.2.100:", false, "", 0},
                                           AddressCase{"10.0.2.100:70x", false, "", 0}, AddressCase{"", false, "", 0}));

}  // namespace
