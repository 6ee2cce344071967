/* The demo board's tasks on the system tier's machine, around one
 * program, as board/board.sh starts them on a build machine: the engine
 * and the bridge stay on the build machine, which the queue relay
 * reaches through the machine's network. The init runs it as a program,
 * in namespaces of its own (a fresh /var and /conf); there is no shell.
 *
 *   hrx-system-board --relay HOST:PORT --oracle HOST:PORT --platform NAME PROGRAM [ARG]...
 *
 * It binds /board/conf (the board's files, which hrx-board prepare made
 * on the build machine) on /conf, starts the tasks of /board/hrx-board in
 * the board's order, each ready (STATE/NAME.ready) before the next, with
 * its log in STATE/NAME.log (STATE is /var/run/board), runs PROGRAM on
 * the board and stops the tasks. PROGRAM finds the board's tool (hrx) in
 * /board, on its PATH, and ipmitool on the build machine at the --oracle
 * address (HRX_BOARD_ORACLE). Its status is PROGRAM's, or 1 when a
 * task does not start; when it is not 0, every task's log follows. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define STATE "/var/run/board"
#define TASKS "/board/hrx-board"

enum { kPathMax = 256, kReadyLimitMs = 30000, kStopLimitMs = 5000, kPollMs = 20 };

struct Task {
    const char *name;
    pid_t pid;
};

/* The board's order: the message handler's relay first (the BMC core
 * publishes its pid), then the BMC core (the tasks' pipes, the NVR
 * image), then the tasks that use them. */
static struct Task tasks[] = {
    {"queue-relay", 0}, {"bmc-core", 0}, {"chassis-control", 0}, {"pef", 0}, {"sensor-monitor", 0},
};
enum { kTaskCount = sizeof tasks / sizeof tasks[0] };

static void sleepMs(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static void statePath(char *path, const char *name, const char *suffix)
{
    snprintf(path, kPathMax, STATE "/%s%s", name, suffix);
}

/* A task's name for a pid that ended, or NULL. */
static struct Task *taskOf(pid_t pid)
{
    for (int i = 0; i < kTaskCount; ++i)
        if (tasks[i].pid == pid)
            return &tasks[i];
    return NULL;
}

/* Reaps whatever has ended without waiting, saying which task it was. */
static void reapEnded(void)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        struct Task *task = taskOf(pid);
        if (!task)
            continue;
        fprintf(stderr, "hrx-system-board: %s ended (%s %d)\n", task->name, WIFEXITED(status) ? "status" : "signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        task->pid = 0;
    }
}

/* A program started with argv, its output to log (NULL: ours); its pid,
 * or -1 with the reason told under name. */
