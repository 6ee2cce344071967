/* libHRXAPI: platform events, LAN alerts and the alert test. */
#ifndef HRXAPI_EVENT_H
#define HRXAPI_EVENT_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the caller's areas. */
#define HRX_PLATFORM_EVENT_SIZE      8u  /* API_PlatformEvtMsg's event bytes */
#define HRX_LAN_ALERT_SIZE           16u /* API_SendLANAlert's alert bytes */
#define HRX_ALERT_TEST_RESPONSE_MAX  11u /* API_AlertTest's response buffer */

/*
 * Reports a platform event to the BMC's event receiver: IPMI Platform
 * Event Message (net function 0x04, command 0x02) with the 8 bytes at
 * event as its request data, unchanged (generator ID, event message
 * revision, sensor type, sensor number, event direction and type, event
 * data 1 to 3).
 * Returns 0 when the completion code is 0; 0xFFFF for any other
 * completion code and when nothing executed the command, after logging
 * DBG_CMD_FAILURE "[API/EventAPI:line]EventAPI : Failed to add Platform
 * Event Message\n".
 */
HRX_EXPORT uint16_t API_PlatformEvtMsg(const uint8_t *event);

/*
 * Hands an event record to the PEF task for a LAN alert: posts, with the
 * non-waiting PostMsgNonBlock, a record with MsgType 1, Cmd = code,
 * Length 16 and the 16 bytes at alert as Payload (the other header
 * fields are zero) to /var/PEFTaskQ, and waits for no reply. The queue
 * is opened and closed within the call.
 * Returns the post's result cut to 16 bits: 0 when the record was
 * posted, nonzero when it was not (a full queue, or a queue that cannot
 * be opened); a failure whose low 16 bits are zero gives 0xFFFF. A queue
 * that cannot be opened is also logged, DBG_SYS_ERROR
 * "[API/AlertAPI:line]Error opening named pipe /var/PEFTaskQ\n", with
 * the system's error text on standard error (perror, empty prefix).
 */
HRX_EXPORT uint16_t API_SendLANAlert(const uint8_t *alert, uint8_t code);

/*
 * Tests an alert destination: IPMI Alert Immediate (net function 0x04,
 * command 0x16) with the request bytes channel, destination, 1 (the
 * alert string selector) and eight zero bytes of event data.
 * response must hold HRX_ALERT_TEST_RESPONSE_MAX (11) bytes. The reply,
 * completion code first, is copied into it whatever the completion code,
 * up to 11 bytes; nothing beyond the reply's length is written.
 * Returns the reply's length when the completion code is 0x00, 0x81 (an
 * alert is already in progress) or 0xD3 (destination unavailable);
 * 0xFFFF for any other completion code and for a reply longer than 11
 * bytes. When nothing executed the command, response[0] becomes 0xFF
 * and the result is 0xFFFF. Logs nothing.
 */
HRX_EXPORT uint16_t API_AlertTest(uint8_t channel, uint8_t destination, uint8_t *response);

#ifdef __cplusplus
}
#endif

#endif
