// raw: any IPMI request through API_ExecuteCmd.
#include <algorithm>
#include <cstring>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/core.h"

namespace hrxtool {

namespace {

void raw(Command &c)
{
    c.needArgs(2, 2 + 255);
    const uint8_t netFn = uint8_t(c.number(0, 0x3F));
    const uint8_t cmd = uint8_t(c.number(1, 0xFF));
    const std::vector<uint8_t> data = c.bytes(2);
    std::vector<uint8_t> storage(sizeof(IpmiMsg));
    auto *msg = reinterpret_cast<IpmiMsg *>(storage.data());
    msg->NetFnLun = uint8_t(netFn << 2);
    msg->Cmd = cmd;
    msg->Length = uint32_t(data.size());
    std::copy(data.begin(), data.end(), msg->Payload);
    if (c.call(Waits::kMessageHandler, [&] { return API_ExecuteCmd(msg); }) != 0)
        c.failed("the request");
    const uint32_t length = msg->Length;
    if (length == 0)
        c.fail("the reply has no completion code");
    c.out().record({{"completion_code", "Completion Code", Value(describeCompletionCode(msg->Payload[0]))},
                    {"data", "Data", Value(hexBytes(msg->Payload + 1, length - 1))}});
    if (msg->Payload[0] != 0)
        c.fail("completion code " + describeCompletionCode(msg->Payload[0]));
}

}  // namespace

std::vector<Subcommand> coreCommands()
{
    return {{"raw", "", "NETFN CMD [BYTES]", "any request through API_ExecuteCmd; shows the reply", raw}};
}

}  // namespace hrxtool
