// What the tool knows of IPMI to show results: completion code names,
// sensor types, units, event texts, and the conversion of raw sensor
// readings with the factors of a full sensor record.
#ifndef HRXTOOL_IPMI_H
#define HRXTOOL_IPMI_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hrxdecode.h"
#include "hrxipmi/ipmi.h"
#include "hrxipmi/sdr.h"

namespace hrxtool {

// "01 a2 ff": bytes as they are written in IPMI documents.
std::string hexBytes(const uint8_t *p, size_t n);

// "out of space" for 0xC4; "" for 0x00.
std::string completionCodeName(uint8_t cc);
// "0xc4 (out of space)"
std::string describeCompletionCode(uint8_t cc);

std::string sensorTypeName(uint8_t type);
// The sensor type that a name stands for: IPMI's name as sensorTypeName
// gives it, in any case, '_' or '-' for a space ("temperature",
// "power_supply"); none for a name of no type.
std::optional<uint8_t> sensorTypeNamed(const std::string &name);
std::string unitName(uint8_t unit);
// The text of one offset of any event/reading type, with a fallback for
// OEM and undefined offsets.
std::string eventText(uint8_t eventType, uint8_t sensorType, uint8_t offset);
// The states asserted in a discrete sensor's state bits (bit n: offset
// n), as texts joined by ", "; "none" when none is.
std::string assertedStates(uint8_t eventType, uint8_t sensorType, uint16_t states);

// A field of a record (libhrxdecode's table): none where the record's
// type has no such field or the record ends before it.
std::optional<unsigned> sdrField(const uint8_t *record, size_t size, hrxdecode_sdr_field_id field);
// "full sensor", "FRU device locator", "type 0xc1"...
std::string sdrTypeName(const uint8_t *record, size_t size);
// The ID string of a record of any type that has one ("" otherwise),
// bounded by the record's own length.
std::string sdrIdString(const uint8_t *record, size_t size);
// The sensor number of a full, compact or event-only record.
std::optional<uint8_t> sdrSensorNumber(const uint8_t *record, size_t size);
// Sensor type and event/reading type code of a full, compact or
// event-only record (0 for other records).
uint8_t sdrSensorType(const uint8_t *record, size_t size);
uint8_t sdrEventType(const uint8_t *record, size_t size);
// Sensors a full, compact or event-only record stands for: a shared
// record's share count, else 1.
unsigned sdrShareCount(const uint8_t *record, size_t size);
// The name of instance i (0 first) of a sensor record: its ID string,
// with the record's ID string instance modifier when the record is shared
// ("PSU 1", "PSU 2"; alphabetic modifiers count A to Z, then AA ...).
std::string sdrInstanceName(const uint8_t *record, size_t size, unsigned i);

// A full sensor record's reading conversion and units (libhrxdecode's).
struct Conversion {
    std::vector<uint8_t> record;  // the factors' record

    static std::optional<Conversion> of(const uint8_t *record, size_t size);
    // The reading in units; none for readings that don't convert (no
    // analog format, or a non-linear sensor).
    std::optional<double> convert(uint8_t raw) const;
    // "degrees C", "Volts/second", "% RPM", "Joules per hour"...
    std::string units() const;
};

// "ok", "lnc", "cr" ...: the worst threshold crossed in a Get Sensor
// Reading status byte.
std::string thresholdStatus(uint8_t states);

}  // namespace hrxtool

#endif
