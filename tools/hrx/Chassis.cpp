// chassis: chassis control, identification and the restart cause.
#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/chassis.h"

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
    c.needArgs(1, 1);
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
    const uint8_t v = uint8_t(c.number(0, 0xFF));
    if (c.call(Waits::kMessageHandler, [&] { return API_ChassisControl(v); }) != 0)
        c.failed("Chassis Control " + Value::hex(v, 2).text);
    c.out().message("chassis: control " + Value::hex(v, 2).text + " done");
}

void identify(Command &c)
{
    c.needArgs(1, 1);
    const uint8_t v = uint8_t(c.number(0, 0xFF));
    c.call(Waits::kNothing, [&] { return API_ChassisIdentify(v); });
    c.out().message("chassis: identify " + Value::hex(v, 2).text + " handed to the board");
}

void restartCause(Command &c)
{
    c.needArgs(1, 2);
    const uint8_t cause = uint8_t(c.number(0, 0xFF));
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
        {"chassis", "power", "on|off|cycle|reset", "Chassis Control: power up, down, cycle or hard reset", power},
        {"chassis", "diag", "", "Chassis Control: diagnostic interrupt", diag},
        {"chassis", "smi", "", "Chassis Control: SMI interrupt", smi},
        {"chassis", "control", "BYTE", "Chassis Control with any control byte", control},
        {"chassis", "identify", "VALUE", "hands chassis identification to the board's hook", identify},
        {"chassis", "restart-cause", "CAUSE [DETAIL]", "posts a restart cause to the chassis-control task",
         restartCause},
    };
}

}  // namespace hrxtool
