/*
 * The library and libhrxhost on the C library alone, in C: what a board
 * with any C library (glibc, musl) relies on, where the C libraries
 * differ most (cancellation, file locks, FIFOs, System V IPC, the pid
 * lookup). The BMC's other tasks are simulated here in C: the BMC core's
 * segment, a message handler in a child process, the /conf files.
 * Each case runs in a child process of its own, under an alarm: a case
 * that would hang fails instead. Run it in tests/sandbox.sh.
 *   test_libc [CASE]...
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <HRXAPI.h>
#include <hrxhost.h>

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "  %s:%d: %s does not hold\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                  \
        }                                                                              \
    } while (0)

/* ---- The simulated BMC ------------------------------------------------ */

static uint8_t *bmc;

/* BmcSharedMem as the BMC core creates it, HandlerHostPid = pid. */
static int makeBmcSegment(pid_t pid)
{
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, IPC_CREAT | 0666);
    if (id == -1)
        return -1;
    bmc = shmat(id, NULL, 0);
    if (bmc == (void *)-1)
        return -1;
    memset(bmc, 0, BMC_SHM_SIZE);
    const uint32_t host = (uint32_t)pid;
    memcpy(bmc + BMC_SHM_HANDLER_HOST_PID, &host, sizeof host);
    return 0;
}

static void publishHandlerPid(pid_t pid)
{
    const uint32_t host = (uint32_t)pid;
    memcpy(bmc + BMC_SHM_HANDLER_HOST_PID, &host, sizeof host);
}

static int makeQueues(void)
{
    if (mkfifo(HRX_MSGHNDLR_Q, 0666) == -1 && errno != EEXIST)
        return -1;
    if (mkfifo(HRX_REPLY_Q, 0666) == -1 && errno != EEXIST)
        return -1;
    return 0;
}

/* The Get Device ID request of a caller. */
static void deviceIdRequest(IpmiMsg *msg)
{
    memset(msg, 0, IPMI_MSG_HEADER_SIZE);
    msg->NetFnLun = 0x06 << 2;
    msg->Cmd = 0x01;
    msg->Length = 0;
}

/*
 * A message handler in a child: it reads each request from the handler's
 * queue and answers on the queue that the request names with completion
 * code 0 and what it saw of the record (Channel, Origin, MsgType's low
 * byte, 1 when ReplyQueue is the library's). It drops the first `drop`
 * requests unanswered, telling the parent of each on `told`; with `die`
 * it ends after the first request it reads.
 */
static pid_t startHandler(int drop, int die, int told)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    static IpmiMsg msg;
    const int fd = open(HRX_MSGHNDLR_Q, O_RDWR);
    if (fd == -1)
        _exit(2);
    for (;;) {
        if (GetMsg(&msg, fd, -1) < 0)
            _exit(3);
        if (die)
            _exit(0);
        if (drop > 0) {
            drop--;
            if (told >= 0 && write(told, "r", 1) != 1)
                _exit(4);
            continue;
        }
        const int reply = open(msg.ReplyQueue, O_WRONLY);
        if (reply == -1)
            _exit(5);
        const uint8_t seen[] = {0x00, msg.Channel, msg.Origin, (uint8_t)(msg.MsgType & 0xFF),
                                strcmp(msg.ReplyQueue, HRX_REPLY_Q) == 0};
        memcpy(msg.Payload, seen, sizeof seen);
        msg.Length = sizeof seen;
        PostMsg(&msg, reply);
        close(reply);
    }
}

static void stopHandler(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

static int openDescriptors(void)
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (readdir(dir))
        n++;
    closedir(dir);
    return n;
}

static char logged[2048];

static void keepLog(int level, const char *line, void *context)
{
    (void)level;
    (void)context;
    strncat(logged, line, sizeof logged - strlen(logged) - 1);
}

/* ---- The cases ----------------------------------------------------------- */

