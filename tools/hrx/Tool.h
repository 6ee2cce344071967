// hrx, the board console's tool: every family of the library from the
// command line. hrxTool is main() without the process around it, so the
// tests can run it in their own process.
#ifndef HRXTOOL_TOOL_H
#define HRXTOOL_TOOL_H

#include <cstdio>

#include "ExitStatus.h"

namespace hrxtool {

int hrxTool(int argc, char **argv, FILE *out, FILE *err);

}  // namespace hrxtool

#endif
