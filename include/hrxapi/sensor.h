/*
 * libHRXAPI: the sensor monitor's control table, sensor re-arm and the
 * sensor read test.
 *
 * The sensor monitor keeps SensorSharedMem (key 5, 38037 bytes): one
 * SensorInfo record per sensor number, 256 of them from offset 0, then
 * 148 bytes the library leaves alone, then the global scanning flag in
 * the last byte. The library attaches the segment at the first call
 * that needs it and keeps that attachment for the life of the process;
 * it never creates, detaches or locks the segment, so every change is
 * seen by the sensor monitor at once.
 *
 * Messages of this family, at DBG_CMD_FAILURE, source path
 * "API/SensorAPI":
 *   "[%s:%d]Error attaching Sensor shared mem the first time for caller\n"
 *       the segment can't be attached (after SHM_GET's two DBG_SYS_ERROR
 *       lines with key 5); the next call tries again.
 *   "[%s:%d]Sensor shared mem is null!!\n"
 *       then, from the function that needed the segment.
 *   "[%s:%d]Failed to Rearm sensors\n"
 *       API_ReArmSensor got a nonzero completion code, or nothing
 *       executed the request.
 *
 * Compiles as C (C99 or later) and as C++.
 */
#ifndef HRXAPI_SENSOR_H
#define HRXAPI_SENSOR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SensorSharedMem ----------------------------------------------------- */

#define SENSOR_INFO_SIZE         148u
#define SENSOR_INFO_COUNT        256u
#define SENSOR_SHM_GLOBAL_SCAN   38036u  /* u8 GlobalScanEnable */

/* State bits that the library gives a meaning. */
#define SENSOR_STATE_REINIT      0x01u   /* re-initialisation requested */
#define SENSOR_STATE_SCANNING    0x40u   /* sensor scanning enabled */
/* InternalScan bit 0 set: internal scanning of the sensor disabled. */
#define SENSOR_INTERNAL_SCAN_OFF 0x01u
/* Reading while the sensor monitor has no reading for the sensor. */
#define SENSOR_READING_NONE      0xFFFEu
/* Entries of each callback list. */
#define SENSOR_CALLBACK_MAX      3u

/*
 * One sensor's control record, at offset 148 x sensor number. Fields in
 * the host's byte order; packed, so the callback words are unaligned.
 * The Monitor bytes belong to the sensor monitor.
 */
typedef struct __attribute__((packed)) SensorInfo {
    uint32_t Present;        /* nonzero when the sensor exists */
    uint8_t  Monitor0[23];
    uint8_t  State;          /* SENSOR_STATE_ bits; the others are the monitor's */
    uint8_t  Monitor1[12];
    uint16_t Reading;        /* SENSOR_READING_NONE until the first reading */
    uint8_t  Monitor2[15];
    uint8_t  InternalScan;   /* SENSOR_INTERNAL_SCAN_OFF; the other bits are the monitor's */
    uint8_t  Monitor3[1];
    uint32_t Callbacks1[SENSOR_CALLBACK_MAX]; /* registered with kind 1, in order */
    uint8_t  CallbackCount1;                  /* entries of Callbacks1 in use */
    uint32_t Callbacks2[SENSOR_CALLBACK_MAX]; /* kind 2 */
    uint8_t  CallbackCount2;
    uint32_t Callbacks0[SENSOR_CALLBACK_MAX]; /* kind 0 */
    uint8_t  CallbackCount0;
    uint8_t  Monitor4[50];
} SensorInfo;

HRX_STATIC_ASSERT(sizeof(SensorInfo) == SENSOR_INFO_SIZE, "SensorInfo is 148 bytes");
HRX_STATIC_ASSERT(offsetof(SensorInfo, Present) == 0, "Present at 0");
HRX_STATIC_ASSERT(offsetof(SensorInfo, State) == 27, "State at 27");
HRX_STATIC_ASSERT(offsetof(SensorInfo, Reading) == 40, "Reading at 40");
HRX_STATIC_ASSERT(offsetof(SensorInfo, InternalScan) == 57, "InternalScan at 57");
HRX_STATIC_ASSERT(offsetof(SensorInfo, Callbacks1) == 59, "Callbacks1 at 59");
HRX_STATIC_ASSERT(offsetof(SensorInfo, CallbackCount1) == 71, "CallbackCount1 at 71");
HRX_STATIC_ASSERT(offsetof(SensorInfo, Callbacks2) == 72, "Callbacks2 at 72");
HRX_STATIC_ASSERT(offsetof(SensorInfo, CallbackCount2) == 84, "CallbackCount2 at 84");
HRX_STATIC_ASSERT(offsetof(SensorInfo, Callbacks0) == 85, "Callbacks0 at 85");
HRX_STATIC_ASSERT(offsetof(SensorInfo, CallbackCount0) == 97, "CallbackCount0 at 97");
HRX_STATIC_ASSERT(SENSOR_SHM_GLOBAL_SCAN == (SENSOR_INFO_COUNT + 1) * SENSOR_INFO_SIZE,
                  "GlobalScanEnable follows 257 records");
