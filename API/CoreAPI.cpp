// Command execution: one IPMI request through the message handler's
// named pipe, or, inside the handler host, straight to its handler.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "LogLine.h"
#include "QueueOpen.h"
#include "hrxapi/core.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"
#include "hrxshared/cancellation.h"
#include "hrxshared/checkedpost.h"
#include "hrxshared/descriptionlocks.h"
#include "hrxshared/queuelocks.h"

uint8_t g_hRcvMsg_Q[12];
uint8_t g_RcvMsgQ[12];
uint32_t hFanDaemonPost_Q;
uint32_t hFanDaemonRcv_Q;
uint32_t hFruScanDaemonPost_Q;
uint32_t hFruScanDaemonRcv_Q;

namespace {

using hrxipmi::kCcInvalidCommand;
using hrxipmi::kCcUnspecified;
using hrxipmi::kNotExecuted;

constexpr char kSource[] = "API/CoreAPI";

// The request queue is opened non-blocking and checked to be a pipe,
// so a host that offers a post without those checks gets it.
#pragma weak hrxhost_post_checked

int postRequest(IpmiMsg *msg, int fd)
{
    return hrxhost_post_checked ? hrxhost_post_checked(msg, fd) : PostMsgNonBlock(msg, fd);
}

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine invalidCommand{DBG_CMD_FAILURE, "[%s:%d]CoreAPI : Invalid API Command\n"};
    hrxshared::LogLine handlerDied{DBG_CMD_FAILURE, "[%s:%d]CoreAPI : Message handler %u died with the request\n"};
    hrxshared::LogLine handlerRestarted{DBG_CMD_FAILURE,
                                        "[%s:%d]CoreAPI : Message handler restarted as %u, request dropped\n"};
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
    msg->Payload[0] = hrxipmi::kCcUnspecified;
    msg->Length = 1;
}

// Whether the pipe is still at the path, where the handler answers. It
// is not once unlinked (a task made the queue anew).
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
    bool locked = false;  // by an open file description lock
    bool holdsProcessMutex = false;
    unsigned forks = 0;  // of the process when the reply queue was opened
};

// Exchanges on the pipe route share one reply queue, and a reply names
// no request. So every exchange holds this lock for its post and its
// wait together. It is an open file description lock on the reply
// queue's exchange byte (hrxshared/queuelocks.h). A child that the process
// forks meanwhile (from another thread, or a signal handler) shares the
// description, and so the lock, until it execs or ends. So the process
// counts its forks. A call during which one was made releases the lock
// explicitly before the close, and a child closes its copy of the
// description that holds the lock as it starts. A child that execs at
// once (vfork, posix_spawn) loses its copy to close-on-exec. While the
// host layer writes a record larger than PIPE_BUF it locks another byte
// of the queue, so a reply of any size can be posted while a caller
// holds this lock.
//
// A kernel without open file description locks (before Linux 3.15)
// refuses them with EINVAL. The exchange then takes a lock of the
// process on the same byte, against other processes. A lock of the
// process doesn't exclude the process's own threads, so this mutex does.
// A child inherits no lock of the process, and the close of the reply
// queue gives it back. The mutex is taken before the reply queue is
// opened and given back after it is closed.
hrxshared::DescriptionLocks descriptionLocks;
pthread_mutex_t exchangeMutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<unsigned> forks{0};      // counted before each fork, so before its child exists
std::atomic<int> lockedReplyFd{-1};  // the description that holds the lock
pthread_once_t forksWatched = PTHREAD_ONCE_INIT;

void countFork()
{
    forks.fetch_add(1);
}

// Runs in a child as it starts, where the only thread is the one that
// forked. It closes the descriptor only if it is still the reply queue's:
// since the close, its number may have been given to another file.
void startChild()
{
    const int fd = lockedReplyFd.exchange(-1);
    struct stat held, queue;
    if (fd >= 0 && fstat(fd, &held) == 0 && stat(HRX_REPLY_Q, &queue) == 0 && held.st_dev == queue.st_dev &&
        held.st_ino == queue.st_ino)
        hrxshared::closeNow(fd);
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    exchangeMutex = unlocked;
}

// glibc's pthread_atfork is a stub linked into its caller, and it names
// the caller by __dso_handle. This library has none, being built without
// the compiler's start files, so it registers the same way under a handle
// of its own. It is never unloaded, so the registration is never undone.
#ifdef __GLIBC__
extern "C" int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void *owner);
char forkHandlersOwner;

void watchForks()
{
    __register_atfork(countFork, nullptr, startChild, &forkHandlersOwner);
}
#else
void watchForks()
{
    pthread_atfork(countFork, nullptr, startChild);
}
#endif

int setExchangeLock(int replyFd, int command, short type)
{
    struct flock lock = hrxshared::queueByteLock(type, hrxshared::kExchangeLockByte);
    int rc;
    while ((rc = fcntl(replyFd, command, &lock)) == -1 && errno == EINTR) {
    }
    return rc;
}