/* Without the BMC core's segment nothing is executed, and the log says why. */
static int noSegment(void)
{
    static IpmiMsg msg;
    hrxhost_set_debug_sink(keepLog, NULL);
    deviceIdRequest(&msg);
    CHECK(API_ExecuteCmd(&msg) == 0xFF);
    CHECK(strstr(logged, "]Error getting shared memory in GET macro with key 1\n") != NULL);
    return 0;
}

/* The named-pipe route: the record as the handler receives it, the reply as the caller gets it. */
static int pipeRoute(void)
{
    static IpmiMsg msg;
    CHECK(makeQueues() == 0);
    const pid_t handler = startHandler(0, 0, -1);
    CHECK(makeBmcSegment(handler) == 0);
    const int before = openDescriptors();
    for (int i = 0; i < 3; i++) {
        deviceIdRequest(&msg);
        CHECK(API_ExecuteCmd(&msg) == 0);
        CHECK(msg.Length == 5);
        CHECK(msg.Payload[0] == 0x00);
        CHECK(msg.Payload[1] == 0x0F); /* Channel */
        CHECK(msg.Payload[2] == 0x81); /* Origin */
        CHECK(msg.Payload[3] == 1);    /* MsgType */
        CHECK(msg.Payload[4] == 1);    /* ReplyQueue */
    }
    CHECK(openDescriptors() == before);
    stopHandler(handler);
    return 0;
}

static int32_t getDeviceId(uint8_t *req, uint8_t reqLen, uint8_t *res)
{
    (void)req;
    res[0] = 0x00;
    res[1] = 0x20;
    res[2] = reqLen;
    return 3;
}

static CmdHandlerEntry appCommands[2];
static NetFnTableEntry netFns[1];

/* The in-process route: the handler host's own table, a handler called directly. */
static int inProcessRoute(void)
{
    static IpmiMsg msg;
    CHECK(makeBmcSegment(getpid()) == 0);
    appCommands[0].Cmd = 0x01;
    appCommands[0].Handler = HRX_ADDR32(getDeviceId);
    netFns[0].NetFn = 0x06;
    netFns[0].CmdTable = HRX_ADDR32(appCommands);
    const uint32_t table = HRX_ADDR32(netFns);
    memcpy(bmc + BMC_SHM_NETFN_TABLE, &table, sizeof table);
    bmc[BMC_SHM_NETFN_COUNT] = 1;

    deviceIdRequest(&msg);
    msg.Payload[0] = 0xAA;
    msg.Length = 1;
    CHECK(API_ExecuteCmd(&msg) == 0);
    CHECK(msg.Length == 3);
    CHECK(msg.Payload[0] == 0x00 && msg.Payload[1] == 0x20 && msg.Payload[2] == 1);

    /* A command that the net function's table lacks. */
    deviceIdRequest(&msg);
    msg.Cmd = 0x02;
    CHECK(API_ExecuteCmd(&msg) == 0);
    CHECK(msg.Payload[0] == 0xC1);
    return 0;
}

struct Caller {
    IpmiMsg msg;
    int result;
};

static void *callBmc(void *arg)
{
    struct Caller *caller = arg;
    deviceIdRequest(&caller->msg);
    caller->result = API_ExecuteCmd(&caller->msg);
    return NULL;
}

/*
 * A caller cancelled while it waits for its reply gives back the
 * exchange lock and its descriptors: the next caller is served.
 */
