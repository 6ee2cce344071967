/*
 * hrx-board-check: a running board against what libHRXAPI relies on
 * (docs/porting.md, "Checking a board"): the segments at
 * their keys and sizes, HandlerHostPid, the queues, the /conf files, the
 * message handler's replies and, given the commands that stop and start
 * it, its restart. One line per rule: "holds", or "FIX" and what to fix.
 * It reads what it checks and runs one Get Device ID through the message
 * handler (a second one stays in the queue across a restart, which a
 * handler that keeps to the rules drops unanswered); it writes nothing
 * in /conf and no segment, and the one queue it makes, its own reply
 * queue, it removes again.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <HRXAPI.h>

/* A string literal, so that it can be pasted into the usage text and the verdicts at compile time,
   and so that sizeof in postDeviceId counts its final NUL. */
#define CHECK_Q "/var/HRXCheckQ"

/* The segment sizes here are typed by hand, while main checks against the constants of HRXAPI.h: a
   change of layout has to be carried into this text too. */
static const char kUsage[] =
    "usage: hrx-board-check [--stop-handler COMMAND --start-handler COMMAND] [--wait SECONDS]\n"
    "Checks the running board against the rules that libHRXAPI relies on\n"
    "(docs/porting.md, \"Checking a board\"), one line per rule:\n"
    "  BmcSharedMem, SensorSharedMem, NvrSharedMem  at keys 1, 5, 2 with sizes\n"
    "      14376, 38037 and 66541 bytes, attachable by this user\n"
    "  HandlerHostPid       published, alive, not a zombie, and the process that\n"
    "      reads /var/MsgHndlrQ\n"
    "  queue PATH           /var/MsgHndlrQ and /var/HRXAPIQ FIFOs this user can open\n"
    "      for reading and writing, /var/ChassisCtrlQ and /var/PEFTaskQ for writing\n"
    "  conf PATH            /conf/PMConfig.dat, the platform's SDR file, /conf/SEL.dat\n"
    "  ReplyQueue           a Get Device ID is answered on the queue that the\n"
    "      request names (" CHECK_Q
    ", made for the check), not on /var/HRXAPIQ\n"
    "  restart publishes    with --stop-handler and --start-handler: the restarted\n"
    "      handler publishes its new pid as HandlerHostPid\n"
    "  restart drops        ... and drops, unanswered, a request that waited in\n"
    "      /var/MsgHndlrQ while it was down\n"
    "The two COMMANDs (run by /bin/sh) stop the board's message handler and start\n"
    "it again, e.g. \"board-task stop bridge\" on the demo board. --wait: how long\n"
    "a reply may take, 5 seconds by default. Exit status 0 when every rule that\n"
    "was checked holds, 1 when one needs fixing, 2 for a wrong command line.\n";

/* Counted by printVerdict alone; main takes its summary line and its exit status from them. */
static int fixes, held;

/* Takes its detail in printf style and counts the rule as held or to be fixed, so call it once for
   each rule. */
static void printVerdict(int ok, const char *rule, const char *fmt, ...)
{
    va_list args;
    printf("%-28s %s: ", rule, ok ? "holds" : "FIX");
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    printf("\n");
    /* Flushed because stdout is buffered when it goes to a file or pipe: the verdict is then out
       before a stop or start command writes to the same output. */
    fflush(stdout);
    if (ok)
        held++;
    else
        fixes++;
}

/* Leaves both counters alone, so a rule that was skipped neither fails the run nor shows in the
   total. */
static void notChecked(const char *rule, const char *why)
{
    printf("%-28s not checked: %s\n", rule, why);
}

/* ---- Segments --------------------------------------------------------- */

