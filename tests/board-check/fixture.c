/*
 * A board made of the least that hrx-board-check looks at, with one rule
 * broken on request: the three segments, HandlerHostPid, the four
 * queues, the /conf files, and a message handler that answers Get Device
 * ID on the request's ReplyQueue. Run it in tests/sandbox.sh.
 *   fixture board [BREAK]... -- COMMAND [ARG]...
 *       makes the board, starts its handler, runs COMMAND; its status
 *   fixture handler
 *       the handler alone (the restart command of a check); its faults
 *       from HRX_FIXTURE_HANDLER (below)
 * BREAK: --no-segment KEY, --segment-size KEY:BYTES, --handler-pid PID
 * (or "self": the board's own process, which reads no queue; "zombie": a
 * child that ended and was never reaped),
 * --file PATH (a regular file instead of the FIFO), --mode PATH:OCTAL,
 * --no-conf PATH, --no-handler, --handler FAULTS (and HRX_FIXTURE_HANDLER
 * for its restarts). FAULTS, comma-separated: keeps-waiting (a restart
 * answers what waited), no-publish (a restart leaves HandlerHostPid),
 * api-queue (replies go to /var/HRXAPIQ whatever the request names).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <HRXAPI.h>

#define PID_FILE "/var/run/fixture-handler.pid"

static void die(const char *what)
{
    fprintf(stderr, "fixture: %s: %s\n", what, strerror(errno));
    exit(2);
}

static uint8_t *attachBmc(void)
{
    const int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, 0);
    void *at = id == -1 ? (void *)-1 : shmat(id, NULL, 0);
    return at == (void *)-1 ? NULL : at;
}

static void publish(uint32_t pid)
{
    uint8_t *bmc = attachBmc();
    if (bmc) {
        memcpy(bmc + BMC_SHM_HANDLER_HOST_PID, &pid, sizeof pid);
        shmdt(bmc);
    }
}

static int has(const char *faults, const char *fault)
{
    return faults && strstr(faults, fault) != NULL;
}

/* The message handler: drops what waits, publishes its pid, answers. */
static _Noreturn void handler(const char *faults, int first)
{
    static IpmiMsg msg;
    const int fd = open(HRX_MSGHNDLR_Q, O_RDWR);
    if (fd == -1)
        die(HRX_MSGHNDLR_Q);
    if (!has(faults, "keeps-waiting")) {
        int waiting = 0;
        char sink[512];
        if (ioctl(fd, FIONREAD, &waiting) == 0)
            while (waiting > 0) {
                const ssize_t n = read(fd, sink, (size_t)waiting < sizeof sink ? (size_t)waiting : sizeof sink);
                if (n <= 0)
                    break;
                waiting -= (int)n;
            }
    }
    if (!first && !has(faults, "no-publish"))
        publish((uint32_t)getpid());
    FILE *f = fopen(PID_FILE, "w");
    if (!f)
        die(PID_FILE);
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    for (;;) {
        if (GetMsg(&msg, fd, -1) < 0)
            continue;
        const char *to = has(faults, "api-queue") ? HRX_REPLY_Q : msg.ReplyQueue;
        const int reply = open(to, O_WRONLY | O_NONBLOCK);
        if (reply == -1)
            continue;
        const uint8_t deviceId[] = {0x00, 0x20, 0x01, 0x01, 0x23, 0x51};
        memcpy(msg.Payload, deviceId, sizeof deviceId);
        msg.Length = sizeof deviceId;
        PostMsg(&msg, reply);
        close(reply);
    }
}

