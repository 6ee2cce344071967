#include <cstdlib>

#include "Tool.h"

// The C++ runtime is linked into the tool (the board has none). Its
// default terminate handler prints the uncaught exception's demangled
// type, which brings the whole demangler (some 40 KB on MIPS); the tool
// catches what it throws, so a plain abort does.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    abort();
}
}  // namespace __gnu_cxx

int main(int argc, char **argv)
{
    return hrxtool::hrxTool(argc, argv, stdout, stderr);
}