void takeProcessMutex(Call &call)
{
    if (!call.holdsProcessMutex && descriptionLocks.refused()) {
        pthread_mutex_lock(&exchangeMutex);
        call.holdsProcessMutex = true;
    }
}

bool lockedByDescription(Call &call, bool waited)
{
    call.locked = true;
    lockedReplyFd.store(call.replyFd);
    return waited;
}

// Takes the exchange lock: at once when nobody holds it, else after a
// wait for the exchange that does. Returns true when it had to wait.
bool lockExchange(Call &call)
{
    if (!call.holdsProcessMutex) {
        if (setExchangeLock(call.replyFd, F_OFD_SETLK, F_WRLCK) == 0)
            return lockedByDescription(call, false);
        if (!descriptionLocks.refusedBy(F_OFD_SETLK, errno)) {
            if (setExchangeLock(call.replyFd, F_OFD_SETLKW, F_WRLCK) == 0)
                return lockedByDescription(call, true);
            return true;
        }
        takeProcessMutex(call);
    }
    if (setExchangeLock(call.replyFd, F_SETLK, F_WRLCK) == 0)
        return false;
    setExchangeLock(call.replyFd, F_SETLKW, F_WRLCK);
    return true;
}

void closeReplyQueue(Call &call)
{
    if (call.replyFd < 0)
        return;
    if (call.locked && forks.load() != call.forks)
        setExchangeLock(call.replyFd, F_OFD_SETLK, F_UNLCK);
    hrxshared::closeNow(call.replyFd);
    if (call.locked) {
        int fd = call.replyFd;
        lockedReplyFd.compare_exchange_strong(fd, -1);
    }
    call.locked = false;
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
        hrxshared::closeNow(call.requestFd);
    call.requestFd = -1;
    if (call.holdsProcessMutex)
        pthread_mutex_unlock(&exchangeMutex);
    call.holdsProcessMutex = false;
    detach(call);
}

void releaseCancelled(void *call)
{
    hrxshared::enteringCancellationCleanup();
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

// ---- Whether the reply can still come ------------------------------------------

// How often a caller that waits for its reply looks whether it can
// still come.
constexpr int kReplyCheckMs = 1000;

// A process as /proc tells it: whether it lives (a zombie doesn't), and
// when it started, in clock ticks since boot.
struct Process {
    bool lives;
    bool known;  // false: /proc can't tell (not mounted), only kill can
    int64_t startedTicks;
};

// Whether the process started after ms of the boot-time clock: ticks
// compared by multiplication, without a 64-bit division (a library call
// on a 32-bit processor).
bool startedAfter(const Process &p, int64_t ms)
{
    const long hz = sysconf(_SC_CLK_TCK);
    return p.known && hz > 0 && p.startedTicks * 1000 > ms * hz;
}

Process lookAt(pid_t pid)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    char stat[512];
    ssize_t got = -1;
    if (fd >= 0) {
        got = read(fd, stat, sizeof stat - 1);
        hrxshared::closeNow(fd);
    }
    if (got <= 0) {
        // Gone, or no /proc to ask: kill tells which.
        const bool exists = kill(pid, 0) == 0 || errno == EPERM;
        return {exists, !exists, 0};
    }
    stat[got] = '\0';
    // "pid (name) state ppid ..." with the start time the 20th field after
    // the name, which may hold spaces and parentheses of its own.
    const char *p = strrchr(stat, ')');
    if (!p || p[1] != ' ')
        return {true, false, 0};
    const char state = p[2];
    int field = 0;
    for (; *p && field < 20; p++) {
        if (*p == ' ')
            field++;
    }
    return {state != 'Z' && state != 'X' && state != 'x', true, strtoll(p, nullptr, 10)};
}

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t bootMs()
{
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the caller knew of the message handler when it posted: the
// process published as its host, and whether that process lived. Once
// the wait passes its first slice, the post lies before postedBeforeMs:
// a process that started after postedBeforeMs started after the post.
struct Handler {
    pid_t published;
    bool livedAtPost;
    int64_t postedBeforeMs = -1;
};

Handler handlerAtPost(const uint8_t *bmc)
{
    const pid_t pid = pid_t(hrxipmi::loadNative32(bmc + BMC_SHM_HANDLER_HOST_PID));
    return {pid, pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)};
}

