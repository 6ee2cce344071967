/*
 * libHRXAPI: message record, command dispatch tables, shared memory
 * segment identities and the attach procedures.
 *
 * Compiles as C (C99 or later) and as C++.
 */
#ifndef HRXAPI_CORE_H
#define HRXAPI_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "hrxapi/host.h"

#ifdef __cplusplus
#define HRX_STATIC_ASSERT(c, m) static_assert(c, m)
extern "C" {
#else
#define HRX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define HRX_EXPORT __attribute__((visibility("default")))

/* ---- The message record ------------------------------------------------ */

#define IPMI_MSG_PAYLOAD_MAX 61444u

/*
 * One IPMI request or reply, and the format of the one-way task messages.
 * MsgType and Length are in the host's byte order; Payload holds IPMI
 * bytes. Packed: MsgType and Length may be unaligned.
 */
typedef struct __attribute__((packed)) IpmiMsg {
    uint32_t MsgType;        /* 1 = IPMI request on the message handler's queue */
    uint8_t  Channel;        /* 0x0F, the system interface, on the pipe route */
    char     ReplyQueue[20]; /* NUL-terminated path of the reply pipe */
    uint8_t  Cmd;            /* IPMI command */
    uint8_t  NetFnLun;       /* net function in bits 7..2, LUN in bits 1..0 */
    uint8_t  Origin;         /* 0x81 on the pipe route */
    uint8_t  Reserved[12];   /* the message handler's; never touched here */
    uint32_t Length;         /* valid bytes of Payload (a reply counts its completion code) */
    uint8_t  Payload[IPMI_MSG_PAYLOAD_MAX]; /* reply: Payload[0] = completion code */
} IpmiMsg;

HRX_STATIC_ASSERT(sizeof(IpmiMsg) == 61488, "IpmiMsg is 61488 bytes");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, MsgType) == 0, "MsgType at 0");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, Channel) == 4, "Channel at 4");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, ReplyQueue) == 5, "ReplyQueue at 5");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, Cmd) == 25, "Cmd at 25");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, NetFnLun) == 26, "NetFnLun at 26");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, Origin) == 27, "Origin at 27");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, Length) == 40, "Length at 40");
HRX_STATIC_ASSERT(offsetof(IpmiMsg, Payload) == 44, "Payload at 44");

/* Bytes of a record up to and including Length: what precedes Payload. */
#define IPMI_MSG_HEADER_SIZE 44u

/* ---- In-process dispatch ----------------------------------------------- */

/*
 * A command handler of the handler host: reads reqLen request bytes at
 * req, writes the reply (completion code first) to res and returns the
 * number of reply bytes, at most IPMI_MSG_PAYLOAD_MAX.
 */
typedef int32_t (*CmdHandler)(uint8_t *req, uint8_t reqLen, uint8_t *res);

/*
 * The tables live in the handler host's memory and carry 32-bit
 * addresses. On the 32-bit target these are plain pointers. A 64-bit
 * build follows them too, but can only reach tables and handlers that
 * lie below 4 GiB (a non-PIE executable with static tables, for
 * instance); store addresses with HRX_ADDR32.
 */
/*
 * One net function served in-process; BmcSharedMem publishes an array of
 * NetFnCount of them. The first entry whose NetFn equals the request's
 * NetFnLun >> 2 serves it (the LUN bits are ignored).
 */
typedef struct NetFnTableEntry {
    uint8_t  NetFn;       /* net function 0..63 */
    uint8_t  Reserved[3];
    uint32_t CmdTable;    /* address of this net function's CmdHandlerEntry array */
} NetFnTableEntry;

/*
 * One command of a net function. The array ends at the first entry whose
 * Handler is 0 (its Cmd is not compared); before it, the first entry
 * whose Cmd equals the request's serves it.
 */
typedef struct CmdHandlerEntry {
    uint8_t  Cmd;
    uint8_t  Reserved[3];
    uint32_t Handler;     /* address of the CmdHandler; 0 ends the table */
    uint32_t Reserved2;
} CmdHandlerEntry;

HRX_STATIC_ASSERT(sizeof(NetFnTableEntry) == 8, "NetFnTableEntry is 8 bytes");
HRX_STATIC_ASSERT(offsetof(NetFnTableEntry, CmdTable) == 4, "CmdTable at 4");
HRX_STATIC_ASSERT(sizeof(CmdHandlerEntry) == 12, "CmdHandlerEntry is 12 bytes");
HRX_STATIC_ASSERT(offsetof(CmdHandlerEntry, Handler) == 4, "Handler at 4");

/* The 32-bit table form of a handler's or table's address. */
#define HRX_ADDR32(p) ((uint32_t)(uintptr_t)(p))

/* ---- Shared memory segments -------------------------------------------- */

/*
 * System V keys and sizes: BmcSharedMem belongs to the BMC core and is
 * never created by the library; SensorSharedMem belongs to the sensor
 * monitor; NvrSharedMem holds the NVR image and is created by whichever
 * process attaches it first.
 */
#define BMC_SHM_KEY    1
#define BMC_SHM_SIZE   14376u
#define SENSOR_SHM_KEY 5
#define SENSOR_SHM_SIZE 38037u
#define NVR_SHM_KEY    2
#define NVR_SHM_SIZE   66541u

/* Offsets into BmcSharedMem; multi-byte fields in host order, unaligned. */
#define BMC_SHM_HANDLER_HOST_PID 12279u /* u32 pid of the command handler host */
#define BMC_SHM_NETFN_TABLE      12283u /* u32 address of the NetFnTableEntry array */
#define BMC_SHM_NETFN_COUNT      12287u /* u8 entries in that array */
#define BMC_SHM_LED_TABLE        12324u /* 48 IndicatorRequest entries */
#define BMC_SHM_LED_COUNT        48u
#define BMC_SHM_BEEP_REQUEST     12852u /* one IndicatorRequest */

