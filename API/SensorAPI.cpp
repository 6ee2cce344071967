// The sensor monitor's control table in SensorSharedMem, sensor re-arm
// and the sensor read test.
#include <stddef.h>

#include "IpmiRequest.h"
#include "LogLine.h"
#include "SensorSdrWalk.h"
#include "hrxapi/sensor.h"
#include "hrxipmi/bytes.h"

namespace {

constexpr char kSource[] = "API/SensorAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine attachFailed{DBG_CMD_FAILURE,
                                    "[%s:%d]Error attaching Sensor shared mem the first time for caller\n"};
    hrxshared::LogLine noSegment{DBG_CMD_FAILURE, "[%s:%d]Sensor shared mem is null!!\n"};
    hrxshared::LogLine reArmFailed{DBG_CMD_FAILURE, "[%s:%d]Failed to Rearm sensors\n"};
} kLog;

constexpr int kSensorsWithoutReading = 0xFF;

// The process's attachment, kept from the first successful attach on.
uint8_t *SensorSharedMemAddr;

uint8_t *attachSensorSharedMem()
{
    if (SensorSharedMemAddr)
        return SensorSharedMemAddr;
    void *attached = SHM_GET(SENSOR_SHM_KEY, SENSOR_SHM_SIZE, kSource, __LINE__);
    // A failed attach is (void *)-1, not null: keeping it would send
    // every later call into unmapped memory instead of trying again.
    if (attached == reinterpret_cast<void *>(-1)) {
        HRX_LOG(kLog.attachFailed);
        return nullptr;
    }
    SensorSharedMemAddr = static_cast<uint8_t *>(attached);
    return SensorSharedMemAddr;
}

uint8_t *sensorSharedMemOrLogNull()
{
    uint8_t *segment = attachSensorSharedMem();
    if (!segment)
        HRX_LOG(kLog.noSegment);
    return segment;
}

bool present(const uint8_t *record)
{
    return hrxipmi::loadNative32(record + offsetof(SensorInfo, Present)) != 0;
}

// The record of a sensor that exists, or null. (Out of line, as is
// changeBit: a byte's atomic change is a loop on its word on MIPS, and
// one copy serves every caller.)
__attribute__((noinline)) uint8_t *presentRecord(uint8_t sensor)
{
    uint8_t *segment = sensorSharedMemOrLogNull();
    if (!segment)
        return nullptr;
    uint8_t *record = segment + SENSOR_INFO_SIZE * sensor;
    return present(record) ? record : nullptr;
}

// A bit change is one atomic read-modify-write of the byte, so that two
// processes changing different bits of one sensor don't undo each other.
__attribute__((noinline)) int changeBit(uint8_t sensor, size_t field, uint8_t bit, bool on)
{
    uint8_t *record = presentRecord(sensor);
    if (!record)
        return -1;
    if (on)
        __atomic_fetch_or(record + field, bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(record + field, uint8_t(~bit), __ATOMIC_RELAXED);
    return 0;
}

struct CallbackList {
    size_t entries;
    size_t count;
};

// Kinds 0, 1 and 2 in that order; the lists lie 1, 2, 0 in the record.
constexpr CallbackList kCallbackLists[] = {
    {offsetof(SensorInfo, Callbacks0), offsetof(SensorInfo, CallbackCount0)},
    {offsetof(SensorInfo, Callbacks1), offsetof(SensorInfo, CallbackCount1)},
    {offsetof(SensorInfo, Callbacks2), offsetof(SensorInfo, CallbackCount2)},
};

}  // namespace

// ---- The control table -------------------------------------------------------

int API_ReInitSensor(uint8_t sensor)
{
    return changeBit(sensor, offsetof(SensorInfo, State), SENSOR_STATE_REINIT, true);
}

int API_SetSensorScanning(uint8_t sensor, uint8_t enable)
{
    return changeBit(sensor, offsetof(SensorInfo, State), SENSOR_STATE_SCANNING, enable != 0);
}

