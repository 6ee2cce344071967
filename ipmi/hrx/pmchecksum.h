// The PM configuration's checksum: the image's 16-bit halfwords, most
// significant byte first, all but the two that hold the checksum, sum to
// zero with it. The library stamps it (CalChksum), the tool checks it and
// the demo board's data carries it. For code that links the library: the
// image's layout is the library's public one.
#ifndef HRX_IPMI_PMCHECKSUM_H
#define HRX_IPMI_PMCHECKSUM_H

#include <stddef.h>
#include <stdint.h>

#include "hrx/bytes.h"
#include "hrxapi/nvr.h"

namespace hrx {

// Two halfwords a load: the high and the low half of each word count.
inline uint32_t sumMsbFirst16(const uint8_t *p, size_t halfwords)
{
    uint32_t sum = 0;
    for (size_t pair = 0; pair < halfwords / 2; pair++) {
        const uint32_t word = loadMsbFirst32(p + 4 * pair);
        sum += (word >> 16) + (word & 0xFFFF);
    }
    if (halfwords % 2)
        sum += loadMsbFirst16(p + 2 * (halfwords - 1));
    return sum;
}

// The checksum of the whole halfwords among the first length bytes of an
// image, as it is stored at NVR_CHECKSUM_OFFSET.
inline uint32_t pmConfigChecksum(const uint8_t *image, size_t length)
{
    constexpr size_t kChecksumHalfword = NVR_CHECKSUM_OFFSET / 2;
    constexpr size_t kAfterChecksumHalfword = kChecksumHalfword + 2;
    const size_t halfwords = length / 2;
    uint32_t sum = sumMsbFirst16(image, halfwords < kChecksumHalfword ? halfwords : kChecksumHalfword);
    if (halfwords > kAfterChecksumHalfword)
        sum += sumMsbFirst16(image + 2 * kAfterChecksumHalfword, halfwords - kAfterChecksumHalfword);
    return 0 - sum;
}

}  // namespace hrx

#endif
