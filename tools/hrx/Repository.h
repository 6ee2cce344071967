// What the SEL, SDR and FRU commands share: IPMI's byte order beside the
// library's wire-order values, timestamps, allocation reports, and how
// the last exchange of a walk ended.
#ifndef HRXTOOL_REPOSITORY_H
#define HRXTOOL_REPOSITORY_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Command.h"
#include "Ipmi.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"

namespace hrxtool {

constexpr uint16_t kLastRecord = 0xFFFF;

// The library hands 16-bit IPMI fields over in wire order (first wire
// byte high); people and ipmitool use IPMI's numbers. The same exchange
// goes both ways.
inline uint16_t swapped(uint16_t v)
{
    return uint16_t(v << 8 | v >> 8);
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

// The operations that the SEL's and the SDR repository's information
// say they support (bits 3..0 of the operation support byte).
inline std::string supportedOperations(uint8_t ops)
{
    std::string support;
    for (auto [bit, name] :
         {std::pair{0x08, "delete"}, {0x04, "partial add"}, {0x02, "reserve"}, {0x01, "allocation info"}})
        if (ops & bit)
            support += std::string(support.empty() ? "" : ", ") + name;
    return support.empty() ? "none" : support;
}

// The SEL and the SDR repository report their allocation alike.
template <class AllocInfo>
void showAllocation(Command &c, const AllocInfo &a)
{
    c.out().record({{"allocation_units", "Allocation Units", Value::integer(hrxipmi::loadLe16(a.NumAllocUnits))},
                    {"unit_size", "Unit Size", Value::integer(hrxipmi::loadLe16(a.AllocUnitSize))},
                    {"free_units", "Free Units", Value::integer(hrxipmi::loadLe16(a.NumFreeAllocUnits))},
                    {"largest_free_block", "Largest Free Block", Value::integer(hrxipmi::loadLe16(a.LargestFreeBlock))},
                    {"max_record_size", "Max Record Size", Value::integer(a.MaxRecordSize)}});
}

// Did the last exchange bring a record (completion code 0 to the read)?
inline bool readRecord(const Command &c, hrxipmi::IpmiCommand cmd)
{
    return c.reply().cmd == hrxipmi::numberOf(cmd) && c.reply().carries(0);
}

inline bool emptyRepository(const Command &c, hrxipmi::IpmiCommand cmd)
{
    return c.reply().cmd == hrxipmi::numberOf(cmd) && c.reply().carries(hrxipmi::kCcRecordNotPresent);
}

// The record IDs that a walk has read: a chain of next-record IDs that
// leads back to one of them would go round for ever.
class ChainGuard {
public:
    explicit ChainGuard(const char *chain) : chain_(chain) {}
    // Notes the ID (IPMI's number) of the record read next; the command
    // fails when the walk read it before.
    void next(const Command &c, uint16_t id, uint16_t after)
    {
        if (seen_[id])
            c.fail("the " + std::string(chain_) + " chain is a cycle: record " + Value::hex(after, 4).text +
                   " leads back to record " + Value::hex(id, 4).text + ", read before");
        seen_[id] = true;
    }

private:
    const char *chain_;
    std::vector<bool> seen_ = std::vector<bool>(0x10000);
};

}  // namespace hrxtool

#endif
