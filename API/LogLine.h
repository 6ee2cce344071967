// The library's log lines: each source file keeps its failure lines in
// one table of LogLine entries and writes them through HRX_LOG.
//
// The formats are the interface's, not prose of ours: porting code and
// the people who read its logs match these lines byte for byte, their
// spelling, spacing and missing newlines included ("Reserver SDR failed",
// "NVRAcces : Error locking File"). Never correct, reword or reflow one;
// a new failure gets a new line in the table.
#ifndef HRXAPI_LOGLINE_H
#define HRXAPI_LOGLINE_H

#include "hrxshared/logline.h"

namespace hrxapi {

// The line of a named pipe that cannot be opened, wherever the library
// opens one (the message handler's, the reply queue, a task's queue);
// perror("") follows it.
constexpr hrxshared::LogLine kNamedPipeOpenFailed = {DBG_SYS_ERROR, "[%s:%d]Error opening named pipe %s\n"};

}  // namespace hrxapi

#endif
