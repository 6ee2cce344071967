// The SDR repository through the IPMI storage commands, and the sensor
// lookups that walk it: by number, by name, thresholds and readings.
#include <stdlib.h>
#include <string.h>

#include "IpmiRequest.h"
#include "LogLine.h"
#include "SdrFetch.h"
#include "SensorSdrWalk.h"
#include "hrxapi/sdr.h"
#include "hrxipmi/bytes.h"

namespace {

using hrxapi::IpmiRequest;

constexpr char kSource[] = "API/SDRAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine fetchReserveFailed{DBG_CMD_FAILURE,
                                          "[%s:%d]SDRAPI : API_GetnextSDR - Reserve SDR failed (%02x)\n"};
    hrxshared::LogLine fetchFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to get SDR Record (%02x)\n"};
    hrxshared::LogLine infoFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to get SDR repository information\n"};
    hrxshared::LogLine allocFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to get SDR allocation information\n"};
    hrxshared::LogLine addFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to add SDR Record (%02x)\n"};
    hrxshared::LogLine deleteReserveFailed{DBG_CMD_FAILURE,
                                           "[%s:%d]SDRAPI : API_DeleteSDRRecord - Reserve SDR failed (%02x)\n"};
    hrxshared::LogLine deleteFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to delete SDR Record (%02x)\n"};
    hrxshared::LogLine clearReserveFailed{DBG_CMD_FAILURE,
                                          "[%s:%d]SDRAPI : API_ClearSDRRepository - Reserver SDR failed\n"};
    hrxshared::LogLine clearFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to Clear SDR repository\n"};
    hrxshared::LogLine thresholdsFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_GetSensorThresholds failed"};
    hrxshared::LogLine readingFailed{DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_GetSensorReading failed\n"};
} kLog;

// Completion code and next record ID ahead of the record in a Get SDR
// response; completion code and record ID in Add SDR's.
constexpr uint32_t kGetSdrHeader = 3;
constexpr uint32_t kAddSdrReply = 3;
constexpr int kGetSdrAttempts = 5;

// ---- Per-process state of the sensor lookups ---------------------------------

constexpr uint32_t kNamedSensors = 255;  // 0 to 254: IPMI reserves 255

uint8_t SensorSDRBuf[hrxapi::kSdrBufferSize];
char *SensorNameTable[kNamedSensors];
uint32_t SensorNamesLoaded;

hrxapi::SdrFetch failure(uint8_t cc)
{
    return cc == hrxipmi::kCcUnspecified ? hrxapi::SdrFetch::kUnanswered : hrxapi::SdrFetch::kFailed;
}

// ---- Sensor lookup -------------------------------------------------------------

bool coversSensor(const uint8_t *record, uint8_t sensorNum)
{
    using hrxipmi::SdrField;
    switch (hrxipmi::sdrFieldOf<hrxipmi::SdrField::kRecordType>(record)) {
    case hrxipmi::kSdrFullSensor:
        return hrxipmi::sdrFieldOf<hrxipmi::SdrField::kSensorNumber, hrxipmi::kSdrFullSensor>(record) == sensorNum;
    case hrxipmi::kSdrCompactSensor: {
        // 0 and 1 both mean the base alone; the sum does not wrap at 8 bits.
        const unsigned base = hrxipmi::sdrFieldOf<hrxipmi::SdrField::kSensorNumber, hrxipmi::kSdrCompactSensor>(record);
        const unsigned count = hrxipmi::sdrFieldOf<hrxipmi::SdrField::kShareCount, hrxipmi::kSdrCompactSensor>(record);
        return base == sensorNum || (base < sensorNum && sensorNum < base + count);
    }
    default: return false;
    }
}

void releaseSensorNames()
{
    for (char *&name : SensorNameTable) {
        free(name);
        name = nullptr;
    }
}

