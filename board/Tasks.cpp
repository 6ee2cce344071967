// What every task of the board shares: ready marks and stop requests.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "Tasks.h"

namespace hrxboard {

namespace {

volatile sig_atomic_t stopping;

void onStop(int)
{
    stopping = 1;
}

}  // namespace

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void announceReady(const std::string &stateDir, const std::string &name)
{
    std::ofstream(stateDir + "/" + name + ".ready") << getpid() << "\n";
}

void stopOnSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

bool stopRequested()
{
    return stopping != 0;
}

}  // namespace hrxboard
