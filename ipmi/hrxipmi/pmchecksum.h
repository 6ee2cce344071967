// The PM configuration's checksum, as the tool checks it and the demo
// board's data carries it: the image's 16-bit halfwords, most
// significant byte first, all but the two that hold the checksum, sum to
// zero with it. CalChksum stamps the same with a loop of its own that
// takes two halfwords a load; the tool's nvr check holds the two
// together. For code that links the library: the layout is the
// library's public one.
#ifndef HRXIPMI_PMCHECKSUM_H
#define HRXIPMI_PMCHECKSUM_H

#include <stddef.h>
#include <stdint.h>

#include "hrxapi/nvr.h"
#include "hrxipmi/bytes.h"

namespace hrxipmi {

// The checksum of the whole halfwords among the first length bytes of an
// image, as it is stored at NVR_CHECKSUM_OFFSET.
inline uint32_t pmConfigChecksum(const uint8_t *image, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length / 2; i++) {
        if (i != NVR_CHECKSUM_OFFSET / 2 && i != NVR_CHECKSUM_OFFSET / 2 + 1)
            sum += loadMsbFirst16(image + 2 * i);
    }
    return 0 - sum;
}

}  // namespace hrxipmi

#endif