// Visitor of the name build; context points to the flag that records an
// allocation failure.
bool nameSensor(const uint8_t *record, void *context)
{
    using hrxipmi::SdrField;
    // The ID string's type/length byte: its length in the same bits of both.
    constexpr hrxipmi::SdrBits kFullId = hrxipmi::sdrBits(hrxipmi::kSdrFullSensor, hrxipmi::SdrField::kIdLength);
    constexpr hrxipmi::SdrBits kCompactId = hrxipmi::sdrBits(hrxipmi::kSdrCompactSensor, hrxipmi::SdrField::kIdLength);
    static_assert(kFullId.shift == 0 && kCompactId.shift == 0 && kFullId.width == kCompactId.width, "");
    uint32_t typeLength;
    switch (hrxipmi::sdrFieldOf<hrxipmi::SdrField::kRecordType>(record)) {
    case hrxipmi::kSdrFullSensor: typeLength = kFullId.at; break;
    case hrxipmi::kSdrCompactSensor: typeLength = kCompactId.at; break;
    default: return true;
    }
    // Full and compact records keep it at one place.
    const uint8_t sensorNum = uint8_t(
        hrxipmi::sdrFieldOf<hrxipmi::SdrField::kSensorNumber, hrxipmi::kSdrFullSensor>(record));
    if (sensorNum >= kNamedSensors)
        return true;

    // The type bits are ignored: the bytes are taken as 8-bit characters.
    // The walk clears the buffer before each fetch, so an ID string that
    // runs past the record's end reads as zeros there.
    const uint32_t length = record[typeLength] & kFullId.mask();
    const uint8_t *id = record + typeLength + 1;
    char *name = static_cast<char *>(calloc(length + 1, 1));
    if (!name) {
        *static_cast<bool *>(context) = true;
        return false;
    }
    for (uint32_t i = 0; i < length && id[i] != 0; i++)
        name[i] = char(id[i]);
    free(SensorNameTable[sensorNum]);
    SensorNameTable[sensorNum] = name;
    return true;
}

// Builds the name table once per process. A build that fails (a fetch,
// or an allocation) frees what it made, so the table is empty whenever
// SensorNamesLoaded is 0 and the next lookup starts afresh.
int LoadSensorNames()
{
    if (SensorNamesLoaded == 1)
        return 0;
    uint8_t buffer[hrxapi::kSdrBufferSize];
    bool outOfMemory = false;
    if (hrxapi::walkSensorSdrs(buffer, nameSensor, &outOfMemory) == hrxapi::SdrWalkEnd::kDone) {
        SensorNamesLoaded = 1;
        return 0;
    }
    releaseSensorNames();
    return -1;
}

}  // namespace

// ---- Get SDR -------------------------------------------------------------------

namespace hrxapi {

SdrFetch fetchSdr(uint16_t &cursor, uint8_t *record, uint32_t capacity)
{
    IpmiRequest req;
    for (int attempt = 1;; attempt++) {
        if (!req.reserve(hrxipmi::kCmdReserveSdrRepository, hrxipmi::kCmdGetSdr)) {
            HRX_LOG(kLog.fetchReserveFailed, unsigned(req.completionCode()));
            return failure(req.completionCode());
        }
        req.appendWireValue(cursor);
        req.append(0x00);
        req.append(hrxipmi::kReadWholeRecord);

        if (req.run(kGetSdrHeader)) {
            const uint32_t length = req.replyLength() - kGetSdrHeader;
            const bool fits = length <= capacity;
            if (fits)
                memcpy(record, req.reply() + kGetSdrHeader, length);
            cursor = hrxipmi::wireValue(req.reply() + 1);
            return fits ? SdrFetch::kRecord : SdrFetch::kOversized;
        }
        const uint8_t cc = req.completionCode();
        if (cc == hrxipmi::kCcReservationCancelled && attempt < kGetSdrAttempts)
            continue;
        HRX_LOG(kLog.fetchFailed, unsigned(cc));
        return failure(cc);
    }
}

}  // namespace hrxapi

// ---- SDR repository ----------------------------------------------------------

int API_GetSDRRepositoryInfo(SDRRepositoryInfo *info)
{
    if (!hrxapi::queryInto(hrxipmi::kCmdGetSdrRepositoryInfo, info, sizeof *info)) {
        HRX_LOG(kLog.infoFailed);
        return -1;
    }
    return 0;
}

int API_GetSDRAllocInfo(SDRAllocInfo *info)
{
    if (!hrxapi::queryInto(hrxipmi::kCmdGetSdrAllocInfo, info, sizeof *info)) {
        HRX_LOG(kLog.allocFailed);
        return -1;
    }
    return 0;
}