static int cancelledCaller(void)
{
    static struct Caller first, next;
    int told[2];
    char c;
    pthread_t thread;
    void *result;
    CHECK(makeQueues() == 0);
    CHECK(pipe(told) == 0);
    const int before = openDescriptors();
    const pid_t handler = startHandler(1, 0, told[1]);
    CHECK(makeBmcSegment(handler) == 0);

    CHECK(pthread_create(&thread, NULL, callBmc, &first) == 0);
    CHECK(read(told[0], &c, 1) == 1); /* the handler has the request */
    CHECK(pthread_cancel(thread) == 0);
    CHECK(pthread_join(thread, &result) == 0);
    CHECK(result == PTHREAD_CANCELED);
    CHECK(openDescriptors() == before);

    CHECK(pthread_create(&thread, NULL, callBmc, &next) == 0);
    CHECK(pthread_join(thread, &result) == 0);
    CHECK(next.result == 0 && next.msg.Payload[0] == 0x00 && next.msg.Length == 5);
    stopHandler(handler);
    return 0;
}

/* A handler that dies with the request ends the exchange (0xFF) instead of leaving the caller waiting. */
static int handlerGone(void)
{
    static IpmiMsg msg;
    CHECK(makeQueues() == 0);
    signal(SIGCHLD, SIG_IGN); /* no zombie: a dead handler is gone */
    const pid_t handler = startHandler(0, 1, -1);
    CHECK(makeBmcSegment(handler) == 0);
    deviceIdRequest(&msg);
    CHECK(API_ExecuteCmd(&msg) == 0xFF);

    /* A handler published anew is served. */
    signal(SIGCHLD, SIG_DFL);
    const pid_t restarted = startHandler(0, 0, -1);
    publishHandlerPid(restarted);
    deviceIdRequest(&msg);
    CHECK(API_ExecuteCmd(&msg) == 0);
    CHECK(msg.Payload[0] == 0x00);
    stopHandler(restarted);
    return 0;
}

static int writeFile(const char *name, const uint8_t *bytes, size_t n)
{
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1)
        return -1;
    const ssize_t w = write(fd, bytes, n);
    close(fd);
    return w == (ssize_t)n ? 0 : -1;
}

/* The NVR image from the /conf files, changed and flushed whole, back in the file with its checksum. */
static int nvrRoundTrip(void)
{
    static uint8_t pm[NVR_PM_CONFIG_SIZE], file[NVR_PM_CONFIG_SIZE];
    for (size_t i = 0; i < sizeof pm; i++)
        pm[i] = (uint8_t)(i * 7);
    CHECK(writeFile(NVR_PM_CONFIG_FILE, pm, sizeof pm) == 0);
    CHECK(InitNVR() == 0);
    uint8_t *image = API_GetPMConfig();
    CHECK(image != NULL);
    CHECK(memcmp(image, pm, sizeof pm) == 0);
    /* The SEL file was missing: created, its region zero. */
    CHECK(access(NVR_SEL_FILE, F_OK) == 0);
    CHECK(GetNVRAddr(NVR_SEL_OFFSET)[0] == 0);

    image[100] ^= 0xFF;
    CHECK(API_FlushPMConfig(image, NVR_PM_CONFIG_SIZE) == 0);
    CHECK(API_ReadNVR(NVR_PM_CONFIG_FILE, 0, NVR_PM_CONFIG_SIZE, file) == NVR_PM_CONFIG_SIZE);
    CHECK(memcmp(file, image, sizeof file) == 0);
    const uint32_t stamped = (uint32_t)file[6] << 24 | (uint32_t)file[7] << 16 | file[8] << 8 | file[9];
    CHECK(stamped == (uint32_t)CalChksum(file, NVR_PM_CONFIG_SIZE));

    /* A transfer past the end moves nothing. */
    CHECK(API_ReadNVR(NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_SIZE, 4, file) == -1);
    return 0;
}

struct Writer {
    volatile int done;
    int result;
};

static void *writeNvr(void *arg)
{
    struct Writer *w = arg;
    uint8_t bytes[4] = {1, 2, 3, 4};
    w->result = API_WriteNVR("/conf/locked.dat", 0, sizeof bytes, bytes);
    w->done = 1;
    return NULL;
}