static void checkSegment(const char *name, key_t key, size_t size, const char *owner)
{
    /* Without IPC_CREAT this only looks the key up. With size 0 a segment of the wrong size is
       still found, and gets the verdict below that names both sizes instead of a failed shmget. */
    const int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id == -1) {
        printVerdict(0, name, "no segment at key %d (%s); %s must create it, %zu bytes, before porting code runs",
                     (int)key, strerror(errno), owner, size);
        return;
    }
    /* IPC_STAT needs read permission on the segment, so a failure here is reported as a matter of
       permissions and not of size. */
    if (shmctl(id, IPC_STAT, &ds) == -1) {
        printVerdict(0, name, "key %d: its size can't be read (%s): give this user read and write permission", (int)key,
                     strerror(errno));
        return;
    }
    if (ds.shm_segsz != size) {
        printVerdict(0, name, "key %d has %zu bytes, the library's layout %zu: %s must create it with %zu bytes",
                     (int)key, (size_t)ds.shm_segsz, size, owner, size);
        return;
    }
    /* Flags 0 ask for a read-write attach; with SHM_RDONLY a segment this user may only read would
       pass. */
    void *at = shmat(id, NULL, 0);
    if (at == (void *)-1) {
        printVerdict(0, name, "key %d: this user can't attach it read-write (%s, mode %03o): the library does",
                     (int)key, strerror(errno), (unsigned)(ds.shm_perm.mode & 0777));
        return;
    }
    shmdt(at);
    printVerdict(1, name, "key %d, %zu bytes", (int)key, size);
}

/* HandlerHostPid as published now; 0 without the segment. */
static uint32_t publishedPid(int *present)
{
    /* Stays 0 when nothing can be read, which is also a value that may be published: callers tell
       the two apart by *present. */
    uint32_t pid = 0;
    /* Unlike checkSegment this passes the full size: shmget then fails on a smaller segment, so
       the read at the pid's offset can't run past the end. Such a segment counts as not present. */
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0);
    void *at = id == -1 ? (void *)-1 : shmat(id, NULL, SHM_RDONLY);
    *present = at != (void *)-1;
    if (*present) {
        /* Copied bytewise, so the offset needs no particular alignment. */
        memcpy(&pid, (const uint8_t *)at + BMC_SHM_HANDLER_HOST_PID, sizeof pid);
        shmdt(at);
    }
    return pid;
}

/* ---- Processes ---------------------------------------------------------- */

static void processName(pid_t pid, char *name, size_t size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", (int)pid);
    FILE *f = fopen(path, "r");
    /* Emptied before the read, so that a process that is gone, or whose name can't be read, ends
       up as "?" below. */
    name[0] = '\0';
    if (f) {
        if (fgets(name, (int)size, f))
            name[strcspn(name, "\n")] = '\0';
        fclose(f);
    }
    if (!name[0])
        snprintf(name, size, "?");
}

/* The process's state letter from /proc/PID/stat, 0 when it is gone. */
static char processState(pid_t pid)
{
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    const char *end = NULL;
    /* The name in parentheses may itself hold spaces and ')', so the state is found from the last
       ')'. For "812 (a) b) S 1" that is the one after b, and end[2] is 'S'. */
    if (fgets(line, sizeof line, f))
        end = strrchr(line, ')');
    fclose(f);
    /* '?' means that the entry exists but could not be parsed; alive counts that as running. */
    return end && end[1] == ' ' ? end[2] : '?';
}

/* A zombie doesn't count as alive here: it can't read the queue any more, so checkRestart need not
   wait until its parent reaps it. */
