// Command execution: one IPMI request through the message handler's
// named pipe, or, inside the handler host, straight to its handler.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "LogLine.h"
#include "hrx/bytes.h"
#include "hrx/cancellation.h"
#include "hrx/ipmi.h"
#include "hrx/queuelocks.h"
#include "hrxapi/core.h"

uint8_t g_hRcvMsg_Q[12];
uint8_t g_RcvMsgQ[12];
uint32_t hFanDaemonPost_Q;
uint32_t hFanDaemonRcv_Q;
uint32_t hFruScanDaemonPost_Q;
uint32_t hFruScanDaemonRcv_Q;

namespace {

using hrx::kCcInvalidCommand;
using hrx::kCcUnspecified;
using hrx::kNotExecuted;

constexpr char kSource[] = "API/CoreAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrx::LogLine invalidCommand{DBG_CMD_FAILURE, "[%s:%d]CoreAPI : Invalid API Command\n"};
} kLog;

// A reply must hold its completion code and fit in Payload. One that
// doesn't is refused, so that no caller reads a request byte as the
// completion code or copies past the record: it becomes IPMI's
// "unspecified error".
bool usableReplyLength(uint32_t length)
{
    return length >= 1 && length <= IPMI_MSG_PAYLOAD_MAX;
}

void refuseReply(IpmiMsg *msg)
{
    msg->Payload[0] = kCcUnspecified;
    msg->Length = 1;
}

// Opens a queue close-on-exec, so that no program a task starts keeps
// it; a failure is logged.
int openQueue(const char *path, int flags)
{
    int fd = open(path, O_RDWR | O_CLOEXEC | flags);
    if (fd < 0) {
        HRX_LOG(hrx::kNamedPipeOpenFailed, path);
        perror("");
    }
    return fd;
}

// Only a FIFO is a queue: anything else at the path (a file, a link to
// one) would take the request's bytes into it. Only a pipe has a pipe
// size, and the kernel tells it more cheaply than an fstat.
bool isQueue(int fd)
{
    return fcntl(fd, F_GETPIPE_SZ) != -1;
}

// What is not a queue is reported as a queue that can't be opened, once
// its descriptor is closed; nothing has been written to it.
int refuseQueue(const char *path)
{
    errno = ENXIO;
    HRX_LOG(hrx::kNamedPipeOpenFailed, path);
    perror("");
    return -1;
}

// A pipe that has been unlinked (a task made the queue anew) is no
// longer at the path, where the handler answers.
bool stillLinked(int fd)
{
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_nlink > 0;
}

// What one call holds, so that it is given back on every path, a
// cancelled call's included.
struct Call {
    void *attached = nullptr;
    int requestFd = -1;
    int replyFd = -1;
    bool holdsProcessMutex = false;
};

// Exchanges on the pipe route share one reply queue and a reply names
// no request, so every exchange, post and wait together, holds this
// lock: an open file description lock on the reply queue's exchange
// byte (hrx/queuelocks.h). It goes with the description's last
// descriptor, so a child that another thread starts meanwhile holds it
// with its copy until it execs (and a fork that doesn't exec, for ever):
// in a process that has had more than one thread it is released
// explicitly before the close. The host layer's queue code locks
// another byte of a queue while it writes a record larger than
// PIPE_BUF, so a reply of any size can be posted while a caller holds
// this lock.
//
// A kernel without open file description locks (before Linux 3.15)
// refuses them with EINVAL. The exchange then takes a lock of the
// process on the same byte, against other processes, and this mutex
// against the process's other threads, which a lock of the process
// doesn't exclude. The mutex is taken before the reply queue is opened
// and given back after it is closed: closing any descriptor of a file
// drops the process's lock on it.
std::atomic<bool> descriptionLocksRefused{false};
pthread_mutex_t exchangeMutex = PTHREAD_MUTEX_INITIALIZER;

int setExchangeLock(int replyFd, int command, short type)
{
    struct flock lock = hrx::queueByteLock(type, hrx::kExchangeLockByte);
    int rc;
    while ((rc = fcntl(replyFd, command, &lock)) == -1 && errno == EINTR) {
    }
    return rc;
}

void takeProcessMutex(Call &call)
{
    if (!call.holdsProcessMutex && descriptionLocksRefused.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&exchangeMutex);
        call.holdsProcessMutex = true;
    }
}

