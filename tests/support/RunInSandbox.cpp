// A test program started by hand, as GoogleTest users do, must not reach
// the machine's /var, /conf or System V keys: before any test runs, a
// program outside the place it is built to run in (HRX_TEST_PLACE set to
// 1 there) runs itself again there, through HRX_TEST_RUNNER (the
// sandbox, or the demo board, with the emulator of a cross build), with
// its own arguments: --gtest_filter and the other options work as
// always. When that cannot start, it refuses and names the command.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Words of the runner's command line, separated by '|'.
std::vector<std::string> runnerWords()
{
    std::vector<std::string> words;
    const std::string runner = HRX_TEST_RUNNER;
    for (size_t at = 0; at <= runner.size();) {
        size_t end = runner.find('|', at);
        if (end == std::string::npos)
            end = runner.size();
        if (end > at)
            words.push_back(runner.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

__attribute__((constructor)) void runInPlace(int argc, char **argv)
{
    const char *place = getenv(HRX_TEST_PLACE);
    if (place && strcmp(place, "1") == 0)
        return;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> words = runnerWords();
    if (n > 0) {
        self[n] = '\0';
        words.push_back(self);
    } else {
        words.push_back(argv[0]);
    }
    std::string command;
    std::vector<char *> args;
    for (auto &w : words) {
        command += (command.empty() ? "" : " ") + w;
        args.push_back(&w[0]);
    }
    for (int i = 1; i < argc; i++) {
        command += std::string(" ") + argv[i];
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    fprintf(stderr, "%s: started outside the sandbox; running it there: %s\n", argv[0], command.c_str());
    fflush(stderr);
    execv(args[0], args.data());
    fprintf(stderr,
            "%s: refusing to run outside the sandbox, where it would use this machine's /var, "
            "/conf and System V keys; run it with: %s\n",
            argv[0], command.c_str());
    _exit(2);
}

}  // namespace
