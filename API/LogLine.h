// The library's log lines: each source file keeps its failure lines in
// one table of LogLine entries and writes them through HRX_LOG.
//
// The formats are the interface's, not prose of ours: porting code and
// the people who read its logs match these lines byte for byte, their
// spelling, spacing and missing newlines included ("Reserver SDR failed",
// "NVRAcces : Error locking File"). Never correct, reword or reflow one;
// a new failure gets a new line in the table.
#ifndef HRX_API_LOGLINE_H
#define HRX_API_LOGLINE_H

#include "hrxapi/host.h"

namespace hrx {

struct LogLine {
    int level;           // a DBG_ level code
    const char *format;  // "[%s:%d]..." unless its table says otherwise
};

// The line of a named pipe that cannot be opened, wherever the library
// opens one (the message handler's, the reply queue, a task's queue);
// perror("") follows it.
constexpr LogLine kNamedPipeOpenFailed = {DBG_SYS_ERROR, "[%s:%d]Error opening named pipe %s\n"};

}  // namespace hrx

// Writes entry of this file's table with the file's kSource and the line
// of the call, then the format's own arguments. The table is constexpr,
// so the compiler still checks each format against its arguments.
#define HRX_LOG(entry, ...) HRX_LOG_AT(entry, kSource, __LINE__, ##__VA_ARGS__)

// The same at a source path and line given by the caller (a helper that
// logs on its caller's behalf).
#define HRX_LOG_AT(entry, source, line, ...) \
    IDBG_LINUXAPP_DbgOut((entry).level, (entry).format, source, line, ##__VA_ARGS__)

#endif
