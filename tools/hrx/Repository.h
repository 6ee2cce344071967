// What the SEL, SDR and FRU commands share: IPMI's byte order beside the
// library's wire-order values, timestamps, allocation reports, and how
// the last exchange of a walk ended.
#ifndef HRXTOOL_REPOSITORY_H
#define HRXTOOL_REPOSITORY_H

#include <time.h>

#include <cstdint>
#include <string>

#include "Command.h"

namespace hrxtool {

constexpr uint16_t kLastRecord = 0xFFFF;
constexpr uint8_t kCcNotPresent = 0xCB;
constexpr uint8_t kCmdGetSdr = 0x23, kCmdGetSelEntry = 0x43;

// The library hands 16-bit IPMI fields over in wire order (first wire
// byte high); people and ipmitool use IPMI's numbers. The same exchange
// goes both ways.
inline uint16_t swapped(uint16_t v)
{
    return uint16_t(v << 8 | v >> 8);
}

inline unsigned le16(const uint8_t *p)
{
    return p[0] | unsigned(p[1]) << 8;
}

inline unsigned long le32(const uint8_t *p)
{
    return p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}

// SEL and SDR timestamps: seconds since 1970, or since the BMC started
// while its clock isn't set (values up to 0x20000000).
inline Value timestamp(unsigned long t)
{
    if (t == 0xFFFFFFFF)
        return Value::none();
    if (t <= 0x20000000)
        return Value("pre-init +" + std::to_string(t) + " s");
    time_t when = time_t(t);
    struct tm tm;
    gmtime_r(&when, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return Value(b);
}

inline Value version(uint8_t v)
{
    return Value(std::to_string(v & 0x0F) + "." + std::to_string(v >> 4));
}

// The SEL and the SDR repository report their allocation alike.
template <class AllocInfo>
void showAllocation(Command &c, const AllocInfo &a)
{
    c.out().record({{"allocation_units", "Allocation Units", Value::integer(le16(a.NumAllocUnits))},
                    {"unit_size", "Unit Size", Value::integer(le16(a.AllocUnitSize))},
                    {"free_units", "Free Units", Value::integer(le16(a.NumFreeAllocUnits))},
                    {"largest_free_block", "Largest Free Block", Value::integer(le16(a.LargestFreeBlock))},
                    {"max_record_size", "Max Record Size", Value::integer(a.MaxRecordSize)}});
}

// Did the last exchange bring a record (completion code 0 to the read)?
inline bool readRecord(const Command &c, uint8_t cmd)
{
    return c.reply().seen && c.reply().cmd == cmd && c.reply().bytes[0] == 0;
}

inline bool emptyRepository(const Command &c, uint8_t cmd)
{
    return c.reply().seen && c.reply().cmd == cmd && c.reply().bytes[0] == kCcNotPresent;
}

}  // namespace hrxtool

#endif
