// Sensor data records: their header, their types and the fields that
// more than one reader of them takes, each named once.
#ifndef HRX_IPMI_SDR_H
#define HRX_IPMI_SDR_H

#include <stddef.h>
#include <stdint.h>

namespace hrx {

// Every record begins with a 5-byte header: record ID (2 bytes, least
// significant first), SDR version, record type, and the length of what
// follows the header.
constexpr size_t kSdrHeaderSize = 5;

// Offsets into a record, counted from its header.
constexpr uint32_t kSdrRecordType = 3;
constexpr uint32_t kSdrRecordLength = 4;
constexpr uint32_t kSdrSensorNumber = 7;          // full, compact and event-only records
constexpr uint32_t kCompactSdrShareCount = 23;    // bits 3..0
constexpr uint32_t kCompactSdrIdTypeLength = 31;  // bits 4..0: ID string length
constexpr uint32_t kFullSdrIdTypeLength = 47;

// Record types.
enum : uint8_t {
    kSdrFullSensor = 0x01,
    kSdrCompactSensor = 0x02,
    kSdrEventOnly = 0x03,
    kSdrFruLocator = 0x11,
    kSdrMcLocator = 0x12,
};

}  // namespace hrx

#endif
