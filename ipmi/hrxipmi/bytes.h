// Byte helpers: every multi-byte value that crosses a record, a segment
// or a file goes through one of these, so nothing depends on alignment
// or on the compiler's view of aliasing.
#ifndef HRXIPMI_BYTES_H
#define HRXIPMI_BYTES_H

#include <stdint.h>
#include <string.h>

namespace hrxipmi {

// Host-order fields of records that never leave the machine.
inline uint32_t loadNative32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void storeNative32(void *p, uint32_t v)
{
    memcpy(p, &v, 4);
}
inline uint16_t loadNative16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Most significant byte first, whatever the host's order (LED entries,
// checksums).
inline uint16_t loadMsbFirst16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}
inline void storeMsbFirst16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline uint32_t loadMsbFirst32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void storeMsbFirst32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Least significant byte first: IPMI's own order for multi-byte fields
// (record IDs, counts, timestamps) where they are read as numbers.
inline uint16_t loadLe16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t loadLe32(const uint8_t *p)
{
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Wire-order values: 16-bit IPMI fields (record IDs, cursors, FRU
// offsets and sizes) handed to the caller with the first wire byte as
// the high byte, and put back on the wire high byte first. No swap to or
// from IPMI's LS-first order takes place.
inline uint16_t wireValue(const uint8_t *p)
{
    return loadMsbFirst16(p);
}
inline void putWireValue(uint8_t *p, uint16_t v)
{
    storeMsbFirst16(p, v);
}

}  // namespace hrxipmi

#endif
