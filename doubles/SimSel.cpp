#include "SimSel.h"

#include <memory>

namespace hrxsim {

namespace {

constexpr uint8_t kNetFnLunStorage = 0x28;
constexpr uint8_t kCmdReserveSel = 0x42;
constexpr uint8_t kCmdGetSelEntry = 0x43;

struct SelState {
    std::vector<SelEntry> entries;
    uint16_t reservation = 0x1234;
};

uint16_t idOf(const SelEntry &e) { return uint16_t(e[0] | e[1] << 8); }

Reply getEntry(const SelState &sel, const Request &req)
{
    if (req.length < 6 || uint16_t(req.payload[0] | req.payload[1] << 8) != sel.reservation)
        return {0xC5};
    const uint16_t wanted = uint16_t(req.payload[2] | req.payload[3] << 8);
    for (size_t i = 0; i < sel.entries.size(); i++) {
        if (wanted != 0 && idOf(sel.entries[i]) != wanted)
            continue;
        const uint16_t next = i + 1 < sel.entries.size() ? idOf(sel.entries[i + 1]) : 0xFFFF;
        Reply reply{0x00, uint8_t(next), uint8_t(next >> 8)};
        reply.insert(reply.end(), sel.entries[i].begin(), sel.entries[i].end());
        return reply;
    }
    return {0xCB};
}

}  // namespace

SelEntry makeSelEntry(uint16_t ipmiId)
{
    SelEntry e{};
    e[0] = uint8_t(ipmiId);
    e[1] = uint8_t(ipmiId >> 8);
    e[2] = 0x02;  // system event record
    for (size_t i = 3; i < e.size(); i++)
        e[i] = uint8_t(ipmiId * 7 + i);
    return e;
}

Responder selResponder(std::vector<SelEntry> entries)
{
    auto sel = std::make_shared<SelState>();
    sel->entries = std::move(entries);
    return [sel](const Request &req) -> Reply {
        if (req.netFnLun != kNetFnLunStorage)
            return {0xC1};
        switch (req.cmd) {
        case kCmdReserveSel:
            // Both bytes move, so a reservation ID sent back swapped or
            // half-copied never matches.
            sel->reservation = uint16_t(sel->reservation + 0x0101);
            return {0x00, uint8_t(sel->reservation), uint8_t(sel->reservation >> 8)};
        case kCmdGetSelEntry:
            return getEntry(*sel, req);
        default:
            return {0xC1};
        }
    };
}

}  // namespace hrxsim
