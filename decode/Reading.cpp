// Readings converted with a full sensor record's factors, and the units.
#include <math.h>

#include "hrx/sdr.h"
#include "hrxdecode.h"

namespace {

// Converts a sensor's raw byte to a value in three steps: read it in the record's number format,
// apply the factors M and B with their exponents, then apply the linearisation formula. The
// factors are packed as 10-bit and 4-bit signed numbers, which signExtend() widens first. The size
// check against this constant covers the fixed offsets read from the record. Unit names are a
// separate lookup that needs no record.
constexpr size_t kFactorsEnd = 30;  // the factors end at byte 29

// Indexed by the unit code, so placeholders such as "reserved" must stay to keep later units in
// place.
const char *const kUnits[] = {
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
    // The size is tested before the record type, so a short buffer isn't read.
    if (!r || !value || size < kFactorsEnd || r[hrx::kSdrRecordType] != hrx::kSdrFullSensor)
        return -1;
    double x;
    switch (r[20] >> 6) {
    case 0: x = raw; break;
    // One's complement: with the top bit set, the inverted byte is the magnitude, so 0xFE is -1.
    // The next case is two's complement, where 0xFE is -2.
    case 1: x = raw & 0x80 ? -double(uint8_t(~raw)) : raw; break;
    case 2: x = int8_t(raw); break;
    default: return -1;  // no analog reading
    }
    const int m = signExtend(r[24] | (r[25] >> 6) << 8, 10);
    const int b = signExtend(r[26] | (r[27] >> 6) << 8, 10);
    const int rExp = signExtend(r[29] >> 4, 4);
    const int bExp = signExtend(r[29] & 0x0F, 4);
    // With x 100, M 5, B 3 and r[29] 0xE1, the exponents are 1 for B and -2 for the result: (500 +
    // 30) * 0.01 = 5.3.
    const double y = (m * x + b * pow(10.0, bExp)) * pow(10.0, rExp);
    return linearize(r[23] & 0x7F, y, value) ? 0 : -1;
}

extern "C" const char *hrxdecode_unit_name(uint8_t unit)
{
    // Code 18 gives "RPM"; code 0 gives "unspecified" rather than null.
    return unit < sizeof kUnits / sizeof kUnits[0] ? kUnits[unit] : nullptr;
}