/* Named pipes: the message handler's requests, this library's replies,
 * and the one-way queues of the chassis-control and PEF tasks. */
#define HRX_MSGHNDLR_Q    "/var/MsgHndlrQ"
#define HRX_REPLY_Q       "/var/HRXAPIQ"
#define HRX_CHASSISCTRL_Q "/var/ChassisCtrlQ"
#define HRX_PEFTASK_Q     "/var/PEFTaskQ"

/*
 * Attaches an existing segment of key and size, read-write (shmget with
 * mode 0777 and no IPC_CREAT: it is never created). path and line are
 * the user's source path and line for the log lines, both at
 * DBG_SYS_ERROR:
 *   shmget failed: "[%s:%d]Error getting shared memory in GET macro with key %d\n"
 *   shmat failed:  "[%s:%d]error in shmat in CREATE macro with key %d\n"
 * A missing segment logs both. Returns the attach address, or (void *)-1.
 */
static inline void *SHM_GET(key_t key, size_t size, const char *path, int line)
{
    int id = shmget(key, size, 0x1FF);
    if (id == -1)
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
            "[%s:%d]Error getting shared memory in GET macro with key %d\n", path, line, (int)key);
    void *addr = shmat(id, NULL, 0);
    if (addr == (void *)-1)
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
            "[%s:%d]error in shmat in CREATE macro with key %d\n", path, line, (int)key);
    return addr;
}

/*
 * Attaches the segment of key and size, creating it (mode 0777) when it
 * is missing. Logs at DBG_SYS_ERROR, with path and line:
 *   shmget failed: "[%s:%d]error in shmget in CREATE macro with key %d\n"
 *   shmat failed:  "[%s:%d]error in shmat in CREATE macro with key %d\n"
 * Returns the attach address, or (void *)-1.
 */
static inline void *SHM_CREATE(key_t key, size_t size, const char *path, int line)
{
    int id = shmget(key, size, 0x3FF);
    if (id == -1)
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
            "[%s:%d]error in shmget in CREATE macro with key %d\n", path, line, (int)key);
    void *addr = shmat(id, NULL, 0);
    if (addr == (void *)-1)
        IDBG_LINUXAPP_DbgOut(DBG_SYS_ERROR,
            "[%s:%d]error in shmat in CREATE macro with key %d\n", path, line, (int)key);
    return addr;
}

/* ---- Command execution ------------------------------------------------- */

/*
 * Runs the IPMI request in *msg (Cmd, NetFnLun, Length, Payload) and
 * leaves the reply in the same record.
 *
 * Route: when the calling process is the one whose pid BmcSharedMem
 * publishes, the handler is found in the published dispatch tables and
 * called directly; otherwise the record goes to /var/MsgHndlrQ and the
 * reply is awaited, without a time limit, on /var/HRXAPIQ. Pipe
 * exchanges are serialised across threads and processes by an open file
 * description lock on /var/HRXAPIQ, so each reply reaches its request.
 *
 * On the pipe route MsgType (1), Channel (0x0F), ReplyQueue
 * ("/var/HRXAPIQ") and Origin (0x81) are written before the post; the
 * in-process route never writes them. A handler is called with Payload,
 * the request length modulo 256 and a scratch reply area on this call's
 * stack; its result becomes Length and that many reply bytes are copied
 * into Payload. The library never clears a record.
 *
 * Returns 0 when the command ran (or, in-process, the command is not in
 * the table: Payload[0] = 0xC1), 0xFF when nothing was executed: post
 * failed, reply queue unavailable, no reply, segment not attachable, or
 * the net function not served in-process. After 0xFF the record's Length
 * and Payload are those of the request. A reply or handler result
 * without a completion code (Length 0) or longer than Payload is replaced
 * by the one byte 0xFF (unspecified error), with result 0.
 *
 * Logs, with the source path "API/CoreAPI":
 *   - SHM_GET's two DBG_SYS_ERROR lines when BmcSharedMem is missing;
 *   - DBG_SYS_ERROR "[%s:%d]Error opening named pipe %s\n" with the pipe's
 *     path, followed by perror("") on standard error, for each queue that
 *     cannot be opened;
 *   - DBG_CMD_FAILURE "[%s:%d]CoreAPI : Invalid API Command\n" when the
 *     handler host's command table has no entry for Cmd.
 *
 * Needs about 123 kB of stack (the caller's record is the caller's; the
 * in-process route adds a 61488-byte scratch record).
 */
HRX_EXPORT int API_ExecuteCmd(IpmiMsg *msg);

/*
 * Attaches BmcSharedMem (key 1, 14376 bytes, read-write) and returns the
 * start of the whole segment, or (void *)-1 after SHM_GET's log lines
 * with the source path "API/MiscAPI". Every call adds an attachment that
 * belongs to the caller: shmdt it when done; the library never does.
 */
HRX_EXPORT void *API_GetBMCSharedMem(void);

/*
 * Zero-filled storage that the BMC's tasks keep their queue handles in.
 * The library exports it and never reads or writes it.
 */
HRX_EXPORT extern uint8_t g_hRcvMsg_Q[12];
HRX_EXPORT extern uint8_t g_RcvMsgQ[12];
HRX_EXPORT extern uint32_t hFanDaemonPost_Q;
HRX_EXPORT extern uint32_t hFanDaemonRcv_Q;
HRX_EXPORT extern uint32_t hFruScanDaemonPost_Q;
HRX_EXPORT extern uint32_t hFruScanDaemonRcv_Q;

#ifdef __cplusplus
}
#endif

#endif
