// hrx-board: the tasks of the demo board, one per process (see board.sh).
//   hrx-board prepare --data DIR --sdr-image FILE --sdr-file FILE ENGINE...
//   hrx-board bridge ENGINE... [--relay SOCKET | --relay-tcp PORT [--byte-order big|little]]
//   hrx-board queue-relay --relay SOCKET | --relay-tcp HOST:PORT
//   hrx-board bmc-core --handler-pid PID
//   hrx-board chassis-control | pef
//   hrx-board sensor-monitor --sdr-file FILE [--period-ms N]
//   hrx-board ipmitool-oracle --port N --program FILE
// Every task takes --state DIR (ready marks); ENGINE is --port N --user
// NAME --password-file FILE, how to reach the BMC engine on loopback.
// The bridge, the one task that links libfreeipmi, is built where that
// library is; the others on every target. With --relay the bridge takes
// its records from a queue relay (see MessageHandlerRelay.h) instead of the pipes, in
// the byte order given (default: its own), so that the board's tasks may
// run on a processor of the other byte order; with --relay-tcp the two
// meet over TCP (RelayLink.h), the bridge on 127.0.0.1:PORT, so that the
// relay may run on another machine. The ipmitool oracle runs FILE (the
// board's board-ipmitool) for a peer on 127.0.0.1:N (IpmitoolOracle.h):
// the system tier's machine asks it what ipmitool sees.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "BmcCore.h"
#include "BoardData.h"
#include "IpmitoolOracle.h"
#include "Lan.h"
#include "MessageHandlerRelay.h"
#include "OneWayTasks.h"
#include "OwnQueue.h"
#include "SensorMonitor.h"
#include "Tasks.h"
#ifdef HRX_BOARD_BRIDGE
#include "Bridge.h"
#include "hrxipmi/ipmi.h"
#endif
#include "hrxapi/core.h"

namespace hrxboard {

namespace {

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

#ifdef HRX_BOARD_BRIDGE
constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// --byte-order: whether the records' MsgType and Length are swapped
// against this processor's order.
bool swappedOrder(const Options &o)
{
    auto it = o.find("byte-order");
    if (it == o.end())
        return false;
    if (it->second != "big" && it->second != "little")
        usage("--byte-order is big or little");
    return (it->second == "big") != kBigEndian;
}
#endif

// Where the bridge and the queue relay meet: --relay SOCKET or
// --relay-tcp ADDRESS; false when neither is given.
bool relayAddress(const Options &o, RelayAddress *address, const char *task)
{
    auto tcp = o.find("relay-tcp");
    if (tcp != o.end()) {
        if (o.count("relay"))
            usage("--relay or --relay-tcp, not both");
        if (!parseTcpAddress(tcp->second, address, task))
            usage("--relay-tcp is HOST:PORT (the bridge: PORT)");
        return true;
    }
    auto socket = o.find("relay");
    if (socket == o.end())
        return false;
    address->socketPath = socket->second;
    return true;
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

// The tasks, each given its options and its state directory.
int prepare(const Options &o, const std::string &state)
{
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

#ifdef HRX_BOARD_BRIDGE
int bridge(const Options &o, const std::string &state)
{
    RecordSource source;
    source.swapped = swappedOrder(o);
    RelayAddress relay;
    if (relayAddress(o, &relay, "bridge")) {
        if (relay.tcp && relay.host != htonl(INADDR_LOOPBACK))
            usage("the bridge listens on loopback alone: --relay-tcp PORT");
        source.relay = listenForRelay(relay, "bridge");
        if (source.relay.fd < 0)
            return 1;
    } else if (source.swapped) {
        usage("records of the other byte order come through --relay or --relay-tcp");
    }
    LanSession session(engine(o));
    if (!session.open(5000)) {
        fprintf(stderr, "bridge: %s\n", session.lastError().c_str());
        return 1;
    }
    // The engine's SEL clock starts at its own boot; set it to the board's.
    const uint32_t now = uint32_t(time(nullptr));
    const uint8_t selTime[] = {uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16), uint8_t(now >> 24)};
    uint8_t reply[8];
    session.exchange(hrxipmi::netFnOf(hrxipmi::kCmdSetSelTime), hrxipmi::kLunBmc,
                     hrxipmi::numberOf(hrxipmi::kCmdSetSelTime), selTime, sizeof selTime, reply, sizeof reply);
    // The queue is the message handler's own: it needs nobody else
    // to make it. What waits in it is dropped before the bridge is ready.
    if (source.relay.fd < 0 && (source.queue = openHandlerQueue("bridge")) < 0)
        return 1;
    const std::string from = source.relay.fd >= 0 ? ", its records from the queue relay on " + relayAddressName(relay)
                                                  : "";
    fprintf(stderr, "bridge: serving %s through the engine on port %s%s\n", HRX_MSGHNDLR_Q, need(o, "port").c_str(),
            from.c_str());
    announceReady(state, "bridge");
    // A stop request ends the process: nothing is in flight that a
    // caller could rely on beyond its own time limit.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    serveMessageHandler(session, source);
}
#endif

int queueRelay(const Options &o, const std::string &state)
{
    // Like the bridge, it ends at once on a stop request.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    RelayAddress bridge;
    if (!relayAddress(o, &bridge, "queue-relay"))
        usage("--relay or --relay-tcp is missing");
    return runMessageHandlerRelay(state, bridge);
}

int bmcCore(const Options &o, const std::string &state)
{
    return runBmcCore(state, number(o, "handler-pid", 0));
}

int chassisControl(const Options &, const std::string &state)
{
    return runOneWayTask(state, "chassis-control", HRX_CHASSISCTRL_Q);
}

int pef(const Options &, const std::string &state)
{
    return runOneWayTask(state, "pef", HRX_PEFTASK_Q);
}

int sensorMonitor(const Options &o, const std::string &state)
{
    return runSensorMonitor(state, need(o, "sdr-file"), number(o, "period-ms", 1000));
}

int ipmitoolOracle(const Options &o, const std::string &state)
{
    RelayAddress address;
    if (!parseTcpAddress(need(o, "port"), &address, "ipmitool-oracle"))
        usage("--port is the oracle's port on loopback");
    const RelayLink listening = listenForRelay(address, "ipmitool-oracle");
    if (listening.fd < 0)
        return 1;
    const std::string program = need(o, "program");
    fprintf(stderr, "ipmitool-oracle: running %s for the peers on %s\n", program.c_str(),
            relayAddressName(address).c_str());
    return serveIpmitoolOracle(state, listening, program, kOracleRunLimitMs);
}

struct Task {
    const char *name;
    int (*run)(const Options &, const std::string &state);
};

constexpr Task kTasks[] = {
    {"prepare", prepare},
#ifdef HRX_BOARD_BRIDGE
    {"bridge", bridge},
#endif
    {"queue-relay", queueRelay},
    {"bmc-core", bmcCore},
    {"chassis-control", chassisControl},
    {"pef", pef},
    {"sensor-monitor", sensorMonitor},
    {"ipmitool-oracle", ipmitoolOracle},
};

}  // namespace

}  // namespace hrxboard

int main(int argc, char **argv)
{
    using namespace hrxboard;
    if (argc < 2)
        usage("no task named");
    const std::string name = argv[1];
    const Options o = parse(argc, argv);
    const std::string state = need(o, "state");
    setvbuf(stderr, nullptr, _IOLBF, 0);
    stopOnSignals();

    for (const Task &task : kTasks)
        if (name == task.name)
            return task.run(o, state);
    usage("unknown task");
}
