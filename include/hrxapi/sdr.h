/* libHRXAPI: SDR repository access and sensor lookup. */
#ifndef HRXAPI_SDR_H
#define HRXAPI_SDR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Records filled from IPMI responses are the response bytes, completion
 * code first, copied unchanged: their multi-byte fields stay least
 * significant byte first, so they are declared as bytes. Bytes that a
 * short response does not hold are filled with zeros.
 *
 * Record IDs cross this interface as wire-order values: the first wire
 * byte is the high byte. IPMI record ID 0x0102, sent as 02 01, reaches
 * the caller as 0x0201 and goes back onto the wire as 02 01; 0x0000 and
 * 0xFFFF read the same either way. Read in place as a host u16 (the
 * target is big-endian), the first two bytes of a fetched SDR give the
 * same value.
 *
 * Failures are logged at DBG_CMD_FAILURE with the source path
 * "API/SDRAPI" and the source line; "(%02x)" in a line below is the
 * completion code. A request that could not be executed at all
 * (API_ExecuteCmd returned 0xFF) fails like one answered with
 * completion code 0xFF.
 *
 * None of these functions takes a lock. Exchanges with the message
 * handler must not overlap with any other; the static buffer and the
 * name table below are per process and are used by one thread at a time.
 */

/* ---- SDR repository -------------------------------------------------------- */

/* Get SDR Repository Info response bytes 0 to 14. */
typedef struct __attribute__((packed)) SDRRepositoryInfo {
    uint8_t CompletionCode;    /* 0 whenever the record is written */
    uint8_t Version;           /* SDR version */
    uint8_t RecordCount[2];    /* records in the repository, LS byte first */
    uint8_t FreeSpace[2];      /* free bytes, LS byte first */
    uint8_t AddTimeStamp[4];   /* most recent addition, LS byte first */
    uint8_t EraseTimeStamp[4]; /* most recent erase, LS byte first */
    uint8_t OpSupport;         /* operation-support flags */
} SDRRepositoryInfo;

HRX_STATIC_ASSERT(sizeof(SDRRepositoryInfo) == 15, "SDRRepositoryInfo is 15 bytes");
HRX_STATIC_ASSERT(offsetof(SDRRepositoryInfo, RecordCount) == 2, "RecordCount at 2");
HRX_STATIC_ASSERT(offsetof(SDRRepositoryInfo, FreeSpace) == 4, "FreeSpace at 4");
HRX_STATIC_ASSERT(offsetof(SDRRepositoryInfo, AddTimeStamp) == 6, "AddTimeStamp at 6");
HRX_STATIC_ASSERT(offsetof(SDRRepositoryInfo, EraseTimeStamp) == 10, "EraseTimeStamp at 10");
HRX_STATIC_ASSERT(offsetof(SDRRepositoryInfo, OpSupport) == 14, "OpSupport at 14");

/* Get SDR Repository Allocation Info response bytes 0 to 9. */
typedef struct __attribute__((packed)) SDRAllocInfo {
    uint8_t CompletionCode;       /* 0 whenever the record is written */
    uint8_t NumAllocUnits[2];     /* allocation units, LS byte first */
    uint8_t AllocUnitSize[2];     /* bytes per unit, LS byte first */
    uint8_t NumFreeAllocUnits[2]; /* free units, LS byte first */
    uint8_t LargestFreeBlock[2];  /* largest free block in units, LS byte first */
    uint8_t MaxRecordSize;        /* largest record in units */
} SDRAllocInfo;

HRX_STATIC_ASSERT(sizeof(SDRAllocInfo) == 10, "SDRAllocInfo is 10 bytes");
HRX_STATIC_ASSERT(offsetof(SDRAllocInfo, NumAllocUnits) == 1, "NumAllocUnits at 1");
HRX_STATIC_ASSERT(offsetof(SDRAllocInfo, AllocUnitSize) == 3, "AllocUnitSize at 3");
HRX_STATIC_ASSERT(offsetof(SDRAllocInfo, NumFreeAllocUnits) == 5, "NumFreeAllocUnits at 5");
HRX_STATIC_ASSERT(offsetof(SDRAllocInfo, LargestFreeBlock) == 7, "LargestFreeBlock at 7");
HRX_STATIC_ASSERT(offsetof(SDRAllocInfo, MaxRecordSize) == 9, "MaxRecordSize at 9");

