/*
 * Runs a command-line program for a peer on a relay link and sends back what it produced. In the
 * service loop a message goes through parseRequest, runProgram and storeRun; a message that fails
 * parsing still gets a reply, so requests and replies stay paired. runProgram wraps runCaptured,
 * which does the fork, the collecting and the reaping, in a scratch directory that lives for that
 * run alone. askIpmitoolOracle is the client end: it builds the request that parseRequest splits
 * and unpacks the layout that storeRun writes, so each pair must change together.
 */
#include "IpmitoolOracle.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Tasks.h"
#include "hrx/bytes.h"

namespace hrxboard {

namespace {

constexpr const char *kTask = "ipmitool-oracle";
// The two 4-byte numbers, status and output size, that storeRun puts before the output.
constexpr size_t kHeaderBytes = 8;
// The reply may come this long after the run's own limit.
constexpr int kReplySlackMs = 10000;

OracleRun refused(const std::string &why)
{
    OracleRun run;
    run.output = std::string(kTask) + ": refused: " + why + "\n";
    return run;
}

// The request's strings; false (why in *why) when it is not one.
bool parseRequest(const uint8_t *message, size_t size, std::vector<std::string> *strings, std::string *why)
{
    // The final NUL bounds the loop below: each string is built up to its NUL, so without one the
    // last would read past the message.
    if (size == 0 || message[size - 1] != '\0') {
        *why = "a request ends with a NUL";
        return false;
    }
    // The first string is the wanted file's name, possibly empty. The 10 bytes "\0sdr\0list\0"
    // give "", "sdr" and "list", with at going 0, 1, 5, 10.
    for (size_t at = 0; at < size;) {
        const std::string s(reinterpret_cast<const char *>(message + at));
        if (s.find('/') != std::string::npos) {
            *why = "an argument or file name holds '/'";
            return false;
        }
        strings->push_back(s);
        at += s.size() + 1;
    }
    // The 1 is for the file name, so 65 strings pass and 66 are refused.
    if (strings->size() > 1 + kOracleArgsMax) {
        *why = "more than " + std::to_string(kOracleArgsMax) + " arguments";
        return false;
    }
    return true;
}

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

// The file's size isn't sent: the reader takes whatever follows the output. The resize also drops
// the previous reply, as the service reuses one buffer. A refused run starts with ff ff ff ff, for
// -1.
void storeRun(const OracleRun &run, std::vector<uint8_t> *message)
{
    message->resize(kHeaderBytes);
    hrx::storeMsbFirst32(message->data(), uint32_t(run.status));
    hrx::storeMsbFirst32(message->data() + 4, uint32_t(run.output.size()));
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
        // exec resets caught signals by itself but leaves ignored ones ignored, so both are set
        // back here.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        const int none = open("/dev/null", O_RDONLY);
        if ((dir && chdir(dir) != 0) || none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0)
            _exit(127);
        // Returns only on failure. Standard error is the pipe by now, so the message reaches the
        // caller as output, with status 127.
        execvp(args[0], args.data());
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // While this process held a write end, read would never report the end of the output and each
    // run would last until its deadline.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        run.output = std::string("cannot start ") + argv[0] + ": " + strerror(errno) + "\n";
        return run;
    }
    // Set on both sides of the fork, so the group exists whichever process runs first; kill(-pid)
    // below depends on it.
    setpgid(pid, pid);
    // The limit holds for the program's end too: one that closes its
    // output and goes on is no less stuck.
    const int64_t deadline = monotonicMs() + limitMs;
    const bool outputEnded = collectOutput(out[0], &run.output, deadline);
    close(out[0]);
    int status = 0;
    pid_t reaped = 0;
    // Skipped when the output hit the deadline: reaped stays 0 and the kill follows.
    while (outputEnded && (reaped = waitpid(pid, &status, WNOHANG)) == 0 && monotonicMs() < deadline)
        usleep(10000);
    if (reaped != pid) {
        run.output += argv[0] + ": no end within " + std::to_string(limitMs) + " ms, killed\n";
        kill(-pid, SIGKILL);
        // The wait can block, since SIGKILL can't be caught or ignored.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Exit code 1 gives 1; a run killed at its limit gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

int serveIpmitoolOracle(const std::string &stateDir, const RelayLink &listening, const std::string &program,
                        int runLimitMs)
{
    announceReady(stateDir, kTask);
    std::vector<uint8_t> message(kRelayMessageMax);
    std::vector<uint8_t> reply;
    while (!stopRequested()) {
        const RelayLink peer = acceptRelay(listening, kTask);
        if (peer.fd < 0)
            continue;
        while (!stopRequested()) {
            const ssize_t size = receiveRelayMessage(peer, message.data(), -1);
            if (size == 0)
                break;
            if (size < 0)
                continue;
            std::vector<std::string> strings;
            std::string why;
            OracleRun run;
            if (parseRequest(message.data(), size_t(size), &strings, &why)) {
                run = runProgram(stateDir, program, strings, runLimitMs);
                fprintf(stderr, "%s: a run of %zu arguments: status %d, %zu bytes of output\n", kTask,
                        strings.size() - 1, run.status, run.output.size());
            } else {
                run = refused(why);
                fprintf(stderr, "%s: a request refused: %s\n", kTask, why.c_str());
            }
            storeRun(run, &reply);
            // A failed send ends this connection only; the outer loop goes on to the next peer.
            if (!sendRelayMessage(peer, reply.data(), reply.size()))
                break;
        }
        close(peer.fd);
    }
    return 0;
}

bool askIpmitoolOracle(const RelayLink &link, const std::vector<std::string> &args, const std::string &wantedFile,
                       OracleRun *run)
{
    *run = OracleRun();
    std::vector<uint8_t> message(wantedFile.begin(), wantedFile.end());
    // Added even when no file is wanted, or the first argument would be taken for the file name.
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
    const uint32_t outputSize = size >= ssize_t(kHeaderBytes) ? hrx::loadMsbFirst32(message.data() + 4) : 0;
    // The size test comes first, so the subtraction can't wrap. In a 20-byte reply an output size
    // of 12 is accepted, with an empty file, and 13 is refused.
    if (size < ssize_t(kHeaderBytes) || outputSize > size_t(size) - kHeaderBytes) {
        run->output = "no reply from the ipmitool oracle that makes sense";
        return false;
    }
    const char *at = reinterpret_cast<const char *>(message.data()) + kHeaderBytes;
    run->status = int32_t(hrx::loadMsbFirst32(message.data()));
    run->output.assign(at, outputSize);
    run->file.assign(at + outputSize, size_t(size) - kHeaderBytes - outputSize);
    return true;
}

}  // namespace hrxboard
