// The SDR repository through the IPMI storage commands, and the sensor
// lookups that walk it: by number, by name, thresholds and readings.
#include <stdlib.h>
#include <string.h>

#include "Bytes.h"
#include "IpmiRequest.h"
#include "SensorSdrWalk.h"
#include "hrxapi/sdr.h"

namespace {

using hrx::IpmiRequest;

constexpr char kSource[] = "API/SDRAPI";

enum : uint8_t {
    kCmdGetSdrRepositoryInfo = 0x20,
    kCmdGetSdrAllocInfo = 0x21,
    kCmdReserveSdrRepository = 0x22,
    kCmdGetSdr = 0x23,
    kCmdAddSdr = 0x24,
    kCmdDeleteSdr = 0x26,
    kCmdClearSdrRepository = 0x27,
};

enum : uint8_t {
    kCmdGetSensorThresholds = 0x27,
    kCmdGetSensorReading = 0x2D,
};

// Completion code and next record ID ahead of the record in a Get SDR
// response; completion code and record ID in Add SDR's.
constexpr uint32_t kGetSdrHeader = 3;
constexpr uint32_t kAddSdrReply = 3;
constexpr uint8_t kReadWholeRecord = 0xFF;
constexpr int kGetSdrAttempts = 5;
constexpr uint8_t kInitiateErase = 0xAA;

constexpr uint16_t kFirstRecord = 0x0000;
constexpr uint16_t kLastRecord = 0xFFFF;

// ---- Per-process state of the sensor lookups ---------------------------------

constexpr uint32_t kNamedSensors = 255;  // 0 to 254: IPMI reserves 255

uint8_t SensorSDRBuf[hrx::kSdrBufferSize];
char *SensorNameTable[kNamedSensors];
uint32_t SensorNamesLoaded;

// ---- Reservation and Get SDR ---------------------------------------------------

bool reserve(IpmiRequest &req)
{
    return hrx::reserveInto(req, hrx::kNetFnLunStorage, kCmdReserveSdrRepository);
}

enum class Fetch : uint8_t { Record, Oversized, Failed, Unanswered };

Fetch failure(uint8_t cc)
{
    return cc == hrx::kCcUnspecified ? Fetch::Unanswered : Fetch::Failed;
}

// The record whose ID cursor holds, into record when it fits capacity
// (otherwise record is left alone: Oversized); on Record and Oversized the
// cursor moves to the next ID. A cancelled reservation is retried at once,
// up to kGetSdrAttempts attempts in all.
Fetch fetchSdr(uint16_t &cursor, uint8_t *record, uint32_t capacity)
{
    IpmiRequest req(hrx::kNetFnLunStorage, kCmdReserveSdrRepository);
    for (int attempt = 1;; attempt++) {
        if (!reserve(req)) {
            IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_GetnextSDR - Reserve SDR failed (%02x)\n",
                                 kSource, __LINE__, unsigned(req.completionCode()));
            return failure(req.completionCode());
        }
        req.prepare(hrx::kNetFnLunStorage, kCmdGetSdr);
        req.setLength(2);
        uint8_t id[2];
        hrx::putWireValue(id, cursor);
        req.append(id, sizeof id);
        req.append(0x00);
        req.append(kReadWholeRecord);

        const uint8_t cc = req.run();
        if (cc == hrx::kCcOk && req.replyLength() >= kGetSdrHeader) {
            const uint32_t length = req.replyLength() - kGetSdrHeader;
            const bool fits = length <= capacity;
            if (fits)
                memcpy(record, req.reply() + kGetSdrHeader, length);
            cursor = hrx::wireValue(req.reply() + 1);
            return fits ? Fetch::Record : Fetch::Oversized;
        }
        if (cc == hrx::kCcReservationCancelled && attempt < kGetSdrAttempts)
            continue;
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to get SDR Record (%02x)\n", kSource,
                             __LINE__, unsigned(cc));
        return failure(cc);
    }
}

