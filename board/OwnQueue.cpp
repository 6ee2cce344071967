/*
 * Opens the named pipes that tasks read, and posts replies into the pipes that requests name. A
 * handler's start keeps one order: make or open the pipe, empty it, then publish the pid, so
 * whoever finds the new pid finds a queue already open and drained. A reply pipe is opened,
 * checked and closed again for each reply, so its descriptor does not outlive postReply().
 */
#include "OwnQueue.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace hrxboard {

int openOwnQueue(const char *path)
{
    if (mkfifo(path, 0666) != 0 && errno != EEXIST) {
        perror(path);
        return -1;
    }
    // O_RDWR lets the open return with no writer there (on Linux), and since the task then holds a
    // write end itself, it sees no end of file when the last caller closes.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        perror(path);
    return fd;
}

namespace {

// Reads and drops every record that waits in the queue; how many.
unsigned dropWaitingRecords(int queue)
{
    static IpmiMsg stale;
    unsigned dropped = 0;
    int waiting = 0;
    while (ioctl(queue, FIONREAD, &waiting) == 0 && waiting > 0 && GetMsg(&stale, queue, 100) == 0)
        dropped++;
    return dropped;
}

void publishHandlerPid(const char *task)
{
    // Without IPC_CREAT a missing segment is an error, not made here.
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0);
    if (id == -1)
        return;
    void *at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1))
        return;
    const uint32_t pid = uint32_t(getpid());
    memcpy(static_cast<uint8_t *>(at) + BMC_SHM_HANDLER_HOST_PID, &pid, sizeof pid);
    shmdt(at);
    fprintf(stderr, "%s: published as the message handler, pid %u\n", task, unsigned(pid));
}

}  // namespace

int openHandlerQueue(const char *task)
{
    const int queue = openOwnQueue(HRX_MSGHNDLR_Q);
    if (queue < 0)
        return -1;
    if (const unsigned dropped = dropWaitingRecords(queue))
        fprintf(stderr, "%s: dropped %u records queued before it started\n", task, dropped);
    publishHandlerPid(task);
    return queue;
}

int openReplyQueue(const IpmiMsg &msg, const char *task)
{
    char path[sizeof msg.ReplyQueue + 1] = {};
    memcpy(path, msg.ReplyQueue, sizeof msg.ReplyQueue);
    if (strnlen(msg.ReplyQueue, sizeof msg.ReplyQueue) == sizeof msg.ReplyQueue) {
        fprintf(stderr, "%s: reply queue name without its end, reply dropped\n", task);
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "%s: reply queue %s: %s, reply dropped\n", task, path, strerror(errno));
        return -1;
    }
    // The check is on the open descriptor, so a file put under the name after the open makes no
    // difference.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        fprintf(stderr, "%s: reply queue %s is not a named pipe, reply dropped\n", task, path);
        close(fd);
        return -1;
    }
    return fd;
}

void postReply(IpmiMsg &msg, const char *task)
{
    const int out = openReplyQueue(msg, task);
    if (out < 0)
        return;
    // Never wait on a caller that has stopped reading.
    if (PostMsgNonBlock(&msg, out) != 0)
        fprintf(stderr, "%s: reply queue full, reply dropped\n", task);
    close(out);
}

}  // namespace hrxboard
