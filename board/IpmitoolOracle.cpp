#include "IpmitoolOracle.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Tasks.h"
#include "hrxipmi/bytes.h"

namespace hrxboard {

namespace {

constexpr const char *kTask = "ipmitool-oracle";
constexpr size_t kHeaderBytes = 8;
// The reply may come this long after the run's own limit.
constexpr int kReplySlackMs = 10000;
// How often the service looks for the runs that have ended.
constexpr int kReapMs = 20;

OracleRun refused(const std::string &why)
{
    OracleRun run;
    run.output = std::string(kTask) + ": refused: " + why + "\n";
    return run;
}

// The request's strings; false (why in *why) when it is not one.
bool parseRequest(const uint8_t *message, size_t size, std::vector<std::string> *strings, std::string *why)
{
    if (size == 0 || message[size - 1] != '\0') {
        *why = "a request ends with a NUL";
        return false;
    }
    for (size_t at = 0; at < size;) {
        const std::string s(reinterpret_cast<const char *>(message + at));
        if (s.find('/') != std::string::npos) {
            *why = "an argument or file name holds '/'";
            return false;
        }
        strings->push_back(s);
        at += s.size() + 1;
    }
    if (strings->size() > 1 + kOracleArgsMax) {
        *why = "more than " + std::to_string(kOracleArgsMax) + " arguments";
        return false;
    }
    const std::vector<std::string> args(strings->begin() + 1, strings->end());
    return ipmitoolRequestAllowed(args, (*strings)[0], why);
}

// A byte as the peer may write it: 0x and two hex digits, or decimal
// without a leading zero, so that ipmitool reads the value checked here.
bool byteArgument(const std::string &text, unsigned *value)
{
    const bool hex = text.size() == 4 && text[0] == '0' && text[1] == 'x' && isxdigit(uint8_t(text[2])) &&
                     isxdigit(uint8_t(text[3]));
    bool decimal = !text.empty() && text.size() <= 3 && (text[0] != '0' || text.size() == 1);
    for (const char c : text)
        decimal = decimal && isdigit(uint8_t(c));
    if (!hex && !decimal)
        return false;
    *value = unsigned(strtoul(text.c_str(), nullptr, hex ? 16 : 10));
    return *value <= 0xFF;
}

// The raw commands that may be sent: net function, command, and the data
// bytes (-1: any byte).
struct RawCommand {
    unsigned netFn, cmd;
    std::vector<int> data;
};

const RawCommand kRawCommands[] = {
    {0x00, 0x02, {0x04}},  // Chassis Control: diagnostic interrupt
    {0x04, 0x27, {-1}},    // Get Sensor Thresholds
    {0x04, 0x2A, {}},      // Re-arm Sensor Events, without data
    {0x04, 0x2D, {-1}},    // Get Sensor Reading
    {0x06, 0x04, {}},      // Get Self Test Results
};

bool rawAllowed(const std::vector<std::string> &args)
{
    std::vector<unsigned> bytes;
    for (size_t i = 1; i < args.size(); i++) {
        unsigned value;
        if (!byteArgument(args[i], &value))
            return false;
        bytes.push_back(value);
    }
    for (const RawCommand &raw : kRawCommands) {
        if (bytes.size() != 2 + raw.data.size() || bytes[0] != raw.netFn || bytes[1] != raw.cmd)
            continue;
        bool fits = true;
        for (size_t i = 0; i < raw.data.size(); i++)
            fits = fits && (raw.data[i] < 0 || unsigned(raw.data[i]) == bytes[2 + i]);
        if (fits)
            return true;
    }
    return false;
}

// The commands that are served, word for word.
const std::vector<std::string> kFixedCommands[] = {
    {"chassis", "power", "status"}, {"mc", "info"},  {"sdr", "info"},
    {"sdr", "elist", "all"},        {"sel", "info"}, {"sel", "list"},
};

}  // namespace

bool ipmitoolRequestAllowed(const std::vector<std::string> &args, const std::string &wantedFile, std::string *why)
{
    for (const std::string &arg : args)
        if (!arg.empty() && arg[0] == '-') {
            // ipmitool takes its options anywhere, and the last of a
            // repeated one: the wrapper's own would be replaced.
            *why = "an option (" + arg + "): the wrapper's are the only ones";
            return false;
        }
    bool allowed = false;
    for (const std::vector<std::string> &fixed : kFixedCommands)
        allowed = allowed || args == fixed;
    if (args.size() >= 3 && args[0] == "sdr" && args[1] == "get")
        allowed = true;
    unsigned device;
    const bool fruRead = args.size() == 4 && args[0] == "fru" && args[1] == "read" && byteArgument(args[2], &device) &&
                         !args[3].empty() && args[3] == wantedFile;
    allowed = allowed || fruRead || (args.size() >= 3 && args[0] == "raw" && rawAllowed(args));
    if (!allowed) {
        *why =
            "not a command that is served (chassis power status, mc info, sdr info|elist all|get NAME..., "
            "sel info|list, fru read N FILE, raw of the few commands in the oracle's table)";
        return false;
    }
    if (!wantedFile.empty() && !fruRead) {
        *why = "a file back from a command that writes none";
        return false;
    }
    return true;
}

namespace {

// Up to max bytes of fd into *to, by the deadline; the rest of what the
// run writes is read and dropped, noted at the end of the output.
// False when the deadline passed before the end of the output.
bool collectOutput(int fd, std::string *to, int64_t deadline)
{
    bool cut = false;
    char buf[4096];
    for (;;) {
        // Worked out afresh each round, so a program that keeps writing a little at a time can't
        // stretch the limit. A poll that times out or is interrupted comes back here too.
        const int64_t left = deadline - monotonicMs();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, int(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // With 32000 bytes held, room is 768: a read of 4096 appends 768 and sets cut. Later reads
        // append nothing but still drain the pipe, so the program doesn't block on a full one and
        // can finish.
        const size_t room = kOracleOutputMax - to->size();
        to->append(buf, size_t(got) < room ? size_t(got) : room);
        cut = cut || size_t(got) > room;
    }
    if (cut)
        *to += "\noutput cut at " + std::to_string(kOracleOutputMax) + " bytes\n";
    return true;
}

// The file the run left under its name in dir, at most kOracleFileMax
// bytes; a link is not followed.
std::string takeFile(const std::string &dir, const std::string &name, std::string *output)
{
    std::string bytes;
    const int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buf[4096];
    ssize_t got;
    // Reads on until the limit is passed, which tells a file of exactly 16384 bytes (kept whole)
    // from a longer one: 20000 bytes are read as 20000, then cut to 16384.
    while (bytes.size() <= kOracleFileMax && (got = read(fd, buf, sizeof buf)) > 0)
        bytes.append(buf, size_t(got));
    close(fd);
    if (bytes.size() > kOracleFileMax) {
        bytes.resize(kOracleFileMax);
        *output += std::string(kTask) + ": " + name + " cut at " + std::to_string(kOracleFileMax) + " bytes\n";
    }
    return bytes;
}

// Whatever the run left in dir, and dir.
void removeScratch(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (const struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    // A failure here is only logged; the run's result stands.
    if (rmdir(dir.c_str()) != 0)
        fprintf(stderr, "%s: cannot remove %s: %s\n", kTask, dir.c_str(), strerror(errno));
}

// program with the arguments, in a scratch directory of its own, its
// output collected and the wanted file taken, within the time limit.
OracleRun runProgram(const std::string &stateDir, const std::string &program, const std::vector<std::string> &strings,
                     int runLimitMs)
{
    std::string scratch = stateDir + "/oracle.XXXXXX";
    if (!mkdtemp(&scratch[0]))
        return refused(std::string("no scratch directory: ") + strerror(errno));
    std::vector<std::string> argv(strings);
    // Replaces the file name in slot 0, so the peer's strings start at argv[1] and can't choose
    // the program.
    argv[0] = program;
    OracleRun run = runCaptured(argv, scratch.c_str(), runLimitMs);
    // Must come before removeScratch, which deletes the file.
    if (!strings[0].empty())
        run.file = takeFile(scratch, strings[0], &run.output);
    removeScratch(scratch);
    return run;
}

// The runs that have ended: their peers are served again, or dropped
// when the reply did not reach them.
void reapRuns(std::map<pid_t, int> *runs, RelayServer *server)
{
    int status = 0;
    pid_t pid;
    while (!runs->empty() && (pid = waitpid(-1, &status, WNOHANG)) > 0) {
        const auto run = runs->find(pid);
        if (run == runs->end())
            continue;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            server->release(run->second);
        else
            server->drop(run->second, "did not take its reply");
        runs->erase(run);
    }
}

void storeRun(const OracleRun &run, std::vector<uint8_t> *message)
{
    message->resize(kHeaderBytes);
    hrxipmi::storeMsbFirst32(message->data(), uint32_t(run.status));
    hrxipmi::storeMsbFirst32(message->data() + 4, uint32_t(run.output.size()));
    message->insert(message->end(), run.output.begin(), run.output.end());
    message->insert(message->end(), run.file.begin(), run.file.end());
}

}  // namespace

OracleRun runCaptured(const std::vector<std::string> &argv, const char *dir, int limitMs)
{
    OracleRun run;
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) {
        run.output = std::string("cannot run: ") + (argv.empty() ? "no program" : strerror(errno)) + "\n";
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that the time limit ends whatever it starts.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        const int none = open("/dev/null", O_RDONLY);
        if ((dir && chdir(dir) != 0) || none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0)
            _exit(127);
        execvp(args[0], args.data());
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        run.output = std::string("cannot start ") + argv[0] + ": " + strerror(errno) + "\n";
        return run;
    }
    setpgid(pid, pid);
    // The limit holds for the program's end too: one that closes its
    // output and goes on is no less stuck.
    const int64_t deadline = monotonicMs() + limitMs;
    const bool outputEnded = collectOutput(out[0], &run.output, deadline);
    close(out[0]);
    int status = 0;
    pid_t reaped = 0;
    while (outputEnded && (reaped = waitpid(pid, &status, WNOHANG)) == 0 && monotonicMs() < deadline)
        usleep(10000);
    if (reaped != pid) {
        run.output += argv[0] + ": no end within " + std::to_string(limitMs) + " ms, killed\n";
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

int serveIpmitoolOracle(const std::string &stateDir, const RelayLink &listening, const std::string &program,
                        int runLimitMs)
{
    announceReady(stateDir, kTask);
    RelayServer server(listening, kTask);
    std::vector<uint8_t> message(kRelayMessageMax);
    std::vector<uint8_t> reply;
    std::map<pid_t, int> runs;  // a run's process, and whose request it serves
    while (!stopRequested()) {
        reapRuns(&runs, &server);
        size_t size = 0;
        const int peer = server.receive(message.data(), runs.empty() ? -1 : kReapMs, &size);
        if (peer < 0)
            continue;
        std::vector<std::string> strings;
        std::string why;
        if (!parseRequest(message.data(), size, &strings, &why)) {
            fprintf(stderr, "%s: a request refused: %s\n", kTask, why.c_str());
            storeRun(refused(why), &reply);
            server.send(peer, reply.data(), reply.size());
            continue;
        }
        // The run goes on in a process of its own, which sends the reply:
        // the other peers are served meanwhile, and this one's next
        // request waits for it.
        server.hold(peer);
        const pid_t child = fork();
        if (child == 0) {
            server.keepOnly(peer);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            const OracleRun run = runProgram(stateDir, program, strings, runLimitMs);
            fprintf(stderr, "%s: a run of %zu arguments: status %d, %zu bytes of output\n", kTask, strings.size() - 1,
                    run.status, run.output.size());
            storeRun(run, &reply);
            _exit(sendRelayMessage(server.link(peer), reply.data(), reply.size()) ? 0 : 1);
        }
        if (child < 0) {
            server.release(peer);
            storeRun(refused(std::string("no process for the run: ") + strerror(errno)), &reply);
            server.send(peer, reply.data(), reply.size());
            continue;
        }
        runs[child] = peer;
    }
    for (const auto &run : runs)
        kill(run.first, SIGTERM);
    for (const auto &run : runs)
        while (waitpid(run.first, nullptr, 0) < 0 && errno == EINTR) {
        }
    return 0;
}

bool askIpmitoolOracle(const RelayLink &link, const std::vector<std::string> &args, const std::string &wantedFile,
                       OracleRun *run)
{
    *run = OracleRun();
    std::vector<uint8_t> message(wantedFile.begin(), wantedFile.end());
    message.push_back('\0');
    for (const std::string &arg : args) {
        message.insert(message.end(), arg.begin(), arg.end());
        message.push_back('\0');
    }
    if (message.size() > kRelayMessageMax || !sendRelayMessage(link, message.data(), message.size())) {
        run->output = "the request did not go to the ipmitool oracle";
        return false;
    }
    message.resize(kRelayMessageMax);
    const ssize_t size = receiveRelayMessage(link, message.data(), kOracleRunLimitMs + kReplySlackMs);
    const uint32_t outputSize = size >= ssize_t(kHeaderBytes) ? hrxipmi::loadMsbFirst32(message.data() + 4) : 0;
    if (size < ssize_t(kHeaderBytes) || outputSize > size_t(size) - kHeaderBytes) {
        run->output = "no reply from the ipmitool oracle that makes sense";
        return false;
    }
    const char *at = reinterpret_cast<const char *>(message.data()) + kHeaderBytes;
    run->status = int32_t(hrxipmi::loadMsbFirst32(message.data()));
    run->output.assign(at, outputSize);
    run->file.assign(at + outputSize, size_t(size) - kHeaderBytes - outputSize);
    return true;
}

}  // namespace hrxboard
