// Sensor data records: their fields through the vocabulary's table,
// their ID strings and instance names, their share counts and type names.
#include "Fields.h"
#include "Text.h"
#include "hrxdecode.h"
#include "hrxipmi/sdr.h"

namespace {

using hrxipmi::SdrField;

// The C interface numbers the fields as the vocabulary orders them.
#define HRXDECODE_SAME_FIELD(c, field) static_assert(int(c) == int(SdrField::field), #c)
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_RECORD_ID, kRecordId);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_VERSION, kVersion);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_RECORD_TYPE, kRecordType);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_RECORD_LENGTH, kRecordLength);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_OWNER_ID, kOwnerId);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_OWNER_LUN, kOwnerLun);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_SENSOR_NUMBER, kSensorNumber);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ENTITY_ID, kEntityId);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ENTITY_INSTANCE, kEntityInstance);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_SENSOR_TYPE, kSensorType);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_EVENT_TYPE, kEventType);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_SHARE_COUNT, kShareCount);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_MODIFIER_TYPE, kModifierType);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_MODIFIER_OFFSET, kModifierOffset);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ANALOG_FORMAT, kAnalogFormat);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_RATE_UNIT, kRateUnit);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_MODIFIER_USE, kModifierUse);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_PERCENTAGE, kPercentage);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_BASE_UNIT, kBaseUnit);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_MODIFIER_UNIT, kModifierUnit);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_LINEARIZATION, kLinearization);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_M, kM);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_M_HIGH, kMHigh);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_TOLERANCE, kTolerance);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_B, kB);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_B_HIGH, kBHigh);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ACCURACY, kAccuracy);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ACCURACY_HIGH, kAccuracyHigh);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ACCURACY_EXPONENT, kAccuracyExponent);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_R_EXPONENT, kRExponent);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_B_EXPONENT, kBExponent);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ID_TYPE, kIdType);
HRXDECODE_SAME_FIELD(HRXDECODE_SDR_ID_LENGTH, kIdLength);
static_assert(HRXDECODE_SDR_ID_LENGTH + 1 == int(SdrField::kCount), "every field has its C name");
#undef HRXDECODE_SAME_FIELD

// The longest ID string that a type/length byte can announce.
constexpr unsigned kIdStringMax = 31;
static_assert(kIdStringMax == (1u << hrxipmi::sdrBits(hrxipmi::kSdrFullSensor, SdrField::kIdLength).width) - 1, "");

// The ID string's bytes into text; false where the record has none.
bool idString(const uint8_t *r, size_t size, hrxdecode::Text &text)
{
    unsigned length, type;
    if (!hrxdecode::field(r, size, SdrField::kIdLength, length) ||
        !hrxdecode::field(r, size, SdrField::kRecordType, type))
        return false;
    const size_t from = hrxipmi::sdrBits(uint8_t(type), SdrField::kIdLength).at + 1u;
    for (size_t i = from; i < from + length && i < size && r[i]; i++)
        text.add(char(r[i]));
    return true;
}

// Where a sensor record's sharing leaves its sensors: the share count
// (1 where it is not shared), the modifier's type and first offset; false
// for records of no sensors.
struct Sharing {
    unsigned count = 1, modifierType = 0, offset = 0;
};

bool sharingOf(const uint8_t *r, size_t size, Sharing &s)
{
    // The sensor records alone have a sensor number; compact and
    // event-only records their sharing.
    unsigned number, sharing[3];
    constexpr SdrField kSharing[] = {SdrField::kShareCount, SdrField::kModifierType, SdrField::kModifierOffset};
    if (!hrxdecode::field(r, size, SdrField::kSensorNumber, number))
        return false;
    if (hrxdecode::fields(r, size, kSharing, sharing) && sharing[0] > 1)
        s = {sharing[0], sharing[1], sharing[2]};
    return true;
}

}  // namespace

__attribute__((noinline)) bool hrxdecode::field(const uint8_t *record, size_t size, SdrField field, unsigned &value)
{
    return hrxipmi::readSdrField(record, size, field, value);
}

bool hrxdecode::fields(const uint8_t *record, size_t size, const SdrField *names, unsigned *values, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!field(record, size, names[i], values[i]))
            return false;
    return true;
}

extern "C" int hrxdecode_sdr_field(const uint8_t *sdr, size_t size, hrxdecode_sdr_field_id field, unsigned *value)
{
    unsigned v;
    if (!value || unsigned(field) >= unsigned(SdrField::kCount) || !hrxdecode::field(sdr, size, SdrField(field), v))
        return -1;
    *value = v;
    return 0;
}

extern "C" int hrxdecode_sdr_id_string(const uint8_t *sdr, size_t size, char *buffer, size_t capacity)
{
    hrxdecode::Text text(buffer, capacity);
    return idString(sdr, size, text) ? text.length() : -1;
}

extern "C" unsigned hrxdecode_sdr_share_count(const uint8_t *sdr, size_t size)
{
    Sharing s;
    return sharingOf(sdr, size, s) ? s.count : 0;
}

extern "C" int hrxdecode_sdr_instance_name(const uint8_t *sdr, size_t size, unsigned instance, char *buffer,
                                           size_t capacity)
{
    hrxdecode::Text text(buffer, capacity);
    Sharing s;
    if (!sharingOf(sdr, size, s) || instance >= s.count)
        return -1;
    // The whole ID string first: the space rule needs its last byte.
    char id[kIdStringMax + 1];
    hrxdecode::Text idText(id, sizeof id);
    idString(sdr, size, idText);  // a record cut short before it: an empty one
    text.add(id);
    if (s.count < 2)
        return text.length();
    if (idText.length() > 0 && id[idText.length() - 1] != ' ')
        text.add(' ');
    const unsigned n = s.offset + instance;
    if (s.modifierType == 1) {
        // A..Z, then AA..ZZ
        if (n >= 26)
            text.add(char('A' + n / 26 - 1));
        text.add(char('A' + n % 26));
    } else {
        char digits[4];
        unsigned k = 0;
        for (unsigned rest = n; k == 0 || rest; rest /= 10)
            digits[k++] = char('0' + rest % 10);
        while (k)
            text.add(digits[--k]);
    }
    return text.length();
}

extern "C" const char *hrxdecode_sdr_type_name(uint8_t type)
{
    switch (type) {
    case hrxipmi::kSdrFullSensor: return "full sensor";
    case hrxipmi::kSdrCompactSensor: return "compact sensor";
    case hrxipmi::kSdrEventOnly: return "event-only sensor";
    case hrxipmi::kSdrEntityAssociation: return "entity association";
    case hrxipmi::kSdrGenericLocator: return "generic device locator";
    case hrxipmi::kSdrFruLocator: return "FRU device locator";
    case hrxipmi::kSdrMcLocator: return "MC device locator";
    case hrxipmi::kSdrOem: return "OEM";
    default: return nullptr;
    }
}
