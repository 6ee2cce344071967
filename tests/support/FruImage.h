// The pieces of FRU inventory images that the decoder's tests build:
// info areas, their fields in each encoding, and the checksums that
// make each piece whole.
#ifndef HRXTEST_FRUIMAGE_H
#define HRXTEST_FRUIMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace hrxtest {
namespace fru {

using Bytes = std::vector<uint8_t>;

// The byte that makes bytes [from, to) sum to zero.
inline uint8_t negatedSum(const Bytes &bytes, size_t from, size_t to)
{
    uint8_t sum = 0;
    for (size_t i = from; i < to; i++)
        sum = uint8_t(sum + bytes[i]);
    return uint8_t(-sum);
}

// An info area: version 1, its length in 8-byte units, the fixed bytes,
// the fields (type/length byte first), the end marker, padding and the
// checksum.
inline Bytes area(const Bytes &fixed, const std::vector<Bytes> &fields, bool endMarker = true)
{
    Bytes a = {0x01, 0x00};
    a.insert(a.end(), fixed.begin(), fixed.end());
    for (const Bytes &f : fields)
        a.insert(a.end(), f.begin(), f.end());
    if (endMarker)
        a.push_back(0xC1);
    while ((a.size() + 1) % 8)
        a.push_back(0);
    a.push_back(0);
    a[1] = uint8_t(a.size() / 8);
    a.back() = negatedSum(a, 0, a.size() - 1);
    return a;
}

// A field of 8-bit ASCII.
inline Bytes ascii(const std::string &s)
{
    Bytes f(1 + s.size(), uint8_t(0xC0 | s.size()));
    std::copy(s.begin(), s.end(), f.begin() + 1);
    return f;
}

// A field of 6-bit packed ASCII: four characters in three bytes, the low
// bits first.
inline Bytes sixBit(const std::string &s)
{
    const size_t n = (s.size() * 6 + 7) / 8;
    Bytes f(1 + n);
    f[0] = uint8_t(0x80 | n);
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned c = unsigned(s[i] - 0x20) & 0x3F, bit = unsigned(i) * 6;
        f[1 + bit / 8] = uint8_t(f[1 + bit / 8] | c << (bit % 8));
        if (bit % 8 > 2)
            f[2 + bit / 8] = uint8_t(f[2 + bit / 8] | c >> (8 - bit % 8));
    }
    return f;
}

}  // namespace fru
}  // namespace hrxtest

#endif
