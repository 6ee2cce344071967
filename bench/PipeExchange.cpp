#include "PipeExchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "hrxipmi/ipmi.h"

namespace hrxbench {
namespace {

constexpr char kPing[] = "/var/BenchPingQ";
constexpr char kPong[] = "/var/BenchPongQ";
// Bounds raw, so the lengths given to floorExchange and serve must not exceed 4096.
constexpr uint32_t kPingMax = IPMI_MSG_HEADER_SIZE + 4096;

uint8_t raw[kPingMax];

void readAll(int fd, uint8_t *p, size_t n)
{
    // A pipe may hand over fewer bytes than asked, so reading goes on until n are in; end of file
    // or an error ends it early.
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return;
        p += got;
        n -= size_t(got);
    }
}

// The reply's bytes are made once, so that the handler spends no more on
// a reply of the library's than on the floor's, whose bytes it echoes.
uint8_t replyBytes[IPMI_MSG_PAYLOAD_MAX];

void makeReply(uint32_t replyLength)
{
    // Byte 0 is the completion code that libraryExchange checks; the rest is a pattern that wraps
    // at 256, so byte 37 holds 259 - 256 = 3.
    replyBytes[0] = 0x00;
    for (uint32_t i = 1; i < replyLength; i++)
        replyBytes[i] = uint8_t(i * 7);
}

void fillReply(IpmiMsg &msg, uint32_t replyLength)
{
    // Only Length and Payload change; the request's other header fields, ReplyQueue among them,
    // stay for the post that follows.
    msg.Length = replyLength;
    memcpy(msg.Payload, replyBytes, replyLength);
}

}  // namespace

void serve(uint32_t replyLength)
{
    hrxbmc::makeQueueFifos();
    mkfifo(kPing, 0666);
    mkfifo(kPong, 0666);
    int requests = open(HRX_MSGHNDLR_Q, O_RDWR);
    int ping = open(kPing, O_RDWR);
    makeReply(replyLength);
    static IpmiMsg msg;
    for (;;) {
        struct pollfd p[2] = {{requests, POLLIN, 0}, {ping, POLLIN, 0}};
        poll(p, 2, -1);
        if (p[0].revents & POLLIN) {
            GetMsg(&msg, requests, -1);
            fillReply(msg, replyLength);
            int out = open(msg.ReplyQueue, O_RDWR);
            PostMsg(&msg, out);
            close(out);
        }
        if (p[1].revents & POLLIN) {
            readAll(ping, raw, IPMI_MSG_HEADER_SIZE + replyLength);
            int out = open(kPong, O_RDWR);  // as the handler opens its reply queue
            (void)!write(out, raw, IPMI_MSG_HEADER_SIZE + replyLength);
            close(out);
        }
    }
}

double nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

pid_t startHandler(uint32_t replyLength)
{
    // Made before the fork, so the parent can open both pipes even if the child has not yet run.
    mkfifo(kPing, 0666);
    mkfifo(kPong, 0666);
    pid_t handler = fork();
    if (handler == 0)
        serve(replyLength);
    return handler;
}

void stopHandler(pid_t handler)
{
    kill(handler, SIGKILL);
    // Reaps the child, which would otherwise remain a zombie.
    waitpid(handler, nullptr, 0);
}

bool libraryExchange(IpmiMsg &msg, uint32_t length, uint32_t replyLength)
{
    msg.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
    msg.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
    msg.Length = length;
    API_ExecuteCmd(&msg);
    return msg.Length == replyLength && msg.Payload[0] == 0x00;
}

void floorExchange(uint32_t length, uint32_t replyLength, bool locked)
{
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0);
    auto *bmc = static_cast<volatile uint8_t *>(shmat(id, nullptr, 0));
    uint32_t pid = 0;
    for (int i = 0; i < 4; i++)
        pid = pid << 8 | bmc[BMC_SHM_HANDLER_HOST_PID + i];
    if (pid == uint32_t(-1))
        return;
    int ping = open(kPing, O_RDWR);
    int pong = open(kPong, O_RDWR);
    struct flock lock = {};
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    if (locked) {
        lock.l_type = F_WRLCK;
        fcntl(pong, F_OFD_SETLKW, &lock);
    }
    memcpy(raw + offsetof(IpmiMsg, Length), &length, sizeof length);
    (void)!write(ping, raw, IPMI_MSG_HEADER_SIZE + length);
    readAll(pong, raw, IPMI_MSG_HEADER_SIZE + replyLength);
    if (locked) {
        lock.l_type = F_UNLCK;
        fcntl(pong, F_OFD_SETLK, &lock);
    }
    close(ping);
    close(pong);
    shmdt(const_cast<uint8_t *>(bmc));
}

namespace {

bool pinTo(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

}  // namespace

bool pin(int callerCpu, int handlerCpu, pid_t handler)
{
    return pinTo(0, callerCpu) && pinTo(handler, handlerCpu);
}

bool pin(Regime regime, pid_t handler)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    int cpus[2] = {-1, -1}, found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; cpu++) {
        if (CPU_ISSET(cpu, &set))
            cpus[found++] = cpu;
    }
    if (regime == Regime::kOneProcessor)
        return found >= 1 && pin(cpus[0], cpus[0], handler);
    return found == 2 && pin(cpus[0], cpus[1], handler);
}

const char *nameOf(Regime regime)
{
    return regime == Regime::kOneProcessor ? "one processor" : "two processors";
}

}  // namespace hrxbench
