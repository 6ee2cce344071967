#include "Tool.h"

int main(int argc, char **argv)
{
    return hrxtool::hrxTool(argc, argv, stdout, stderr);
}
