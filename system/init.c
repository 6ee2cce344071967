/* The first process of the system tier's machine. It mounts what the
 * programs need, runs each program of /system/run in mount, IPC and
 * process namespaces of its own (a fresh /var, /var/run, /conf and /tmp,
 * no System V object of another program), prints one line per program
 * on the console, with the program's output when it failed, and powers
 * the machine off.
 *
 * /system/run, one entry a line:
 *   interface NAME [ADDRESS/BITS]
 *                   a network interface to bring up before the programs
 *                   run, with that IPv4 address (lo takes its own)
 *   limit SECONDS   the time each program may take (600 without one)
 *   output all      every program's output on the console, not only a
 *                   failing one's
 *   arg ARGUMENT    passed to every program, in order
 *   program PATH    a program to run, in its own directory
 *
 * Its lines start with "hrx-system:", the last one is
 * "hrx-system: N of M programs passed"; system/run.sh reads them. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxPrograms = 64, kMaxArgs = 32, kMaxInterfaces = 4, kLineMax = 1024 };

struct Run {
    unsigned limit;
    int showAllOutput;
    int programCount;
    int argCount;
    int interfaceCount;
    char *programs[kMaxPrograms];
    char *args[kMaxArgs];
    char *interfaces[kMaxInterfaces];
};

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void say(const char *format, ...)
{
    char line[kLineMax];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n > sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    /* One write per line: a line never mixes with the kernel's. */
    if (write(STDOUT_FILENO, line, (size_t)n) < 0)
        return;
}

static void mountOrSay(const char *source, const char *target, const char *type, unsigned long flags,
                       const char *options)
{
    mkdir(target, 0755);
    if (mount(source, target, type, flags, options) != 0)
        say("hrx-system: cannot mount %s on %s: %s", type, target, strerror(errno));
}

static int readRun(const char *path, struct Run *run)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        say("hrx-system: cannot open %s: %s", path, strerror(errno));
        return -1;
    }
    run->limit = 600;
    char line[kLineMax];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        char *value = strchr(line, ' ');
        if (!value)
            continue;
        *value++ = 0;
        if (strcmp(line, "limit") == 0) {
            run->limit = (unsigned)strtoul(value, NULL, 10);
        } else if (strcmp(line, "output") == 0 && strcmp(value, "all") == 0) {
            run->showAllOutput = 1;
        } else if (strcmp(line, "arg") == 0 && run->argCount < kMaxArgs) {
            run->args[run->argCount++] = strdup(value);
        } else if (strcmp(line, "interface") == 0 && run->interfaceCount < kMaxInterfaces) {
            run->interfaces[run->interfaceCount++] = strdup(value);
        } else if (strcmp(line, "program") == 0 && run->programCount < kMaxPrograms) {
            run->programs[run->programCount++] = strdup(value);
        } else {
            say("hrx-system: %s: cannot take \"%s %s\"", path, line, value);
            fclose(f);
            return -1;
        }
    }
    fclose(f);
    return 0;
}

/* An IPv4 address and its netmask as ifreq takes them. */
static int setAddress(int s, struct ifreq *ifr, unsigned long request, in_addr_t address)
{
    struct sockaddr_in *in = (struct sockaddr_in *)&ifr->ifr_addr;
    memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = address;
    return ioctl(s, request, ifr);
}

/* "NAME" or "NAME ADDRESS/BITS": the interface up, with that address.
 * 0 when it is. */
