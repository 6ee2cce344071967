// Runs Get Device ID against the simulated BMC by each route and prints
// what came back. Run it inside the sandbox (it creates the BMC's pipes
// and segment).
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "HRXAPI.h"
#include "HandlerTables.h"
#include "SimBmc.h"
#include "hrxipmi/ipmi.h"

namespace {

// Both routes answer with these 13 bytes, so their printed lines can be compared byte for byte.
// The first byte is the completion code, 00 for success.
const uint8_t kDeviceId[] = {0x00, 0x20, 0x81, 0x01, 0x02, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x01, 0x00, 0x00};

// Serves the in-process route through the tables below: it writes the reply to res, completion
// code first, and returns its length, 13.
int32_t getDeviceId(uint8_t *, uint8_t, uint8_t *res)
{
    memcpy(res, kDeviceId, sizeof kDeviceId);
    return sizeof kDeviceId;
}

CmdHandlerEntry appCommands[] = {hrxdoubles::commandEntry(hrxipmi::kCmdGetDeviceId, &getDeviceId),
                                 hrxdoubles::kEndOfCommands};
NetFnTableEntry netFns[] = {hrxdoubles::netFnEntry(hrxipmi::kNetFnApp, appCommands)};

void run(const char *route)
{
    static IpmiMsg msg;
    // The record is static and also receives the reply, so each run sets the request fields again.
    msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
    msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
    msg.Length = 0;
    int rc = API_ExecuteCmd(&msg);
    printf("%-10s API_ExecuteCmd -> %d, completion code %02x, %u bytes:", route, rc, msg.Payload[0], msg.Length);
    // The cap of 16 still shows the 13-byte reply whole.
    for (uint32_t i = 0; i < msg.Length && i < 16; i++)
        printf(" %02x", msg.Payload[i]);
    printf("\n");
}

}  // namespace

int main()
{
    hrxdoubles::SimBmc bmc;
    bmc.start([](const hrxdoubles::Request &req) {
        if (hrxipmi::requestedCommand(req.netFnLun, req.cmd) == hrxipmi::kCmdGetDeviceId)
            return hrxdoubles::Reply(kDeviceId, kDeviceId + sizeof kDeviceId);
        // Any other command gets a lone completion code, C1, IPMI's invalid command.
        return hrxdoubles::Reply{0xC1};
    });
    printf("message handler pid %d, this process %d\n", int(bmc.handlerPid()), int(getpid()));
    run("pipe");
    // The pipe run has to come first: from here on this process hosts the handlers itself.
    bmc.stop();
    bmc.publishTables(netFns, 1);
    run("in-process");
    return 0;
}
