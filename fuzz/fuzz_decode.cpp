// libhrxdecode over any bytes: a FRU image of any size and content, any
// record with any raw reading, and every field and text of any record.
// The bytes lie in a buffer of their exact size, so that a read past
// them is the sanitizer's to see; a text must end within its buffer and
// agree with the length returned.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hrxdecode.h"

namespace {

using TextOf = int (*)(const uint8_t *, size_t, char *, size_t);

// A text written into a buffer of capacity bytes, checked as snprintf's.
void checkText(int length, const char *buffer, size_t capacity)
{
    if (capacity == 0)
        return;
    const size_t written = strnlen(buffer, capacity);
    if (written == capacity)
        abort();  // no NUL within the buffer
    if (length < 0 ? written != 0 : written != (size_t(length) < capacity ? size_t(length) : capacity - 1))
        abort();
}

void texts(const uint8_t *sdr, size_t size, uint8_t instance)
{
    static const TextOf kTexts[] = {hrxdecode_sdr_id_string, hrxdecode_sdr_units};
    for (size_t capacity : {size_t(0), size_t(1), size_t(5), size_t(HRXDECODE_SDR_TEXT_SIZE)}) {
        std::vector<char> buffer(capacity ? capacity : 1, 'x');
        for (TextOf text : kTexts)
            checkText(text(sdr, size, buffer.data(), capacity), buffer.data(), capacity);
        checkText(hrxdecode_sdr_instance_name(sdr, size, instance, buffer.data(), capacity), buffer.data(), capacity);
    }
    unsigned value;
    for (int field = HRXDECODE_SDR_RECORD_ID; field <= HRXDECODE_SDR_ID_LENGTH; field++)
        hrxdecode_sdr_field(sdr, size, hrxdecode_sdr_field_id(field), &value);
    hrxdecode_sdr_field(sdr, size, hrxdecode_sdr_field_id(HRXDECODE_SDR_ID_LENGTH + 1), &value);
    if (hrxdecode_sdr_share_count(sdr, size) > 15)
        abort();  // the count has four bits
    hrxdecode_sdr_type_name(size > 3 ? sdr[3] : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> image(data, data + size);
    size_t text = 0;
    hrxdecode_fru_visitor visitor = {[](void *context, const char *name, const char *value) {
                                         *static_cast<size_t *>(context) += strlen(name) + strlen(value);
                                     },
                                     [](void *context, const char *where, const char *what) {
                                         *static_cast<size_t *>(context) += strlen(where) + strlen(what);
                                     },
                                     &text};
    hrxdecode_fru(image.data(), image.size(), &visitor);
    double value;
    if (size > 0) {
        // The rest of the bytes as a record, exactly as long as they are.
        const std::vector<uint8_t> record(data + 1, data + size);
        hrxdecode_reading(record.data(), record.size(), data[0], &value);
        texts(record.data(), record.size(), data[0]);
    }
    hrxdecode_unit_name(size ? data[0] : 0);
    return 0;
}
