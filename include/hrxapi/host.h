/*
 * Services that the host process provides to libHRXAPI. The library
 * defines none of them and leaves the symbols undefined; they resolve
 * from the host process (the BMC's tasks define them) or from a host
 * layer library such as libhrxhost when the library is loaded. A board
 * may implement them as it likes: what is fixed here is the argument
 * order, the results that the library tests and the effects it relies on.
 *
 * Every service is called on the thread that called the library, inside
 * that call. None of them is called from a signal handler or at load time.
 */
#ifndef HRXAPI_HOST_H
#define HRXAPI_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Debug output ----------------------------------------------------------- */

/* Level codes of IDBG_LINUXAPP_DbgOut. */
#define DBG_SYS_ERROR   0x9A /* a system resource failed: shared memory, named pipes */
#define DBG_CMD_FAILURE 0x9C /* an IPMI command or an API call failed */
#define DBG_NOTICE      0x9E /* a notice ("Loaded %s") */

/*
 * Writes one printf-style debug line at level (a DBG_ code). Where the
 * line goes and which levels are shown is the host's choice. The
 * library's formats begin "[%s:%d]", followed by the source path (such as
 * "API/SELAPI") and line as the first two arguments; the one exception is
 * "Loaded %s". A line ends in "\n" only where its format does. The result
 * is not used. Called by every family on its failures.
 */
void IDBG_LINUXAPP_DbgOut(int level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* ---- Message queues ---------------------------------------------------------- */

/*
 * A queue is a named pipe that the caller has opened O_RDWR; the
 * descriptor fd is passed in and is neither opened nor closed here. What
 * travels is one IpmiMsg (msg points to it); its framing on the pipe is
 * the host's choice, but both ends of a queue must use the same one.
 */

/*
 * Posts *msg on fd and may wait until the queue takes it. The result is
 * not examined (the one-way messages to /var/ChassisCtrlQ use it); on a
 * descriptor that is not open it must return without posting.
 * libhrxhost also refuses (nonzero, errno EINVAL) a descriptor that is
 * not a pipe, before anything is written to it, and either post
 * cancelled at any point (pthread_cancel) leaves nothing held.
 */
int PostMsg(void *msg, int fd);

/*
 * Posts *msg on fd without waiting. Returns 0 when the record has been
 * posted and nonzero when it has not, a descriptor that is not open
 * included. API_ExecuteCmd turns nonzero into its 0xFF result; the alert
 * functions return the low 16 bits of the result to their caller.
 * API_ExecuteCmd opens /var/MsgHndlrQ O_RDWR | O_NONBLOCK for it.
 */
int PostMsgNonBlock(void *msg, int fd);

/*
 * Reads the next record from fd into *msg, over its previous content.
 * timeout in milliseconds; the library passes -1, which waits without
 * limit until a record has arrived. On a descriptor that is not open it
 * returns without reading. API_ExecuteCmd treats a negative result as
 * "no reply" (libhrxhost returns 0 when a record was read, -1 otherwise;
 * a GetMsg cancelled while it waits leaves the descriptor to the next
 * reader).
 */
int GetMsg(void *msg, int fd, int timeout);

/* ---- Global mutex ------------------------------------------------------------ */

/*
 * Takes global mutex number mutex, shared by every process, waiting at
 * most waitLimit. The library always passes mutex 0 and wait limit 15000
 * (libhrxhost counts milliseconds). The result is not examined: the
 * caller goes on as the holder until it calls gm_unlock_mutex(0). Mutex 0 guards the LED table and the
 * beep request in BmcSharedMem against every other user of them.
 */
int gm_lock_mutex(int mutex, int waitLimit);

/*
 * Releases global mutex number mutex when the calling thread holds it
 * (the library locks and unlocks on one thread); a caller whose wait ran
 * out releases nothing, and the holder keeps its exclusion. The result
 * is not examined (libhrxhost: 0 released, -1 not held).
 */
int gm_unlock_mutex(int mutex);

/* ---- File locks -------------------------------------------------------------- */

/*
 * Puts a write (exclusive) lock on the open file fd, waiting for other
 * holders; threads and processes alike, each transfer having its own
 * descriptor, never hold it at once. On a descriptor open for reading
 * only (a file that may be read but not written) the lock is a read
 * lock, which still keeps every writer out. Returns -1 on failure; the
 * NVR file functions log it and carry on with the transfer.
 */
int file_lock_write(int fd);

/* Releases the lock that file_lock_write put on fd; -1 on failure (logged). */
int file_unlock(int fd);

/* ---- Platform identity ------------------------------------------------------- */

/*
 * Writes the platform's name, NUL-terminated, into the 40-byte buffer at
 * name. The result is not examined. The name makes the SDR file name
 * ("/conf/<name>-sdr.dat" and its variants).
 */
int get_platformid(char *name);

/* Returns the platform's index; the SDR file choice compares it with 5. */
int get_platformid_ix(void);

/* ---- Porting hooks ------------------------------------------------------------ */

/*
 * Makes the chassis identify itself (LED, beeper) as value asks: the
 * argument of API_ChassisIdentify. The result is not examined.
 */
int HRX_ChassisIdentify(uint8_t value);

/*
 * Averages a sensor's value for API_SensorAverage: sensor and value are
 * its arguments (sensor as 8 bits, value unchanged); area points to a
 * byte that the caller sets to 0 and does not read afterwards. The
 * result is API_SensorAverage's result.
 */
int HRX_SensorAverage(uint8_t sensor, int value, uint8_t *area);

/* Nonzero when an IOXM is present (chooses the SDR file variant). */
int HRX_IsIOXMPresent(void);

#ifdef __cplusplus
}
#endif

#endif
