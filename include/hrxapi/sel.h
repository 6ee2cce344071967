/*
 * libHRXAPI: System Event Log access through the message handler.
 *
 * Records hold response or request bytes exactly as IPMI sends them:
 * multi-byte fields are least significant byte first in the caller's
 * memory, on every host, and are declared as byte arrays for that
 * reason.
 *
 * Record IDs cross this interface as wire-order values: the first wire
 * byte is the high byte of the u16, so IPMI record ID 0x0102 (sent as
 * 02 01) is returned as 0x0201, and a returned value passed back puts
 * the same two bytes on the wire again. Treat them as opaque tokens;
 * 0x0000 (first entry) and 0xFFFF (no further entry) read the same
 * either way. A SELRecord's RecordID bytes, read high byte first,
 * give the same form.
 *
 * Every call builds its requests in an IpmiMsg on its own stack (about
 * 61.5 kB, plus what API_ExecuteCmd needs), keeps nothing between calls
 * and takes no lock: calls on the named-pipe route must not overlap.
 * Failures are logged at DBG_CMD_FAILURE with the source "API/SELAPI":
 * each quoted log text below is written as the format "[%s:%d]<text>\n"
 * with that source path and the source line.
 * A request that nothing executed (API_ExecuteCmd returned 0xFF) fails
 * as a completion code of 0xFF would, and so does a successful reply
 * too short to hold the record ID or reservation the call needs.
 */
#ifndef HRXAPI_SEL_H
#define HRXAPI_SEL_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Get SEL Info response bytes 0 to 14. */
typedef struct __attribute__((packed)) SELRepositoryInfo {
    uint8_t CompletionCode;    /* 0 whenever the record is written */
    uint8_t Version;
    uint8_t RecordCount[2];    /* entries, LS byte first */
    uint8_t FreeSpace[2];      /* bytes, LS byte first */
    uint8_t AddTimeStamp[4];   /* most recent addition, LS byte first */
    uint8_t EraseTimeStamp[4]; /* most recent erase, LS byte first */
    uint8_t OpSupport;         /* operation-support flags */
} SELRepositoryInfo;

/* Get SEL Allocation Info response bytes 0 to 9. */
typedef struct __attribute__((packed)) SELAllocInfo {
    uint8_t CompletionCode;       /* 0 whenever the record is written */
    uint8_t NumAllocUnits[2];     /* LS byte first */
    uint8_t AllocUnitSize[2];     /* bytes, LS byte first */
    uint8_t NumFreeAllocUnits[2]; /* LS byte first */
    uint8_t LargestFreeBlock[2];  /* allocation units, LS byte first */
    uint8_t MaxRecordSize;        /* allocation units */
} SELAllocInfo;

/* One SEL entry as IPMI sends it; the library never looks inside. */
typedef struct __attribute__((packed)) SELRecord {
    uint8_t RecordID[2];    /* LS byte first */
    uint8_t RecordType;
    uint8_t RecordData[13]; /* timestamp, generator, event message ... */
} SELRecord;

HRX_STATIC_ASSERT(sizeof(SELRepositoryInfo) == 15, "SELRepositoryInfo is 15 bytes");
HRX_STATIC_ASSERT(offsetof(SELRepositoryInfo, Version) == 1, "Version at 1");
HRX_STATIC_ASSERT(offsetof(SELRepositoryInfo, RecordCount) == 2, "RecordCount at 2");
HRX_STATIC_ASSERT(offsetof(SELRepositoryInfo, FreeSpace) == 4, "FreeSpace at 4");
HRX_STATIC_ASSERT(offsetof(SELRepositoryInfo, AddTimeStamp) == 6, "AddTimeStamp at 6");
HRX_STATIC_ASSERT(offsetof(SELRepositoryInfo, EraseTimeStamp) == 10, "EraseTimeStamp at 10");
HRX_STATIC_ASSERT(offsetof(SELRepositoryInfo, OpSupport) == 14, "OpSupport at 14");
HRX_STATIC_ASSERT(sizeof(SELAllocInfo) == 10, "SELAllocInfo is 10 bytes");
HRX_STATIC_ASSERT(offsetof(SELAllocInfo, NumAllocUnits) == 1, "NumAllocUnits at 1");
HRX_STATIC_ASSERT(offsetof(SELAllocInfo, AllocUnitSize) == 3, "AllocUnitSize at 3");
HRX_STATIC_ASSERT(offsetof(SELAllocInfo, NumFreeAllocUnits) == 5, "NumFreeAllocUnits at 5");
HRX_STATIC_ASSERT(offsetof(SELAllocInfo, LargestFreeBlock) == 7, "LargestFreeBlock at 7");
HRX_STATIC_ASSERT(offsetof(SELAllocInfo, MaxRecordSize) == 9, "MaxRecordSize at 9");
HRX_STATIC_ASSERT(sizeof(SELRecord) == 16, "SELRecord is 16 bytes");
HRX_STATIC_ASSERT(offsetof(SELRecord, RecordType) == 2, "RecordType at 2");
HRX_STATIC_ASSERT(offsetof(SELRecord, RecordData) == 3, "RecordData at 3");

