// chassis: chassis control, identification and the restart cause.
#include <string>
#include <vector>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/chassis.h"

namespace hrxtool {

namespace {

// Ties a control command's word on the command line to the text shown for it and to the library
// function that sends it; run returns 0 on success, which is what act() tests.
struct ChassisAction {
    const char *name;
    const char *what;
    int (*run)();
};

// power() searches this table by name, so a new row becomes a new argument to the command; the
// usage text in chassisCommands() is kept by hand.
const ChassisAction kPower[] = {
    {"on", "power up", API_ChassisPowerOn},
    {"off", "power down", API_ChassisPowerOff},
    {"cycle", "power cycle", API_ChassisPowerCycle},
    {"reset", "hard reset", API_ChassisPowerReset},
};
const ChassisAction kDiag = {"diag", "diagnostic interrupt", API_ChassisDiagInterrupt};
const ChassisAction kSmi = {"smi", "SMI interrupt", API_ChassisSMIInterrupt};

// Shared by power(), diag() and smi(). failed() throws, so the success message is reached only
// when the library returned 0.
void act(Command &c, const ChassisAction &a)
{
    if (c.call(Waits::kMessageHandler, a.run) != 0)
        c.failed(std::string("Chassis Control (") + a.what + ")");
    c.out().message(std::string("chassis: ") + a.what);
}

// Current power state, last power event, misc. chassis state; the front
// panel's buttons after them are optional.
constexpr size_t kChassisStatusReply = 4;
constexpr size_t kFrontPanelByte = 4;

std::vector<uint8_t> chassisStatus(Command &c)
{
    std::vector<uint8_t> reply = execute(c, hrxipmi::netFnOf(hrxipmi::kCmdGetChassisStatus),
                                         hrxipmi::numberOf(hrxipmi::kCmdGetChassisStatus), {}, "Get Chassis Status");
    if (reply[0] != 0)
        c.failed("Get Chassis Status");
    c.needReply("Get Chassis Status", kChassisStatusReply, "the power state and the chassis state");
    return reply;
}

bool bit(uint8_t byte, unsigned n)
{
    // The shift binds tighter than the mask, so this is (byte >> n) & 1: for 0x14 and n = 2, 0x14
    // >> 2 is 5 and the result is 1.
    return byte >> n & 1;
}

// The power events set in the last power event byte, as ipmitool names them.
std::string lastPowerEvent(uint8_t events)
{
    static const char *const kEvents[] = {"ac-failed", "overload", "interlock", "fault", "command"};
    std::string out;
    // Bits above 4 are ignored. For 0x11, bits 0 and 4 give "ac-failed command"; 0 leaves the
    // string empty, which status() shows as no event.
    for (unsigned i = 0; i < 5; i++)
        if (bit(events, i))
            out += std::string(out.empty() ? "" : " ") + kEvents[i];
    return out;
}

void status(Command &c)
{
    c.needArgs(0, 0);
    const std::vector<uint8_t> r = chassisStatus(c);
    static const char *const kRestorePolicies[] = {"always-off", "previous", "always-on", "unknown"};
    const std::string events = lastPowerEvent(r[2]);
    std::vector<Field> fields = {
        {"system_power", "System Power", Value(bit(r[1], 0) ? "on" : "off")},
        {"power_overload", "Power Overload", Value::flag(bit(r[1], 1))},
        {"power_interlock", "Power Interlock", Value::flag(bit(r[1], 2), "active", "inactive")},
        {"main_power_fault", "Main Power Fault", Value::flag(bit(r[1], 3))},
        {"power_control_fault", "Power Control Fault", Value::flag(bit(r[1], 4))},
        {"power_restore_policy", "Power Restore Policy", Value(kRestorePolicies[r[1] >> 5 & 3])},
        {"last_power_event", "Last Power Event", events.empty() ? Value::none("") : Value(events)},
        {"chassis_intrusion", "Chassis Intrusion", Value::flag(bit(r[3], 0), "active", "inactive")},
        {"front_panel_lockout", "Front-Panel Lockout", Value::flag(bit(r[3], 1), "active", "inactive")},
        {"drive_fault", "Drive Fault", Value::flag(bit(r[3], 2))},
        {"cooling_fan_fault", "Cooling/Fan Fault", Value::flag(bit(r[3], 3))}};
    // The front panel's buttons: whether each may be disabled (bits 7..4)
    // and whether it is (bits 3..0).
    static const struct {
        const char *key, *label;
        unsigned bit;
        bool allowed;
    } kButtons[] = {
        {"sleep_button_disable", "Sleep Button Disable", 7, true},
        {"diag_button_disable", "Diag Button Disable", 6, true},
        {"reset_button_disable", "Reset Button Disable", 5, true},
        {"power_button_disable", "Power Button Disable", 4, true},
        {"sleep_button_disabled", "Sleep Button Disabled", 3, false},
        {"diag_button_disabled", "Diag Button Disabled", 2, false},
        {"reset_button_disabled", "Reset Button Disabled", 1, false},
        {"power_button_disabled", "Power Button Disabled", 0, false},
    };
    if (r.size() > kFrontPanelByte)
        for (const auto &b : kButtons) {
            const bool set = bit(r[kFrontPanelByte], b.bit);
            fields.push_back(
                {b.key, b.label, b.allowed ? Value::flag(set, "allowed", "not allowed") : Value::flag(set)});
        }
    c.out().record(std::move(fields));
}

void power(Command &c)
{
    c.needArgs(1, 1);
    if (c.arg(0) == "status") {
        const std::vector<uint8_t> r = chassisStatus(c);
        return c.out().message(std::string("Chassis Power is ") + (bit(r[1], 0) ? "on" : "off"));
    }
    // The first name that matches ends the command; a word that is in no row falls through to
    // usage().
    for (const ChassisAction &a : kPower)
        if (c.arg(0) == a.name)
            return act(c, a);
    c.usage();
}

void diag(Command &c)
{
    c.needArgs(0, 0);
    act(c, kDiag);
}

void smi(Command &c)
{
    c.needArgs(0, 0);
    act(c, kSmi);
}

void control(Command &c)
{
    c.needArgs(1, 1);
    // number() has rejected anything above 0xFF, so the narrowing loses nothing.
    const uint8_t v = uint8_t(c.number(0, 0xFF));
    if (c.call(Waits::kMessageHandler, [&] { return API_ChassisControl(v); }) != 0)
        c.failed("Chassis Control " + Value::hex(v, 2).text);
    c.out().message("chassis: control " + Value::hex(v, 2).text + " done");
}

void identify(Command &c)
{
    c.needArgs(1, 1);
    const uint8_t v = uint8_t(c.number(0, 0xFF));
    // With kNothing no alarm is set, and the return value is not looked at; the message therefore
    // claims a hand-over, not a result.
    c.call(Waits::kNothing, [&] { return API_ChassisIdentify(v); });
    c.out().message("chassis: identify " + Value::hex(v, 2).text + " handed to the board");
}

void restartCause(Command &c)
{
    c.needArgs(1, 2);
    const uint8_t cause = uint8_t(c.number(0, 0xFF));
    // A DETAIL left out is sent as 0.
    const uint8_t detail = c.argCount() > 1 ? uint8_t(c.number(1, 0xFF)) : 0;
    // The chassis-control task takes the message later; nothing answers.
    c.call(Waits::kNothing, [&] { return API_OnSetRestartCause(cause, detail); });
    c.out().message("restart cause " + Value::hex(cause, 2).text + ", " + Value::hex(detail, 2).text +
                    " posted to the chassis-control task");
}

}  // namespace

std::vector<Subcommand> chassisCommands()
{
    return {
        {"chassis", "status", "", "Get Chassis Status: power, faults, restore policy, last power event, front panel",
         status},
        {"chassis", "power", "on|off|cycle|reset|status",
         "Chassis Control: power up, down, cycle or hard reset; status: is the power on", power},
        {"chassis", "diag", "", "Chassis Control: diagnostic interrupt", diag},
        {"chassis", "smi", "", "Chassis Control: SMI interrupt", smi},
        {"chassis", "control", "BYTE", "Chassis Control with any control byte", control},
        {"chassis", "identify", "VALUE", "hands chassis identification to the board's hook", identify},
        {"chassis", "restart-cause", "CAUSE [DETAIL]", "posts a restart cause to the chassis-control task",
         restartCause},
    };
}

}  // namespace hrxtool