static void makeSegment(key_t key, size_t size)
{
    if (shmget(key, size, IPC_CREAT | IPC_EXCL | 0666) == -1)
        die("shmget");
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "handler") == 0)
        handler(getenv("HRX_FIXTURE_HANDLER"), 0);
    if (argc < 2 || strcmp(argv[1], "board") != 0) {
        fprintf(stderr, "usage: fixture board [BREAK]... -- COMMAND [ARG]... | fixture handler\n");
        return 2;
    }
    size_t sizes[6] = {0};
    int skip[6] = {0};
    const char *pidArg = NULL, *faults = NULL;
    int noHandler = 0, i;
    sizes[BMC_SHM_KEY] = BMC_SHM_SIZE;
    sizes[SENSOR_SHM_KEY] = SENSOR_SHM_SIZE;
    sizes[NVR_SHM_KEY] = NVR_SHM_SIZE;
    const char *queues[] = {HRX_MSGHNDLR_Q, HRX_REPLY_Q, HRX_CHASSISCTRL_Q, HRX_PEFTASK_Q};
    for (size_t q = 0; q < 4; q++)
        if (mkfifo(queues[q], 0666) == -1)
            die(queues[q]);
    const char *conf[] = {NVR_PM_CONFIG_FILE, "/conf/DEMO-sdr.dat", NVR_SEL_FILE};
    for (size_t c = 0; c < 3; c++) {
        const int fd = open(conf[c], O_WRONLY | O_CREAT, 0644);
        if (fd == -1)
            die(conf[c]);
        close(fd);
    }
    for (i = 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
        const char *arg = argv[i], *value = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(arg, "--no-handler") == 0) {
            noHandler = 1;
            continue;
        }
        i++;
        if (strcmp(arg, "--no-segment") == 0) {
            skip[atoi(value) % 6] = 1;
        } else if (strcmp(arg, "--segment-size") == 0) {
            sizes[atoi(value) % 6] = strtoul(strchr(value, ':') + 1, NULL, 0);
        } else if (strcmp(arg, "--handler-pid") == 0) {
            pidArg = value;
        } else if (strcmp(arg, "--file") == 0) {
            if (unlink(value) == -1 || open(value, O_WRONLY | O_CREAT, 0644) == -1)
                die(value);
        } else if (strcmp(arg, "--mode") == 0) {
            char path[64];
            snprintf(path, sizeof path, "%.*s", (int)(strchr(value, ':') - value), value);
            if (chmod(path, (mode_t)strtoul(strchr(value, ':') + 1, NULL, 8)) == -1)
                die(path);
        } else if (strcmp(arg, "--no-conf") == 0) {
            if (unlink(value) == -1)
                die(value);
        } else if (strcmp(arg, "--handler") == 0) {
            faults = value;
        } else {
            fprintf(stderr, "fixture: unknown break %s\n", arg);
            return 2;
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "fixture: no command after --\n");
        return 2;
    }
    const key_t keys[] = {BMC_SHM_KEY, SENSOR_SHM_KEY, NVR_SHM_KEY};
    for (size_t k = 0; k < 3; k++)
        if (!skip[keys[k]])
            makeSegment(keys[k], sizes[keys[k]]);

    pid_t served = 0;
    if (!noHandler) {
        served = fork();
        if (served == 0)
            handler(faults, 1);
        /* Until it has drained its queue and opened it. */
        for (int tries = 0; access(PID_FILE, F_OK) != 0 && tries < 500; tries++)
            usleep(10000);
    }
    uint32_t published = (uint32_t)served;
    if (pidArg && strcmp(pidArg, "self") == 0) {
        published = (uint32_t)getpid();
    } else if (pidArg && strcmp(pidArg, "zombie") == 0) {
        /* A child that ends and is never reaped. */
        const pid_t zombie = fork();
        if (zombie == 0)
            _exit(0);
        published = (uint32_t)zombie;
        usleep(100000);
    } else if (pidArg) {
        published = (uint32_t)strtoul(pidArg, NULL, 0);
    }
    publish(published);

    const pid_t command = fork();
    if (command == 0) {
        execvp(argv[i + 1], argv + i + 1);
        die(argv[i + 1]);
    }
    int status = 0;
    waitpid(command, &status, 0);
    if (served)
        kill(served, SIGKILL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
