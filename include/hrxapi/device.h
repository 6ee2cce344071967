/* libHRXAPI: device queries. */
#ifndef HRXAPI_DEVICE_H
#define HRXAPI_DEVICE_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The release record of API_ReleaseInfo, 7 bytes: completion code (0),
 * firmware revision 1 (major revision in bits 6..0, device-available
 * flag in bit 7), firmware revision 2 (minor revision, BCD), and the 4
 * bytes of auxiliary firmware revision in reply order.
 */
#define HRX_RELEASE_INFO_SIZE 7u

/*
 * Runs Get Self Test Results (net function 0x06, command 0x04, no
 * request data).
 * Returns 0 when the completion code is 0 and the first result byte is
 * 0x55 (all self tests passed). Otherwise (another completion code, any
 * other result, a reply without a result byte, nothing executed) logs
 * DBG_CMD_FAILURE "[API/IPMIDeviceAPI:line]IPMI Self Test Failed" (no
 * line end) and returns 0xFFFF.
 */
HRX_EXPORT uint16_t API_IPMISelfTest(void);

/*
 * Reads the BMC's firmware release with Get Device ID (net function
 * 0x06, command 0x01, no request data) and writes the
 * HRX_RELEASE_INFO_SIZE-byte release record into info: reply bytes 0, 3,
 * 4 and 12 to 15 (completion code at 0). Bytes that a shorter reply does
 * not carry are written as 0; nothing beyond the 7 bytes is written.
 * Returns 6 when the record was written. When the completion code is not
 * 0, or nothing executed the command, leaves info untouched, logs
 * DBG_CMD_FAILURE "[API/IPMIDeviceAPI:line]Get Device ID info Failed "
 * (ending in a blank, no line end) and returns 0xFF.
 */
HRX_EXPORT uint8_t API_ReleaseInfo(uint8_t *info);

/*
 * Asks the BMC to restore every sensor's default thresholds and
 * hysteresis: OEM net function 0x32, command 0xEE, no request data.
 * Returns 0 when the completion code is 0; 0xFF for any other and when
 * nothing executed the command. Logs nothing.
 */
HRX_EXPORT uint8_t API_RestoreThresholdsHysteresis(void);

#ifdef __cplusplus
}
#endif

#endif
