// A failure line of the debug output: its level and its format, kept in
// one table per source file and written through HRX_LOG, so that every
// line a file can write is read in one place.
#ifndef HRXSHARED_LOGLINE_H
#define HRXSHARED_LOGLINE_H

#include "hrxapi/host.h"

namespace hrxshared {

struct LogLine {
    int level;           // a DBG_ level code
    const char *format;  // "[%s:%d]..." unless its table says otherwise
};

}  // namespace hrxshared

// Writes entry of this file's table with the file's kSource and the line
// of the call, then the format's own arguments. The table is constexpr,
// so the compiler still checks each format against its arguments.
#define HRX_LOG(entry, ...) HRX_LOG_AT(entry, kSource, __LINE__, ##__VA_ARGS__)

// The same at a source path and line given by the caller (a helper that
// logs on its caller's behalf).
#define HRX_LOG_AT(entry, source, line, ...) \
    IDBG_LINUXAPP_DbgOut((entry).level, (entry).format, source, line, ##__VA_ARGS__)

#endif
