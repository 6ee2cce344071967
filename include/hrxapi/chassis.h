/* libHRXAPI: chassis control, restart cause and identification. */
#ifndef HRXAPI_CHASSIS_H
#define HRXAPI_CHASSIS_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Control bytes of the fixed-action functions (IPMI Chassis Control). */
#define HRX_CHASSIS_POWER_DOWN      0x00
#define HRX_CHASSIS_POWER_UP        0x01
#define HRX_CHASSIS_POWER_CYCLE     0x02
#define HRX_CHASSIS_HARD_RESET      0x03
#define HRX_CHASSIS_DIAG_INTERRUPT  0x04
/* Not IPMI's (it ends at 5, soft shutdown): this BMC's SMI request. */
#define HRX_CHASSIS_SMI_INTERRUPT   0x06

/*
 * Runs IPMI Chassis Control (net function 0x00, command 0x02) with the
 * one request byte control.
 * Returns 0 when the completion code is 0; -1 for any other completion
 * code and when nothing executed the command (API_ExecuteCmd returned
 * 0xFF). Logs nothing.
 */
HRX_EXPORT int API_ChassisControl(uint8_t control);

/*
 * API_ChassisControl with a fixed control byte: power down (0), power
 * up (1), power cycle (2), hard reset (3), diagnostic interrupt (4), SMI
 * interrupt (6). Same results; no log lines.
 */
HRX_EXPORT int API_ChassisPowerOff(void);
HRX_EXPORT int API_ChassisPowerOn(void);
HRX_EXPORT int API_ChassisPowerCycle(void);
HRX_EXPORT int API_ChassisPowerReset(void);
HRX_EXPORT int API_ChassisDiagInterrupt(void);
HRX_EXPORT int API_ChassisSMIInterrupt(void);

/* Does nothing; returns 0. */
HRX_EXPORT int API_ChassisPwrOnOffCount(void);

/*
 * Tells the chassis-control task the restart cause: posts, with the
 * waiting PostMsg, a record with MsgType 4, Length 2 and the Payload
 * bytes cause, detail to /var/ChassisCtrlQ (the other header fields are
 * zero), and waits for no reply. The queue is opened and closed within
 * the call.
 * Returns 0, whatever happens. When the queue cannot be opened, logs
 * DBG_SYS_ERROR "[API/ChassisAPI:line]Error opening named pipe
 * /var/ChassisCtrlQ\n", writes the system's error text to standard
 * error (perror with an empty prefix) and posts nothing.
 */
HRX_EXPORT int API_OnSetRestartCause(uint8_t cause, uint8_t detail);

/*
 * Asks the board to identify the chassis: hands value to the porting
 * hook HRX_ChassisIdentify, whose result is not examined. Returns 0.
 * Logs nothing of its own.
 */
HRX_EXPORT int API_ChassisIdentify(uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