// Whether no reply to the request can come any more. It can't when the
// process published at the post lived then and has died since (a zombie,
// or its pid now names a process that started after the post). Nor when
// a process that started after the post is published in its place: a
// restarted handler drops what waited in its queue. Nothing else tells:
// the caller waits on when a publication appears, names a process that
// ran at the post, or names one that was already dead then.
bool handlerGone(Handler &handler, const uint8_t *bmc)
{
    if (handler.postedBeforeMs < 0)
        handler.postedBeforeMs = bootMs() - kReplyCheckMs;
    if (handler.livedAtPost) {
        const Process p = lookAt(handler.published);
        if (!p.lives || startedAfter(p, handler.postedBeforeMs)) {
            HRX_LOG(kLog.handlerDied, unsigned(handler.published));
            return true;
        }
    }
    const pid_t now = pid_t(hrxipmi::loadNative32(bmc + BMC_SHM_HANDLER_HOST_PID));
    if (now > 0 && now != handler.published) {
        const Process p = lookAt(now);
        if (p.lives && startedAfter(p, handler.postedBeforeMs)) {
            HRX_LOG(kLog.handlerRestarted, unsigned(now));
            return true;
        }
    }
    return false;
}

// Waits until the reply queue has bytes to read; false when the reply
// can no longer come. There is no time limit while the handler can
// answer and our pipe is still the one that it answers on. A caught
// signal cuts a slice short. The slice still ends when it would have, or
// a caller that keeps getting signals would never look.
bool replyCanCome(int replyFd, Handler &handler, const uint8_t *bmc)
{
    pollfd ready = {replyFd, POLLIN, 0};
    int64_t sliceEnd = -1;  // known once a signal has cut the slice short
    for (;;) {
        int wait = kReplyCheckMs;
        if (sliceEnd >= 0) {
            const int64_t left = sliceEnd - monotonicMs();
            wait = left > 0 ? int(left) : 0;
        }
        const int n = poll(&ready, 1, wait);
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
        if (n < 0) {
            if (sliceEnd < 0)
                sliceEnd = monotonicMs() + kReplyCheckMs;
            continue;
        }
        if (handlerGone(handler, bmc) || !stillLinked(replyFd))
            return false;
        sliceEnd = -1;
    }
}

int executeByPipe(IpmiMsg *msg, Call &call, const uint8_t *bmc)
{
    pthread_once(&forksWatched, watchForks);
    takeProcessMutex(call);
    // The request goes by the non-waiting post alone, so its queue is
    // opened non-blocking. The host then needs no system call of its own
    // to keep the post from waiting.
    call.requestFd = hrxapi::openQueue(HRX_MSGHNDLR_Q, O_NONBLOCK, kSource, __LINE__);
    // The lock is on the pipe, not on its path. If a pipe was made anew at
    // the path while we waited for the lock, it has a lock of its own, and
    // ours would exclude nobody: so take the lock of the pipe at the path.
    // A lock taken at once is on the pipe just opened there. A fork from
    // the open on shares the description that takes the lock.
    for (;;) {
        call.forks = forks.load();
        if ((call.replyFd = hrxapi::openQueue(HRX_REPLY_Q, 0, kSource, __LINE__)) < 0)
            break;
        if (!lockExchange(call) || stillLinked(call.replyFd))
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
    if (call.replyFd < 0)
        return hrxipmi::kNotExecuted;
    Handler handler = handlerAtPost(bmc);
    if (postRequest(msg, call.requestFd) != 0)
        return hrxipmi::kNotExecuted;
    if (!replyCanCome(call.replyFd, handler, bmc) || GetMsg(msg, call.replyFd, -1) < 0)
        return hrxipmi::kNotExecuted;
    if (!usableReplyLength(msg->Length))
        refuseReply(msg);
    return 0;
}

int executeInProcess(IpmiMsg *msg, const uint8_t *bmc)
{
    const uint8_t netFn = msg->NetFnLun >> 2;
    const uint8_t count = bmc[BMC_SHM_NETFN_COUNT];
    const auto *netFns = reinterpret_cast<const NetFnTableEntry *>(
        uintptr_t(hrxipmi::loadNative32(bmc + BMC_SHM_NETFN_TABLE)));

    const NetFnTableEntry *served = nullptr;
    for (uint8_t i = 0; i < count; i++) {
        if (netFns[i].NetFn == netFn) {
            served = &netFns[i];
            break;
        }
    }
    if (!served)
        return hrxipmi::kNotExecuted;

    const auto *entry = reinterpret_cast<const CmdHandlerEntry *>(uintptr_t(served->CmdTable));
    for (; entry->Handler != 0; entry++) {
        if (entry->Cmd == msg->Cmd)
            break;
    }
    if (entry->Handler == 0) {
        msg->Payload[0] = hrxipmi::kCcInvalidCommand;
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
        return hrxipmi::kNotExecuted;
    const auto *bmc = static_cast<const uint8_t *>(attached);

    Call call;
    call.attached = attached;
    int result;
    pthread_cleanup_push(releaseCancelled, &call);
    const uint32_t handlerPid = hrxipmi::loadNative32(bmc + BMC_SHM_HANDLER_HOST_PID);
    result = handlerPid == uint32_t(getpid()) ? executeInProcess(msg, bmc) : executeByPipe(msg, call, bmc);
    pthread_cleanup_pop(0);
    release(call);
    return result;
}