int API_SetSensorInternalScanning(uint8_t sensor, uint8_t enable)
{
    return changeBit(sensor, offsetof(SensorInfo, InternalScan), SENSOR_INTERNAL_SCAN_OFF, enable == 0);
}

int API_SetSensorState(uint8_t sensor, uint8_t state)
{
    uint8_t *record = presentRecord(sensor);
    if (!record)
        return -1;
    record[offsetof(SensorInfo, State)] = state;
    return 0;
}

SensorInfo *API_GetSensorInfo(uint8_t sensor)
{
    return reinterpret_cast<SensorInfo *>(presentRecord(sensor));
}

int API_GlobalSensorScanningEnable(int value)
{
    uint8_t *segment = sensorSharedMemOrLogNull();
    if (!segment)
        return -1;
    segment[SENSOR_SHM_GLOBAL_SCAN] = uint8_t(value);
    return 0;
}

int API_GetGlobalSensorScanningEnable(void)
{
    const uint8_t *segment = sensorSharedMemOrLogNull();
    return segment ? segment[SENSOR_SHM_GLOBAL_SCAN] : -1;
}

int API_RegSensorCB(uint8_t sensor, uint32_t callback, int kind)
{
    uint8_t *record = presentRecord(sensor);
    if (!record)
        return -1;
    if (kind < 0 || size_t(kind) >= sizeof kCallbackLists / sizeof kCallbackLists[0])
        return 0;
    const CallbackList &list = kCallbackLists[kind];
    // The entry is claimed by raising the count from what it was read as,
    // in one atomic step, so that registrations of several processes at
    // once each get an entry of their own; one that lost the step reads
    // the count again. The value lands in its entry right after the claim.
    uint8_t *count = record + list.count;
    uint8_t used = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    do {
        if (used >= SENSOR_CALLBACK_MAX)
            return -1;
    } while (!__atomic_compare_exchange_n(count, &used, uint8_t(used + 1), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    hrxipmi::storeNative32(record + list.entries + 4 * used, callback);
    return 0;
}

int API_SensorAverage(uint8_t sensor, int value)
{
    uint8_t area = 0;
    return HRX_SensorAverage(sensor, value, &area);
}

// ---- Re-arm ------------------------------------------------------------------

int API_ReArmSensor(uint8_t *result)
{
    if (!result)
        return -1;
    hrxapi::IpmiRequest request(hrxipmi::kCmdReArmSensorEvents);
    if (!request.run()) {
        HRX_LOG(kLog.reArmFailed);
        return -1;
    }
    *result = hrxipmi::kCcOk;
    return 0;
}

// ---- Read test ---------------------------------------------------------------

int API_SensorReadTest(int mode, uint8_t *list)
{
    uint8_t record[hrxapi::kSdrBufferSize] = {};
    const uint8_t *segment = sensorSharedMemOrLogNull();
    if (!segment)
        return kSensorsWithoutReading;

    int count = 0;
    auto examine = [&](const uint8_t *sdr) {
        if (hrxapi::isSensorRecord(sdr)) {
            // Full and compact records keep it at one place.
            const uint8_t sensor = uint8_t(
                hrxipmi::sdrFieldOf<hrxipmi::SdrField::kSensorNumber, hrxipmi::kSdrFullSensor>(sdr));
            const uint8_t *info = segment + SENSOR_INFO_SIZE * sensor;
            if (present(info) && hrxipmi::loadNative16(info + offsetof(SensorInfo, Reading)) == SENSOR_READING_NONE) {
                if (mode)
                    list[count] = sensor;
                count++;
            }
        }
        return true;
    };
    // A failed fetch ends the walk; what was found up to it stands.
    hrxapi::walkSensorSdrs(record, examine);

    if (mode)
        return count;
    return count ? kSensorsWithoutReading : 0;
}

int API_SensorReadTestIOXM(int limit)
{
    const int answer = API_SensorReadTest(0, nullptr);
    return answer > 0 && answer > limit ? kSensorsWithoutReading : 0;
}