static pid_t spawn(const char *name, char *const argv[], const char *log)
{
    pid_t pid = fork();
    if (pid == 0) {
        int out = log ? open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(argv[0], argv);
        fprintf(stderr, "hrx-system-board: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    if (pid < 0)
        fprintf(stderr, "hrx-system-board: cannot start %s: %s\n", name, strerror(errno));
    return pid;
}

static pid_t start(struct Task *task, char *const argv[])
{
    char log[kPathMax];
    statePath(log, task->name, ".log");
    pid_t pid = spawn(task->name, argv, log);
    task->pid = pid > 0 ? pid : 0;
    return pid;
}

/* The task started, with one option of its own (or none: NULL), and
 * ready: 0 when it is. */
static int startReady(struct Task *task, const char *option, const char *value)
{
    char *argv[] = {TASKS, (char *)task->name, "--state", STATE, (char *)option, (char *)value, NULL};
    if (start(task, argv) <= 0)
        return -1;
    char ready[kPathMax];
    statePath(ready, task->name, ".ready");
    for (int waited = 0; waited < kReadyLimitMs; waited += kPollMs) {
        if (access(ready, F_OK) == 0)
            return 0;
        reapEnded();
        if (task->pid == 0)
            break;
        sleepMs(kPollMs);
    }
    fprintf(stderr, "hrx-system-board: %s did not start\n", task->name);
    return -1;
}

static void showLogs(void)
{
    for (int i = 0; i < kTaskCount; ++i) {
        char log[kPathMax];
        statePath(log, tasks[i].name, ".log");
        FILE *f = fopen(log, "r");
        if (!f)
            continue;
        fprintf(stderr, "hrx-system-board: ---- log of %s\n", tasks[i].name);
        char line[512];
        while (fgets(line, sizeof line, f))
            fputs(line, stderr);
        fclose(f);
    }
}

/* Every task asked to stop, then killed if it has not within the limit. */
static void stopTasks(void)
{
    for (int i = 0; i < kTaskCount; ++i)
        if (tasks[i].pid > 0)
            kill(tasks[i].pid, SIGTERM);
    for (int waited = 0;; waited += kPollMs) {
        reapEnded();
        int running = 0;
        for (int i = 0; i < kTaskCount; ++i)
            running += tasks[i].pid > 0;
        if (!running)
            return;
        if (waited >= kStopLimitMs) {
            for (int i = 0; i < kTaskCount; ++i)
                if (tasks[i].pid > 0) {
                    fprintf(stderr, "hrx-system-board: %s did not stop, killed\n", tasks[i].name);
                    kill(tasks[i].pid, SIGKILL);
                }
        }
        sleepMs(kPollMs);
    }
}

/* Runs the program to its end, noting any task that ends meanwhile; its
 * exit status, or 128 + the signal that ended it. */
static int runProgram(char *const argv[])
{
    pid_t pid = spawn(argv[0], argv, NULL);
    if (pid < 0)
        return 1;
    for (;;) {
        int status;
        pid_t done = wait(&status);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return 1;
        struct Task *task = taskOf(done);
        if (task) {
            fprintf(stderr, "hrx-system-board: %s ended while %s ran\n", task->name, argv[0]);
            task->pid = 0;
        }
    }
}

static int usage(void)
{
    fprintf(stderr, "hrx-system-board: --relay HOST:PORT --oracle HOST:PORT --platform NAME PROGRAM [ARG]...\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 8 || strcmp(argv[1], "--relay") != 0 || strcmp(argv[3], "--oracle") != 0 ||
        strcmp(argv[5], "--platform") != 0)
        return usage();
    const char *relay = argv[2];
    const char *oracle = argv[4];
    const char *platform = argv[6];
    setvbuf(stderr, NULL, _IOLBF, 0);

    /* What board.sh gives the programs on a board: the place the test
     * programs check for, the board's state and platform, the tool. */
    setenv("HRX_SANDBOX_NET", "1", 1);
    setenv("HRX_BOARD_STATE", STATE, 1);
    setenv("HRX_BOARD_ARCH", "system", 1);
    setenv("HRX_PLATFORM_NAME", platform, 1);
    setenv("HRX_BOARD_ORACLE", oracle, 1);
    setenv("PATH", "/board", 1);

    if (mount("/board/conf", "/conf", NULL, MS_BIND, NULL) != 0) {
        fprintf(stderr, "hrx-system-board: cannot bind /board/conf on /conf: %s\n", strerror(errno));
        return 1;
    }
    if (mkdir(STATE, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "hrx-system-board: cannot make " STATE ": %s\n", strerror(errno));
        return 1;
    }
    char sdrFile[kPathMax];
    snprintf(sdrFile, sizeof sdrFile, "/conf/%s-sdr.dat", platform);

    int status = 1;
    char handler[16] = "";
    if (startReady(&tasks[0], "--relay-tcp", relay) == 0) {
        snprintf(handler, sizeof handler, "%d", (int)tasks[0].pid);
        if (startReady(&tasks[1], "--handler-pid", handler) == 0 && startReady(&tasks[2], NULL, NULL) == 0 &&
            startReady(&tasks[3], NULL, NULL) == 0 && startReady(&tasks[4], "--sdr-file", sdrFile) == 0) {
            fprintf(stderr, "hrx-system-board: up (the bridge on %s)\n", relay);
            status = runProgram(argv + 7);
        }
    }
    stopTasks();
    if (status != 0)
        showLogs();
    return status;
}