int API_GetNextSDR(uint16_t *cursor, uint8_t *record)
{
    if (!cursor || !record)
        return -1;
    // Any reply fits the record area that the caller vouches for.
    const hrxapi::SdrFetch fetch = hrxapi::fetchSdr(*cursor, record, IPMI_MSG_PAYLOAD_MAX - kGetSdrHeader);
    if (fetch == hrxapi::SdrFetch::kFailed || fetch == hrxapi::SdrFetch::kUnanswered)
        return -1;
    return *cursor != 0 ? 1 : 0;
}

uint16_t API_GetFirstSDR(uint8_t *record)
{
    uint16_t cursor = hrxapi::kFirstSdr;
    return API_GetNextSDR(&cursor, record) == 1 ? cursor : 0;
}

uint16_t API_AddSDRRecord(const uint8_t *record, uint8_t length)
{
    IpmiRequest req(hrxipmi::kCmdAddSdr);
    req.append(record, length);
    if (!req.run()) {
        HRX_LOG(kLog.addFailed, unsigned(req.completionCode()));
        return 0;
    }
    uint8_t reply[kAddSdrReply];
    req.copyReply(reply, sizeof reply);
    return hrxipmi::wireValue(reply + 1);
}

int API_DeleteSDRRecord(uint16_t recordId)
{
    IpmiRequest req;
    if (!req.reserve(hrxipmi::kCmdReserveSdrRepository, hrxipmi::kCmdDeleteSdr)) {
        HRX_LOG(kLog.deleteReserveFailed, unsigned(req.completionCode()));
        return -1;
    }
    req.appendWireValue(recordId);
    if (!req.run()) {
        HRX_LOG(kLog.deleteFailed, unsigned(req.completionCode()));
        return -1;
    }
    return 0;
}

int API_ClearSDRRepository(void)
{
    IpmiRequest req;
    if (!req.reserve(hrxipmi::kCmdReserveSdrRepository, hrxipmi::kCmdClearSdrRepository)) {
        HRX_LOG(kLog.clearReserveFailed);
        return -1;
    }
    req.append(hrxipmi::kClearConfirmation, sizeof hrxipmi::kClearConfirmation);
    req.append(hrxipmi::kInitiateErase);
    if (!req.run()) {
        HRX_LOG(kLog.clearFailed);
        return -1;
    }
    return 0;
}

// ---- Sensor lookup -------------------------------------------------------------

uint8_t *API_GetSensorSDR(uint8_t sensorNum)
{
    auto lookOn = [sensorNum](const uint8_t *record) { return !coversSensor(record, sensorNum); };
    return hrxapi::walkSensorSdrs(SensorSDRBuf, lookOn) == hrxapi::SdrWalkEnd::kStopped ? SensorSDRBuf : nullptr;
}

uint8_t API_GetSensorNum(const char *name)
{
    if (!name || LoadSensorNames() != 0)
        return 0xFF;
    for (uint32_t n = 0; n < kNamedSensors; n++) {
        if (SensorNameTable[n] && strcmp(SensorNameTable[n], name) == 0)
            return uint8_t(n);
    }
    return 0xFF;
}

const char *API_GetSensorName(uint8_t sensorNum)
{
    if (LoadSensorNames() != 0 || sensorNum >= kNamedSensors)
        return nullptr;
    return SensorNameTable[sensorNum];
}

int API_GetSensorThresholds(uint8_t sensorNum, SensorThresholdsRes *thresholds)
{
    if (!thresholds)
        return -1;
    if (!hrxapi::queryInto(hrxipmi::kCmdGetSensorThresholds, &sensorNum, thresholds, sizeof *thresholds)) {
        HRX_LOG(kLog.thresholdsFailed);
        return -1;
    }
    return 0;
}

int API_GetSensorReading(uint8_t sensorNum, SensorReadingRes *reading)
{
    if (!reading)
        return -1;
    // Judged on the copy, so that a status byte beyond a short reply
    // reads as zero (no reading) like every byte the reply lacks.
    SensorReadingRes got;
    if (!hrxapi::queryInto(hrxipmi::kCmdGetSensorReading, &sensorNum, &got, sizeof got)) {
        HRX_LOG(kLog.readingFailed);
        return -1;
    }
    if ((got.Status & SENSOR_STATUS_UNAVAILABLE) || !(got.Status & SENSOR_STATUS_SCANNING_ENABLED))
        return -1;
    *reading = got;
    return 0;
}
