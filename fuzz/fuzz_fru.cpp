// libhrxdecode over any bytes: a FRU image of any size and content, and
// any record with any raw reading. The bytes lie in a buffer of their
// exact size, so that a read past them is the sanitizer's to see.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hrxdecode.h"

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
    if (size > 0)
        hrxdecode_reading(image.data() + 1, size - 1, data[0], &value);
    hrxdecode_unit_name(size ? data[0] : 0);
    return 0;
}
