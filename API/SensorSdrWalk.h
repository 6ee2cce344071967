// The sensor SDR walk: the repository record by record, from the first,
// into a 255-byte buffer of the caller's, with a visitor per record.
#ifndef HRXAPI_SENSORSDRWALK_H
#define HRXAPI_SENSORSDRWALK_H

#include <stdint.h>

#include "hrxipmi/sdr.h"

namespace hrxapi {

// The record buffer of every walk. A sensor record is far smaller; a
// record that does not fit is passed over, never cut short.
constexpr uint32_t kSdrBufferSize = 255;

inline bool isSensorRecord(const uint8_t *record)
{
    const unsigned type = hrxipmi::sdrFieldOf<hrxipmi::SdrField::kRecordType>(record);
    return type == hrxipmi::kSdrFullSensor || type == hrxipmi::kSdrCompactSensor;
}

enum class SdrWalkEnd : uint8_t {
    kDone,     // past the last record, or nothing to walk
    kStopped,  // the visitor asked to stop
    kFailed,   // a fetch failed, or the next IDs run in a cycle
};

// Called with the buffer holding one whole record, the bytes after its
// end zero. Returns false to end the walk there.
using SdrVisitor = bool (*)(const uint8_t *record, void *context);

// The end rules: a first record that the repository refuses, or whose next
// ID is 0x0000, ends the walk with nothing examined (kDone); a first record
// that nobody answered (nothing executed, or IPMI's unspecified error),
// and every later fetch that fails, end it as kFailed; a record whose next
// ID is 0x0000 is not examined and ends the walk; the record whose next ID
// is 0xFFFF is the last one examined. A record longer than the buffer is
// passed over and the walk goes on with its next ID. A next ID already
// fetched in this walk (the first record's own ID taken from its header)
// ends it as kFailed before it is fetched again, so a repository whose next
// IDs run in a cycle ends the walk rather than hold it. Fetch failures log
// what API_GetNextSDR logs; nothing else is logged.
SdrWalkEnd walkSensorSdrs(uint8_t (&buffer)[kSdrBufferSize], SdrVisitor visit, void *context);

// The same with any callable taking const uint8_t * and returning bool.
template <typename Visit>
SdrWalkEnd walkSensorSdrs(uint8_t (&buffer)[kSdrBufferSize], Visit &visit)
{
    return walkSensorSdrs(
        buffer, [](const uint8_t *record, void *context) { return (*static_cast<Visit *>(context))(record); }, &visit);
}

}  // namespace hrxapi

#endif
