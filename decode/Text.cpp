#include "Text.h"

namespace hrxdecode {

Text::Text(char *buffer, size_t capacity) : buffer_(capacity ? buffer : nullptr), capacity_(buffer ? capacity : 0)
{
    if (buffer_)
        buffer_[0] = '\0';
}

void Text::add(char c)
{
    if (length_ + 1 < capacity_) {
        buffer_[length_] = c;
        buffer_[length_ + 1] = '\0';
    }
    length_++;
}

void Text::add(const char *s)
{
    while (*s)
        add(*s++);
}

void Text::hex(unsigned byte)
{
    static const char kDigits[] = "0123456789abcdef";
    add("0x");
    add(kDigits[byte >> 4 & 0xF]);
    add(kDigits[byte & 0xF]);
}

}  // namespace hrxdecode