// Record IDs already fetched in one walk.
class RecordIdSet {
public:
    RecordIdSet() { memset(bits_, 0, sizeof bits_); }
    bool contains(uint16_t id) const { return bits_[id >> 3] & (1u << (id & 7)); }
    void add(uint16_t id) { bits_[id >> 3] = uint8_t(bits_[id >> 3] | 1u << (id & 7)); }

private:
    uint8_t bits_[65536 / 8];
};

// ---- Sensor lookup -------------------------------------------------------------

bool coversSensor(const uint8_t *record, uint8_t sensorNum)
{
    const uint8_t base = record[hrx::kSdrSensorNumber];
    switch (record[hrx::kSdrRecordType]) {
    case hrx::kSdrFullSensor:
        return base == sensorNum;
    case hrx::kSdrCompactSensor: {
        // 0 and 1 both mean the base alone; the sum does not wrap at 8 bits.
        const unsigned count = record[hrx::kCompactSdrShareCount] & 0x0Fu;
        return base == sensorNum || (base < sensorNum && sensorNum < base + count);
    }
    default:
        return false;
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
    uint32_t typeLength;
    switch (record[hrx::kSdrRecordType]) {
    case hrx::kSdrFullSensor:
        typeLength = hrx::kFullSdrIdTypeLength;
        break;
    case hrx::kSdrCompactSensor:
        typeLength = hrx::kCompactSdrIdTypeLength;
        break;
    default:
        return true;
    }
    const uint8_t sensorNum = record[hrx::kSdrSensorNumber];
    if (sensorNum >= kNamedSensors)
        return true;

    // The type bits are ignored: the bytes are taken as 8-bit characters.
    // The walk clears the buffer before each fetch, so an ID string that
    // runs past the record's end reads as zeros there.
    const uint32_t length = record[typeLength] & 0x1Fu;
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
    uint8_t buffer[hrx::kSdrBufferSize];
    bool outOfMemory = false;
    if (hrx::walkSensorSdrs(buffer, nameSensor, &outOfMemory) == hrx::SdrWalkEnd::Done) {
        SensorNamesLoaded = 1;
        return 0;
    }
    releaseSensorNames();
    return -1;
}

}  // namespace

namespace hrx {

SdrWalkEnd walkSensorSdrs(uint8_t (&buffer)[kSdrBufferSize], SdrVisitor visit, void *context)
{
    RecordIdSet fetched;
    uint16_t cursor = kFirstRecord;
    for (bool first = true;; first = false) {
        memset(buffer, 0, sizeof buffer);
        const Fetch fetch = fetchSdr(cursor, buffer, sizeof buffer);
        // A first record the repository refuses means there is nothing to
        // walk; one that nobody answered says nothing about the repository.
        if (fetch == Fetch::Failed && first)
            return SdrWalkEnd::Done;
        if (fetch == Fetch::Failed || fetch == Fetch::Unanswered)
            return SdrWalkEnd::Failed;
        if (cursor == kFirstRecord)
            return SdrWalkEnd::Done;
        if (fetch == Fetch::Record) {
            if (first)
                fetched.add(wireValue(buffer));
            if (!visit(buffer, context))
                return SdrWalkEnd::Stopped;
        }
        if (cursor == kLastRecord)
            return SdrWalkEnd::Done;
        if (fetched.contains(cursor))
            return SdrWalkEnd::Failed;
        fetched.add(cursor);
    }
}

}  // namespace hrx

// ---- SDR repository ----------------------------------------------------------

int API_GetSDRRepositoryInfo(SDRRepositoryInfo *info)
{
    if (!hrx::queryInto(hrx::kNetFnLunStorage, kCmdGetSdrRepositoryInfo, info, sizeof *info)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to get SDR repository information\n", kSource,
                             __LINE__);
        return -1;
    }
    return 0;
}

int API_GetSDRAllocInfo(SDRAllocInfo *info)
{
    if (!hrx::queryInto(hrx::kNetFnLunStorage, kCmdGetSdrAllocInfo, info, sizeof *info)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to get SDR allocation information\n", kSource,
                             __LINE__);
        return -1;
    }
    return 0;
}

