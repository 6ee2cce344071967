// Failing services: every system call and host service that the library
// relies on is made to fail, one call at a time, in every function that
// makes it. This executable replaces them (it comes first in symbol
// lookup); a replacement passes the call on unless it is the one armed
// to fail and it comes from the library itself.
//
// For each function a clean run records the library's calls in order;
// then, for each of them, a fresh child process runs the function again
// with that call failing and checks the result, the log lines, the
// descriptors, the attachments, mutex 0 and the caller's memory.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxsim::Reply;
using hrxsim::SimBmc;
using hrxtest::LogCapture;

namespace {

enum Service {
    kShmget,
    kShmat,
    kShmdt,
    kOpen,
    kLseek,
    kRead,
    kWrite,
    kStat,
    kPostMsg,
    kPostMsgNonBlock,
    kGetMsg,
    kFileLockWrite,
    kFileUnlock,
};

const char *const kServiceNames[] = {"shmget", "shmat", "shmdt", "open", "lseek", "read", "write",
                                     "stat", "PostMsg", "PostMsgNonBlock", "GetMsg", "file_lock_write",
                                     "file_unlock"};

struct LibraryCall {
    Service service;
    std::string path;  // open and stat only

    std::string name() const { return path.empty() ? kServiceNames[service] : std::string(kServiceNames[service]) + " " + path; }
};

// The library's calls of this run, and the one of them to fail.
std::vector<LibraryCall> trace;
long failAt = -1;
bool tracing = false;

bool fromLibrary(const void *caller)
{
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname && strstr(info.dli_fname, "libHRXAPI") != nullptr;
}

bool failHere(Service service, const void *caller, const char *path = nullptr)
{
    if (!tracing || !fromLibrary(caller))
        return false;
    trace.push_back({service, path ? path : ""});
    return long(trace.size()) - 1 == failAt;
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

int shmget(key_t key, size_t size, int flags)
{
    static auto real = next<int (*)(key_t, size_t, int)>("shmget");
    if (failHere(kShmget, CALLER)) {
        errno = ENOENT;
        return -1;
    }
    return real(key, size, flags);
}

void *shmat(int id, const void *address, int flags)
{
    static auto real = next<void *(*)(int, const void *, int)>("shmat");
    if (failHere(kShmat, CALLER)) {
        errno = EINVAL;
        return reinterpret_cast<void *>(-1);
    }
    return real(id, address, flags);
}

int shmdt(const void *address)
{
    static auto real = next<int (*)(const void *)>("shmdt");
    if (failHere(kShmdt, CALLER)) {
        errno = EINVAL;
        return -1;
    }
    return real(address);
}

static int openFaulted(const char *name, const void *caller, const char *path, int flags, va_list args)
{
    const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(args, int)) : 0;
    if (failHere(kOpen, caller, path)) {
        errno = EACCES;
        return -1;
    }
    static auto real = next<int (*)(const char *, int, ...)>("open");
    static auto real64 = next<int (*)(const char *, int, ...)>("open64");
    return (strcmp(name, "open") == 0 ? real : real64)(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openFaulted("open", CALLER, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = openFaulted("open64", CALLER, path, flags, args);
    va_end(args);
    return fd;
}

off_t lseek(int fd, off_t offset, int whence)
{
    static auto real = next<off_t (*)(int, off_t, int)>("lseek");
    if (failHere(kLseek, CALLER)) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, offset, whence);
}

ssize_t read(int fd, void *buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (failHere(kRead, CALLER)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (failHere(kWrite, CALLER)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}

int stat(const char *path, struct stat *st)
{
    static auto real = next<int (*)(const char *, struct stat *)>("stat");
    if (failHere(kStat, CALLER, path)) {
        errno = ENOENT;
        return -1;
    }
    return real(path, st);
}

int PostMsg(void *msg, int fd)
{
    static auto real = next<int (*)(void *, int)>("PostMsg");
    return failHere(kPostMsg, CALLER) ? -1 : real(msg, fd);
}

int PostMsgNonBlock(void *msg, int fd)
{
    static auto real = next<int (*)(void *, int)>("PostMsgNonBlock");
    return failHere(kPostMsgNonBlock, CALLER) ? -1 : real(msg, fd);
}

int GetMsg(void *msg, int fd, int timeout)
{
    static auto real = next<int (*)(void *, int, int)>("GetMsg");
    return failHere(kGetMsg, CALLER) ? -1 : real(msg, fd, timeout);
}

int file_lock_write(int fd)
{
    static auto real = next<int (*)(int)>("file_lock_write");
    return failHere(kFileLockWrite, CALLER) ? -1 : real(fd);
}

int file_unlock(int fd)
{
    static auto real = next<int (*)(int)>("file_unlock");
    return failHere(kFileUnlock, CALLER) ? -1 : real(fd);
}

}  // extern "C"

namespace {

// What a run of a function under test shows.
struct Outcome {
    int result;
    std::vector<std::string> log;
};

// A function under test. run() calls it with fresh caller memory and
// checks, with EXPECTs of its own, the memory that the outcome of the
// failed call says stays untouched; expect() gives the outcome that a
// failure of this call must have (by default, the clean run's).
struct Subject {
    const char *name;
    std::function<int(const LibraryCall *failing)> run;
    std::function<Outcome(const LibraryCall &failing, const Outcome &clean)> expect;
};

bool mutexFree()
{
    if (gm_lock_mutex(0, 0) != 0)
        return false;
    gm_unlock_mutex(0);
    return true;
}

Outcome runTraced(const Subject &s, const LibraryCall *failing, long index)
{
    LogCapture log;
    trace.clear();
    failAt = index;
    tracing = true;
    const int result = s.run(failing);
    tracing = false;
    return {result, log.texts()};
}

// Runs every single-call failure of s, each in its own process, so that
// what the library keeps for the life of a process starts afresh.
void failEachCall(const Subject &s)
{
    const Outcome clean = runTraced(s, nullptr, -1);
    const std::vector<LibraryCall> calls = trace;
    ASSERT_FALSE(calls.empty()) << s.name;
    for (size_t i = 0; i < calls.size(); i++) {
        const LibraryCall &call = calls[i];
        SCOPED_TRACE(std::string(s.name) + ": " + call.name() + " (call " + std::to_string(i) + ") fails");
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const int fds = hrxtest::openFdCount();
            const int attached = hrxtest::attachCount(BMC_SHM_KEY);
            const Outcome expected = s.expect(call, clean);
            const Outcome got = runTraced(s, &call, long(i));
            EXPECT_EQ(got.result, expected.result);
            EXPECT_EQ(got.log, expected.log);
            EXPECT_EQ(hrxtest::openFdCount(), fds);
            // A detach that fails leaves the attachment behind: the
            // library has no other way to drop it.
            EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), attached + (call.service == kShmdt ? 1 : 0));
            EXPECT_TRUE(mutexFree());
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const bool held = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(held);
        // One line per injected fault, for the robustness table.
        const Outcome expected = s.expect(call, clean);
        printf("fault | %s | %s | %d | %zu | %s\n", s.name, call.name().c_str(), expected.result,
               expected.log.size(), held ? "held" : "FAILED");
    }
}

bool is(const LibraryCall *failing, Service service, const char *path = nullptr)
{
    return failing && failing->service == service && (!path || failing->path == path);
}

const std::string kCoreGetFailed = "[API/CoreAPI:#]Error getting shared memory in GET macro with key 1\n";
const std::string kCoreAttachFailed = "[API/CoreAPI:#]error in shmat in CREATE macro with key 1\n";

// ---- Command execution ------------------------------------------------------

void fillRequest(IpmiMsg &msg)
{
    memset(&msg, 0xA5, sizeof msg);
    msg.NetFnLun = 0x18;
    msg.Cmd = 0x01;
    msg.Length = 2;
    msg.Payload[0] = 0x11;
    msg.Payload[1] = 0x22;
}

// The record after a call that executed nothing: untouched when the
// segment could not be attached, else with the pipe route's header.
void expectRequestKept(const IpmiMsg &msg, const LibraryCall *failing, bool pipeRoute)
{
    IpmiMsg before;
    fillRequest(before);
    if (pipeRoute && !is(failing, kShmget) && !is(failing, kShmat)) {
        EXPECT_EQ(msg.MsgType, 1u);
        EXPECT_EQ(msg.Channel, 0x0F);
        EXPECT_STREQ(msg.ReplyQueue, HRX_REPLY_Q);
        EXPECT_EQ(msg.Origin, 0x81);
        memcpy(&before, &msg, offsetof(IpmiMsg, Cmd));
        before.Origin = msg.Origin;
    }
    EXPECT_EQ(memcmp(&msg, &before, sizeof msg), 0);
}

Outcome segmentFailure(const LibraryCall &failing, const Outcome &clean, const std::string &get,
                       const std::string &attach, int notExecuted)
{
    if (failing.service == kShmget)
        return {notExecuted, {get, attach}};
    if (failing.service == kShmat)
        return {notExecuted, {attach}};
    return clean;
}

class Faults : public ::testing::Test {
protected:
    SimBmc sim;
};

TEST_F(Faults, ExecuteCmdByPipe)
{
    sim.start([](const hrxsim::Request &) { return Reply{0x00, 0x42}; });
    static IpmiMsg msg;
    Subject s = {
        "API_ExecuteCmd by pipe",
        [](const LibraryCall *failing) {
            fillRequest(msg);
            const int rc = API_ExecuteCmd(&msg);
            if (rc == 0xFF)
                expectRequestKept(msg, failing, true);
            else
                EXPECT_EQ(msg.Payload[1], 0x42);
            return rc;
        },
        [](const LibraryCall &failing, const Outcome &clean) -> Outcome {
            const std::string openFailed = "[API/CoreAPI:#]Error opening named pipe " + failing.path + "\n";
            switch (failing.service) {
            case kOpen: return {0xFF, {openFailed}};
            case kPostMsgNonBlock:
            case kGetMsg: return {0xFF, {}};
            default: return segmentFailure(failing, clean, kCoreGetFailed, kCoreAttachFailed, 0xFF);
            }
        },
    };
    failEachCall(s);
}

int32_t answer(uint8_t *, uint8_t, uint8_t *res)
{
    res[0] = 0x00;
    res[1] = 0x42;
    return 2;
}

CmdHandlerEntry appCommands[] = {{0x01, {}, HRX_ADDR32(&answer), 0}, {0x00, {}, 0, 0}};
NetFnTableEntry netFns[] = {{0x06, {}, HRX_ADDR32(appCommands)}};

TEST_F(Faults, ExecuteCmdInProcess)
{
    sim.publishTables(netFns, 1);
    static IpmiMsg msg;
    static SimBmc *host;
    host = &sim;
    Subject s = {
        "API_ExecuteCmd in process",
        [](const LibraryCall *failing) {
            host->setHandlerHostPid(uint32_t(getpid()));  // each run is a process of its own
            fillRequest(msg);
            const int rc = API_ExecuteCmd(&msg);
            if (rc == 0xFF)
                expectRequestKept(msg, failing, false);
            else
                EXPECT_EQ(msg.Payload[1], 0x42);
            return rc;
        },
        [](const LibraryCall &failing, const Outcome &clean) {
            return segmentFailure(failing, clean, kCoreGetFailed, kCoreAttachFailed, 0xFF);
        },
    };
    failEachCall(s);
}

TEST_F(Faults, GetBMCSharedMem)
{
    Subject s = {
        "API_GetBMCSharedMem",
        [](const LibraryCall *) {
            void *p = API_GetBMCSharedMem();
            if (p == reinterpret_cast<void *>(-1))
                return -1;
            shmdt(p);
            return 0;
        },
        [](const LibraryCall &failing, const Outcome &clean) {
            return segmentFailure(failing, clean, "[API/MiscAPI:#]Error getting shared memory in GET macro with key 1\n",
                                  "[API/MiscAPI:#]error in shmat in CREATE macro with key 1\n", -1);
        },
    };
    failEachCall(s);
}

}  // namespace
