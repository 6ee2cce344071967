/*
 * Services that the host process provides to libHRXAPI. The library
 * leaves these symbols undefined; they resolve from the host process
 * (or a host layer library such as libhrxhost) when it is loaded.
 */
#ifndef HRXAPI_HOST_H
#define HRXAPI_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Debug output level codes. */
#define DBG_SYS_ERROR   0x9A /* shared memory, named pipes */
#define DBG_CMD_FAILURE 0x9C /* failed IPMI commands, API failures */
#define DBG_NOTICE      0x9E /* notices */

/*
 * Message queues: fd is a named pipe opened O_RDWR by the caller; one
 * IpmiMsg travels per call. Results: 0 posted / read, nonzero otherwise
 * (a descriptor that is not open included).
 *   PostMsg          may wait until the queue takes the record.
 *   PostMsgNonBlock  never waits; nonzero when the record cannot go now.
 *   GetMsg           timeout in milliseconds, -1 waits without limit.
 */
int PostMsg(void *msg, int fd);
int PostMsgNonBlock(void *msg, int fd);
int GetMsg(void *msg, int fd, int timeout);

/* printf-style debug output at one of the DBG_ levels. */
void IDBG_LINUXAPP_DbgOut(int level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Global mutex shared by every process; wait limit in milliseconds. */
int gm_lock_mutex(int mutex, int waitLimit);
int gm_unlock_mutex(int mutex);

/* Exclusive lock on an open file; -1 on failure. */
int file_lock_write(int fd);
int file_unlock(int fd);

/* Platform identity: name into a 40-byte buffer, NUL-terminated; index. */
int get_platformid(char *name);
int get_platformid_ix(void);

/* Porting hooks. */
int HRX_ChassisIdentify(uint8_t value);
int HRX_SensorAverage(uint8_t sensor, int value, uint8_t *area);
int HRX_IsIOXMPresent(void);

#ifdef __cplusplus
}
#endif

#endif
