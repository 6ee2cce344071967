// API_ExecuteCmd by each route, each beside its floor in the same run:
//   pipe route: a bare FIFO ping-pong of the same bytes between the same
//     two processes (this one and the message handler);
//   in-process route: a direct call of the handler with the same attach
//     and detach.
// Each iteration runs both, so the ratio is measured under one load.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "HRXAPI.h"
#include "SimBmc.h"

namespace {

constexpr char kPing[] = "/var/BenchPingQ";
constexpr char kPong[] = "/var/BenchPongQ";
const uint8_t kReply[] = {0x00, 0x20, 0x81, 0x01, 0x02, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x01, 0x00, 0x00};
// What crosses the pipes in one exchange: a framed request without data
// and the framed reply (prefix + header + Length).
constexpr size_t kRequestBytes = 8 + IPMI_MSG_HEADER_SIZE;
constexpr size_t kReplyBytes = 8 + IPMI_MSG_HEADER_SIZE + sizeof kReply;

double nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

void getDeviceIdThroughLibrary(IpmiMsg &msg)
{
    msg.NetFnLun = 0x18;
    msg.Cmd = 0x01;
    msg.Length = 0;
    API_ExecuteCmd(&msg);
}

void reportAgainstFloor(benchmark::State &state, double exchangeNs, double floorNs)
{
    state.counters["exchange_us"] = benchmark::Counter(exchangeNs / 1e3, benchmark::Counter::kAvgIterations);
    state.counters["floor_us"] = benchmark::Counter(floorNs / 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = exchangeNs / floorNs;
}

void readAll(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return;
        p += got;
        n -= size_t(got);
    }
}

// The message handler of this benchmark: answers framed requests on
// /var/MsgHndlrQ as the real one does (reply queue opened per reply),
// and echoes the floor's raw bytes.
[[noreturn]] void serve()
{
    int requests = open(HRX_MSGHNDLR_Q, O_RDWR);
    int ping = open(kPing, O_RDWR);
    int pong = open(kPong, O_RDWR);
    static IpmiMsg msg;
    static uint8_t raw[kReplyBytes];
    for (;;) {
        struct pollfd p[2] = {{requests, POLLIN, 0}, {ping, POLLIN, 0}};
        poll(p, 2, -1);
        if (p[0].revents & POLLIN) {
            GetMsg(&msg, requests, -1);
            msg.Length = sizeof kReply;
            memcpy(msg.Payload, kReply, sizeof kReply);
            int out = open(msg.ReplyQueue, O_RDWR);
            PostMsg(&msg, out);
            close(out);
        }
        if (p[1].revents & POLLIN) {
            readAll(ping, raw, kRequestBytes);
            int out = open(kPong, O_RDWR);  // as the handler opens its reply queue
            (void)!write(out, raw, kReplyBytes);
            close(out);
        }
    }
    (void)pong;
}

void BM_PipeExchange(benchmark::State &state)
{
    hrxsim::SimBmc bmc;
    mkfifo(kPing, 0666);
    mkfifo(kPong, 0666);
    pid_t handler = fork();
    if (handler == 0)
        serve();
    bmc.setHandlerHostPid(uint32_t(handler));
    int ping = open(kPing, O_RDWR);
    int pong = open(kPong, O_RDWR);
    static IpmiMsg msg;
    static uint8_t raw[kReplyBytes];
    double exchangeNs = 0, floorNs = 0;
    for (auto _ : state) {
        double t0 = nowNs();
        getDeviceIdThroughLibrary(msg);
        double t1 = nowNs();
        (void)!write(ping, raw, kRequestBytes);
        readAll(pong, raw, kReplyBytes);
        double t2 = nowNs();
        exchangeNs += t1 - t0;
        floorNs += t2 - t1;
    }
    if (msg.Payload[0] != 0 || msg.Length != sizeof kReply)
        state.SkipWithError("the exchange failed");
    reportAgainstFloor(state, exchangeNs, floorNs);
    kill(handler, SIGKILL);
    waitpid(handler, nullptr, 0);
    close(ping);
    close(pong);
}
BENCHMARK(BM_PipeExchange)->UseRealTime();

int32_t getDeviceId(uint8_t *, uint8_t, uint8_t *res)
{
    memcpy(res, kReply, sizeof kReply);
    return sizeof kReply;
}

CmdHandlerEntry appCommands[] = {{0x01, {}, HRX_ADDR32(&getDeviceId), 0}, {0, {}, 0, 0}};
NetFnTableEntry netFns[] = {{0x0A, {}, 0}, {0x06, {}, HRX_ADDR32(appCommands)}};

void BM_InProcessExchange(benchmark::State &state)
{
    hrxsim::SimBmc bmc;
    bmc.publishTables(netFns, 2);
    static IpmiMsg msg, scratch;
    double exchangeNs = 0, floorNs = 0;
    for (auto _ : state) {
        double t0 = nowNs();
        getDeviceIdThroughLibrary(msg);
        double t1 = nowNs();
        void *segment = shmat(shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0x1FF), nullptr, 0);
        benchmark::DoNotOptimize(segment);
        msg.Length = uint32_t(getDeviceId(msg.Payload, 0, scratch.Payload));
        memcpy(msg.Payload, scratch.Payload, msg.Length);
        benchmark::ClobberMemory();
        shmdt(segment);
        double t2 = nowNs();
        exchangeNs += t1 - t0;
        floorNs += t2 - t1;
    }
    reportAgainstFloor(state, exchangeNs, floorNs);
}
BENCHMARK(BM_InProcessExchange);

}  // namespace