static int bringUp(const char *entry)
{
    char name[IFNAMSIZ] = {0};
    char address[32] = {0};
    unsigned bits = 0;
    const int fields = sscanf(entry, "%15s %31[0-9.]/%u", name, address, &bits);
    struct in_addr in;
    if ((fields == 1 && strchr(entry, ' ')) || fields == 2 ||
        (fields == 3 && (bits > 32 || inet_pton(AF_INET, address, &in) != 1))) {
        say("hrx-system: cannot take interface \"%s\"", entry);
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        say("hrx-system: no socket for %s: %s", name, strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    int failed = 0;
    if (fields == 3) {
        const in_addr_t mask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
        failed = setAddress(s, &ifr, SIOCSIFADDR, in.s_addr) != 0 || setAddress(s, &ifr, SIOCSIFNETMASK, mask) != 0;
    }
    if (!failed && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        failed = ioctl(s, SIOCSIFFLAGS, &ifr) != 0;
    } else {
        failed = 1;
    }
    if (failed)
        say("hrx-system: cannot bring %s up: %s", entry, strerror(errno));
    close(s);
    return failed ? -1 : 0;
}

/* As pid 1 of the program's process namespace: the program's own
 * directories, then the program as its child, whose status becomes
 * this process's; every orphan of the program is reaped meanwhile, and
 * whatever is left dies with this process when it exits. */
static void becomeProgramsInit(const struct Run *run, const char *program, const char *output)
{
    mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
    mountOrSay("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL);
    mountOrSay("hrx-var", "/var", "tmpfs", 0, "mode=0755");
    mountOrSay("hrx-conf", "/conf", "tmpfs", 0, "mode=0755");
    mountOrSay("hrx-tmp", "/tmp", "tmpfs", 0, "mode=1777");
    mkdir("/var/run", 0755);

    pid_t child = fork();
    if (child == 0) {
        /* Nothing waits on the console for input. */
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) {
            dup2(in, STDIN_FILENO);
            close(in);
        }
        int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            close(out);
        }
        char directory[kLineMax];
        snprintf(directory, sizeof directory, "%s", program);
        char *slash = strrchr(directory, '/');
        if (slash && slash != directory) {
            *slash = 0;
            if (chdir(directory) != 0)
                fprintf(stderr, "hrx-system: cannot enter %s: %s\n", directory, strerror(errno));
        }
        char *argv[kMaxArgs + 2];
        argv[0] = (char *)program;
        for (int i = 0; i < run->argCount; ++i)
            argv[i + 1] = run->args[i];
        argv[run->argCount + 1] = NULL;
        // Each program's namespaces are its sandbox, as tests/sandbox.sh
        // makes one on a build machine: the test programs check for it.
        char *envp[] = {"PATH=/usr/bin:/bin", "HOME=/tmp", "TMPDIR=/tmp", "HRX_IN_SANDBOX=1", NULL};
        execve(program, argv, envp);
        fprintf(stderr, "hrx-system: cannot run %s: %s\n", program, strerror(errno));
        _exit(127);
    }
    if (child < 0)
        _exit(126);
    for (;;) {
        int status;
        pid_t done = wait(&status);
        if (done == child)
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (done < 0 && errno != EINTR)
            _exit(126);
    }
}

static void copyToConsole(const char *path)
{
    int in = open(path, O_RDONLY);
    if (in < 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(STDOUT_FILENO, buf, (size_t)n) < 0)
            break;
    close(in);
}

static void onAlarm(int signo)
{
    (void)signo;
}

static double secondsSince(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Runs one program to its end or its time limit: 1 when it passed. */
static int runProgram(const struct Run *run, const char *program)
{
    const char *name = strrchr(program, '/') ? strrchr(program, '/') + 1 : program;
    char output[kLineMax];
    snprintf(output, sizeof output, "/run/%s.out", name);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    /* A fork into new namespaces: its child is pid 1 of its own. */
    pid_t pid = (pid_t)syscall(SYS_clone, CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        becomeProgramsInit(run, program, output);
    if (pid < 0) {
        say("hrx-system: FAIL %s (cannot make its namespaces: %s)", name, strerror(errno));
        return 0;
    }
    alarm(run->limit);
    int status = 0;
    int timedOut = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            break;
        /* Killing the namespace's pid 1 kills every process in it. */
        timedOut = 1;
        kill(pid, SIGKILL);
    }
    alarm(0);
    /* What the program's namespace left to this process. */
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }

    double seconds = secondsSince(&start);
    int passed = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!passed || run->showAllOutput) {
        say("hrx-system: ---- output of %s", name);
        copyToConsole(output);
    }
    if (passed) {
        say("hrx-system: PASS %s (%.1f s)", name, seconds);
    } else {
        if (timedOut)
            say("hrx-system: FAIL %s (no end after %u s)", name, run->limit);
        else
            say("hrx-system: FAIL %s (exit status %d, %.1f s)", name, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                seconds);
    }
    unlink(output);
    return passed;
}

int main(void)
{
    mountOrSay("devtmpfs", "/dev", "devtmpfs", MS_NOSUID, "mode=0755");
    mountOrSay("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL);
    mountOrSay("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL);
    mountOrSay("hrx-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

    struct sigaction alarmAction;
    memset(&alarmAction, 0, sizeof alarmAction);
    alarmAction.sa_handler = onAlarm; /* no SA_RESTART: the wait stops */
    sigaction(SIGALRM, &alarmAction, NULL);

    struct Run run;
    memset(&run, 0, sizeof run);
    int passed = 0;
    int ready = readRun("/system/run", &run) == 0;
    for (int i = 0; ready && i < run.interfaceCount; ++i)
        ready = bringUp(run.interfaces[i]) == 0;
    if (ready) {
        say("hrx-system: %d programs, page size %ld", run.programCount, sysconf(_SC_PAGESIZE));
        for (int i = 0; i < run.programCount; ++i)
            passed += runProgram(&run, run.programs[i]);
        say("hrx-system: %d of %d programs passed", passed, run.programCount);
    }
    sync();
    reboot(RB_POWER_OFF);
    say("hrx-system: cannot power off: %s", strerror(errno));
    for (;;)
        pause();
}
