/*
 * libhrxdecode: what the IPMI bytes that libHRXAPI hands over mean, for
 * porting code and the console tool alike. A sensor data record's fields
 * and names, a sensor reading converted with its SDR's factors, and a
 * FRU inventory image decoded field by field. No state, no heap, no C++
 * runtime; C and C++ callers alike.
 */
#ifndef HRXDECODE_H
#define HRXDECODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HRXDECODE_EXPORT __attribute__((visibility("default")))
#else
#define HRXDECODE_EXPORT
#endif

/*
 * The fields of a sensor data record (SDR), each found where the
 * record's type keeps it: the header's in every record; owner, sensor
 * number, sensor and event/reading type in full, compact and event-only
 * records; the sharing in compact and event-only ones; the units in full
 * and compact ones; the conversion's factors in full ones; the entity
 * and the ID string's type/length in those and in the generic, FRU and
 * MC device locators. Each value is the field's bits alone, unsigned:
 * M and B come in two fields (bits 7..0, bits 9..8), and they and the
 * exponents are two's complement of their widths.
 */
typedef enum hrxdecode_sdr_field_id {
    HRXDECODE_SDR_RECORD_ID = 0, /* 16 bits */
    HRXDECODE_SDR_VERSION = 1,
    HRXDECODE_SDR_RECORD_TYPE = 2,
    HRXDECODE_SDR_RECORD_LENGTH = 3, /* bytes after the 5-byte header */
    HRXDECODE_SDR_OWNER_ID = 4,
    HRXDECODE_SDR_OWNER_LUN = 5,
    HRXDECODE_SDR_SENSOR_NUMBER = 6,
    HRXDECODE_SDR_ENTITY_ID = 7,
    HRXDECODE_SDR_ENTITY_INSTANCE = 8,
    HRXDECODE_SDR_SENSOR_TYPE = 9,
    HRXDECODE_SDR_EVENT_TYPE = 10, /* event/reading type code */
    HRXDECODE_SDR_SHARE_COUNT = 11,
    HRXDECODE_SDR_MODIFIER_TYPE = 12, /* ID string instance modifier: 0 numeric, 1 alpha */
    HRXDECODE_SDR_MODIFIER_OFFSET = 13,
    HRXDECODE_SDR_ANALOG_FORMAT = 14, /* 0 unsigned, 1 1's, 2 2's complement, 3 none */
    HRXDECODE_SDR_RATE_UNIT = 15,
    HRXDECODE_SDR_MODIFIER_USE = 16, /* 0 none, 1 base/modifier, 2 base*modifier */
    HRXDECODE_SDR_PERCENTAGE = 17,
    HRXDECODE_SDR_BASE_UNIT = 18,
    HRXDECODE_SDR_MODIFIER_UNIT = 19,
    HRXDECODE_SDR_LINEARIZATION = 20,
    HRXDECODE_SDR_M = 21,
    HRXDECODE_SDR_M_HIGH = 22,
    HRXDECODE_SDR_TOLERANCE = 23,
    HRXDECODE_SDR_B = 24,
    HRXDECODE_SDR_B_HIGH = 25,
    HRXDECODE_SDR_ACCURACY = 26,      /* bits 5..0 */
    HRXDECODE_SDR_ACCURACY_HIGH = 27, /* bits 9..6 */
    HRXDECODE_SDR_ACCURACY_EXPONENT = 28,
    HRXDECODE_SDR_R_EXPONENT = 29,
    HRXDECODE_SDR_B_EXPONENT = 30,
    HRXDECODE_SDR_ID_TYPE = 31,
    HRXDECODE_SDR_ID_LENGTH = 32
} hrxdecode_sdr_field_id;

/*
 * A field of the record sdr (size bytes, header included): 0 and the
 * value in *value; -1 when the record's type has no such field or the
 * record ends before it.
 */
HRXDECODE_EXPORT int hrxdecode_sdr_field(const uint8_t *sdr, size_t size, hrxdecode_sdr_field_id field,
                                         unsigned *value);

/* A buffer of this many bytes holds any text below and its NUL. */
#define HRXDECODE_SDR_TEXT_SIZE 64

