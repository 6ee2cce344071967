// hrx, the board console's tool: every family of the library from the
// command line. hrxTool is main() without the process around it, so the
// tests can run it in their own process.
#ifndef HRXTOOL_TOOL_H
#define HRXTOOL_TOOL_H

#include <cstdio>

namespace hrxtool {

// Exit statuses.
enum {
    kExitOk = 0,
    kExitFailed = 1,   // the library reported a failure
    kExitUsage = 2,    // the command line is wrong
    kExitTimeout = 3,  // no answer within the time limit
    kExitStale = 4,    // nvr verify: whole data beside a stale checksum
};

int hrxTool(int argc, char **argv, FILE *out, FILE *err);

}  // namespace hrxtool

#endif
