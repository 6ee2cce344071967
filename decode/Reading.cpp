// Readings converted with a full sensor record's factors, and the units.
#include <math.h>

#include "Fields.h"
#include "Text.h"
#include "hrxdecode.h"
#include "hrxipmi/sdr.h"

namespace {

using hrxipmi::SdrField;

// clang-format off
constexpr const char *kUnits[] = {
    "unspecified", "degrees C", "degrees F", "degrees K", "Volts", "Amps", "Watts", "Joules",
    "Coulombs", "VA", "Nits", "lumen", "lux", "Candela", "kPa", "PSI", "Newton", "CFM", "RPM", "Hz",
    "microsecond", "millisecond", "second", "minute", "hour", "day", "week", "mil", "inches", "feet",
    "cu in", "cu feet", "mm", "cm", "m", "cu cm", "cu m", "liters", "fluid ounce", "radians",
    "steradians", "revolutions", "cycles", "gravities", "ounce", "pound", "ft-lb", "oz-in", "gauss",
    "gilberts", "henry", "millihenry", "farad", "microfarad", "ohms", "siemens", "mole", "becquerel",
    "PPM", "reserved", "Decibels", "DbA", "DbC", "gray", "sievert", "color temp deg K", "bit",
    "kilobit", "megabit", "gigabit", "byte", "kilobyte", "megabyte", "gigabyte", "word", "dword",
    "qword", "line", "hit", "miss", "retry", "reset", "overrun / overflow", "underrun", "collision",
    "packets", "messages", "characters", "error", "correctable error", "uncorrectable error",
    "fatal error", "grams",
};
// clang-format on

// The rate unit's text, by its code.
constexpr const char *kRates[] = {"", " per us", " per ms", " per second", " per minute", " per hour", " per day", ""};

constexpr size_t textLength(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

template <size_t N>
constexpr size_t longest(const char *const (&texts)[N])
{
    size_t most = 0;
    for (const char *t : texts)
        most = textLength(t) > most ? textLength(t) : most;
    return most;
}

// "% ", the base unit, "/" or "*" and the modifier unit, the rate: the
// longest units text fits the size that the interface promises.
constexpr size_t kUnitMost = longest(kUnits) > textLength("unit 0xff") ? longest(kUnits) : textLength("unit 0xff");
static_assert(2 + kUnitMost + 1 + kUnitMost + longest(kRates) < HRXDECODE_SDR_TEXT_SIZE, "units text too long");

const char *unitName(unsigned unit)
{
    return unit < sizeof kUnits / sizeof kUnits[0] ? kUnits[unit] : nullptr;
}

void addUnit(hrxdecode::Text &text, unsigned unit)
{
    if (const char *name = unitName(unit)) {
        text.add(name);
    } else {
        text.add("unit ");
        text.hex(unit);
    }
}

int signExtend(int value, int bits)
{
    // The top bit counts negatively: with 4 bits, 0xE is 6 - 8 = -2, and with 10 bits, 0x3FF is
    // 511 - 512 = -1.
    const int sign = 1 << (bits - 1);
    return (value & (sign - 1)) - (value & sign);
}

// The linearisation formulas that IPMI defines; false for non-linear.
bool linearize(int formula, double y, double *out)
{
    switch (formula) {
    case 0: *out = y; return true;
    case 1: *out = log(y); return true;
    case 2: *out = log10(y); return true;
    case 3: *out = log2(y); return true;
    case 4: *out = exp(y); return true;
    case 5: *out = pow(10.0, y); return true;
    case 6: *out = pow(2.0, y); return true;
    case 7: *out = 1.0 / y; return true;
    case 8: *out = y * y; return true;
    case 9: *out = y * y * y; return true;
    case 10: *out = sqrt(y); return true;
    case 11: *out = cbrt(y); return true;
    // The output is left untouched here, so hrxdecode_reading() returns -1 without writing the
    // caller's value.
    default: return false;
    }
}

}  // namespace

extern "C" int hrxdecode_reading(const uint8_t *r, size_t size, uint8_t raw, double *value)
{
    // A full record's alone (none of another type has them).
    constexpr SdrField kFactors[] = {
        SdrField::kAnalogFormat, SdrField::kLinearization, SdrField::kM,        SdrField::kMHigh, SdrField::kB,
        SdrField::kBHigh,        SdrField::kRExponent,     SdrField::kBExponent};
    enum { kFormat, kLinearisation, kMLow, kMHigh, kBLow, kBHigh, kRExp, kBExp };
    unsigned f[sizeof kFactors / sizeof kFactors[0]];
    if (!value || !hrxdecode::fields(r, size, kFactors, f))
        return -1;
    double x;
    switch (f[kFormat]) {
    case 0: x = raw; break;
    case 1: x = raw & 0x80 ? -double(uint8_t(~raw)) : raw; break;
    case 2: x = int8_t(raw); break;
    default: return -1;  // no analog reading
    }
    const int m = signExtend(int(f[kMLow] | f[kMHigh] << 8), 10);
    const int b = signExtend(int(f[kBLow] | f[kBHigh] << 8), 10);
    const double y = (m * x + b * pow(10.0, signExtend(int(f[kBExp]), 4))) * pow(10.0, signExtend(int(f[kRExp]), 4));
    return linearize(int(f[kLinearisation]), y, value) ? 0 : -1;
}

extern "C" int hrxdecode_sdr_units(const uint8_t *r, size_t size, char *buffer, size_t capacity)
{
    hrxdecode::Text text(buffer, capacity);
    // Full and compact records' alone.
    constexpr SdrField kUnitFields[] = {SdrField::kRateUnit, SdrField::kModifierUse, SdrField::kPercentage,
                                        SdrField::kBaseUnit, SdrField::kModifierUnit};
    unsigned u[5];
    if (!hrxdecode::fields(r, size, kUnitFields, u))
        return -1;
    const unsigned rate = u[0], use = u[1], percentage = u[2], base = u[3], modifier = u[4];
    if (percentage)
        text.add(base == 0 ? "%" : "% ");
    if (!percentage || base != 0)
        addUnit(text, base);
    if (use == 1 || use == 2) {
        text.add(use == 1 ? '/' : '*');
        addUnit(text, modifier);
    }
    text.add(kRates[rate]);
    return text.length();
}

extern "C" const char *hrxdecode_unit_name(uint8_t unit)
{
    return unitName(unit);
}