// Takes the exchange lock: at once where nobody holds it, else it waits
// for the exchange that does. true when it had to wait.
bool lockExchange(Call &call)
{
    if (!call.holdsProcessMutex) {
        if (setExchangeLock(call.replyFd, F_OFD_SETLK, F_WRLCK) == 0)
            return false;
        if (errno != EINVAL) {
            setExchangeLock(call.replyFd, F_OFD_SETLKW, F_WRLCK);
            return true;
        }
        descriptionLocksRefused.store(true, std::memory_order_relaxed);
        takeProcessMutex(call);
    }
    if (setExchangeLock(call.replyFd, F_SETLK, F_WRLCK) == 0)
        return false;
    setExchangeLock(call.replyFd, F_SETLKW, F_WRLCK);
    return true;
}

// A close that is no cancellation point: a cancellation acted on at the
// close would leave the descriptor open. So nothing that gives back what
// a call holds waits for a cancellation, and no cancellation state needs
// changing for it.
void closeNow(int fd)
{
    syscall(SYS_close, fd);
}

void closeReplyQueue(Call &call)
{
    if (call.replyFd < 0)
        return;
    // A process that has never had a second thread can't have started a
    // child during the call: the close alone releases the lock.
    if (!__libc_single_threaded)
        setExchangeLock(call.replyFd, call.holdsProcessMutex ? F_SETLK : F_OFD_SETLK, F_UNLCK);
    closeNow(call.replyFd);
    call.replyFd = -1;
}

void detach(Call &call)
{
    if (call.attached)
        shmdt(call.attached);
    call.attached = nullptr;
}

// Gives back all that the call holds, with no cancellation point on the
// way (an unlock that doesn't wait, closeNow, a mutex's unlock, shmdt).
void release(Call &call)
{
    closeReplyQueue(call);
    if (call.requestFd >= 0)
        closeNow(call.requestFd);
    call.requestFd = -1;
    if (call.holdsProcessMutex)
        pthread_mutex_unlock(&exchangeMutex);
    call.holdsProcessMutex = false;
    detach(call);
}

void releaseCancelled(void *call)
{
    hrx::enteringCancellationCleanup();
    release(*static_cast<Call *>(call));
}

// Bytes in the reply queue before our request is posted are replies to
// exchanges whose callers died: drop them so that none is read as ours.
// Only what is already there is read, so this never waits.
void dropStaleReplies(int replyFd)
{
    int stale = 0;
    if (ioctl(replyFd, FIONREAD, &stale) == -1)
        return;
    uint8_t sink[512];
    while (stale > 0) {
        ssize_t got = read(replyFd, sink, size_t(stale) < sizeof sink ? size_t(stale) : sizeof sink);
        if (got <= 0)
            return;
        stale -= int(got);
    }
}

// How often a caller that waits for its reply looks whether it can
// still come.
constexpr int kReplyCheckMs = 1000;

// The message handler that took the request can't answer any more: the
// process published as its host is gone, or another one has been
// published since the post (a restart). Without a published pid nothing
// tells, and the caller waits. The segment was given back while the
// handler worked, so it is attached for the look; where it can't be, the
// process alone tells.
bool handlerGone(uint32_t handlerPid)
{
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0);
    void *seg = id == -1 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, SHM_RDONLY);
    if (seg != reinterpret_cast<void *>(-1)) {
        const uint32_t published = hrx::loadNative32(static_cast<const uint8_t *>(seg) + BMC_SHM_HANDLER_HOST_PID);
        shmdt(seg);
        if (published != handlerPid)
            return true;
    }
    const pid_t pid = pid_t(handlerPid);
    return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH;
}

// Waits until the reply queue has bytes to read, without a time limit
// while the handler lives and our pipe is still the one that the
// handler answers on; false when the reply can no longer come.
bool replyCanCome(int replyFd, uint32_t handlerPid)
{
    pollfd ready = {replyFd, POLLIN, 0};
    for (;;) {
        const int n = poll(&ready, 1, kReplyCheckMs);
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
        if (handlerGone(handlerPid) || !stillLinked(replyFd))
            return false;
    }
}

