// alert: LAN alerts through the PEF task and the alert test.
#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/core.h"
#include "hrxapi/event.h"

namespace hrxtool {

namespace {

void alertSend(Command &c)
{
    // One code plus at most 16 data bytes makes the upper limit of 17.
    c.needArgs(1, 17);
    const uint8_t code = uint8_t(c.number(0, 0xFF));
    std::vector<uint8_t> alert = c.bytes(1);
    // Brings the data to exactly 16 bytes: three given bytes are followed by 13 zeros, and a bare
    // CODE sends 16 zeros.
    alert.resize(16);
    const uint16_t rc = c.call(Waits::kNothing, [&] { return API_SendLANAlert(alert.data(), code); });
    if (rc != 0)
        c.fail("the PEF task's queue took nothing (is the PEF task running?)");
    c.out().message("LAN alert " + Value::hex(code, 2).text + " posted to the PEF task");
}

void alertTest(Command &c)
{
    c.needArgs(2, 2);
    const uint8_t channel = uint8_t(c.number(0, 0xFF));
    const uint8_t destination = uint8_t(c.number(1, 0xFF));
    // The reply is copied whole: room for the largest.
    std::vector<uint8_t> response(IPMI_MSG_PAYLOAD_MAX);
    const uint16_t n = c.call(Waits::kMessageHandler,
                              [&] { return API_AlertTest(channel, destination, response.data()); });
    if (n == 0xFFFF)
        c.failed("Alert Immediate");
    c.out().record(
        {{"completion_code", "Completion Code", Value::numberShownAs(response[0], describeCompletionCode(response[0]))},
         {"data", "Data", Value(hexBytes(response.data() + 1, n > 1 ? n - 1 : 0))}});
}

}  // namespace

std::vector<Subcommand> alertCommands()
{
    return {
        {"alert", "send", "CODE [BYTES(up to 16)]", "posts a LAN alert to the PEF task", alertSend},
        {"alert", "test", "CHANNEL DESTINATION", "Alert Immediate; shows the response", alertTest},
    };
}

}  // namespace hrxtool
