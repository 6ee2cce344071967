// The fields of a record as libhrxdecode reads them: the vocabulary's
// table (hrxipmi/sdr.h), through one reader.
#ifndef HRXDECODE_FIELDS_H
#define HRXDECODE_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "hrxipmi/sdr.h"

namespace hrxdecode {

// hrxipmi::readSdrField, once in the library rather than inlined at each read.
bool field(const uint8_t *record, size_t size, hrxipmi::SdrField field, unsigned &value);

// The fields named, in order: false where the record lacks any of them.
bool fields(const uint8_t *record, size_t size, const hrxipmi::SdrField *names, unsigned *values, size_t n);

template <size_t N>
bool fields(const uint8_t *record, size_t size, const hrxipmi::SdrField (&names)[N], unsigned (&values)[N])
{
    return fields(record, size, names, values, N);
}

}  // namespace hrxdecode

#endif
