// raw: any IPMI request through API_ExecuteCmd.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/core.h"

namespace hrxtool {

// One buffer serves both directions: msg holds the request before the call and the reply after it,
// so Length changes meaning across the call. A nonzero completion code is no failure here; the
// reply comes back whole and the caller judges byte 0. The copy into Payload takes data's own
// size, so callers must keep data within IPMI_MSG_PAYLOAD_MAX.
std::vector<uint8_t> execute(Command &c, uint8_t netFn, uint8_t cmd, const std::vector<uint8_t> &data,
                             const std::string &request)
{
    // The vector starts zero-filled, so any header field not set below goes out as 0.
    std::vector<uint8_t> storage(sizeof(IpmiMsg));
    auto *msg = reinterpret_cast<IpmiMsg *>(storage.data());
    msg->NetFnLun = hrxipmi::netFnLun(netFn);
    msg->Cmd = cmd;
    msg->Length = uint32_t(data.size());
    std::copy(data.begin(), data.end(), msg->Payload);
    if (c.call(Waits::kMessageHandler, [&] { return API_ExecuteCmd(msg); }) != 0)
        c.failed(request);
    // Length now comes from the reply, so it is capped at the payload's capacity before it bounds
    // the copy out of msg.
    const uint32_t length = std::min<uint32_t>(msg->Length, IPMI_MSG_PAYLOAD_MAX);
    // Callers read reply[0] without a size check and depend on this test.
    if (length == 0)
        c.fail(request + " failed: the reply is empty, without even a completion code");
    return std::vector<uint8_t>(msg->Payload, msg->Payload + length);
}

namespace {

void raw(Command &c)
{
    // NETFN and CMD are required; at most 255 data bytes may follow.
    c.needArgs(2, 2 + 255);
    // Every argument in one syntax, ipmitool's: "raw 0 4 15" is 15 s of
    // identification there and here.
    const uint8_t netFn = uint8_t(c.cNumber(0, 0x3F));
    const uint8_t cmd = uint8_t(c.cNumber(1, 0xFF));
    std::vector<uint8_t> data;
    for (size_t i = 2; i < c.argCount(); i++)
        data.push_back(uint8_t(c.cNumber(i, 0xFF)));
    const std::vector<uint8_t> reply = execute(c, netFn, cmd, data, "the request");
    // The reply is printed before its completion code is judged, so a refused request still shows
    // what came back. A reply of one byte gives empty data.
    c.out().record(
        {{"completion_code", "Completion Code", Value::numberShownAs(reply[0], describeCompletionCode(reply[0]))},
         {"data", "Data", Value(hexBytes(reply.data() + 1, reply.size() - 1))}});
    if (reply[0] != 0)
        c.refused(reply[0], "completion code " + describeCompletionCode(reply[0]) +
                                (reply[0] == hrxipmi::kCcTimeout ? ": no answer in time" : ""));
}

// Who answers /var/MsgHndlrQ: the process that BmcSharedMem publishes
// as HandlerHostPid, to which the library's exchanges look while they
// wait (a host that is gone ends the wait), and whose requests run in
// process instead of through the pipe.
void handler(Command &c)
{
    c.needArgs(0, 0);
    const HandlerHost host = c.call(Waits::kNothing, [] { return handlerHost(); });
    if (!host.segment)
        c.fail("BmcSharedMem is missing (is the BMC core running?): no handler host is published");
    // A pid of 0 has to be tested first: alive is false then too, and the state would wrongly read
    // "gone".
    const char *state = host.pid == 0 ? "none published" : host.alive ? "alive" : "gone";
    c.out().record({{"handler_pid", "Handler Host", host.pid ? Value::integer(host.pid) : Value::none("none")},
                    {"alive", "State", Value::flag(host.alive, state, state)},
                    {"process", "Process", host.alive && !host.name.empty() ? Value(host.name) : Value::none()},
                    {"queue", "Queue", Value(HRX_MSGHNDLR_Q)},
                    {"route", "Route", Value(host.pid == uint32_t(getpid()) ? "in process" : "named pipe")}});
    // Only a published host that has died is a failure; with none published the record alone is
    // the answer.
    if (host.pid != 0 && !host.alive)
        c.fail("the message handler's host, pid " + std::to_string(host.pid) + ", is gone: nothing answers " +
               HRX_MSGHNDLR_Q);
}

}  // namespace

std::vector<Subcommand> coreCommands()
{
    return {
        {"raw", "", "NETFN CMD [DATA]...",
         "any request through API_ExecuteCmd; shows the reply (numbers as ipmitool reads them)", raw},
        {"handler", "", "", "the message handler's host (HandlerHostPid): its pid, alive or gone (exit 1)", handler},
    };
}

}  // namespace hrxtool
