// A text written into a caller's buffer as snprintf writes: cut to the
// buffer and NUL-terminated, its whole length counted.
#ifndef HRXDECODE_TEXT_H
#define HRXDECODE_TEXT_H

#include <stddef.h>

namespace hrxdecode {

class Text {
public:
    Text(char *buffer, size_t capacity) : buffer_(capacity ? buffer : nullptr), capacity_(buffer ? capacity : 0)
    {
        if (buffer_)
            buffer_[0] = '\0';
    }
    void add(char c)
    {
        if (length_ + 1 < capacity_) {
            buffer_[length_] = c;
            buffer_[length_ + 1] = '\0';
        }
        length_++;
    }
    void add(const char *s)
    {
        while (*s)
            add(*s++);
    }
    void hex(unsigned byte)
    {
        add("0x");
        add("0123456789abcdef"[byte >> 4 & 0xF]);
        add("0123456789abcdef"[byte & 0xF]);
    }
    int length() const { return int(length_); }

private:
    char *buffer_;
    size_t capacity_, length_ = 0;
};

}  // namespace hrxdecode

#endif
