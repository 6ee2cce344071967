#include "Ipmi.h"

#include <cctype>
#include <cstdio>

#include "hrxdecode.h"

namespace hrxtool {

namespace {

// IPMI's name, or the fallback and the number ("sensor type 0x2d").
std::string named(const char *name, const char *fallback, unsigned value)
{
    if (name)
        return name;
    char b[32];
    snprintf(b, sizeof b, "%s 0x%02x", fallback, value);
    return b;
}

}  // namespace

std::string hexBytes(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

std::string completionCodeName(uint8_t cc)
{
    if (cc == 0x00)
        return "";
    if (const char *name = hrxdecode_completion_code_name(cc))
        return name;
    if (cc == 0xFF)
        return "unspecified error";
    if (cc >= 0x80 && cc <= 0xBE)
        return "command-specific";
    if (cc >= 0x01 && cc <= 0x7E)
        return "OEM";
    return "reserved";
}

std::string describeCompletionCode(uint8_t cc)
{
    char b[16];
    snprintf(b, sizeof b, "0x%02x", cc);
    return cc ? std::string(b) + " (" + completionCodeName(cc) + ")" : std::string(b);
}

std::string sensorTypeName(uint8_t type)
{
    return named(hrxdecode_sensor_type_name(type), "sensor type", type);
}

std::optional<uint8_t> sensorTypeNamed(const std::string &name)
{
    auto folded = [](std::string s) {
        for (char &ch : s)
            ch = ch == '_' || ch == '-' ? ' ' : char(tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    const std::string wanted = folded(name);
    for (unsigned type = 0; type <= 0xFF; type++)
        if (const char *known = hrxdecode_sensor_type_name(uint8_t(type)))
            if (folded(known) == wanted)
                return uint8_t(type);
    return std::nullopt;
}

std::string unitName(uint8_t unit)
{
    return named(hrxdecode_unit_name(unit), "unit", unit);
}

std::string eventText(uint8_t eventType, uint8_t sensorType, uint8_t offset)
{
    if (const char *text = hrxdecode_event_text(eventType, sensorType, offset))
        return text;
    char b[48];
    snprintf(b, sizeof b, "event type 0x%02x, state %u", eventType, offset);
    return b;
}

std::string assertedStates(uint8_t eventType, uint8_t sensorType, uint16_t states)
{
    std::string out;
    for (uint8_t offset = 0; offset < 15; offset++)
        if (states & (1u << offset))
            out += (out.empty() ? "" : ", ") + eventText(eventType, sensorType, offset);
    return out.empty() ? "none" : out;
}

std::string sdrTypeName(uint8_t type)
{
    switch (type) {
    case hrx::kSdrFullSensor: return "full sensor";
    case hrx::kSdrCompactSensor: return "compact sensor";
    case hrx::kSdrEventOnly: return "event-only sensor";
    case 0x08: return "entity association";
    case 0x10: return "generic device locator";
    case hrx::kSdrFruLocator: return "FRU device locator";
    case hrx::kSdrMcLocator: return "MC device locator";
    case 0xC0: return "OEM";
    default: {
        char b[16];
        snprintf(b, sizeof b, "type 0x%02x", type);
        return b;
    }
    }
}

std::string sdrIdString(const uint8_t *r, size_t size)
{
    size_t at;
    switch (size > 3 ? r[3] : 0) {
    case hrx::kSdrFullSensor: at = hrx::kFullSdrIdTypeLength; break;
    case hrx::kSdrCompactSensor: at = hrx::kCompactSdrIdTypeLength; break;
    case hrx::kSdrEventOnly: at = 16; break;
    case 0x10:
    case hrx::kSdrFruLocator:
    case hrx::kSdrMcLocator: at = 15; break;
    default: return "";
    }
    if (at >= size)
        return "";
    std::string id;
    for (size_t i = at + 1; i <= at + (r[at] & 0x1F) && i < size && r[i]; i++)
        id += char(r[i]);
    return id;
}

std::optional<uint8_t> sdrSensorNumber(const uint8_t *r, size_t size)
{
    const uint8_t type = size > hrx::kSdrRecordType ? r[hrx::kSdrRecordType] : 0;
    if (size > hrx::kSdrSensorNumber &&
        (type == hrx::kSdrFullSensor || type == hrx::kSdrCompactSensor || type == hrx::kSdrEventOnly))
        return r[hrx::kSdrSensorNumber];
    return std::nullopt;
}

uint8_t sdrSensorType(const uint8_t *r, size_t size)
{
    if (size > 13 && (r[3] == hrx::kSdrFullSensor || r[3] == hrx::kSdrCompactSensor))
        return r[12];
    return size > 11 && r[3] == hrx::kSdrEventOnly ? r[10] : 0;
}

uint8_t sdrEventType(const uint8_t *r, size_t size)
{
    if (size > 13 && (r[3] == hrx::kSdrFullSensor || r[3] == hrx::kSdrCompactSensor))
        return r[13];
    return size > 11 && r[3] == hrx::kSdrEventOnly ? r[11] : 0;
}

namespace {

// Where a shared record keeps its share count (with the modifier's type
// in bits 5..4) and, in the next byte, the modifier's offset.
size_t sharing(const uint8_t *r, size_t size)
{
    if (size > hrx::kCompactSdrShareCount + 1 && r[3] == hrx::kSdrCompactSensor)
        return hrx::kCompactSdrShareCount;
    if (size > 13 && r[3] == hrx::kSdrEventOnly)
        return 12;
    return 0;
}

}  // namespace

unsigned sdrShareCount(const uint8_t *r, size_t size)
{
    const size_t at = sharing(r, size);
    return at && (r[at] & 0x0F) > 1 ? r[at] & 0x0F : 1;
}

std::string sdrInstanceName(const uint8_t *r, size_t size, unsigned i)
{
    std::string id = sdrIdString(r, size);
    const size_t at = sharing(r, size);
    if (sdrShareCount(r, size) < 2)
        return id;
    const unsigned n = (r[at + 1] & 0x7F) + i;
    std::string modifier;
    if ((r[at] >> 4 & 3) == 1) {
        // A..Z, then AA..ZZ
        if (n >= 26)
            modifier += char('A' + n / 26 - 1);
        modifier += char('A' + n % 26);
    } else {
        modifier = std::to_string(n);
    }
    if (!id.empty() && id.back() != ' ')
        id += ' ';
    return id + modifier;
}

std::optional<Conversion> Conversion::of(const uint8_t *r, size_t size)
{
    if (size < 30 || r[3] != hrx::kSdrFullSensor)
        return std::nullopt;
    Conversion c;
    c.record.assign(r, r + size);
    c.eventType = r[13];
    c.sensorType = r[12];
    c.percentage = r[20] & 1;
    c.rate = r[20] >> 3 & 7;
    c.modifierUse = r[20] >> 1 & 3;
    c.baseUnit = r[21];
    c.modifierUnit = r[22];
    return c;
}

std::optional<double> Conversion::convert(uint8_t raw) const
{
    double value;
    if (hrxdecode_reading(record.data(), record.size(), raw, &value) != 0)
        return std::nullopt;
    return value;
}

std::string Conversion::units() const
{
    static const char *const kRates[] = {"", " per us", " per ms", " per second", " per minute", " per hour",
                                         " per day", ""};
    std::string u = percentage && baseUnit == 0 ? "%" : (percentage ? "% " : "") + unitName(baseUnit);
    if (modifierUse == 1)
        u += "/" + unitName(modifierUnit);
    else if (modifierUse == 2)
        u += "*" + unitName(modifierUnit);
    return u + kRates[rate];
}

std::string thresholdStatus(uint8_t states)
{
    if (states & 0x24)
        return "nr";  // non-recoverable, lower or upper
    if (states & 0x12)
        return "cr";
    if (states & 0x09)
        return "nc";
    return "ok";
}

}  // namespace hrxtool