HRX_STATIC_ASSERT(SENSOR_SHM_SIZE == SENSOR_SHM_GLOBAL_SCAN + 1, "GlobalScanEnable is the last byte");

/* ---- The control table ----------------------------------------------------
 *
 * The functions on one sensor return 0 when the change is made, -1 when
 * the segment can't be attached (logged as above) or the sensor's
 * Present is 0 (not logged; the record is untouched). Every sensor
 * number names a record inside the segment. Each change is a byte
 * store or a read-modify-write of one byte; nothing is locked against
 * the sensor monitor.
 */

/* Requests re-initialisation: sets SENSOR_STATE_REINIT in State. */
HRX_EXPORT int API_ReInitSensor(uint8_t sensor);

/* enable nonzero sets SENSOR_STATE_SCANNING in State, 0 clears it; the
 * other bits stay. */
HRX_EXPORT int API_SetSensorScanning(uint8_t sensor, uint8_t enable);

/* enable nonzero clears SENSOR_INTERNAL_SCAN_OFF in InternalScan (internal
 * scanning on), 0 sets it; the other bits stay. */
HRX_EXPORT int API_SetSensorInternalScanning(uint8_t sensor, uint8_t enable);

/* Writes all eight bits of State (0 withdraws a re-initialisation request). */
HRX_EXPORT int API_SetSensorState(uint8_t sensor, uint8_t state);

/*
 * The sensor's live record in the segment, valid for the life of the
 * process; writing through it changes the sensor monitor's data. Null
 * when the segment can't be attached (logged) or Present is 0.
 */
HRX_EXPORT SensorInfo *API_GetSensorInfo(uint8_t sensor);

/* Stores the low 8 bits of value in GlobalScanEnable: 0, or -1 when the
 * segment can't be attached. */
HRX_EXPORT int API_GlobalSensorScanningEnable(int value);

/* GlobalScanEnable, 0 to 255, or -1 when the segment can't be attached. */
HRX_EXPORT int API_GetGlobalSensorScanningEnable(void);

/*
 * Appends callback (stored as given, never called) to the sensor's list
 * of that kind: 0 Callbacks0, 1 Callbacks1, 2 Callbacks2. The word is
 * stored before the count grows. -1 when the list already holds
 * SENSOR_CALLBACK_MAX entries (nothing changes); there is no removal.
 * Any other kind changes nothing and returns 0.
 */
HRX_EXPORT int API_RegSensorCB(uint8_t sensor, uint32_t callback, int kind);

/*
 * Hands the sensor to the board's HRX_SensorAverage(sensor, value, area)
 * with a one-byte area cleared before the call, and returns the hook's
 * result unchanged. Doesn't touch the segment; no failure of its own.
 */
HRX_EXPORT int API_SensorAverage(uint8_t sensor, int value);

/* ---- Re-arm -------------------------------------------------------------- */

/*
 * Sends Re-arm Sensor Events (net function Sensor/Event, 0x2A) without
 * data bytes. 0 when the completion code is 0, stored in *result; -1
 * when it is not 0 or nothing executed the request (logged "Failed to
 * Rearm sensors", *result untouched), and when result is null (nothing
 * sent, nothing logged).
 */
HRX_EXPORT int API_ReArmSensor(uint8_t *result);

/* ---- Read test ------------------------------------------------------------
 *
 * Walks the SDR repository; for each full or compact sensor record it
 * looks at the record's sensor number s (a compact record's base number
 * alone) and counts s when SensorInfo s is Present and its Reading is
 * SENSOR_READING_NONE. Sends nothing but the SDR fetches and changes no
 * shared memory. A fetch that fails ends the walk; the result stands on
 * the records examined until then (only the SDR functions log that).
 * Next IDs that run in a cycle end the walk the same way; a record too
 * long for the walk's 255-byte buffer is passed over.
 */

/*
 * mode nonzero: writes the number of each sensor without a reading to
 * list, in repository order, once per record (list needs room for one
 * entry per sensor record), and returns how many it wrote.
 * mode 0: list is not used; returns 0 when every sensor has a reading,
 * 0xFF when one or more has not.
 * Either mode: 0xFF when the segment can't be attached (logged "Sensor
 * shared mem is null!!"; nothing fetched, list untouched).
 */
HRX_EXPORT int API_SensorReadTest(int mode, uint8_t *list);

/*
 * 0xFF when the counting test's answer (0 or 0xFF) is above both 0 and
 * limit, else 0: so 0xFF for any limit below 255 when a sensor lacks a
 * reading or the segment can't be attached, and 0 for a limit of 255 or
 * more.
 */
HRX_EXPORT int API_SensorReadTestIOXM(int limit);

#ifdef __cplusplus
}
#endif

#endif
