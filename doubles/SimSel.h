// A System Event Log as the message handler serves it: Reserve SEL and
// Get SEL Entry with IPMI's reservation rule, for a SimBmc responder.
#ifndef HRXDOUBLES_SIMSEL_H
#define HRXDOUBLES_SIMSEL_H

#include <array>
#include <cstdint>
#include <vector>

#include "SimBmc.h"

namespace hrxdoubles {

// One entry, 16 bytes as IPMI sends them (record ID LS byte first).
using SelEntry = std::array<uint8_t, 16>;

// A system event record with the given IPMI record ID, its other bytes
// derived from the ID.
SelEntry makeSelEntry(uint16_t ipmiId);

// Serves the entries in order: record ID 0x0000 is the first, the last
// one's successor is 0xFFFF. Every Reserve SEL hands out a new
// reservation ID (both bytes change); a Get SEL Entry with any other
// gets 0xC5, an unknown ID 0xCB. Other requests get 0xC1.
Responder selResponder(std::vector<SelEntry> entries);

}  // namespace hrxdoubles

#endif
