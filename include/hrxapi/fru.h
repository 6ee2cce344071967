/*
 * libHRXAPI: FRU inventory device access through the message handler.
 * FRU contents are plain bytes here; nothing knows the FRU format.
 *
 * Offsets and area sizes cross this interface as wire-order values:
 * the first wire byte is the high byte of the u16, while IPMI reads and
 * sends them least significant byte first. So the caller passes IPMI
 * offset 0x0010 as 0x1000 (sent as 10 00), and an area of 256 bytes
 * (sent as 00 01) is reported as 0x0001. Nothing is converted.
 *
 * Every call is one exchange, built in an IpmiMsg on its own stack
 * (about 61.5 kB, plus what API_ExecuteCmd needs); nothing is kept
 * between calls and no lock is taken: calls on the named-pipe route must
 * not overlap. Device IDs, offsets and counts go to the BMC unchecked;
 * its completion code decides. Failures are logged at DBG_CMD_FAILURE
 * with the source "API/FRUAPI". A request that nothing executed
 * (API_ExecuteCmd returned 0xFF) fails as a completion code of 0xFF
 * would, and so does a successful reply too short to hold the size or
 * count the call returns.
 */
#ifndef HRXAPI_FRU_H
#define HRXAPI_FRU_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Get FRU Inventory Area Info (NetFn 0x0A, Cmd 0x10) for deviceId.
 * Returns the area size, the wire-order value of response bytes 1 and 2,
 * or 0xFFFF after logging
 * "[%s:%d]FRUAPI : Failed to get FRU area size\n". An
 * area whose size bytes are FF FF reads 0xFFFF too, without a log line.
 */
HRX_EXPORT uint16_t API_GetFRUDeviceSize(uint8_t deviceId);

/*
 * Read FRU Data (Cmd 0x11): device ID, offset high byte, offset low
 * byte, count. On success copies the data into buffer and returns the
 * number of bytes copied: the count the response states, but never more
 * than count (what buffer holds) nor than the response carries. Only
 * those bytes are written. Otherwise returns 0xFFFF, leaves buffer
 * untouched and logs
 * "[%s:%d]FRUAPI : Failed to Read FRU device\n". Reads go in
 * pieces of at most 255 bytes, one exchange each.
 */
HRX_EXPORT uint16_t API_ReadFRUDevice(uint8_t deviceId, uint16_t offset, uint8_t count, uint8_t *buffer);

/*
 * Write FRU Data (Cmd 0x12): device ID, offset high byte, offset low
 * byte, then the count bytes of data unchanged, in one exchange.
 * Returns the number of bytes the BMC reports as written (response byte
 * 1, possibly fewer than sent), or 0xFFFF after logging
 * "[%s:%d]FRUAPI : Failed to Read FRU device\n" (the read's text). A count above
 * 61441 (IPMI_MSG_PAYLOAD_MAX less the three address bytes) cannot be
 * sent and fails the same way, with nothing sent. data is only read.
 */
HRX_EXPORT uint16_t API_WriteFRUDevice(uint8_t deviceId, uint16_t offset, uint16_t count, const uint8_t *data);

#ifdef __cplusplus
}
#endif

#endif
