/*
 * Answers Reserve SEL and Get SEL Entry from a fixed list of entries. The returned function owns
 * the list and the current reservation ID; each reserve replaces that ID, and a read must carry
 * the latest one.
 */
#include "SimSel.h"

#include <memory>

#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"

namespace hrxdoubles {

namespace {

struct SelState {
    std::vector<SelEntry> entries;
    uint16_t reservation = 0x1234;
};

uint16_t idOf(const SelEntry &e)
{
    return hrxipmi::loadLe16(e.data());
}

Reply getEntry(const SelState &sel, const Request &req)
{
    // The length test comes first so that the IDs read are the request's own. Offset and count are
    // not looked at: the whole entry is returned.
    if (req.length < 6 || hrxipmi::loadLe16(req.payload) != sel.reservation)
        return {0xC5};
    const uint16_t wanted = hrxipmi::loadLe16(req.payload + 2);
    for (size_t i = 0; i < sel.entries.size(); i++) {
        // A wanted ID of 0 skips nothing, so the loop stops at the first entry.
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
    // For ID 1, byte 3 is 1 * 7 + 3 = 0x0A; for ID 2 it is 0x11, so neighbouring entries differ in
    // every derived byte.
    for (size_t i = 3; i < e.size(); i++)
        e[i] = uint8_t(ipmiId * 7 + i);
    return e;
}

Responder selResponder(std::vector<SelEntry> entries)
{
    auto sel = std::make_shared<SelState>();
    sel->entries = std::move(entries);
    return [sel](const Request &req) -> Reply {
        if (req.netFnLun != hrxipmi::kNetFnLunStorage)
            return {0xC1};
        switch (req.cmd) {
        case hrxipmi::numberOf(hrxipmi::kCmdReserveSel):
            // Both bytes move, so a reservation ID sent back swapped or
            // half-copied never matches.
            sel->reservation = uint16_t(sel->reservation + 0x0101);
            // The first reserve turns 0x1234 into 0x1335, sent as 0x35, 0x13.
            return {0x00, uint8_t(sel->reservation), uint8_t(sel->reservation >> 8)};
        case hrxipmi::numberOf(hrxipmi::kCmdGetSelEntry): return getEntry(*sel, req);
        default: return {0xC1};
        }
    };
}

}  // namespace hrxdoubles
