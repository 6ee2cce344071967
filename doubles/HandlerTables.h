// The entries of the in-process handler tables that BmcSharedMem
// publishes, built one way wherever a process serves commands itself:
// addresses through HRX_ADDR32, reserved bytes zero, and the end mark a
// command table needs.
#ifndef HRXDOUBLES_HANDLERTABLES_H
#define HRXDOUBLES_HANDLERTABLES_H

#include <cstdint>

#include "hrxapi/core.h"
#include "hrxipmi/ipmi.h"

namespace hrxdoubles {

inline CmdHandlerEntry commandEntry(uint8_t cmd, CmdHandler handler)
{
    return {cmd, {}, HRX_ADDR32(handler), 0};
}

inline CmdHandlerEntry commandEntry(hrxipmi::IpmiCommand cmd, CmdHandler handler)
{
    return commandEntry(hrxipmi::numberOf(cmd), handler);
}

// Ends a command table: the lookup stops at the first entry without a
// handler, whatever its Cmd.
constexpr CmdHandlerEntry kEndOfCommands = {0, {}, 0, 0};

// A net function served by commands, a table that ends in
// kEndOfCommands; a null table serves none of them.
inline NetFnTableEntry netFnEntry(uint8_t netFn, const CmdHandlerEntry *commands)
{
    return {netFn, {}, HRX_ADDR32(commands)};
}

}  // namespace hrxdoubles

#endif
