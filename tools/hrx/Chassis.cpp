// chassis, event, alert and device: chassis control and the restart
// cause, platform events and alerts, device queries.
#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/chassis.h"
#include "hrxapi/device.h"
#include "hrxapi/event.h"

namespace hrxtool {

namespace {

struct ChassisAction {
    const char *name;
    const char *what;
    int (*run)();
};

const ChassisAction kPower[] = {
    {"on", "power up", API_ChassisPowerOn},
    {"off", "power down", API_ChassisPowerOff},
    {"cycle", "power cycle", API_ChassisPowerCycle},
    {"reset", "hard reset", API_ChassisPowerReset},
};
const ChassisAction kDiag = {"diag", "diagnostic interrupt", API_ChassisDiagInterrupt};
const ChassisAction kSmi = {"smi", "SMI interrupt", API_ChassisSMIInterrupt};

void act(Command &c, const ChassisAction &a)
{
    if (c.call(Waits::kMessageHandler, a.run) != 0)
        c.failed(std::string("Chassis Control (") + a.what + ")");
    c.out().message(std::string("chassis: ") + a.what);
}

void power(Command &c)
{
    c.needArgs(1, 1, "power on|off|cycle|reset");
    for (const ChassisAction &a : kPower)
        if (c.arg(0) == a.name)
            return act(c, a);
    c.usage("power on|off|cycle|reset");
}

void diag(Command &c)
{
    c.needArgs(0, 0, "diag");
    act(c, kDiag);
}

void smi(Command &c)
{
    c.needArgs(0, 0, "smi");
    act(c, kSmi);
}

void control(Command &c)
{
    c.needArgs(1, 1, "control BYTE");
    const uint8_t v = uint8_t(c.number(0, 0xFF));
    if (c.call(Waits::kMessageHandler, [&] { return API_ChassisControl(v); }) != 0)
        c.failed("Chassis Control " + Value::hex(v, 2).text);
    c.out().message("chassis: control " + Value::hex(v, 2).text + " done");
}

void identify(Command &c)
{
    c.needArgs(1, 1, "identify VALUE");
    const uint8_t v = uint8_t(c.number(0, 0xFF));
    c.call(Waits::kNothing, [&] { return API_ChassisIdentify(v); });
    c.out().message("chassis: identify " + Value::hex(v, 2).text + " handed to the board");
}

void restartCause(Command &c)
{
    c.needArgs(1, 2, "restart-cause CAUSE [DETAIL]");
    const uint8_t cause = uint8_t(c.number(0, 0xFF));
    const uint8_t detail = c.argCount() > 1 ? uint8_t(c.number(1, 0xFF)) : 0;
    // The chassis-control task takes the message later; nothing answers.
    c.call(Waits::kNothing, [&] { return API_OnSetRestartCause(cause, detail); });
    c.out().message("restart cause " + Value::hex(cause, 2).text + ", " + Value::hex(detail, 2).text +
                    " posted to the chassis-control task");
}

void eventSend(Command &c)
{
    c.needArgs(8, 8, "send GENERATOR EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3");
    const std::vector<uint8_t> event = c.bytes(0);
    if (c.call(Waits::kMessageHandler, [&] { return API_PlatformEvtMsg(event.data()); }) != 0)
        c.failed("Platform Event Message");
    c.out().message("platform event sent");
}

void alertSend(Command &c)
{
    c.needArgs(1, 17, "send CODE [BYTES(up to 16)]");
    const uint8_t code = uint8_t(c.number(0, 0xFF));
    std::vector<uint8_t> alert = c.bytes(1);
    alert.resize(16);
    const uint16_t rc = c.call(Waits::kNothing, [&] { return API_SendLANAlert(alert.data(), code); });
    if (rc != 0)
        throw Failure{kExitFailed, c.name() + ": the PEF task's queue took nothing (is the PEF task running?)"};
    c.out().message("LAN alert " + Value::hex(code, 2).text + " posted to the PEF task");
}

void alertTest(Command &c)
{
    c.needArgs(2, 2, "test CHANNEL DESTINATION");
    const uint8_t channel = uint8_t(c.number(0, 0xFF));
    const uint8_t destination = uint8_t(c.number(1, 0xFF));
    // The reply is copied whole: room for the largest.
    std::vector<uint8_t> response(IPMI_MSG_PAYLOAD_MAX);
    const uint16_t n = c.call(Waits::kMessageHandler,
                              [&] { return API_AlertTest(channel, destination, response.data()); });
    if (n == 0xFFFF)
        c.failed("Alert Immediate");
    c.out().record({{"Completion Code", Value(describeCompletionCode(response[0]))},
                    {"Data", Value(hexBytes(response.data() + 1, n > 1 ? n - 1 : 0))}});
}

void selfTest(Command &c)
{
    c.needArgs(0, 0, "selftest");
    if (c.call(Waits::kMessageHandler, [] { return API_IPMISelfTest(); }) != 0) {
        const SeenReply &r = c.reply();
        if (r.seen && r.bytes[0] == 0)
            throw Failure{kExitFailed, c.name() + ": self test failed: result " + Value::hex(r.bytes[1], 2).text +
                                           " " + Value::hex(r.bytes[2], 2).text};
        c.failed("Get Self Test Results");
    }
    c.out().message("self test passed");
}

void info(Command &c)
{
    c.needArgs(0, 0, "info");
    uint8_t release[7];
    if (c.call(Waits::kMessageHandler, [&] { return API_ReleaseInfo(release); }) != 6)
        c.failed("Get Device ID");
    char firmware[16];
    snprintf(firmware, sizeof firmware, "%u.%02x", release[1] & 0x7F, release[2]);
    c.out().record({{"Firmware", Value(firmware)},
                    {"Device Available", Value::flag(!(release[1] & 0x80))},
                    {"Aux Firmware", Value(hexBytes(release + 3, 4))}});
}

void restoreThresholds(Command &c)
{
    c.needArgs(0, 0, "restore-thresholds");
    if (c.call(Waits::kMessageHandler, [] { return API_RestoreThresholdsHysteresis(); }) != 0)
        c.failed("restoring thresholds and hysteresis (OEM 0xEE)");
    c.out().message("thresholds and hysteresis restored");
}

}  // namespace

std::vector<Subcommand> chassisCommands()
{
    return {
        {"chassis", "power", "on|off|cycle|reset", power},
        {"chassis", "diag", "", diag},
        {"chassis", "smi", "", smi},
        {"chassis", "control", "BYTE", control},
        {"chassis", "identify", "VALUE", identify},
        {"chassis", "restart-cause", "CAUSE [DETAIL]", restartCause},
        {"event", "send", "GENERATOR EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3", eventSend},
        {"alert", "send", "CODE [BYTES(up to 16)]", alertSend},
        {"alert", "test", "CHANNEL DESTINATION", alertTest},
        {"device", "selftest", "", selfTest},
        {"device", "info", "", info},
        {"device", "restore-thresholds", "", restoreThresholds},
    };
}

}  // namespace hrxtool
