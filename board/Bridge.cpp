#include "Bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Lan.h"
#include "OwnQueue.h"
#include "Tasks.h"
#include "hrxapi/core.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/sdr.h"

namespace hrxboard {

namespace {

// The engine's own limit on request data; larger requests can't be sent.
constexpr size_t kRequestDataMax = 250;

Bytes only(uint8_t cc)
{
    return Bytes{cc};
}

Bytes send(Engine &engine, hrxipmi::IpmiCommand cmd, uint8_t lun, const Bytes &data)
{
    Bytes reply = engine.exchange(hrxipmi::netFnOf(cmd), lun, hrxipmi::numberOf(cmd), data);
    return reply.empty() ? only(kCcTimeout) : reply;
}

// Get SDR: reservation (2), record ID (2), offset, count. Counts beyond
// what the engine serves, the whole record (0xFF) above all, are read as
// the header and then pieces of the body, all under the caller's
// reservation; a cancelled reservation on any piece reaches the caller as
// 0xC5, as it would from one request.
Bytes getSdr(Engine &engine, uint8_t lun, const Bytes &rq)
{
    if (rq.size() != 6 || rq[5] <= kSdrPiece)
        return send(engine, hrxipmi::kCmdGetSdr, lun, rq);

    const uint8_t offset = rq[4];
    Bytes header = send(engine, hrxipmi::kCmdGetSdr, lun, {rq[0], rq[1], rq[2], rq[3], 0, hrxipmi::kSdrHeaderSize});
    if (header[0] != 0)
        return header;
    if (header.size() < 3 + hrxipmi::kSdrHeaderSize)
        return only(kCcTimeout);
    // The length byte, not what the engine hands out, tells where the
    // record ends: the engine keeps stray bytes after every record.
    const size_t total = hrxipmi::sdrRecordSize(&header[3]);
    const size_t end = rq[5] == hrxipmi::kReadWholeRecord ? total : std::min<size_t>(total, size_t(offset) + rq[5]);
    if (offset > total)
        return only(hrxipmi::kCcParameterOutOfRange);

    Bytes record(header.begin() + 3, header.end());
    record.resize(hrxipmi::kSdrHeaderSize);
    // The pieces name the record that the header read found, so that a
    // request for "the first record" (ID 0) can't drift to another one.
    const uint8_t idLo = record[0], idHi = record[1];
    for (size_t at = hrxipmi::kSdrHeaderSize; at < end;) {
        const size_t n = std::min(kSdrPiece, end - at);
        Bytes piece = send(engine, hrxipmi::kCmdGetSdr, lun, {rq[0], rq[1], idLo, idHi, uint8_t(at), uint8_t(n)});
        if (piece[0] != 0)
            return piece;
        if (piece.size() != 3 + n)
            return only(kCcTimeout);
        record.insert(record.end(), piece.begin() + 3, piece.end());
        at += n;
    }
    Bytes reply = {0, header[1], header[2]};
    if (offset < end)
        reply.insert(reply.end(), record.begin() + offset, record.begin() + end);
    return reply;
}

// Read FRU Data: device, offset (2, LS first), count. A long read goes in
// pieces; if the area ends inside it, the reply holds what was read.
Bytes readFru(Engine &engine, uint8_t lun, const Bytes &rq)
{
    if (rq.size() != 4 || rq[3] <= kFruReadPiece)
        return send(engine, hrxipmi::kCmdReadFruData, lun, rq);

    const unsigned start = hrxipmi::loadLe16(&rq[1]);
    Bytes data;
    for (size_t at = 0; at < rq[3];) {
        const size_t want = std::min<size_t>(kFruReadPiece, rq[3] - at);
        const unsigned offset = start + unsigned(at);
        if (offset > 0xFFFF)
            break;
        Bytes piece = send(engine, hrxipmi::kCmdReadFruData, lun,
                           {rq[0], uint8_t(offset), uint8_t(offset >> 8), uint8_t(want)});
        if (piece[0] != 0 || piece.size() < 2) {
            if (data.empty())
                return piece;
            break;
        }
        const size_t got = std::min<size_t>(piece[1], piece.size() - 2);
        data.insert(data.end(), piece.begin() + 2, piece.begin() + 2 + got);
        at += got;
        if (got < want)
            break;
    }
    Bytes reply = {0, uint8_t(data.size())};
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

// Write FRU Data: device, offset (2, LS first), data. A long write goes
// in pieces; the reply counts what the engine took, at most 255 (the
// count is one byte).
Bytes writeFru(Engine &engine, uint8_t lun, const Bytes &rq)
{
    if (rq.size() < 3 || rq.size() - 3 <= kFruWritePiece)
        return send(engine, hrxipmi::kCmdWriteFruData, lun, rq);

    const unsigned start = hrxipmi::loadLe16(&rq[1]);
    const size_t total = rq.size() - 3;
    size_t written = 0;
    while (written < total) {
        const size_t n = std::min(kFruWritePiece, total - written);
        const unsigned offset = start + unsigned(written);
        if (offset > 0xFFFF)
            break;
        Bytes piece(3 + n);
        piece[0] = rq[0];
        piece[1] = uint8_t(offset);
        piece[2] = uint8_t(offset >> 8);
        std::copy_n(rq.begin() + 3 + long(written), n, piece.begin() + 3);
        Bytes reply = send(engine, hrxipmi::kCmdWriteFruData, lun, piece);
        if (reply[0] != 0 || reply.size() < 2) {
            if (written == 0)
                return reply;
            break;
        }
        written += std::min<size_t>(reply[1], n);
        if (reply[1] < n)
            break;
    }
    return {0, uint8_t(std::min<size_t>(written, 0xFF))};
}

}  // namespace

Bytes carryOut(Engine &engine, uint8_t netFnLun, uint8_t cmd, const Bytes &request)
{
    const uint8_t lun = netFnLun & hrxipmi::kLunMask;
    const hrxipmi::IpmiCommand command = hrxipmi::requestedCommand(netFnLun, cmd);
    switch (command) {
    case hrxipmi::kCmdGetSdr: return getSdr(engine, lun, request);
    case hrxipmi::kCmdReadFruData: return readFru(engine, lun, request);
    case hrxipmi::kCmdWriteFruData: return writeFru(engine, lun, request);
    default: break;
    }
    if (request.size() > kRequestDataMax)
        return only(kCcLengthInvalid);
    return send(engine, command, lun, request);
}

namespace {

uint32_t inOrder(uint32_t v, bool swapped)
{
    return swapped ? __builtin_bswap32(v) : v;
}

}  // namespace

bool answerRecord(Engine &engine, IpmiMsg &msg, bool swapped)
{
    const uint32_t type = inOrder(msg.MsgType, swapped);
    if (type != 1) {
        fprintf(stderr, "bridge: record of MsgType %u is no request, dropped\n", unsigned(type));
        return false;
    }
    // Only as much of a long request as the record holds.
    const uint32_t asked = inOrder(msg.Length, swapped);
    const uint32_t length = asked < IPMI_MSG_PAYLOAD_MAX ? asked : IPMI_MSG_PAYLOAD_MAX;
    const Bytes reply = carryOut(engine, msg.NetFnLun, msg.Cmd, Bytes(msg.Payload, msg.Payload + length));
    msg.Length = inOrder(uint32_t(reply.size()), swapped);
    memcpy(msg.Payload, reply.data(), reply.size());
    return true;
}

size_t answerRelayMessage(Engine &engine, IpmiMsg &msg, size_t got, bool swapped)
{
    if (got < IPMI_MSG_HEADER_SIZE || got != IPMI_MSG_HEADER_SIZE + size_t(inOrder(msg.Length, swapped))) {
        fprintf(stderr, "bridge: record of %zu bytes from the queue relay disagrees with its Length, dropped\n", got);
        return kRelayNoReply;
    }
    if (!answerRecord(engine, msg, swapped))
        return kRelayNoReply;
    return IPMI_MSG_HEADER_SIZE + inOrder(msg.Length, swapped);
}

namespace {

static_assert(Engine::kKeepAliveMs == int(LanSession::kKeepAliveMs), "the engine's keep-alives are its session's");

// The pipes themselves, with this processor's host layer.
[[noreturn]] void servePipes(Engine &engine, int queue)
{
    static IpmiMsg msg;
    for (;;) {
        if (GetMsg(&msg, queue, Engine::kKeepAliveMs) != 0) {
            if (errno == ETIMEDOUT)
                engine.keepAlive();
            continue;
        }
        if (answerRecord(engine, msg, false))
            postReply(msg, "bridge");
    }
}

// The records of the queue relay, from every peer of the link side by
// side: a relay that goes (killed, restarted) leaves the bridge serving
// the one that comes back, and a peer that connects and stays silent, or
// stops within a message, holds up no other. An answer that a peer is
// no longer there to take is dropped with its link.
[[noreturn]] void serveRelay(Engine &engine, const RecordSource &source)
{
    fprintf(stderr, "bridge: records from the queue relay, MsgType and Length %s\n",
            source.swapped ? "byte-swapped" : "in this processor's order");
    RelayServer server(source.relay, "bridge");
    static IpmiMsg msg;
    int64_t engineMs = monotonicMs();
    for (;;) {
        const int64_t now = monotonicMs();
        if (now - engineMs >= Engine::kKeepAliveMs) {
            engine.keepAlive();
            engineMs = now;
        }
        size_t got = 0;
        const int peer = server.receive(&msg, int(engineMs + Engine::kKeepAliveMs - now), &got);
        if (peer < 0)
            continue;
        const size_t size = answerRelayMessage(engine, msg, got, source.swapped);
        if (size != kRelayNoReply)
            engineMs = monotonicMs();
        server.send(peer, &msg, size);
    }
}

}  // namespace

void serveRecords(Engine &engine, const RecordSource &source)
{
    if (source.relay.fd >= 0)
        serveRelay(engine, source);
    servePipes(engine, source.queue);
}

namespace {

class LanEngine : public Engine {
public:
    explicit LanEngine(LanSession &session) : session_(session) {}
    Bytes exchange(uint8_t netFn, uint8_t lun, uint8_t cmd, const Bytes &data) override
    {
        uint8_t reply[300];
        int n = session_.exchange(netFn, lun, cmd, data.data(), data.size(), reply, sizeof reply);
        if (n < 0) {
            fprintf(stderr, "bridge: no answer from the engine for netfn 0x%02x cmd 0x%02x: %s\n", netFn, cmd,
                    session_.lastError().c_str());
            return {};
        }
        return Bytes(reply, reply + n);
    }
    void keepAlive() override { session_.keepAlive(); }

private:
    LanSession &session_;
};

}  // namespace

void serveMessageHandler(LanSession &session, const RecordSource &source)
{
    LanEngine engine(session);
    serveRecords(engine, source);
}

}  // namespace hrxboard
