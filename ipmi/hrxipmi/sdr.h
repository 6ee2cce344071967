// Sensor data records: their header, their types, and the fields that
// their readers take, each named once in one table with its place in
// each type of record that has it.
#ifndef HRXIPMI_SDR_H
#define HRXIPMI_SDR_H

#include <stddef.h>
#include <stdint.h>

namespace hrxipmi {

// Every record begins with a 5-byte header: record ID (2 bytes, least
// significant first), SDR version, record type, and the length of what
// follows the header.
constexpr size_t kSdrHeaderSize = 5;

// Record types.
enum : uint8_t {
    kSdrAnyType = 0x00,  // no type: the header's fields alone (sdrBits)
    kSdrFullSensor = 0x01,
    kSdrCompactSensor = 0x02,
    kSdrEventOnly = 0x03,
    kSdrEntityAssociation = 0x08,
    kSdrGenericLocator = 0x10,
    kSdrFruLocator = 0x11,
    kSdrMcLocator = 0x12,
    kSdrOem = 0xC0,
};

// The fields. libhrxdecode's C interface numbers them in this order
// (hrxdecode_sdr_field_id) and checks it.
enum class SdrField : uint8_t {
    // The header, in every record.
    kRecordId,
    kVersion,
    kRecordType,
    kRecordLength,
    // The sensor records' key and entity.
    kOwnerId,
    kOwnerLun,
    kSensorNumber,
    kEntityId,
    kEntityInstance,
    kSensorType,
    kEventType,
    // A shared record: the sensors it stands for, and how their ID
    // strings go on (modifier type 0 numeric, 1 alphabetic; the first
    // instance's modifier).
    kShareCount,
    kModifierType,
    kModifierOffset,
    // Units 1 (the analog data format in a full record alone), the base
    // and modifier units.
    kAnalogFormat,
    kRateUnit,
    kModifierUse,
    kPercentage,
    kBaseUnit,
    kModifierUnit,
    // A full record's conversion: linearisation, M and B (10-bit two's
    // complement: the low 8 bits, then bits 9..8), tolerance, accuracy
    // (10 bits: low 6, high 4) and its exponent, the R and B exponents
    // (4-bit two's complement).
    kLinearization,
    kM,
    kMHigh,
    kTolerance,
    kB,
    kBHigh,
    kAccuracy,
    kAccuracyHigh,
    kAccuracyExponent,
    kRExponent,
    kBExponent,
    // The ID string's type/length byte; the string's bytes follow it.
    kIdType,
    kIdLength,
    kCount
};

// Where a field is in a record: the byte (counted from the header's
// first) and the bits there. A field of more than 8 bits goes on in the
// next byte, least significant first. Width 0: no such field.
struct SdrBits {
    uint8_t at, shift, width;

