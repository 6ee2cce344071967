// Chassis power and interrupt requests through Chassis Control, and the
// restart cause as a one-way message to the chassis-control task.
#include "IpmiRequest.h"
#include "QueueOpen.h"
#include "hrxapi/chassis.h"

namespace {

constexpr char kSource[] = "API/ChassisAPI";
constexpr uint32_t kMsgTypeRestartCause = 4;

}  // namespace

int API_ChassisControl(uint8_t control)
{
    hrxapi::IpmiRequest req(hrxipmi::kCmdChassisControl);
    req.append(control);
    return req.run() ? 0 : -1;
}

int API_ChassisPowerOff(void)
{
    return API_ChassisControl(HRX_CHASSIS_POWER_DOWN);
}
int API_ChassisPowerOn(void)
{
    return API_ChassisControl(HRX_CHASSIS_POWER_UP);
}
int API_ChassisPowerCycle(void)
{
    return API_ChassisControl(HRX_CHASSIS_POWER_CYCLE);
}
int API_ChassisPowerReset(void)
{
    return API_ChassisControl(HRX_CHASSIS_HARD_RESET);
}
int API_ChassisDiagInterrupt(void)
{
    return API_ChassisControl(HRX_CHASSIS_DIAG_INTERRUPT);
}
int API_ChassisSMIInterrupt(void)
{
    return API_ChassisControl(HRX_CHASSIS_SMI_INTERRUPT);
}

// Kept for the porting interface: there is no count behind it.
int API_ChassisPwrOnOffCount(void)
{
    return 0;
}

int API_OnSetRestartCause(uint8_t cause, uint8_t detail)
{
    IpmiMsg msg;
    hrxapi::startTaskMessage(msg, kMsgTypeRestartCause);
    msg.Length = 2;
    msg.Payload[0] = cause;
    msg.Payload[1] = detail;
    // The waiting post: the restart cause must not be dropped because
    // the chassis-control task is briefly behind.
    hrxapi::postToTask(msg, HRX_CHASSISCTRL_Q, hrxapi::Post::kWaiting, kSource, __LINE__);
    return 0;
}
