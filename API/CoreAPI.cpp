// Command execution: one IPMI request through the message handler's
// named pipe, or, inside the handler host, straight to its handler.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <unistd.h>

#include "hrx/bytes.h"
#include "hrx/ipmi.h"
#include "LogLine.h"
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

int openQueue(const char *path, int flags)
{
    int fd = open(path, O_RDWR | flags);
    if (fd < 0) {
        HRX_LOG(hrx::kNamedPipeOpenFailed, path);
        perror("");
    }
    return fd;
}

// Exchanges on the pipe route share one reply queue and a reply names
// no request, so every exchange, post and wait together, holds this
// lock. It is an open file description lock on byte 0 of the reply
// queue itself: one per call, released on close and when its holder
// dies. The host layer's queue code locks byte 1 of a queue while it
// writes a record larger than PIPE_BUF (host/queue.cpp), so a reply of
// any size can be posted while a caller holds this lock.
void lockExchange(int replyFd)
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    while (fcntl(replyFd, F_OFD_SETLKW, &lock) == -1 && errno == EINTR) {
    }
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

int executeByPipe(IpmiMsg *msg)
{
    // The request goes by PostMsgNonBlock alone, so its queue is opened
    // non-blocking: a host needs no system call of its own to make the
    // post not wait.
    int requestFd = openQueue(HRX_MSGHNDLR_Q, O_NONBLOCK);
    int replyFd = openQueue(HRX_REPLY_Q, 0);

    int result = kNotExecuted;
    if (replyFd >= 0) {
        lockExchange(replyFd);
        dropStaleReplies(replyFd);
    }
    msg->MsgType = 1;
    msg->Origin = 0x81;
    msg->Channel = 0x0F;
    memcpy(msg->ReplyQueue, HRX_REPLY_Q, sizeof HRX_REPLY_Q);

    // Without the reply queue nothing could answer: post nothing.
    if (replyFd >= 0 && PostMsgNonBlock(msg, requestFd) == 0) {
        if (GetMsg(msg, replyFd, -1) >= 0) {
            result = 0;
            if (!usableReplyLength(msg->Length))
                refuseReply(msg);
        }
    }
    if (requestFd >= 0)
        close(requestFd);
    if (replyFd >= 0)
        close(replyFd);
    return result;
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

    const bool inProcess = hrx::loadNative32(bmc + BMC_SHM_HANDLER_HOST_PID) == uint32_t(getpid());
    const int result = inProcess ? executeInProcess(msg, bmc) : executeByPipe(msg);
    shmdt(attached);
    return result;
}