/*
 * Fills *info from Get SDR Repository Info (15 bytes).
 * Returns 0, or -1 with *info untouched when the completion code is not
 * 0, after "[%s:%d]SDRAPI : Failed to get SDR repository information\n".
 */
HRX_EXPORT int API_GetSDRRepositoryInfo(SDRRepositoryInfo *info);

/*
 * Fills *info from Get SDR Repository Allocation Info (10 bytes).
 * Returns 0, or -1 with *info untouched when the completion code is not
 * 0, after "[%s:%d]SDRAPI : Failed to get SDR allocation information\n".
 */
HRX_EXPORT int API_GetSDRAllocInfo(SDRAllocInfo *info);

/*
 * Reads the SDR whose record ID *cursor holds (0x0000: the first) into
 * record, whole and unchanged, and moves *cursor to the ID of the record
 * after it (0xFFFF after the last). Each attempt takes a fresh
 * reservation; a Get SDR answered with 0xC5 (reservation cancelled) is
 * tried again at once, up to five attempts in all.
 *
 * record must hold the whole record: a response can carry up to 61441
 * record bytes.
 *
 * Returns 1 when the new cursor is not 0, 0 when it is 0, and -1 on
 * failure with *cursor and record untouched:
 *   - a null cursor or record address (nothing sent, nothing logged);
 *   - a failed reservation, on any attempt:
 *     "[%s:%d]SDRAPI : API_GetnextSDR - Reserve SDR failed (%02x)\n";
 *   - Get SDR failed, 0xC5 on the fifth attempt included, or answered
 *     with fewer than the 3 bytes of completion code and next ID:
 *     "[%s:%d]SDRAPI : Failed to get SDR Record (%02x)\n".
 */
HRX_EXPORT int API_GetNextSDR(uint16_t *cursor, uint8_t *record);

/*
 * Reads the repository's first SDR into record (as API_GetNextSDR).
 * Returns the record ID after it, 0xFFFF when it is the only one, or 0
 * when it could not be read or the next ID is 0x0000. Logs only what
 * API_GetNextSDR logs.
 *
 * A walk: id = API_GetFirstSDR(buf); then, while id is neither 0 nor
 * 0xFFFF, API_GetNextSDR(&id, buf) until it returns -1 or 0.
 */
HRX_EXPORT uint16_t API_GetFirstSDR(uint8_t *record);

/*
 * Sends the length bytes at record with Add SDR, unchanged (the BMC
 * assigns the record ID). Returns the new record's ID, or 0 after
 * "[%s:%d]SDRAPI : Failed to add SDR Record (%02x)\n".
 */
HRX_EXPORT uint16_t API_AddSDRRecord(const uint8_t *record, uint8_t length);

/*
 * Deletes the record with this ID under a fresh reservation (no retry).
 * Returns 0, or -1 after
 * "[%s:%d]SDRAPI : API_DeleteSDRRecord - Reserve SDR failed (%02x)\n" or
 * "[%s:%d]SDRAPI : Failed to delete SDR Record (%02x)\n".
 */
HRX_EXPORT int API_DeleteSDRRecord(uint16_t recordId);

/*
 * Starts the erase of the whole repository under a fresh reservation and
 * returns 0 once Clear SDR Repository is accepted (its progress is not
 * asked for). -1 after
 * "[%s:%d]SDRAPI : API_ClearSDRRepository - Reserver SDR failed\n" or
 * "[%s:%d]SDRAPI : Failed to Clear SDR repository\n".
 */
HRX_EXPORT int API_ClearSDRRepository(void);

/* ---- Sensor lookup --------------------------------------------------------- */

/* Get Sensor Thresholds response bytes 0 to 7. */
typedef struct __attribute__((packed)) SensorThresholdsRes {
    uint8_t CompletionCode;       /* 0 whenever the area is filled */
    uint8_t ReadableMask;         /* bit 0 LNC, 1 LC, 2 LNR, 3 UNC, 4 UC, 5 UNR */
    uint8_t LowerNonCritical;
    uint8_t LowerCritical;
    uint8_t LowerNonRecoverable;
    uint8_t UpperNonCritical;
    uint8_t UpperCritical;
    uint8_t UpperNonRecoverable;
} SensorThresholdsRes;

HRX_STATIC_ASSERT(sizeof(SensorThresholdsRes) == 8, "SensorThresholdsRes is 8 bytes");
HRX_STATIC_ASSERT(offsetof(SensorThresholdsRes, ReadableMask) == 1, "ReadableMask at 1");
HRX_STATIC_ASSERT(offsetof(SensorThresholdsRes, LowerNonCritical) == 2, "LowerNonCritical at 2");
HRX_STATIC_ASSERT(offsetof(SensorThresholdsRes, UpperNonRecoverable) == 7, "UpperNonRecoverable at 7");

