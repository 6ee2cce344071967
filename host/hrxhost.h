/*
 * libhrxhost: a replaceable implementation of the host services that
 * libHRXAPI imports (see hrxapi/host.h), for boards without their own
 * and for the tests and tools.
 *
 * Settings, read from the environment at each use:
 *   HRX_DEBUG           where debug output goes: "stderr" (default),
 *                       "syslog" or "off"
 *   HRX_DEBUG_LEVEL     the least severe level shown, as a number
 *                       (default 0x9E: everything; 0x9A: errors only)
 *   HRX_PLATFORM_NAME   get_platformid's name (default "HRX")
 *   HRX_PLATFORM_INDEX  get_platformid_ix's index (default 0)
 *   HRX_MUTEX_KEY       System V key of the global mutexes (default 0x48525831)
 *   HRX_IOXM_PRESENT    what the default HRX_IsIOXMPresent answers (default 0)
 *
 * Queue records are framed as an 8-byte prefix (magic, byte count, both
 * in the host's order) followed by the record's first 44 + Length bytes,
 * so a small reply costs a small write. A record of at most PIPE_BUF
 * bytes with its prefix goes in one write, which the pipe keeps whole:
 * no lock. A larger record goes as pieces of at most PIPE_BUF bytes, each
 * one write with a 16-byte prefix of its own (magic, byte count, offset
 * in the record, the record's byte count); one writer of large records
 * at a time per queue (an open file description lock on byte 1 of the
 * pipe, or a process-associated one where the kernel has none, and a
 * turn within the process), and the reader puts the pieces back
 * together while it hands out the small records that came between them.
 * A queue has one reading process; its threads take turns per
 * descriptor. Only the pipe or descriptor at hand is ever waited for,
 * and a call cancelled at any point releases what it holds. Posts refuse
 * descriptors that are not pipes.
 */
#ifndef HRXHOST_H
#define HRXHOST_H

#include "hrxapi/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HRXHOST_MUTEX_COUNT 8

/*
 * Sends each formatted debug line to sink as well as to the configured
 * output (null restores the output alone). For tests and tools.
 */
typedef void (*hrxhost_debug_sink)(int level, const char *line, void *context);
void hrxhost_set_debug_sink(hrxhost_debug_sink sink, void *context);

/*
 * Calls observer with every record that GetMsg has read (null: none):
 * lets a tool tell the caller what the message handler answered, since
 * the library's results carry no completion code.
 */
typedef void (*hrxhost_receive_observer)(const void *record, int fd, void *context);
void hrxhost_set_receive_observer(hrxhost_receive_observer observer, void *context);

/* Removes the global mutex set (a board's shutdown, a test's clean-up). */
int hrxhost_remove_mutexes(void);

#ifdef __cplusplus
}
#endif

#endif
