// hrx's exit statuses: what the tool, its commands and main() return.
#ifndef HRXTOOL_EXITSTATUS_H
#define HRXTOOL_EXITSTATUS_H

namespace hrxtool {

enum {
    kExitOk = 0,
    kExitFailed = 1,   // the library reported a failure
    kExitUsage = 2,    // the command line is wrong
    kExitTimeout = 3,  // no answer within the time limit
    kExitStale = 4,    // nvr verify: whole data beside a stale checksum
};

}  // namespace hrxtool

#endif