    // The bytes a record needs to hold the field.
    constexpr size_t end() const { return at + (shift + width + 7u) / 8u; }
    constexpr unsigned mask() const { return (1u << width) - 1u; }
};

// The types of record whose fields the table places, in its columns.
constexpr uint8_t kSdrLayouts[] = {kSdrFullSensor,     kSdrCompactSensor, kSdrEventOnly,
                                   kSdrGenericLocator, kSdrFruLocator,    kSdrMcLocator};
constexpr size_t kSdrLayoutCount = sizeof kSdrLayouts;

// One field's place in each type of record, in kSdrLayouts' order; a
// header field is at the same place (the first) in every record,
// whatever its type.
struct SdrFieldRow {
    SdrField field;
    bool header;
    SdrBits in[kSdrLayoutCount];
};

// clang-format off
inline constexpr SdrFieldRow kSdrFields[] = {
    //                                          full          compact       event-only    generic loc.  FRU locator   MC locator
    {SdrField::kRecordId,         true,  {{0, 0, 16}}},
    {SdrField::kVersion,          true,  {{2, 0, 8}}},
    {SdrField::kRecordType,       true,  {{3, 0, 8}}},
    {SdrField::kRecordLength,     true,  {{4, 0, 8}}},
    {SdrField::kOwnerId,          false, {{5, 0, 8},   {5, 0, 8},    {5, 0, 8},    {},           {},           {}}},
    {SdrField::kOwnerLun,         false, {{6, 0, 2},   {6, 0, 2},    {6, 0, 2},    {},           {},           {}}},
    {SdrField::kSensorNumber,     false, {{7, 0, 8},   {7, 0, 8},    {7, 0, 8},    {},           {},           {}}},
    {SdrField::kEntityId,         false, {{8, 0, 8},   {8, 0, 8},    {8, 0, 8},    {12, 0, 8},   {12, 0, 8},   {12, 0, 8}}},
    {SdrField::kEntityInstance,   false, {{9, 0, 7},   {9, 0, 7},    {9, 0, 7},    {13, 0, 7},   {13, 0, 7},   {13, 0, 7}}},
    {SdrField::kSensorType,       false, {{12, 0, 8},  {12, 0, 8},   {10, 0, 8},   {},           {},           {}}},
    {SdrField::kEventType,        false, {{13, 0, 8},  {13, 0, 8},   {11, 0, 8},   {},           {},           {}}},
    {SdrField::kShareCount,       false, {{},          {23, 0, 4},   {12, 0, 4},   {},           {},           {}}},
    {SdrField::kModifierType,     false, {{},          {23, 4, 2},   {12, 4, 2},   {},           {},           {}}},
    {SdrField::kModifierOffset,   false, {{},          {24, 0, 7},   {13, 0, 7},   {},           {},           {}}},
    {SdrField::kAnalogFormat,     false, {{20, 6, 2},  {},           {},           {},           {},           {}}},
    {SdrField::kRateUnit,         false, {{20, 3, 3},  {20, 3, 3},   {},           {},           {},           {}}},
    {SdrField::kModifierUse,      false, {{20, 1, 2},  {20, 1, 2},   {},           {},           {},           {}}},
    {SdrField::kPercentage,       false, {{20, 0, 1},  {20, 0, 1},   {},           {},           {},           {}}},
    {SdrField::kBaseUnit,         false, {{21, 0, 8},  {21, 0, 8},   {},           {},           {},           {}}},
    {SdrField::kModifierUnit,     false, {{22, 0, 8},  {22, 0, 8},   {},           {},           {},           {}}},
    {SdrField::kLinearization,    false, {{23, 0, 7},  {},           {},           {},           {},           {}}},
    {SdrField::kM,                false, {{24, 0, 8},  {},           {},           {},           {},           {}}},
    {SdrField::kMHigh,            false, {{25, 6, 2},  {},           {},           {},           {},           {}}},
    {SdrField::kTolerance,        false, {{25, 0, 6},  {},           {},           {},           {},           {}}},
    {SdrField::kB,                false, {{26, 0, 8},  {},           {},           {},           {},           {}}},
    {SdrField::kBHigh,            false, {{27, 6, 2},  {},           {},           {},           {},           {}}},
    {SdrField::kAccuracy,         false, {{27, 0, 6},  {},           {},           {},           {},           {}}},
    {SdrField::kAccuracyHigh,     false, {{28, 4, 4},  {},           {},           {},           {},           {}}},
    {SdrField::kAccuracyExponent, false, {{28, 2, 2},  {},           {},           {},           {},           {}}},
    {SdrField::kRExponent,        false, {{29, 4, 4},  {},           {},           {},           {},           {}}},
    {SdrField::kBExponent,        false, {{29, 0, 4},  {},           {},           {},           {},           {}}},
    {SdrField::kIdType,           false, {{47, 6, 2},  {31, 6, 2},   {16, 6, 2},   {15, 6, 2},   {15, 6, 2},   {15, 6, 2}}},
    {SdrField::kIdLength,         false, {{47, 0, 5},  {31, 0, 5},   {16, 0, 5},   {15, 0, 5},   {15, 0, 5},   {15, 0, 5}}},
};
// clang-format on

// The field's place in a record of the type given (kSdrAnyType: a
// header field's alone); width 0 where that type has no such field.
constexpr SdrBits sdrBits(uint8_t type, SdrField field)
{
    const SdrFieldRow &row = kSdrFields[size_t(field)];
    if (row.header)
        return row.in[0];
    for (size_t i = 0; i < kSdrLayoutCount; i++)
        if (kSdrLayouts[i] == type)
            return row.in[i];
    return SdrBits{0, 0, 0};
}

// The field's value in a buffer that holds it (unchecked).
constexpr unsigned sdrValue(const uint8_t *record, SdrBits bits)
{
    unsigned v = record[bits.at];
    if (bits.shift + bits.width > 8u)
        v |= unsigned(record[bits.at + 1]) << 8;
    return v >> bits.shift & bits.mask();
}

// A field of a record of a type known where it is compiled (a header
// field of any record: kSdrAnyType), from a buffer known to hold it.
// (Its place a constant: a byte load, a shift and a mask.)
template <SdrField Field, uint8_t Type = kSdrAnyType>
constexpr unsigned sdrFieldOf(const uint8_t *record)
{
    constexpr SdrBits bits = sdrBits(Type, Field);
    static_assert(bits.width != 0, "no such field in records of this type");
    unsigned v = record[bits.at];
    if constexpr (bits.shift + bits.width > 8u)
        v |= unsigned(record[bits.at + 1]) << 8;
    return v >> bits.shift & bits.mask();
}

// What a record's header says its size is: the header and the bytes
// that its length byte counts.
constexpr size_t sdrRecordSize(const uint8_t *record)
{
    return kSdrHeaderSize + sdrFieldOf<SdrField::kRecordLength>(record);
}

// Where a record of size bytes keeps the field, at its place for the
// record's own type (a header field's whatever the type): false where
// that type has none or the record ends before it.
inline bool sdrPlace(const uint8_t *record, size_t size, SdrField field, SdrBits &bits)
{
    constexpr SdrBits type = sdrBits(kSdrAnyType, SdrField::kRecordType);
    if (!record || field >= SdrField::kCount)
        return false;
    bits = sdrBits(kSdrAnyType, field);
    if (bits.width == 0 && size >= type.end())
        bits = sdrBits(uint8_t(sdrValue(record, type)), field);
    return bits.width != 0 && size >= bits.end();
}

// The field's value in a record of size bytes: false where sdrPlace finds
// no place for it.
inline bool readSdrField(const uint8_t *record, size_t size, SdrField field, unsigned &value)
{
    SdrBits bits;
    if (!sdrPlace(record, size, field, bits))
        return false;
    value = sdrValue(record, bits);
    return true;
}

// Sets a field of a record whose type is already set: false where
// sdrPlace finds no place for it or the value does not fit.
inline bool writeSdrField(uint8_t *record, size_t size, SdrField field, unsigned value)
{
    SdrBits bits;
    if (!sdrPlace(record, size, field, bits) || value > bits.mask())
        return false;
    const bool two = bits.end() - bits.at > 1;
    unsigned word = record[bits.at] | (two ? unsigned(record[bits.at + 1]) << 8 : 0u);
    word = (word & ~(bits.mask() << bits.shift)) | value << bits.shift;
    record[bits.at] = uint8_t(word);
    if (two)
        record[bits.at + 1] = uint8_t(word >> 8);
    return true;
}

namespace sdrcheck {

constexpr bool inOrder()
{
    size_t i = 0;
    for (const SdrFieldRow &row : kSdrFields)
        if (size_t(row.field) != i++)
            return false;
    return i == size_t(SdrField::kCount);
}

// No two fields of one type of record share a bit.
constexpr bool apart(uint8_t type)
{
    for (size_t i = 0; i < size_t(SdrField::kCount); i++)
        for (size_t j = i + 1; j < size_t(SdrField::kCount); j++) {
            const SdrBits a = sdrBits(type, SdrField(i)), b = sdrBits(type, SdrField(j));
            const unsigned aFrom = a.at * 8u + a.shift, bFrom = b.at * 8u + b.shift;
            if (a.width && b.width && aFrom < bFrom + b.width && bFrom < aFrom + a.width)
                return false;
        }
    return true;
}

}  // namespace sdrcheck

static_assert(sdrcheck::inOrder(), "kSdrFields: one row per field, in SdrField's order");
static_assert(sdrcheck::apart(kSdrFullSensor) && sdrcheck::apart(kSdrCompactSensor) && sdrcheck::apart(kSdrEventOnly) &&
                  sdrcheck::apart(kSdrGenericLocator) && sdrcheck::apart(kSdrFruLocator) &&
                  sdrcheck::apart(kSdrMcLocator),
              "kSdrFields: two fields of one record type overlap");
static_assert(sdrBits(kSdrFullSensor, SdrField::kSensorNumber).at ==
                      sdrBits(kSdrCompactSensor, SdrField::kSensorNumber).at &&
                  sdrBits(kSdrFullSensor, SdrField::kSensorNumber).at ==
                      sdrBits(kSdrEventOnly, SdrField::kSensorNumber).at,
              "the sensor records keep the sensor number at one place");
static_assert(sdrBits(kSdrFullSensor, SdrField::kBExponent).end() == 30, "a full record's factors end at byte 29");

}  // namespace hrxipmi

#endif
