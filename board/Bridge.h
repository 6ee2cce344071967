// The board's message handler: every IPMI request that arrives on
// /var/MsgHndlrQ is carried out by the BMC engine over IPMI-over-LAN and
// the reply goes to the request's ReplyQueue.
//
// The engine caps a response at 36 bytes, where the message handler of a
// real board returns a whole SDR (Get SDR with count 0xFF) and reads or
// writes FRU ranges of any size: the bridge answers those by a series of
// smaller requests (under the same reservation for SDRs), so callers see
// what a real message handler gives.
#ifndef HRXBOARD_BRIDGE_H
#define HRXBOARD_BRIDGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "RelayLink.h"
#include "hrxapi/core.h"
#include "hrxipmi/ipmi.h"

namespace hrxboard {

using Bytes = std::vector<uint8_t>;

// Whatever carries a command to the engine: reply (completion code
// first), or empty when it gave no answer.
class Engine {
public:
    virtual ~Engine() = default;
    virtual Bytes exchange(uint8_t netFn, uint8_t lun, uint8_t cmd, const Bytes &data) = 0;
    // Called when no request has reached the engine for kKeepAliveMs,
    // to keep a session with it from expiring.
    virtual void keepAlive() {}
    static constexpr int kKeepAliveMs = 133;
};

// Largest pieces that the engine serves: the data bytes of one Get SDR
// reply (36 bytes: completion code, next record ID, 33 bytes) and of one
// Read FRU Data reply (completion code, count, 34 bytes); the bytes of
// one Write FRU Data request.
constexpr size_t kSdrPiece = 33;
constexpr size_t kFruReadPiece = 34;
constexpr size_t kFruWritePiece = 32;

// Completion codes the bridge gives of its own: the engine didn't
// answer; the request is too short or too long.
using hrxipmi::kCcLengthInvalid;
using hrxipmi::kCcTimeout;

// Carries out one request and returns the reply, completion code first.
Bytes carryOut(Engine &engine, uint8_t netFnLun, uint8_t cmd, const Bytes &request);

// Answers one request record in place: MsgType and Length are read, and
// the reply's Length written, in the records' byte order (swapped: the
// other one than this processor's); Cmd, NetFnLun and the rest of the
// header stay as they came. False: the record is no request (it is
// logged), and nothing is to be posted.
bool answerRecord(Engine &engine, IpmiMsg &msg, bool swapped);

// Where the requests come from: the pipes themselves, read and written
// with this processor's host layer (relay.fd -1), or the queue relay of
// another processor on the link relay listens on (see RelayLink.h),
// whose records carry MsgType and Length in the byte order that swapped
// tells. queue: /var/MsgHndlrQ, opened by openHandlerQueue (OwnQueue.h),
// when there is no relay.
struct RecordSource {
    RelayLink relay;
    int queue = -1;
    bool swapped = false;
};

// Answers one message of the queue relay (got bytes in msg, a record in
// the byte order that swapped tells): the size of the answer to send
// back in msg, which is kRelayNoReply (RelayLink.h) when the message is no
// request or disagrees with its own Length.
size_t answerRelayMessage(Engine &engine, IpmiMsg &msg, size_t got, bool swapped);

// Serves the records of source through engine until the process is
// stopped: a queue relay's peers side by side (RelayServer), or the pipes.
[[noreturn]] void serveRecords(Engine &engine, const RecordSource &source);

// Serves /var/MsgHndlrQ through the engine's session until the process
// is stopped.
[[noreturn]] void serveMessageHandler(class LanSession &session, const RecordSource &source);

}  // namespace hrxboard

#endif