/*
 * Get SEL Info (NetFn 0x0A, Cmd 0x40, no data). On success copies
 * response bytes 0 to 14 into *info (bytes the response lacks are
 * cleared) and returns 0. Otherwise returns 0xFFFF, leaves *info as it
 * was and logs "SELAPI : Failed to get SEL repository information".
 */
HRX_EXPORT uint16_t API_GetSELRepositoryInfo(SELRepositoryInfo *info);

/*
 * Get SEL Allocation Info (Cmd 0x41, no data). On success copies
 * response bytes 0 to 9 into *info (bytes the response lacks are
 * cleared) and returns 0. Otherwise returns 0xFFFF, leaves *info as it
 * was and logs "SELAPI : Failed to get SEL allocation information".
 */
HRX_EXPORT uint16_t API_GetSELAllocInfo(SELAllocInfo *info);

/*
 * Reads the first SEL entry: Reserve SEL (Cmd 0x42), then Get SEL Entry
 * (Cmd 0x43: the reservation ID bytes as received, record ID 00 00,
 * offset 0x00, count 0xFF). On success copies response bytes 3 to 18
 * into *record (bytes the response lacks are cleared) and returns the
 * record ID of the entry that follows (wire-order value of response
 * bytes 1 and 2), 0xFFFF after the last entry.
 * Failures return 0xFFFF and leave *record as it was; they log
 * "SELAPI : API_GetFirstSEL - Reserve SEL failed" (no Get SEL Entry is
 * sent) or "SELAPI : Failed to get first SEL Record". Nothing is
 * retried, a cancelled reservation (0xC5) included.
 *
 * Walk the SEL with API_GetFirstSEL, then API_GetNextSEL with each
 * returned value until it returns 0xFFFF; the same value marks a
 * failure, which only the log line tells apart. Two exchanges per entry.
 */
HRX_EXPORT uint16_t API_GetFirstSEL(SELRecord *record);

/*
 * As API_GetFirstSEL for the entry recordId (a wire-order value as
 * returned by the walk: its high byte goes into request byte 2, its low
 * byte into byte 3; 0x0000 asks for the first entry). Logs
 * "SELAPI : API_GetNextSEL - Reserve SEL failed" or
 * "SELAPI : Failed to get next SEL Record".
 */
HRX_EXPORT uint16_t API_GetNextSEL(uint16_t recordId, SELRecord *record);

/*
 * Add SEL Entry (Cmd 0x44) with the 16 bytes of *record unchanged, its
 * RecordID included (the BMC assigns the ID); no reservation. Returns
 * the record ID of the new entry (wire-order value of response bytes 1
 * and 2), or 0xFFFF after logging "SELAPI : Failed to add SEL Record".
 */
HRX_EXPORT uint16_t API_AddSELRecord(const SELRecord *record);

/*
 * Reserve SEL, then Clear SEL (Cmd 0x47: the reservation ID bytes,
 * 'C' 'L' 'R', 0xAA to start the erase). Returns 0 once the erase is
 * accepted, without waiting for it to finish. Failures return 0xFFFF
 * and log "SELAPI : API_ClearSELRepository - Reserver SEL failed" or
 * "SELAPI : Failed to Clear SEL repository".
 */
HRX_EXPORT uint16_t API_ClearSELRepository(void);

/*
 * The BMC's OEM read of the SEL in reverse (NetFn 0x32, Cmd 0x72) with
 * the caller's 6 request bytes unchanged. The whole response,
 * completion code first, goes into response whatever its completion
 * code (the single byte 0xFF when nothing executed the request); the
 * buffer must hold IPMI_MSG_PAYLOAD_MAX bytes, the longest response
 * API_ExecuteCmd passes on. Returns the response length when the
 * completion code is 0x00, 0xC5, 0xCB, 0xC9 or 0x81 (nothing logged);
 * otherwise -1 after logging "SELAPI : Failed to Read SEL Record".
 */
HRX_EXPORT int32_t API_ReadSELReverse(const uint8_t *request, uint8_t *response);

#ifdef __cplusplus
}
#endif

#endif
