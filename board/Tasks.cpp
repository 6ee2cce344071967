// What every task of the board shares: ready marks and stop requests.
#include <signal.h>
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
