// The relay link's framing and the bridge that consumes it: any bytes on
// a stream peer of the bridge's serving end (RelayServer), and any
// packets on a local one, in pieces of any size, each whole message then
// answered as the bridge answers it (answerRelayMessage) through an
// engine whose replies are the fuzzer's, the answer sent back and read
// at the other end as a message. The answer fits a record and agrees
// with its Length, or is the one byte that says there is none; a framing
// that breaks drops its peer; nothing waits.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "Bridge.h"
#include "HandlerHost.h"
#include "RelayLink.h"

namespace {

// An engine that answers with the fuzzer's bytes: sometimes nothing,
// mostly a completion code and up to 40 bytes.
class FuzzedEngine : public hrxboard::Engine {
public:
    explicit FuzzedEngine(FuzzedDataProvider &in) : in_(in) {}
    hrxboard::Bytes exchange(uint8_t, uint8_t, uint8_t, const hrxboard::Bytes &) override
    {
        if (in_.remaining_bytes() == 0 || in_.ConsumeIntegralInRange<uint8_t>(0, 15) == 0)
            return {};
        const size_t n = in_.ConsumeIntegralInRange<size_t>(1, 40);
        hrxboard::Bytes reply = in_.ConsumeBytes<uint8_t>(n);
        if (reply.empty())
            reply.push_back(0);
        if (in_.ConsumeBool())
            reply[0] = 0;  // success, mostly
        return reply;
    }

private:
    FuzzedDataProvider &in_;
};

// Reads and checks every answer that has come back to the other end.
void drainAnswers(const hrxboard::RelayLink &end, uint8_t *buffer)
{
    while (hrxboard::receiveRelayMessage(end, buffer, 0) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<IpmiMsg> msg(new IpmiMsg);
    static std::unique_ptr<uint8_t[]> back(new uint8_t[hrxboard::kRelayMessageMax]);
    FuzzedDataProvider in(data, size);
    const bool stream = in.ConsumeBool();
    const bool swapped = in.ConsumeBool();
    const std::vector<uint8_t> wire = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));

    int fds[2];
    if (socketpair(AF_UNIX, (stream ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_NONBLOCK, 0, fds) != 0)
        return 0;
    const hrxboard::RelayLink peer = {fds[0], stream}, bridge = {fds[1], stream};
    hrxboard::RelayServer server(hrxboard::RelayLink(), "bridge");
    HRX_FUZZ_CHECK(server.adopt(bridge) >= 0);
    FuzzedEngine engine(in);

    // The wire in pieces (a packet each on a local link), each piece
    // followed by what the bridge makes of it.
    for (size_t at = 0; at < wire.size() && server.connected() == 1;) {
        const size_t piece = std::min(wire.size() - at, size_t(in.ConsumeIntegralInRange<size_t>(1, 300)));
        if (write(peer.fd, wire.data() + at, piece) != ssize_t(piece))
            break;
        at += piece;
        size_t got = 0;
        int from;
        while ((from = server.receive(msg.get(), 0, &got)) >= 0) {
            HRX_FUZZ_CHECK(got >= 1 && got <= hrxboard::kRelayMessageMax);
            const size_t answer = hrxboard::answerRelayMessage(engine, *msg, got, swapped);
            if (answer != hrxboard::kRelayNoReply) {
                const uint32_t length = swapped ? __builtin_bswap32(msg->Length) : msg->Length;
                HRX_FUZZ_CHECK(length <= IPMI_MSG_PAYLOAD_MAX);
                HRX_FUZZ_CHECK(answer == IPMI_MSG_HEADER_SIZE + length);
            }
            server.send(from, msg.get(), answer);
            drainAnswers(peer, back.get());
        }
    }
    close(peer.fd);
    return 0;
}