int executeByPipe(IpmiMsg *msg, Call &call, uint32_t handlerPid)
{
    takeProcessMutex(call);
    // The request goes by PostMsgNonBlock alone, so its queue is opened
    // non-blocking: a host needs no system call of its own to make the
    // post not wait.
    call.requestFd = openQueue(HRX_MSGHNDLR_Q, O_NONBLOCK);
    if (call.requestFd >= 0 && !isQueue(call.requestFd)) {
        close(call.requestFd);
        call.requestFd = refuseQueue(HRX_MSGHNDLR_Q);
    }
    // The lock is on the pipe, not on its path: a pipe made anew at the
    // path while we waited for the lock has a lock of its own, and ours
    // would exclude nobody. Take the one that is at the path. A lock
    // taken at once is on the pipe just opened at the path.
    while ((call.replyFd = openQueue(HRX_REPLY_Q, 0)) >= 0) {
        const bool waited = lockExchange(call);
        if (!isQueue(call.replyFd)) {
            closeReplyQueue(call);
            refuseQueue(HRX_REPLY_Q);
            break;
        }
        if (!waited || stillLinked(call.replyFd))
            break;
        closeReplyQueue(call);
    }
    if (call.replyFd >= 0)
        dropStaleReplies(call.replyFd);
    msg->MsgType = 1;
    msg->Origin = 0x81;
    msg->Channel = 0x0F;
    memcpy(msg->ReplyQueue, HRX_REPLY_Q, sizeof HRX_REPLY_Q);

    // Without the reply queue nothing could answer: post nothing.
    if (call.replyFd < 0 || PostMsgNonBlock(msg, call.requestFd) != 0)
        return kNotExecuted;
    // The segment isn't needed while the handler works: giving it back now
    // takes the detach off the time that the caller waits.
    detach(call);
    if (!replyCanCome(call.replyFd, handlerPid) || GetMsg(msg, call.replyFd, -1) < 0)
        return kNotExecuted;
    if (!usableReplyLength(msg->Length))
        refuseReply(msg);
    return 0;
}

int executeInProcess(IpmiMsg *msg, const uint8_t *bmc)
{
    const uint8_t netFn = msg->NetFnLun >> 2;
    const uint8_t count = bmc[BMC_SHM_NETFN_COUNT];
    const auto *netFns = reinterpret_cast<const NetFnTableEntry *>(
        uintptr_t(hrx::loadNative32(bmc + BMC_SHM_NETFN_TABLE)));

    const NetFnTableEntry *served = nullptr;
    for (uint8_t i = 0; i < count; i++) {
        if (netFns[i].NetFn == netFn) {
            served = &netFns[i];
            break;
        }
    }
    if (!served)
        return kNotExecuted;

    const auto *entry = reinterpret_cast<const CmdHandlerEntry *>(uintptr_t(served->CmdTable));
    for (; entry->Handler != 0; entry++) {
        if (entry->Cmd == msg->Cmd)
            break;
    }
    if (entry->Handler == 0) {
        msg->Payload[0] = kCcInvalidCommand;
        HRX_LOG(kLog.invalidCommand);
        return 0;
    }

    IpmiMsg scratch;
    auto handler = reinterpret_cast<CmdHandler>(uintptr_t(entry->Handler));
    const uint32_t replyLength = uint32_t(handler(msg->Payload, uint8_t(msg->Length), scratch.Payload));
    if (!usableReplyLength(replyLength)) {
        refuseReply(msg);
        return 0;
    }
    msg->Length = replyLength;
    memcpy(msg->Payload, scratch.Payload, replyLength);
    return 0;
}

}  // namespace

int API_ExecuteCmd(IpmiMsg *msg)
{
    void *attached = SHM_GET(BMC_SHM_KEY, BMC_SHM_SIZE, kSource, __LINE__);
    if (attached == reinterpret_cast<void *>(-1))
        return kNotExecuted;
    const auto *bmc = static_cast<const uint8_t *>(attached);

    Call call;
    call.attached = attached;
    int result;
    pthread_cleanup_push(releaseCancelled, &call);
    const uint32_t handlerPid = hrx::loadNative32(bmc + BMC_SHM_HANDLER_HOST_PID);
    result = handlerPid == uint32_t(getpid()) ? executeInProcess(msg, bmc) : executeByPipe(msg, call, handlerPid);
    pthread_cleanup_pop(0);
    release(call);
    return result;
}
