/*
 * Turns raw IPMI bytes into the text and numbers that commands show. The decode tables and record
 * parsing are libhrxdecode's; the functions here wrap its calls, turning a null name into a
 * numbered fallback and a failed call into an empty optional, an empty string or 0. The SDR
 * functions take a record as pointer and size and read its fields through sdrField. A Conversion
 * is made once from a full sensor record and then converts any number of raw readings.
 */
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
    // Room for the separating space, two digits and the terminator.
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
    // The library's names come first, so the ranges below word only codes it has no name for; what
    // they leave, such as 0x7F, is "reserved".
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
    // Success has an empty name, so 0x00 is shown without parentheses.
    return cc ? std::string(b) + " (" + completionCodeName(cc) + ")" : std::string(b);
}

std::string sensorTypeName(uint8_t type)
{
    return named(hrxdecode_sensor_type_name(type), "sensor type", type);
}

// Compares with the library's names, not sensorTypeName's fallback, so "sensor type 0x2d" finds
// nothing. If two types share a name, the lower number wins.
std::optional<uint8_t> sensorTypeNamed(const std::string &name)
{
    auto folded = [](std::string s) {
        // tolower is undefined for negative values, hence the cast to unsigned char.
        for (char &ch : s)
            ch = ch == '_' || ch == '-' ? ' ' : char(tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    const std::string wanted = folded(name);
    // The counter is wider than uint8_t, which would wrap at 0xFF and never end the loop.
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
    // Bit 15 is ignored. States 0x0005 give the texts of offsets 0 and 2.
    for (uint8_t offset = 0; offset < 15; offset++)
        if (states & (1u << offset))
            out += (out.empty() ? "" : ", ") + eventText(eventType, sensorType, offset);
    return out.empty() ? "none" : out;
}

namespace {

// A record's text from libhrxdecode; "" where the record has none.
template <typename Decode>
std::string sdrText(Decode decode)
{
    char b[HRXDECODE_SDR_TEXT_SIZE];
    return decode(b, sizeof b) >= 0 ? std::string(b) : std::string();
}

}  // namespace

std::optional<unsigned> sdrField(const uint8_t *r, size_t size, hrxdecode_sdr_field_id field)
{
    unsigned value;
    // value is set only when the call returns 0, so it must not be read before this check.
    if (hrxdecode_sdr_field(r, size, field, &value) != 0)
        return std::nullopt;
    return value;
}

std::string sdrTypeName(const uint8_t *r, size_t size)
{
    const unsigned type = sdrField(r, size, HRXDECODE_SDR_RECORD_TYPE).value_or(0);
    return named(hrxdecode_sdr_type_name(uint8_t(type)), "type", type);
}

std::string sdrIdString(const uint8_t *r, size_t size)
{
    return sdrText([&](char *b, size_t n) { return hrxdecode_sdr_id_string(r, size, b, n); });
}

std::optional<uint8_t> sdrSensorNumber(const uint8_t *r, size_t size)
{
    if (const auto number = sdrField(r, size, HRXDECODE_SDR_SENSOR_NUMBER))
        return uint8_t(*number);
    return std::nullopt;
}

uint8_t sdrSensorType(const uint8_t *r, size_t size)
{
    return uint8_t(sdrField(r, size, HRXDECODE_SDR_SENSOR_TYPE).value_or(0));
}

// 0 also stands for a missing field, so callers can't tell the two apart here; sdrField can.
uint8_t sdrEventType(const uint8_t *r, size_t size)
{
    return uint8_t(sdrField(r, size, HRXDECODE_SDR_EVENT_TYPE).value_or(0));
}

unsigned sdrShareCount(const uint8_t *r, size_t size)
{
    return hrxdecode_sdr_share_count(r, size);
}

std::string sdrInstanceName(const uint8_t *r, size_t size, unsigned i)
{
    return sdrText([&](char *b, size_t n) { return hrxdecode_sdr_instance_name(r, size, i, b, n); });
}

std::optional<Conversion> Conversion::of(const uint8_t *r, size_t size)
{
    // A full record with every factor (the B exponent's byte is their
    // last): a reading of no analog format, or of a non-linear sensor,
    // converts to none.
    if (sdrField(r, size, HRXDECODE_SDR_RECORD_TYPE) != hrxipmi::kSdrFullSensor ||
        !sdrField(r, size, HRXDECODE_SDR_B_EXPONENT))
        return std::nullopt;
    Conversion c;
    // Copies the record, so the caller's buffer need not outlive the Conversion.
    c.record.assign(r, r + size);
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
    return sdrText([&](char *b, size_t n) { return hrxdecode_sdr_units(record.data(), record.size(), b, n); });
}

std::string thresholdStatus(uint8_t states)
{
    // Tested from worst to mildest, as several bits may be set: 0x03 misses this mask, meets 0x12
    // and gives "cr". Bits 6 and 7 are in no mask, so 0xC0 is "ok".
    if (states & 0x24)
        return "nr";  // non-recoverable, lower or upper
    if (states & 0x12)
        return "cr";
    if (states & 0x09)
        return "nc";
    return "ok";
}

}  // namespace hrxtool