/* Get Sensor Reading response bytes 0 to 4. */
typedef struct __attribute__((packed)) SensorReadingRes {
    uint8_t CompletionCode;  /* 0 whenever the area is filled */
    uint8_t Reading;         /* raw reading */
    uint8_t Status;          /* bit 7 event messages enabled, bit 6 scanning enabled, bit 5 reading unavailable */
    uint8_t States0To7;      /* threshold comparison status, or discrete states 0 to 7 */
    uint8_t States8To14;     /* discrete states 8 to 14 */
} SensorReadingRes;

HRX_STATIC_ASSERT(sizeof(SensorReadingRes) == 5, "SensorReadingRes is 5 bytes");
HRX_STATIC_ASSERT(offsetof(SensorReadingRes, Reading) == 1, "Reading at 1");
HRX_STATIC_ASSERT(offsetof(SensorReadingRes, Status) == 2, "Status at 2");
HRX_STATIC_ASSERT(offsetof(SensorReadingRes, States0To7) == 3, "States0To7 at 3");
HRX_STATIC_ASSERT(offsetof(SensorReadingRes, States8To14) == 4, "States8To14 at 4");

#define SENSOR_STATUS_EVENTS_ENABLED   0x80u
#define SENSOR_STATUS_SCANNING_ENABLED 0x40u
#define SENSOR_STATUS_UNAVAILABLE      0x20u

/*
 * Walks the repository from its first record to the first full sensor
 * record with this Sensor Number, or compact sensor record whose range
 * (its Sensor Number and the share count in bits 3..0 of byte 23; 0 and
 * 1 both mean the number alone) holds it. Owner and LUN are not
 * compared: of several records for one number the first is found.
 *
 * Returns the address of a static 255-byte buffer holding that record,
 * overwritten by every call; null when no record matches or the walk
 * fails (logging only what API_GetNextSDR logs).
 */
HRX_EXPORT uint8_t *API_GetSensorSDR(uint8_t sensorNum);

/*
 * Returns the number of the sensor whose SDR ID string equals name
 * (exactly, case-sensitive; the lowest number where several do), or
 * 0xFF when none does, name is null, or the name table can't be built.
 *
 * The name table is built by the first lookup of a process that gets
 * through the repository (later changes to the repository don't reach
 * it); an empty repository, or a first record that the repository
 * refuses, leaves it built and empty. A build that fails (a first record
 * that nobody answered, as before the message handler is up, a later
 * fetch, or a name that can't be allocated) frees what it made and leaves
 * it unbuilt, and the next lookup walks again. Full and compact sensor records name
 * their Sensor Number (a compact record its first sensor alone): up to
 * the ID string's length (bits 4..0 of its type/length byte, the type
 * bits ignored) or its first zero byte. Where records share a number,
 * the last one's name stays. Sensor number 255 is never named.
 */
HRX_EXPORT uint8_t API_GetSensorNum(const char *name);

/*
 * Returns the name of this sensor from the name table (built as for
 * API_GetSensorNum), or null when it has none, it is sensor 255, or the
 * table can't be built. The string belongs to the table: neither change
 * nor free it; it lasts as long as the process.
 */
HRX_EXPORT const char *API_GetSensorName(uint8_t sensorNum);

/*
 * Fills *thresholds from Get Sensor Thresholds (8 bytes). Returns 0, or
 * -1 with *thresholds untouched: a null address (nothing sent), or a
 * completion code not 0, after
 * "[%s:%d]SDRAPI : API_GetSensorThresholds failed" (no line feed).
 */
HRX_EXPORT int API_GetSensorThresholds(uint8_t sensorNum, SensorThresholdsRes *thresholds);

/*
 * Fills *reading from Get Sensor Reading (5 bytes) when the sensor has a
 * valid reading: scanning enabled and the reading not unavailable.
 * Returns 0, or -1 with *reading untouched: a null address (nothing
 * sent); no valid reading (not logged); a completion code not 0, after
 * "[%s:%d]SDRAPI : API_GetSensorReading failed\n".
 */
HRX_EXPORT int API_GetSensorReading(uint8_t sensorNum, SensorReadingRes *reading);

#ifdef __cplusplus
}
#endif

#endif
