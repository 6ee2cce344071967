// The fields of a record as libhrxdecode reads them: the vocabulary's
// table (hrx/sdr.h), through one reader.
#ifndef HRXDECODE_FIELDS_H
#define HRXDECODE_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "hrx/sdr.h"

namespace hrxdecode {

// hrx::readSdrField, once in the library rather than inlined at each read.
bool field(const uint8_t *record, size_t size, hrx::SdrField field, unsigned &value);

// The fields named, in order: false where the record lacks any of them.
bool fields(const uint8_t *record, size_t size, const hrx::SdrField *names, unsigned *values, size_t n);

template <size_t N>
bool fields(const uint8_t *record, size_t size, const hrx::SdrField (&names)[N], unsigned (&values)[N])
{
    return fields(record, size, names, values, N);
}

}  // namespace hrxdecode

#endif