static int alive(pid_t pid)
{
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

/* Whether pid has path open for reading (O_RDONLY or O_RDWR). */
static int readsPath(pid_t pid, const char *path)
{
    /* Goes through the process's descriptors: the links in /proc/PID/fd tell which file each one
       is, and fdinfo tells how it was opened. The search stops at the first descriptor that can
       read. */
    char dir[64], link[320], target[256], info[320], line[128];
    snprintf(dir, sizeof dir, "/proc/%d/fd", (int)pid);
    DIR *d = opendir(dir);
    int reads = 0;
    if (!d)
        return 0;
    for (struct dirent *e; !reads && (e = readdir(d));) {
        if (e->d_name[0] == '.')
            continue;
        snprintf(link, sizeof link, "%s/%s", dir, e->d_name);
        /* readlink adds no NUL, hence the byte kept free for the one set below. */
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (strcmp(target, path) != 0)
            continue;
        snprintf(info, sizeof info, "/proc/%d/fdinfo/%s", (int)pid, e->d_name);
        FILE *f = fopen(info, "r");
        if (!f)
            continue;
        while (fgets(line, sizeof line, f)) {
            unsigned long flags;
            /* The flags are printed in octal, and the access mode is in the lowest bits: 04002
               masks to 2, O_RDWR, and counts as a reader; 04001 masks to 1, O_WRONLY, and doesn't. */
            if (sscanf(line, "flags: %lo", &flags) == 1 && (flags & O_ACCMODE) != O_WRONLY)
                reads = 1;
        }
        fclose(f);
    }
    closedir(d);
    return reads;
}

/* The first process other than this one that reads path, 0 when none does. */
static pid_t readerOf(const char *path)
{
    DIR *d = opendir("/proc");
    pid_t found = 0;
    if (!d)
        return 0;
    for (struct dirent *e; !found && (e = readdir(d));) {
        /* Entries that are no process, such as "meminfo", give 0 and are skipped. This process is
           left out because it holds the handler's queue open read-write itself once openExchange
           has run. */
        const pid_t pid = (pid_t)atoi(e->d_name);
        if (pid > 0 && pid != getpid() && readsPath(pid, path))
            found = pid;
    }
    closedir(d);
    return found;
}

/* What is wrong with pid as the message handler, or NULL when it serves. */
static const char *handlerFault(uint32_t pid, char *why, size_t size)
{
    /* The tests go from the coarsest to the finest, each relying on the ones before: a pid is
       published, the process exists, it is no zombie, it reads the queue. The result is a literal
       or points into why, so it is good only until why is used again. */
    char name[64];
    if (pid == 0)
        return "HandlerHostPid is 0: nothing tells a caller that its handler died, and it waits without limit; "
               "the BMC core (or a restarted handler) must publish the pid of the process that reads " HRX_MSGHNDLR_Q;
    const char state = processState((pid_t)pid);
    if (state == 0) {
        snprintf(why, size,
                 "pid %u is no process: every exchange ends with 0xFF after a second; publish the pid "
                 "of the process that reads " HRX_MSGHNDLR_Q,
                 pid);
        return why;
    }
    processName((pid_t)pid, name, sizeof name);
    if (state == 'Z') {
        snprintf(why, size,
                 "pid %u (%s) is a zombie, which counts as alive: its parent (init, a supervisor) must "
                 "reap it",
                 pid, name);
        return why;
    }
    /* All of /proc is searched only when the published process is the wrong one, so that the
       verdict can name the pid to publish instead. */
    if (!readsPath((pid_t)pid, HRX_MSGHNDLR_Q)) {
        const pid_t reader = readerOf(HRX_MSGHNDLR_Q);
        char readerName[64] = "";
        if (reader)
            processName(reader, readerName, sizeof readerName);
        if (reader)
            snprintf(why, size, "pid %u (%s) doesn't read " HRX_MSGHNDLR_Q "; pid %d (%s) does: publish that one", pid,
                     name, (int)reader, readerName);
        else
            snprintf(why, size, "pid %u (%s) doesn't read " HRX_MSGHNDLR_Q ", and no process does", pid, name);
        return why;
    }
    return NULL;
}

/* ---- Queues and files ---------------------------------------------------- */

static void checkQueue(const char *path, int mode, const char *how)
{
    char rule[64];
    struct stat st, link;
    snprintf(rule, sizeof rule, "queue %s", path);
    /* stat follows a symbolic link, so a link to a FIFO is judged by the FIFO; lstat further down
       only adds the remark about the link. */
    if (stat(path, &st) == -1) {
        printVerdict(0, rule, "missing (%s): the task that reads it makes it with mkfifo before the others start",
                     strerror(errno));
        return;
    }
    if (!S_ISFIFO(st.st_mode)) {
        printVerdict(0, rule, "not a FIFO (%s): the library refuses it; remove it and make the FIFO (mkfifo)",
                     S_ISREG(st.st_mode)   ? "a regular file"
                     : S_ISDIR(st.st_mode) ? "a directory"
                                           : "another file type");
        return;
    }
    /* The owner's bits are tested besides access because root passes access whatever the mode is.
       For reading and writing they must include 0600: mode 0422 leaves 0400 of that and gets FIX.
       For writing alone 0200 is enough. */
    const unsigned owner = (mode & R_OK ? S_IRUSR : 0) | S_IWUSR;
    if ((st.st_mode & owner) != owner || access(path, mode) == -1) {
        printVerdict(0, rule,
                     "mode %03o, owner %u: its owner or this user can't open it %s, as the library does: give "
                     "the BMC's tasks and the porting code read and write permission",
                     (unsigned)(st.st_mode & 0777), (unsigned)st.st_uid, how);
        return;
    }
    const int isLink = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    printVerdict(1, rule, "FIFO, mode %03o, opens %s%s", (unsigned)(st.st_mode & 0777), how,
                 isLink ? " (through a symbolic link)" : "");
}

static void checkConf(const char *path)
{
    char rule[80];
    struct stat st;
    snprintf(rule, sizeof rule, "conf %s", path);
    if (stat(path, &st) == -1) {
        printVerdict(0, rule,
                     "missing: the board's image must carry it (the library would create it empty: its region "
                     "of the NVR image stays zero)");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        printVerdict(0, rule, "not a regular file");
        return;
    }
    if (access(path, R_OK) == -1) {
        printVerdict(0, rule, "this user can't read it (mode %03o)", (unsigned)(st.st_mode & 0777));
        return;
    }
    /* The size is shown for information and not judged. */
    printVerdict(1, rule, "%lld bytes", (long long)st.st_size);
}

/* ---- Exchanges -------------------------------------------------------------- */

static int requestFd = -1, replyFd = -1, checkFd = -1;

/* Runs at exit and from the signal handler below, so it must keep to calls that are allowed in a
   signal handler, as unlink is. */
static void removeCheckQueue(void)
{
    unlink(CHECK_Q);
}

/* Functions registered with atexit don't run when a signal kills the process, so the queue is
   removed here. The signal is then raised again with its default action, and the parent sees that
   the check was ended by it. */
static void removeCheckQueueOnSignal(int sig)
{
    removeCheckQueue();
    signal(sig, SIG_DFL);
    raise(sig);
}

/*
 * Opens the queues for the exchanges: the handler's, the library's reply
 * queue under the exchange lock (so that no library caller's exchange
 * meets the check's), and the check's own reply queue. 0, or -1 with
 * the reason on standard error.
 */
static int openExchange(void)
{
    /* On Linux a FIFO opened O_RDWR needs no other end to be open, and what is in it survives
       while this descriptor lives: the request posted in checkRestart can wait although the
       handler is down. O_CLOEXEC keeps the descriptors, and the lock on replyFd, out of the
       commands that are run and the handler they start. */
    requestFd = open(HRX_MSGHNDLR_Q, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    replyFd = open(HRX_REPLY_Q, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (requestFd == -1 || replyFd == -1)
        return -1;
    /* The lock covers one byte. replyFd is not closed by any function here, so the lock is kept
       through both exchange checks until the process exits. */
    struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
    /* F_OFD_SETLKW waits for the lock. EINTR tries again; EINVAL means a kernel without such
       locks, and the process-owned F_SETLKW is taken instead. */
    while (fcntl(replyFd, F_OFD_SETLKW, &lock) == -1) {
        if (errno == EINTR)
            continue;
        if (errno != EINVAL || fcntl(replyFd, F_SETLKW, &lock) == 0)
            break;
    }
    /* mkfifo fails when the name exists, so a second check running at the same time stops here and
       doesn't share the queue. */
    if (mkfifo(CHECK_Q, 0622) == -1) {
        fprintf(stderr, "hrx-board-check: %s: %s (another check running?)\n", CHECK_Q, strerror(errno));
        return -1;
    }
    /* Registered only after mkfifo succeeded: a run that failed above must not remove the queue of
       the run that made it. */
    atexit(removeCheckQueue);
    signal(SIGINT, removeCheckQueueOnSignal);
    signal(SIGTERM, removeCheckQueueOnSignal);
    /* Opened for both directions so that the queue has a reader and a writer for the whole run:
       the handler finds a reader when it opens it, and poll sees no hang-up when the handler
       closes it. */
    checkFd = open(CHECK_Q, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return checkFd == -1 ? -1 : 0;
}

/* Get Device ID to the handler, its reply named to the check's own queue. */
static int postDeviceId(void)
{
    static IpmiMsg msg;
    /* Clearing the header is enough, since Length is 0 and no payload goes out. */
    memset(&msg, 0, IPMI_MSG_HEADER_SIZE);
    msg.MsgType = 1;
    msg.Channel = 0x0F;
    memcpy(msg.ReplyQueue, CHECK_Q, sizeof CHECK_Q);
    msg.Origin = 0x81;
    /* The network function is in the upper six bits and the LUN in the lower two: 0x06 << 2 is
       0x18, the application function with LUN 0. */
    msg.NetFnLun = 0x06 << 2;
    msg.Cmd = 0x01;
    msg.Length = 0;
    return PostMsgNonBlock(&msg, requestFd);
}

/* Needs a non-blocking descriptor: the loop ends when read fails on the empty FIFO. A blocking one
   would hang, as this process holds the writing end as well. */
static void emptyQueue(int fd)
{
    char sink[512];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

/* Waits up to ms for a reply: 1 on the check's queue (read into msg), 2 on /var/HRXAPIQ, 0 for none. */
static int awaitReply(IpmiMsg *msg, int ms)
{
    struct pollfd fds[2] = {{checkFd, POLLIN, 0}, {replyFd, POLLIN, 0}};
    int n;
    /* A signal starts the wait again with the full ms. */
    while ((n = poll(fds, 2, ms)) == -1 && errno == EINTR) {
    }
    if (n <= 0)
        return 0;
    /* The check's own queue is looked at first, so with input on both queues the request counts as
       answered where it asked. */
    if (fds[0].revents & POLLIN) {
        /* The record may arrive in pieces: GetMsg waits for the rest. */
        const int fd = open(CHECK_Q, O_RDONLY | O_CLOEXEC);
        /* This second descriptor is a blocking one, and opening it doesn't wait because checkFd
           already has the FIFO open for writing. A negative result counts as no reply. */
        const int got = GetMsg(msg, fd, ms);
        close(fd);
        return got < 0 ? 0 : 1;
    }
    /* A reply left here would be met by the next library caller, who would read it as the answer
       to its own request. */
    emptyQueue(replyFd);
    return 2;
}

static void sleepThroughSignals(int ms)
{
    /* 1500 ms become 1 s and 500000000 ns. When a signal interrupts, nanosleep leaves the
       remaining time in t, and the loop sleeps just that. */
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

/* Gives the command's exit status, -1 when system itself fails and 128 when the command was ended
   by a signal; the callers only ask whether it is 0. */
static int runShellCommand(const char *command)
{
    const int status = system(command);
    return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

/*
 * Waits up to ms for a HandlerHostPid other than before that serves:
 * what it is then, with *fault what is wrong with it (NULL: nothing).
 */
static uint32_t awaitNewHandler(uint32_t before, int ms, const char **fault, char *why, size_t size)
{
    int present;
    /* With the old pid still published *fault is "", not NULL, so callers compare the result with
       before first and look at *fault only when they differ. */
    uint32_t after = before;
    *fault = "";
    /* Looks every 20 ms, so 5000 ms make 250 rounds; the time spent in /proc comes on top. */
    for (int i = 0; i < ms / 20; i++) {
        after = publishedPid(&present);
        *fault = after == before ? "" : handlerFault(after, why, size);
        /* A new pid alone doesn't end the wait: it may be published before the handler has opened
           its queue. The fault of the last round is what the caller gets when the time runs out. */
        if (after != before && !*fault)
            break;
        sleepThroughSignals(20);
    }
    return after;
}

/* The handler stopped and started again, a request waiting in its queue meanwhile. */
static void checkRestart(const char *stop, const char *start, int waitMs)
{
    int present;
    char why[256];
    static IpmiMsg msg;
    /* Must be read before the stop command, as it is what the pid after the restart is compared
       with. */
    const uint32_t before = publishedPid(&present);
    if (!present) {
        notChecked("restart", "no BmcSharedMem to publish HandlerHostPid in");
        return;
    }
    if (runShellCommand(stop) != 0) {
        notChecked("restart publishes", "the stop command failed");
        notChecked("restart drops", "the stop command failed");
        return;
    }
    /* The stop command may return before the process has ended. With no pid published there is
       nothing to wait for. */
    for (int i = 0; i < waitMs / 20 && before && alive((pid_t)before); i++)
        sleepThroughSignals(20);
    /* With the old handler still running the request would test that one and not a restarted one,
       so both rules are left out. The start command is run all the same, to leave a handler for
       checkReplyQueue, which main calls next. */
    if (before && alive((pid_t)before)) {
        notChecked("restart publishes", "the process published as HandlerHostPid still runs after the stop command");
        notChecked("restart drops", "the process published as HandlerHostPid still runs after the stop command");
        const char *fault;
        if (runShellCommand(start) == 0)
            awaitNewHandler(before, waitMs, &fault, why, sizeof why);
        return;
    }
    /* The request has to go in after the old handler has ended and before the new one starts; only
       then is it one that waited across the restart. Old replies are removed first, as they would
       look like an answer to it. */
    emptyQueue(checkFd);
    const int posted = postDeviceId() == 0;
    if (runShellCommand(start) != 0) {
        printVerdict(0, "restart publishes", "the start command failed: the handler is down");
        notChecked("restart drops", "the handler did not start");
        return;
    }
    const char *fault;
    const uint32_t after = awaitNewHandler(before, waitMs, &fault, why, sizeof why);
    if (after == before)
        printVerdict(0, "restart publishes",
                     "HandlerHostPid is still %u, the handler that was stopped: a restarted handler "
                     "must publish its pid before it reads requests",
                     before);
    else if (fault)
        printVerdict(0, "restart publishes", "HandlerHostPid %u after the restart: %s", after, fault);
    else
        printVerdict(1, "restart publishes", "pid %u, then %u after the restart", before, after);

    if (!posted) {
        notChecked("restart drops", "no request could wait in " HRX_MSGHNDLR_Q);
        return;
    }
    /* Here silence is the good result, so a handler that keeps the rule costs the whole waitMs. A
       reply on either queue breaks it. */
    const int got = awaitReply(&msg, waitMs);
    if (got == 0)
        printVerdict(1, "restart drops", "the request that waited across the restart was not answered");
    else
        printVerdict(0, "restart drops",
                     "the restarted handler answered a request that waited in " HRX_MSGHNDLR_Q
                     " from before its start: it must drop those when it starts (their callers have "
                     "been told 0xFF, and an answer now reaches the next caller)");
    emptyQueue(checkFd);
}

static void checkReplyQueue(int waitMs)
{
    static IpmiMsg msg;
    /* A late answer to an earlier request would otherwise be taken for the answer to this one. */
    emptyQueue(checkFd);
    if (postDeviceId() != 0) {
        printVerdict(0, "ReplyQueue", "Get Device ID could not be posted on " HRX_MSGHNDLR_Q " (full, or no handler)");
        return;
    }
    switch (awaitReply(&msg, waitMs)) {
    case 1:
        /* Five bytes are needed because Payload[4] is read: completion code, device ID, revision,
           then the firmware's major number in the low seven bits and its minor one in BCD. 00 20
           01 82 15 prints device 0x20, firmware 2.15. A shorter or failed reply still holds, as
           the rule is only about the queue it came on. */
        if (msg.Length >= 1 && msg.Payload[0] == 0x00 && msg.Length >= 5)
            printVerdict(1, "ReplyQueue",
                         "Get Device ID answered on " CHECK_Q
                         ", the queue the request named "
                         "(device 0x%02x, firmware %u.%02x)",
                         msg.Payload[1], msg.Payload[3] & 0x7F, msg.Payload[4]);
        else
            printVerdict(1, "ReplyQueue",
                         "Get Device ID answered on " CHECK_Q
                         ", the queue the request named "
                         "(completion code 0x%02x)",
                         msg.Length ? msg.Payload[0] : 0xFF);
        return;
    case 2:
        printVerdict(0, "ReplyQueue",
                     "the reply came to " HRX_REPLY_Q ", not to the queue the request named (" CHECK_Q
                     "): the handler must answer on each request's ReplyQueue");
        return;
    default:
        printVerdict(0, "ReplyQueue",
                     "no reply to Get Device ID within %d ms, on any queue: the handler must read " HRX_MSGHNDLR_Q
                     " and answer on the request's ReplyQueue",
                     waitMs);
    }
}

int main(int argc, char **argv)
{
    const char *stop = NULL, *start = NULL;
    int waitMs = 5000;
    /* An option without its value, or a --wait that atoi doesn't turn into a positive number,
       matches no branch before the last and ends with the usage and status 2. */
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (strcmp(argv[i], "--stop-handler") == 0 && i + 1 < argc) {
            stop = argv[++i];
        } else if (strcmp(argv[i], "--start-handler") == 0 && i + 1 < argc) {
            start = argv[++i];
        } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            waitMs = atoi(argv[++i]) * 1000;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    /* The library's debug output (the SDR file's "Loaded" line) is not the check's. */
    setenv("HRX_DEBUG", "off", 0);
    /* True when exactly one of the two was given: a handler that is stopped must also be started
       again. */
    if (!stop != !start) {
        fprintf(stderr, "hrx-board-check: --stop-handler and --start-handler go together\n%s", kUsage);
        return 2;
    }

    checkSegment("BmcSharedMem", BMC_SHM_KEY, BMC_SHM_SIZE, "the BMC core");
    checkSegment("SensorSharedMem", SENSOR_SHM_KEY, SENSOR_SHM_SIZE, "the sensor monitor");
    checkSegment("NvrSharedMem", NVR_SHM_KEY, NVR_SHM_SIZE, "the host's InitNVR at start-up");

    int present;
    char why[256];
    /* Read once, so that the verdict and the name below are about the same pid. */
    const uint32_t pid = publishedPid(&present);
    if (!present) {
        notChecked("HandlerHostPid", "no BmcSharedMem to read it from");
    } else {
        const char *fault = handlerFault(pid, why, sizeof why);
        char name[64];
        processName((pid_t)pid, name, sizeof name);
        if (fault)
            printVerdict(0, "HandlerHostPid", "%s", fault);
        else
            printVerdict(1, "HandlerHostPid", "pid %u (%s) reads " HRX_MSGHNDLR_Q, pid, name);
    }

    checkQueue(HRX_MSGHNDLR_Q, R_OK | W_OK, "for reading and writing");
    checkQueue(HRX_REPLY_Q, R_OK | W_OK, "for reading and writing");
    checkQueue(HRX_CHASSISCTRL_Q, W_OK, "for writing");
    checkQueue(HRX_PEFTASK_Q, W_OK, "for writing");

    checkConf(NVR_PM_CONFIG_FILE);
    checkConf(GetSDRFileName());
    checkConf(NVR_SEL_FILE);

    if (openExchange() != 0) {
        notChecked("ReplyQueue", "the queues can't be opened for an exchange (above)");
        if (stop)
            notChecked("restart", "the queues can't be opened for an exchange");
    } else {
        /* The restart comes first, so that the reply check then runs against the restarted
           handler. */
        if (stop)
            checkRestart(stop, start, waitMs);
        else
            notChecked("restart", "give --stop-handler and --start-handler");
        checkReplyQueue(waitMs);
    }
    /* Without the restart commands there are 12 rules: three segments, the pid, four queues, three
       files and the reply; the restart adds two. Those not checked are missing from both numbers. */
    printf("%d of %d rules checked hold\n", held, held + fixes);
    return fixes ? 1 : 0;
}
