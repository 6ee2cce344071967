// A text written into a caller's buffer as snprintf writes: cut to the
// buffer and NUL-terminated, its whole length counted.
#ifndef HRXDECODE_TEXT_H
#define HRXDECODE_TEXT_H

#include <stddef.h>

namespace hrxdecode {

class Text {
public:
    Text(char *buffer, size_t capacity);
    void add(char c);
    void add(const char *s);
    void hex(unsigned byte);  // "0x5d"
    int length() const { return int(length_); }

private:
    char *buffer_;
    size_t capacity_, length_ = 0;
};

}  // namespace hrxdecode

#endif
