// Debug output: stderr or syslog, filtered by level.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "hrxhost.h"

namespace {

hrxhost_debug_sink sinkFn;
void *sinkContext;

int syslogPriority(int level)
{
    switch (level) {
    case DBG_SYS_ERROR: return LOG_ERR;
    case DBG_CMD_FAILURE: return LOG_WARNING;
    default: return LOG_NOTICE;
    }
}

}  // namespace

extern "C" void hrxhost_set_debug_sink(hrxhost_debug_sink sink, void *context)
{
    sinkFn = sink;
    sinkContext = context;
}

extern "C" void IDBG_LINUXAPP_DbgOut(int level, const char *fmt, ...)
{
    char line[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if (size_t(n) >= sizeof line)
        n = sizeof line - 1;

    if (sinkFn)
        sinkFn(level, line, sinkContext);

    const char *limit = getenv("HRX_DEBUG_LEVEL");
    if (limit && level > int(strtol(limit, nullptr, 0)))
        return;
    const char *out = getenv("HRX_DEBUG");
    if (out && strcmp(out, "off") == 0)
        return;
    if (out && strcmp(out, "syslog") == 0) {
        syslog(syslogPriority(level), "%s", line);
        return;
    }
    // One write per line, so lines of different processes don't mix. Some
    // of the interface's texts, which stay as they are, have no newline at
    // their end. On standard error alone such a line gets one, so that it
    // doesn't run into what the program prints next.
    const bool ended = n > 0 && line[n - 1] == '\n';
    char end = '\n';
    const struct iovec parts[2] = {{line, size_t(n)}, {&end, ended ? 0u : 1u}};
    ssize_t ignored = writev(STDERR_FILENO, parts, 2);
    (void)ignored;
}