/*
 * The texts of a record, written into buffer (capacity bytes) as
 * snprintf writes: cut to capacity - 1 bytes and NUL-terminated (nothing
 * written when capacity is 0). Each returns the whole text's length, so
 * a result of capacity or more tells a text cut short; -1, and an empty
 * text, when the record has no such text.
 *
 * hrxdecode_sdr_id_string: the ID string, its bytes as they stand (up to
 * the record's end or a NUL), of any record that has one.
 * hrxdecode_sdr_instance_name: the name of sensor instance (0 first) of
 * a full, compact or event-only record, instance below its share count:
 * a shared record's ID string with its instance modifier ("PSU 1",
 * "PSU 2"; alphabetic ones count A to Z, then AA ...), a space between
 * them unless the ID string is empty or ends in one.
 * hrxdecode_sdr_units: a full or compact record's units ("degrees C",
 * "Volts/second", "% RPM", "Joules per hour"; "unit 0x5d" for a code
 * that IPMI does not name).
 */
HRXDECODE_EXPORT int hrxdecode_sdr_id_string(const uint8_t *sdr, size_t size, char *buffer, size_t capacity);
HRXDECODE_EXPORT int hrxdecode_sdr_instance_name(const uint8_t *sdr, size_t size, unsigned instance, char *buffer,
                                                 size_t capacity);
HRXDECODE_EXPORT int hrxdecode_sdr_units(const uint8_t *sdr, size_t size, char *buffer, size_t capacity);

/*
 * The sensors that a full, compact or event-only record stands for: a
 * shared record's share count (a record cut short in its sharing bytes,
 * or a count of 0 or 1: 1), 1 for a full record; 0 for a record of
 * another type or one that ends before its sensor number.
 */
HRXDECODE_EXPORT unsigned hrxdecode_sdr_share_count(const uint8_t *sdr, size_t size);

/*
 * IPMI's name of a record type ("full sensor" for 0x01, "FRU device
 * locator" for 0x11), or NULL where it names none here.
 */
HRXDECODE_EXPORT const char *hrxdecode_sdr_type_name(uint8_t type);

/*
 * Converts a raw reading with the factors of the full sensor record
 * `sdr` (size bytes, header included, as API_GetSensorSDR gives it):
 * y = L[(M x + B 10^Bexp) 10^Rexp], with the record's analog data format
 * and linearisation (the fields above). Returns 0 and the value in *value; -1 when the
 * record is no full sensor record, has no analog format, or is
 * non-linear (its factors do not apply).
 */
HRXDECODE_EXPORT int hrxdecode_reading(const uint8_t *sdr, size_t size, uint8_t raw, double *value);

/*
 * IPMI's name of a sensor unit code ("Volts" for 4, the base unit of a
 * full sensor record at its byte 21), or NULL where IPMI names none.
 */
HRXDECODE_EXPORT const char *hrxdecode_unit_name(uint8_t unit);

/*
 * IPMI's names, or NULL where IPMI defines none: a sensor type ("Power
 * Supply" for 0x08), a generic completion code 0xC0 to 0xD6 ("out of
 * space" for 0xC4), and the text of an event offset: of a generic
 * event/reading type 0x01 to 0x0C, or, for event/reading type 0x6F, of
 * the sensor type's own offsets ("Presence detected").
 */
HRXDECODE_EXPORT const char *hrxdecode_sensor_type_name(uint8_t type);
HRXDECODE_EXPORT const char *hrxdecode_completion_code_name(uint8_t cc);
HRXDECODE_EXPORT const char *hrxdecode_event_text(uint8_t event_type, uint8_t sensor_type, uint8_t offset);

/* The FRU decoder's report of one field or one fault. */
typedef struct hrxdecode_fru_visitor {
    /* A field: its name ("Board Mfg", "Product Serial"...) and its
     * value as text, NUL-terminated (8-bit fields as they stand:
     * ASCII or Latin-1). */
    void (*field)(void *context, const char *name, const char *value);
    /* A fault: the area or record it is in ("board info area") and what
     * is wrong ("checksum", "truncated", "past the device"...). */
    void (*fault)(void *context, const char *where, const char *what);
    void *context;
} hrxdecode_fru_visitor;

/*
 * Decodes a FRU inventory image of size bytes: the common header, the
 * chassis, board and product info areas (every type/length encoding,
 * the language, the board's manufacturing date, custom fields) and the
 * multirecords (power supply and DC output records decoded, others by
 * type and length). Reads nothing outside the image. Returns the number
 * of faults reported (0: every checksum and length holds).
 */
HRXDECODE_EXPORT unsigned hrxdecode_fru(const uint8_t *image, size_t size, const hrxdecode_fru_visitor *visitor);

#ifdef __cplusplus
}
#endif

#endif