int API_GetNextSDR(uint16_t *cursor, uint8_t *record)
{
    if (!cursor || !record)
        return -1;
    // Any reply fits the record area that the caller vouches for.
    const Fetch fetch = fetchSdr(*cursor, record, IPMI_MSG_PAYLOAD_MAX - kGetSdrHeader);
    if (fetch == Fetch::Failed || fetch == Fetch::Unanswered)
        return -1;
    return *cursor != 0 ? 1 : 0;
}

uint16_t API_GetFirstSDR(uint8_t *record)
{
    uint16_t cursor = kFirstRecord;
    return API_GetNextSDR(&cursor, record) == 1 ? cursor : 0;
}

uint16_t API_AddSDRRecord(const uint8_t *record, uint8_t length)
{
    IpmiRequest req(hrx::kNetFnLunStorage, kCmdAddSdr);
    req.append(record, length);
    if (req.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to add SDR Record (%02x)\n", kSource, __LINE__,
                             unsigned(req.completionCode()));
        return 0;
    }
    uint8_t reply[kAddSdrReply];
    req.copyReply(reply, sizeof reply);
    return hrx::wireValue(reply + 1);
}

int API_DeleteSDRRecord(uint16_t recordId)
{
    IpmiRequest req(hrx::kNetFnLunStorage, kCmdReserveSdrRepository);
    if (!reserve(req)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_DeleteSDRRecord - Reserve SDR failed (%02x)\n",
                             kSource, __LINE__, unsigned(req.completionCode()));
        return -1;
    }
    req.prepare(hrx::kNetFnLunStorage, kCmdDeleteSdr);
    req.setLength(2);
    uint8_t id[2];
    hrx::putWireValue(id, recordId);
    req.append(id, sizeof id);
    if (req.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to delete SDR Record (%02x)\n", kSource,
                             __LINE__, unsigned(req.completionCode()));
        return -1;
    }
    return 0;
}

int API_ClearSDRRepository(void)
{
    IpmiRequest req(hrx::kNetFnLunStorage, kCmdReserveSdrRepository);
    if (!reserve(req)) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_ClearSDRRepository - Reserver SDR failed\n",
                             kSource, __LINE__);
        return -1;
    }
    req.prepare(hrx::kNetFnLunStorage, kCmdClearSdrRepository);
    req.setLength(2);
    const uint8_t confirm[] = {'C', 'L', 'R', kInitiateErase};
    req.append(confirm, sizeof confirm);
    if (req.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : Failed to Clear SDR repository\n", kSource, __LINE__);
        return -1;
    }
    return 0;
}

// ---- Sensor lookup -------------------------------------------------------------

uint8_t *API_GetSensorSDR(uint8_t sensorNum)
{
    auto lookOn = [sensorNum](const uint8_t *record) { return !coversSensor(record, sensorNum); };
    return hrx::walkSensorSdrs(SensorSDRBuf, lookOn) == hrx::SdrWalkEnd::Stopped ? SensorSDRBuf : nullptr;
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
    IpmiRequest req(hrx::kNetFnLunSensorEvent, kCmdGetSensorThresholds);
    req.append(sensorNum);
    if (req.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_GetSensorThresholds failed", kSource, __LINE__);
        return -1;
    }
    req.copyReply(thresholds, sizeof *thresholds);
    return 0;
}

int API_GetSensorReading(uint8_t sensorNum, SensorReadingRes *reading)
{
    if (!reading)
        return -1;
    IpmiRequest req(hrx::kNetFnLunSensorEvent, kCmdGetSensorReading);
    req.append(sensorNum);
    if (req.run() != hrx::kCcOk) {
        IDBG_LINUXAPP_DbgOut(DBG_CMD_FAILURE, "[%s:%d]SDRAPI : API_GetSensorReading failed\n", kSource, __LINE__);
        return -1;
    }
    // Judged on the copy, so that a status byte beyond a short reply
    // reads as zero (no reading) like every byte the reply lacks.
    SensorReadingRes got;
    req.copyReply(&got, sizeof got);
    if ((got.Status & SENSOR_STATUS_UNAVAILABLE) || !(got.Status & SENSOR_STATUS_SCANNING_ENABLED))
        return -1;
    *reading = got;
    return 0;
}
