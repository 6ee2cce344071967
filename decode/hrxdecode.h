/*
 * libhrxdecode: what the IPMI bytes that libHRXAPI hands over mean, for
 * porting code and the console tool alike. A sensor reading converted
 * with its SDR's factors, and a FRU inventory image decoded field by
 * field. No state, no heap, no C++ runtime; C and C++ callers alike.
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
 * Converts a raw reading with the factors of the full sensor record
 * `sdr` (size bytes, header included, as API_GetSensorSDR gives it):
 * y = L[(M x + B 10^Bexp) 10^Rexp], with the record's analog data format
 * and linearisation. Returns 0 and the value in *value; -1 when the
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