/* A transfer waits for the file's lock that another process holds. */
static int transferWaitsForLock(void)
{
    static struct Writer writer;
    int ready[2], release[2];
    char c;
    pthread_t thread;
    CHECK(pipe(ready) == 0 && pipe(release) == 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open("/conf/locked.dat", O_RDWR | O_CREAT, 0644);
        if (fd == -1 || file_lock_write(fd) != 0 || write(ready[1], "l", 1) != 1)
            _exit(2);
        if (read(release[0], &c, 1) != 1)
            _exit(3);
        file_unlock(fd);
        _exit(0);
    }
    CHECK(read(ready[0], &c, 1) == 1);
    CHECK(pthread_create(&thread, NULL, writeNvr, &writer) == 0);
    usleep(200 * 1000);
    CHECK(!writer.done);
    CHECK(write(release[1], "u", 1) == 1);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK(writer.result == 4);
    int status;
    CHECK(waitpid(holder, &status, 0) == holder && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 0;
}

/* The LED table under the host's global mutex, as the BMC core reads it. */
static int ledUnderMutex(void)
{
    CHECK(makeBmcSegment(getpid()) == 0);
    CHECK(API_GlowLED(3, 0x1234, 0x0056) == 0);
    const uint8_t *entry = bmc + BMC_SHM_LED_TABLE + 3 * sizeof(IndicatorRequest);
    CHECK(entry[0] == 1 && entry[2] == 0x12 && entry[3] == 0x34 && entry[4] == 0x00 && entry[5] == 0x56);
    CHECK(API_GetLEDPattern(3) == 0x1234);
    CHECK(API_GetLEDEnabled(3) == 1);
    CHECK(API_GetLEDEnabled(4) == 0);
    /* The mutex is free again: this process takes it at once. */
    CHECK(gm_lock_mutex(0, 1000) == 0);
    CHECK(gm_unlock_mutex(0) == 0);
    hrxhost_remove_mutexes();
    return 0;
}

static const struct {
    const char *name;
    int (*run)(void);
} kCases[] = {
    {"noSegment", noSegment},
    {"pipeRoute", pipeRoute},
    {"inProcessRoute", inProcessRoute},
    {"cancelledCaller", cancelledCaller},
    {"handlerGone", handlerGone},
    {"nvrRoundTrip", nvrRoundTrip},
    {"transferWaitsForLock", transferWaitsForLock},
    {"ledUnderMutex", ledUnderMutex},
};

/* Each case in a child of its own, with its own segments removed after it. */
static int runCase(int index)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        setenv("HRX_DEBUG", "off", 1);
        _exit(kCases[index].run());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const int id = shmget(BMC_SHM_KEY, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, NULL);
    const int nvr = shmget(NVR_SHM_KEY, 0, 0);
    if (nvr != -1)
        shmctl(nvr, IPC_RMID, NULL);
    unlink(HRX_MSGHNDLR_Q);
    unlink(HRX_REPLY_Q);
    const int passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (passed)
        printf("PASS %s\n", kCases[index].name);
    else if (WIFSIGNALED(status))
        printf("FAIL %s: signal %d%s\n", kCases[index].name, WTERMSIG(status),
               WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    else
        printf("FAIL %s\n", kCases[index].name);
    fflush(stdout);
    return passed;
}

int main(int argc, char **argv)
{
    const size_t count = sizeof kCases / sizeof kCases[0];
    unsigned failed = 0, ran = 0;
    if (!getenv("HRX_IN_SANDBOX")) {
        fprintf(stderr, "test_libc: run it in tests/sandbox.sh: it makes the BMC's queues, segments and /conf files\n");
        return 2;
    }
    for (size_t i = 0; i < count; i++) {
        int chosen = argc == 1;
        for (int a = 1; a < argc; a++)
            chosen |= strcmp(argv[a], kCases[i].name) == 0;
        if (!chosen)
            continue;
        ran++;
        failed += !runCase((int)i);
    }
    printf("%u of %u cases passed\n", ran - failed, ran);
    return failed || ran == 0;
}
