// event: platform event messages.
#include "Families.h"
#include "hrxapi/event.h"

namespace hrxtool {

namespace {

void eventSend(Command &c)
{
    // The library gets a bare pointer with no length, so exactly eight bytes must stand behind it.
    // Each argument is read as hex, prefix or not: "20" is 0x20.
    c.needArgs(8, 8);
    const std::vector<uint8_t> event = c.bytes(0);
    if (c.call(Waits::kMessageHandler, [&] { return API_PlatformEvtMsg(event.data()); }) != 0)
        c.failed("Platform Event Message");
    c.out().message("platform event sent");
}

}  // namespace

std::vector<Subcommand> eventCommands()
{
    return {{"event", "send", "GENERATOR EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3",
             "Platform Event Message", eventSend}};
}

}  // namespace hrxtool
