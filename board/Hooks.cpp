// The demo board's porting hooks: what the board's own code does where
// libhrxhost's defaults only log. board.sh preloads this library into
// the programs that run on the board (the console tool, a porting
// engineer's own), as a board's porting code defines the hooks in its
// programs; the library calls the hook, and the hook reaches the BMC
// engine through the library, as a real board's does. It needs libc
// alone: the library is the process's own, found when the hook runs.
#include <dlfcn.h>
#include <stdlib.h>

#include "hrxapi/core.h"
#include "hrxipmi/ipmi.h"

// Chassis Identify, its interval in seconds the value given (0: stop
// identifying). 0 when the engine did it, -1 otherwise (the library
// does not look).
extern "C" __attribute__((visibility("default"))) int HRX_ChassisIdentify(uint8_t value)
{
    using Execute = int (*)(IpmiMsg *);
    const auto execute = reinterpret_cast<Execute>(dlsym(RTLD_DEFAULT, "API_ExecuteCmd"));
    // A record is too large for a caller's stack.
    auto *msg = static_cast<IpmiMsg *>(calloc(1, sizeof(IpmiMsg)));
    if (!execute || !msg) {
        free(msg);
        return -1;
    }
    msg->NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdChassisIdentify);
    msg->Cmd = hrxipmi::numberOf(hrxipmi::kCmdChassisIdentify);
    msg->Payload[0] = value;
    msg->Length = 1;
    const int result = execute(msg) == 0 && msg->Length >= 1 && msg->Payload[0] == hrxipmi::kCcOk ? 0 : -1;
    free(msg);
    return result;
}
