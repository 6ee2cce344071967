// One SDR from the repository: Get SDR under a fresh reservation. What
// API_GetNextSDR and the sensor SDR walk share; it lives with the SDR
// repository's commands and logs their lines.
#ifndef HRXAPI_SDRFETCH_H
#define HRXAPI_SDRFETCH_H

#include <stdint.h>

namespace hrxapi {

// Record IDs with a meaning of their own: the first record to ask for,
// and the next ID of the last record.
constexpr uint16_t kFirstSdr = 0x0000;
constexpr uint16_t kLastSdr = 0xFFFF;

enum class SdrFetch : uint8_t {
    kRecord,      // the record is in place
    kOversized,   // the record is longer than capacity: nothing copied
    kFailed,      // the repository refused the reservation or the record
    kUnanswered,  // nothing executed, or IPMI's unspecified error
};

// The record whose ID cursor holds, into record when it fits capacity
// (otherwise record is left alone: kOversized); on kRecord and kOversized the
// cursor moves to the next ID. A cancelled reservation is retried at once,
// up to five attempts in all. Failures log what API_GetNextSDR logs.
SdrFetch fetchSdr(uint16_t &cursor, uint8_t *record, uint32_t capacity);

}  // namespace hrxapi

#endif
