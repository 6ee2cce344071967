// hrx-board: the tasks of the demo board, one per process (see board.sh).
//   hrx-board prepare --data DIR --sdr-image FILE --sdr-file FILE ENGINE...
//   hrx-board bridge ENGINE...
//   hrx-board bmc-core --handler-pid PID
//   hrx-board chassis-control | pef
//   hrx-board sensor-monitor --sdr-file FILE [--period-ms N] ENGINE...
// Every task takes --state DIR (ready marks); ENGINE is --port N --user
// NAME --password-file FILE, how to reach the BMC engine on loopback.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "Bridge.h"
#include "Tasks.h"
#include "hrxapi/core.h"

namespace hrxboard {

namespace {

volatile sig_atomic_t stopping;

void onStop(int)
{
    stopping = 1;
}

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "hrx-board: %s (see the comment at the top of board/main.cpp)\n", why);
    exit(2);
}

using Options = std::map<std::string, std::string>;

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 2; i < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc)
            usage("options come as --name value");
        options[argv[i] + 2] = argv[i + 1];
    }
    return options;
}

std::string need(const Options &o, const char *name)
{
    auto it = o.find(name);
    if (it == o.end())
        usage((std::string("--") + name + " is missing").c_str());
    return it->second;
}

unsigned number(const Options &o, const char *name, unsigned fallback)
{
    auto it = o.find(name);
    return it == o.end() ? fallback : unsigned(strtoul(it->second.c_str(), nullptr, 0));
}

LanSettings engine(const Options &o)
{
    LanSettings s;
    s.port = number(o, "port", s.port);
    s.user = need(o, "user");
    s.password = readFirstLine(need(o, "password-file"));
    if (s.password.empty())
        usage("the password file is empty or unreadable");
    return s;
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

int main(int argc, char **argv)
{
    using namespace hrxboard;
    if (argc < 2)
        usage("no task named");
    const std::string task = argv[1];
    const Options o = parse(argc, argv);
    const std::string state = need(o, "state");
    setvbuf(stderr, nullptr, _IOLBF, 0);
    stopOnSignals();

    if (task == "prepare") {
        BoardFiles f;
        f.dataDir = need(o, "data");
        f.sdrImage = need(o, "sdr-image");
        f.sdrFile = need(o, "sdr-file");
        f.stateDir = state;
        LanSettings s = engine(o);
        f.port = s.port;
        f.user = s.user;
        f.password = s.password;
        return prepareBoard(f);
    }
    if (task == "bridge") {
        LanSession session(engine(o));
        if (!session.open(5000)) {
            fprintf(stderr, "bridge: %s\n", session.lastError().c_str());
            return 1;
        }
        // The engine's SEL clock starts at its own boot; set it to the board's.
        const uint32_t now = uint32_t(time(nullptr));
        const uint8_t selTime[] = {uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16), uint8_t(now >> 24)};
        uint8_t reply[8];
        session.exchange(0x0A, 0, 0x49, selTime, sizeof selTime, reply, sizeof reply);
        fprintf(stderr, "bridge: serving %s through the engine on port %s\n", HRX_MSGHNDLR_Q,
                need(o, "port").c_str());
        announceReady(state, "bridge");
        // A stop request ends the process: nothing is in flight that a
        // caller could rely on beyond its own time limit.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        serveMessageHandler(session);
    }
    if (task == "bmc-core")
        return runBmcCore(state, number(o, "handler-pid", 0));
    if (task == "chassis-control")
        return runQueueReader(state, task, HRX_CHASSISCTRL_Q);
    if (task == "pef")
        return runQueueReader(state, task, HRX_PEFTASK_Q);
    if (task == "sensor-monitor") {
        LanSession session(engine(o));
        if (!session.open(5000)) {
            fprintf(stderr, "sensor-monitor: %s\n", session.lastError().c_str());
            return 1;
        }
        return runSensorMonitor(state, need(o, "sdr-file"), session, number(o, "period-ms", 1000));
    }
    usage("unknown task");
}
