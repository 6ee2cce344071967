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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SdrRepository.h"
#include "SensorSegment.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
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

const char *const kServiceNames[] = {"shmget", "shmat",           "shmdt",      "open",    "lseek",
                                     "read",   "write",           "stat",       "PostMsg", "PostMsgNonBlock",
                                     "GetMsg", "file_lock_write", "file_unlock"};

struct LibraryCall {
    Service service;
    std::string path;  // of open and stat; "key N" for the segment calls

    std::string name() const
    {
        return path.empty() ? kServiceNames[service] : std::string(kServiceNames[service]) + " " + path;
    }
};

// The library's calls of this run, and the one of them to fail.
std::vector<LibraryCall> trace;
long failAt = -1;
bool tracing = false;

// Segments by id and by attach address, so that each call names its key.
std::map<int, std::string> segmentOfId;
std::map<const void *, std::string> segmentAt;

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
    const std::string name = "key " + std::to_string(key);
    if (failHere(kShmget, CALLER, name.c_str())) {
        errno = ENOENT;
        return -1;
    }
    const int id = real(key, size, flags);
    segmentOfId[id] = name;
    return id;
}

void *shmat(int id, const void *address, int flags)
{
    static auto real = next<void *(*)(int, const void *, int)>("shmat");
    const std::string name = segmentOfId.count(id) ? segmentOfId[id] : "";
    if (failHere(kShmat, CALLER, name.c_str())) {
        errno = EINVAL;
        return reinterpret_cast<void *>(-1);
    }
    void *attached = real(id, address, flags);
    segmentAt[attached] = name;
    return attached;
}

int shmdt(const void *address)
{
    static auto real = next<int (*)(const void *)>("shmdt");
    const std::string name = segmentAt.count(address) ? segmentAt[address] : "";
    if (failHere(kShmdt, CALLER, name.c_str())) {
        errno = EINVAL;
        return -1;
    }
    return real(address);
}

static int openFaulted(const char *name, const void *caller, const char *path, int flags, va_list args)
{
    const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(args, int)) : 0;
    // Not a permission error: after one of those a read opens the file
    // read-only, which test_nvr shows.
    if (failHere(kOpen, caller, path)) {
        errno = EIO;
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

// The library reads a FIFO only to drop stale replies, which are there
// or not as a late reply of the run before came: not among the calls
// that are compared.
bool isFifo(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

ssize_t read(int fd, void *buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (!isFifo(fd) && failHere(kRead, CALLER)) {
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

// The library is built with 64-bit file offsets: its lseek and stat are
// these.
off64_t lseek64(int fd, off64_t offset, int whence)
{
    static auto real = next<off64_t (*)(int, off64_t, int)>("lseek64");
    if (failHere(kLseek, CALLER)) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, offset, whence);
}

int stat64(const char *path, struct stat64 *st)
{
    static auto real = next<int (*)(const char *, struct stat64 *)>("stat64");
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

// The exchange's post, where the host layer offers it: failed as the
// non-waiting post it is.
int hrxhost_post_checked(void *msg, int fd)
{
    static auto real = next<int (*)(void *, int)>("hrxhost_post_checked");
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

// The clean run's calls, and the one that fails in the run at hand.
std::vector<LibraryCall> cleanCalls;
size_t failingIndex;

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

// The clean run, in a child too, so that what the library keeps for the
// life of a process (a name table, an attachment) is not inherited by
// the runs that follow. Leaves its calls in trace.
void putString(std::string &out, const std::string &s)
{
    const uint32_t n = uint32_t(s.size());
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out += s;
}

std::string getString(const std::string &in, size_t &at)
{
    uint32_t n;
    memcpy(&n, in.data() + at, sizeof n);
    at += sizeof n;
    std::string s = in.substr(at, n);
    at += n;
    return s;
}

Outcome cleanRun(const Subject &s)
{
    int fds[2];
    if (pipe(fds) == -1)
        abort();
    fflush(nullptr);
    hrxtest::Child child([&] {
        close(fds[0]);
        const Outcome o = runTraced(s, nullptr, -1);
        std::string out;
        putString(out, std::to_string(o.result));
        putString(out, std::to_string(o.log.size()));
        for (const std::string &line : o.log)
            putString(out, line);
        for (const LibraryCall &c : trace) {
            putString(out, std::to_string(int(c.service)));
            putString(out, c.path);
        }
        const bool whole = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
        return whole ? 0 : 1;
    });
    close(fds[1]);
    std::string in;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
        in.append(chunk, size_t(n));
    close(fds[0]);
    child.wait();

    Outcome o = {};
    trace.clear();
    if (in.empty())
        return o;
    size_t at = 0;
    o.result = std::stoi(getString(in, at));
    const size_t lines = std::stoul(getString(in, at));
    for (size_t i = 0; i < lines; i++)
        o.log.push_back(getString(in, at));
    while (at < in.size()) {
        const auto service = Service(std::stoi(getString(in, at)));
        trace.push_back({service, getString(in, at)});
    }
    return o;
}

// Failed checks of the running test so far; a child inherits its
// parent's.
int failedParts()
{
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); i++)
        failed += result->GetTestPartResult(i).failed();
    return failed;
}

// Runs every single-call failure of s, each in its own process, so that
// what the library keeps for the life of a process starts afresh.
void failEachCall(const Subject &s)
{
    const Outcome clean = cleanRun(s);
    cleanCalls = trace;
    const std::vector<LibraryCall> &calls = cleanCalls;
    ASSERT_FALSE(calls.empty()) << s.name;
    for (size_t i = 0; i < calls.size(); i++) {
        failingIndex = i;
        const LibraryCall &call = calls[i];
        SCOPED_TRACE(std::string(s.name) + ": " + call.name() + " (call " + std::to_string(i) + ") fails");
        fflush(nullptr);
        hrxtest::Child child([&] {
            const int failedBefore = failedParts();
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
            return failedParts() > failedBefore ? 1 : 0;
        });
        ASSERT_TRUE(child.started());
        const int status = child.wait();
        const bool held = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(held);
        // One line per injected fault, for the robustness table.
        const Outcome expected = s.expect(call, clean);
        printf("fault | %s | %s | %d | %zu | %s\n", s.name, call.name().c_str(), expected.result, expected.log.size(),
               held ? "held" : "FAILED");
    }
}

// The transfer (0, 1, 2, ...) that call i of the clean run belongs to:
// each opens its file first.
size_t transferOf(size_t i)
{
    size_t opens = 0;
    for (size_t k = 0; k <= i && k < cleanCalls.size(); k++)
        opens += cleanCalls[k].service == kOpen;
    return opens ? opens - 1 : 0;
}

bool is(const LibraryCall *failing, Service service, const char *path = nullptr)
{
    return failing && failing->service == service && (!path || failing->path == path);
}

const std::string kBmcKey = "key 1";
const std::string kSensorKey = "key 5";

// SensorSharedMem can't be attached: the function's failure value after
// SHM_GET's lines, the attach's and the user's.
Outcome sensorSegmentFailure(const LibraryCall &failing, const Outcome &clean, int failure)
{
    const std::string attach = "[API/SensorAPI:#]error in shmat in CREATE macro with key 5\n";
    const std::vector<std::string> user = {
        "[API/SensorAPI:#]Error attaching Sensor shared mem the first time for caller\n",
        "[API/SensorAPI:#]Sensor shared mem is null!!\n"};
    std::vector<std::string> log;
    if (failing.service == kShmget)
        log = {"[API/SensorAPI:#]Error getting shared memory in GET macro with key 5\n", attach};
    else if (failing.service == kShmat)
        log = {attach};
    else
        return clean;
    log.insert(log.end(), user.begin(), user.end());
    return {failure, log};
}

const std::string kCoreGetFailed = "[API/CoreAPI:#]Error getting shared memory in GET macro with key 1\n";
const std::string kCoreAttachFailed = "[API/CoreAPI:#]error in shmat in CREATE macro with key 1\n";

// ---- Command execution ------------------------------------------------------

void fillRequest(IpmiMsg &msg)
{
    hrxtest::fillRequest(msg, 0x18, 0x01, {0x11, 0x22});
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
    sim.start([](const hrxdoubles::Request &) { return Reply{0x00, 0x42}; });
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
            return segmentFailure(failing, clean,
                                  "[API/MiscAPI:#]Error getting shared memory in GET macro with key 1\n",
                                  "[API/MiscAPI:#]error in shmat in CREATE macro with key 1\n", -1);
        },
    };
    failEachCall(s);
}

// ---- The IPMI families ---------------------------------------------------------
//
// Each function runs against a handler that answers every command with
// success (the SDR commands from a two-record repository). When a call of
// the transport fails, the exchange it belongs to executes nothing and
// the function fails with its own value and its own log line for that
// exchange; a failed read of stale replies or a failed detach changes
// nothing.

struct IpmiCase {
    const char *name;
    std::function<int()> call;
    int failure;
    // Its log line for a failed exchange, by exchange (cycling: a
    // reservation, then its request); none when it logs nothing.
    std::vector<std::string> logs;
    // A walk's result stands on the records read before the failure.
    bool resultStands = false;
};

// The exchange that call i of the clean run belongs to: each starts by
// attaching BmcSharedMem.
size_t exchangeOf(const std::vector<LibraryCall> &calls, size_t i)
{
    size_t attaches = 0;
    for (size_t k = 0; k <= i; k++)
        attaches += calls[k].service == kShmget && calls[k].path == kBmcKey;
    return attaches ? attaches - 1 : 0;
}

Outcome ipmiFailure(const IpmiCase &c, const LibraryCall &failing, const Outcome &clean)
{
    if (failing.path == kSensorKey)
        return sensorSegmentFailure(failing, clean, 0xFF);
    std::vector<std::string> log;
    switch (failing.service) {
    case kShmget: log = {kCoreGetFailed, kCoreAttachFailed}; break;
    case kShmat: log = {kCoreAttachFailed}; break;
    case kOpen: log = {"[API/CoreAPI:#]Error opening named pipe " + failing.path + "\n"}; break;
    case kPostMsgNonBlock:
    case kGetMsg: break;
    default: return clean;
    }
    if (!c.logs.empty())
        log.push_back(c.logs[exchangeOf(cleanCalls, failingIndex) % c.logs.size()]);
    return {c.resultStands ? clean.result : c.failure, log};
}

// An area of the caller's, patterned: untouched() after a failure.
struct Area {
    uint8_t bytes[64];
    Area() { memset(bytes, hrxtest::kUntouched, sizeof bytes); }
    bool untouched() const
    {
        for (uint8_t b : bytes) {
            if (b != hrxtest::kUntouched)
                return false;
        }
        return true;
    }
};

// Runs call(area) and checks that a failure left the area alone.
int leavesAreaOnFailure(int failure, const std::function<int(uint8_t *)> &call)
{
    Area area;
    const int rc = call(area.bytes);
    if (rc == failure) {
        EXPECT_TRUE(area.untouched());
    }
    return rc;
}

const std::string kSdrReserve = "[API/SDRAPI:#]SDRAPI : API_GetnextSDR - Reserve SDR failed (ff)\n";
const std::string kSdrGet = "[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (ff)\n";

std::vector<IpmiCase> ipmiCases()
{
    static SELRecord selRecord;
    static uint8_t sdrRecord[IPMI_MSG_PAYLOAD_MAX];
    static uint8_t alertResponse[HRX_ALERT_TEST_RESPONSE_MAX];
    static uint8_t selResponse[IPMI_MSG_PAYLOAD_MAX];
    static uint8_t fruData[16];
    static const uint8_t event[HRX_PLATFORM_EVENT_SIZE] = {};
    static const uint8_t selRequest[6] = {};
    return {
        {"API_ChassisControl", [] { return API_ChassisControl(1); }, -1, {}},
        {"API_ChassisPowerCycle", [] { return API_ChassisPowerCycle(); }, -1, {}},
        {"API_PlatformEvtMsg",
         [] { return int(API_PlatformEvtMsg(event)); },
         0xFFFF,
         {"[API/EventAPI:#]EventAPI : Failed to add Platform Event Message\n"}},
        {"API_AlertTest",
         [] {
             const int rc = API_AlertTest(1, 2, alertResponse);
             if (rc == 0xFFFF) {
                 EXPECT_EQ(alertResponse[0], 0xFF);
             }
             return rc;
         },
         0xFFFF,
         {}},
        {"API_IPMISelfTest",
         [] { return int(API_IPMISelfTest()); },
         0xFFFF,
         {"[API/IPMIDeviceAPI:#]IPMI Self Test Failed"}},
        {"API_ReleaseInfo",
         [] { return leavesAreaOnFailure(0xFF, [](uint8_t *a) { return int(API_ReleaseInfo(a)); }); },
         0xFF,
         {"[API/IPMIDeviceAPI:#]Get Device ID info Failed "}},
        {"API_RestoreThresholdsHysteresis", [] { return int(API_RestoreThresholdsHysteresis()); }, 0xFF, {}},
        {"API_GetSELRepositoryInfo",
         [] {
             return leavesAreaOnFailure(0xFFFF, [](uint8_t *a) {
                 return int(API_GetSELRepositoryInfo(reinterpret_cast<SELRepositoryInfo *>(a)));
             });
         },
         0xFFFF,
         {"[API/SELAPI:#]SELAPI : Failed to get SEL repository information\n"}},
        {"API_GetSELAllocInfo",
         [] {
             return leavesAreaOnFailure(
                 0xFFFF, [](uint8_t *a) { return int(API_GetSELAllocInfo(reinterpret_cast<SELAllocInfo *>(a))); });
         },
         0xFFFF,
         {"[API/SELAPI:#]SELAPI : Failed to get SEL allocation information\n"}},
        {"API_GetFirstSEL",
         [] { return int(API_GetFirstSEL(&selRecord)); },
         0xFFFF,
         {"[API/SELAPI:#]SELAPI : API_GetFirstSEL - Reserve SEL failed\n",
          "[API/SELAPI:#]SELAPI : Failed to get first SEL Record\n"}},
        {"API_GetNextSEL",
         [] { return int(API_GetNextSEL(0x0100, &selRecord)); },
         0xFFFF,
         {"[API/SELAPI:#]SELAPI : API_GetNextSEL - Reserve SEL failed\n",
          "[API/SELAPI:#]SELAPI : Failed to get next SEL Record\n"}},
        {"API_AddSELRecord",
         [] { return int(API_AddSELRecord(&selRecord)); },
         0xFFFF,
         {"[API/SELAPI:#]SELAPI : Failed to add SEL Record\n"}},
        {"API_ClearSELRepository",
         [] { return int(API_ClearSELRepository()); },
         0xFFFF,
         {"[API/SELAPI:#]SELAPI : API_ClearSELRepository - Reserver SEL failed\n",
          "[API/SELAPI:#]SELAPI : Failed to Clear SEL repository\n"}},
        {"API_ReadSELReverse",
         [] { return int(API_ReadSELReverse(selRequest, selResponse)); },
         -1,
         {"[API/SELAPI:#]SELAPI : Failed to Read SEL Record\n"}},
        {"API_GetSDRRepositoryInfo",
         [] {
             return leavesAreaOnFailure(
                 -1, [](uint8_t *a) { return API_GetSDRRepositoryInfo(reinterpret_cast<SDRRepositoryInfo *>(a)); });
         },
         -1,
         {"[API/SDRAPI:#]SDRAPI : Failed to get SDR repository information\n"}},
        {"API_GetSDRAllocInfo",
         [] {
             return leavesAreaOnFailure(
                 -1, [](uint8_t *a) { return API_GetSDRAllocInfo(reinterpret_cast<SDRAllocInfo *>(a)); });
         },
         -1,
         {"[API/SDRAPI:#]SDRAPI : Failed to get SDR allocation information\n"}},
        {"API_GetNextSDR",
         [] {
             uint16_t cursor = 0;
             memset(sdrRecord, hrxtest::kUntouched, 64);
             const int rc = API_GetNextSDR(&cursor, sdrRecord);
             if (rc == -1) {
                 EXPECT_EQ(cursor, 0);
                 EXPECT_EQ(sdrRecord[0], hrxtest::kUntouched);
             }
             return rc;
         },
         -1,
         {kSdrReserve, kSdrGet}},
        {"API_GetFirstSDR", [] { return int(API_GetFirstSDR(sdrRecord)); }, 0, {kSdrReserve, kSdrGet}},
        {"API_AddSDRRecord",
         [] { return int(API_AddSDRRecord(sdrRecord, 20)); },
         0,
         {"[API/SDRAPI:#]SDRAPI : Failed to add SDR Record (ff)\n"}},
        {"API_DeleteSDRRecord",
         [] { return API_DeleteSDRRecord(0x0100); },
         -1,
         {"[API/SDRAPI:#]SDRAPI : API_DeleteSDRRecord - Reserve SDR failed (ff)\n",
          "[API/SDRAPI:#]SDRAPI : Failed to delete SDR Record (ff)\n"}},
        {"API_ClearSDRRepository",
         [] { return API_ClearSDRRepository(); },
         -1,
         {"[API/SDRAPI:#]SDRAPI : API_ClearSDRRepository - Reserver SDR failed\n",
          "[API/SDRAPI:#]SDRAPI : Failed to Clear SDR repository\n"}},
        {"API_GetSensorSDR", [] { return API_GetSensorSDR(0x20) ? 1 : 0; }, 0, {kSdrReserve, kSdrGet}},
        {"API_GetSensorNum", [] { return int(API_GetSensorNum("Fan2")); }, 0xFF, {kSdrReserve, kSdrGet}},
        {"API_GetSensorName", [] { return API_GetSensorName(0x20) ? 1 : 0; }, 0, {kSdrReserve, kSdrGet}},
        {"API_GetSensorThresholds",
         [] {
             return leavesAreaOnFailure(-1, [](uint8_t *a) {
                 return API_GetSensorThresholds(0x10, reinterpret_cast<SensorThresholdsRes *>(a));
             });
         },
         -1,
         {"[API/SDRAPI:#]SDRAPI : API_GetSensorThresholds failed"}},
        {"API_GetSensorReading",
         [] {
             return leavesAreaOnFailure(
                 -1, [](uint8_t *a) { return API_GetSensorReading(0x10, reinterpret_cast<SensorReadingRes *>(a)); });
         },
         -1,
         {"[API/SDRAPI:#]SDRAPI : API_GetSensorReading failed\n"}},
        {"API_GetFRUDeviceSize",
         [] { return int(API_GetFRUDeviceSize(0)); },
         0xFFFF,
         {"[API/FRUAPI:#]FRUAPI : Failed to get FRU area size\n"}},
        {"API_ReadFRUDevice",
         [] { return leavesAreaOnFailure(0xFFFF, [](uint8_t *a) { return int(API_ReadFRUDevice(0, 0, 8, a)); }); },
         0xFFFF,
         {"[API/FRUAPI:#]FRUAPI : Failed to Read FRU device\n"}},
        {"API_WriteFRUDevice",
         [] { return int(API_WriteFRUDevice(0, 0, sizeof fruData, fruData)); },
         0xFFFF,
         {"[API/FRUAPI:#]FRUAPI : Failed to Read FRU device\n"}},
        {"API_ReArmSensor",
         [] { return leavesAreaOnFailure(-1, [](uint8_t *a) { return API_ReArmSensor(a); }); },
         -1,
         {"[API/SensorAPI:#]Failed to Rearm sensors\n"}},
        {"API_SensorReadTest", [] { return API_SensorReadTest(0, nullptr); }, 0, {kSdrReserve, kSdrGet}, true},
    };
}

// Success for every command: a reply long enough for every reader, with
// the self test passed and a sensor reading that is valid.
Reply anySuccess(const hrxdoubles::Request &)
{
    return {0x00, 0x55, 0x40, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
}

class IpmiFamily : public hrxtest::CasesOf<Faults, IpmiCase> {
protected:
    void SetUp() override
    {
        hrxdoubles::SdrRepository repo;
        repo.add(hrxdoubles::fullSensorSdr(0x10, "Fan1"));
        repo.add(hrxdoubles::fullSensorSdr(0x20, "Fan2"));
        // Add SDR from the repository would number each run's record anew.
        sim.start([sdr = repo.responder(anySuccess)](const hrxdoubles::Request &req) {
            return req.netFnLun == 0x28 && req.cmd == 0x24 ? anySuccess(req) : sdr(req);
        });
        monitor = std::make_unique<hrxbmc::SensorSegment>();
        monitor->addSensor(0x10, 0x0042);
        monitor->addSensor(0x20, 0x0042);
    }
    std::unique_ptr<hrxbmc::SensorSegment> monitor;
};
const std::vector<IpmiCase> kIpmiCases = ipmiCases();
INSTANTIATE_TEST_SUITE_P(Faults, IpmiFamily, hrxtest::rows(kIpmiCases), hrxtest::CaseName());

TEST_P(IpmiFamily, IpmiFamilies)
{
    const IpmiCase &c = row();
    Subject s = {
        c.name,
        [&c](const LibraryCall *) { return c.call(); },
        [&c](const LibraryCall &failing, const Outcome &clean) { return ipmiFailure(c, failing, clean); },
    };
    failEachCall(s);
}

// ---- The sensor monitor's table ---------------------------------------------------

// A function under test, named, that takes no caller memory.
struct CallCase {
    const char *name;
    std::function<int()> call;
    int failure;
};

const CallCase kSensorTableCalls[] = {
    {"API_ReInitSensor", [] { return API_ReInitSensor(0x10); }, -1},
    {"API_SetSensorScanning", [] { return API_SetSensorScanning(0x10, 1); }, -1},
    {"API_SetSensorInternalScanning", [] { return API_SetSensorInternalScanning(0x10, 0); }, -1},
    {"API_SetSensorState", [] { return API_SetSensorState(0x10, 0x41); }, -1},
    {"API_GetSensorInfo", [] { return API_GetSensorInfo(0x10) ? 0 : -1; }, -1},
    {"API_GlobalSensorScanningEnable", [] { return API_GlobalSensorScanningEnable(1); }, -1},
    {"API_GetGlobalSensorScanningEnable", [] { return API_GetGlobalSensorScanningEnable(); }, -1},
};

using SensorTableCall = hrxtest::CasesOf<Faults, CallCase>;
INSTANTIATE_TEST_SUITE_P(Faults, SensorTableCall, hrxtest::rows(kSensorTableCalls), hrxtest::CaseName());

TEST_P(SensorTableCall, SensorTable)
{
    hrxbmc::SensorSegment monitor;
    monitor.addSensor(0x10, 0x0042);
    static hrxbmc::SensorSegment *table;
    table = &monitor;
    const CallCase &c = row();
    Subject s = {
        c.name,
        [&c](const LibraryCall *failing) {
            const SensorInfo before = table->info(0x10);
            const uint8_t scan = table->globalScanEnable();
            const int rc = c.call();
            if (failing && rc == -1) {
                EXPECT_EQ(memcmp(&before, &table->info(0x10), sizeof before), 0);
                EXPECT_EQ(table->globalScanEnable(), scan);
            }
            return rc;
        },
        [&c](const LibraryCall &failing, const Outcome &clean) {
            return sensorSegmentFailure(failing, clean, c.failure);
        },
    };
    failEachCall(s);
}

// ---- LEDs and the beeper ---------------------------------------------------------

const CallCase kIndicatorCalls[] = {
    {"API_GlowLED", [] { return API_GlowLED(3, 0x1234, 5); }, 0xFF},
    {"API_GetLEDEnabled", [] { return API_GetLEDEnabled(3); }, 0},
    {"API_GetLEDPattern", [] { return API_GetLEDPattern(3); }, 0},
    {"API_GenerateBeep", [] { return API_GenerateBeep(0x0101, 2); }, 0xFF},
};

using IndicatorCall = hrxtest::CasesOf<Faults, CallCase>;
INSTANTIATE_TEST_SUITE_P(Faults, IndicatorCall, hrxtest::rows(kIndicatorCalls), hrxtest::CaseName());

TEST_P(IndicatorCall, Indicators)
{
    static uint8_t *bmc;
    bmc = sim.segment();
    const CallCase &c = row();
    memset(bmc + BMC_SHM_LED_TABLE, 0, BMC_SHM_BEEP_REQUEST + 11 - BMC_SHM_LED_TABLE);
    API_GlowLED(3, 0x4321, 1);
    Subject s = {
        c.name,
        [&c](const LibraryCall *failing) {
            uint8_t before[BMC_SHM_BEEP_REQUEST + 11 - BMC_SHM_LED_TABLE];
            memcpy(before, bmc + BMC_SHM_LED_TABLE, sizeof before);
            const int rc = c.call();
            if (is(failing, kShmget) || is(failing, kShmat)) {
                EXPECT_EQ(memcmp(before, bmc + BMC_SHM_LED_TABLE, sizeof before), 0);
            }
            return rc;
        },
        [&c](const LibraryCall &failing, const Outcome &clean) {
            return segmentFailure(failing, clean,
                                  "[API/MiscAPI:#]Error getting shared memory in GET macro with key 1\n",
                                  "[API/MiscAPI:#]error in shmat in CREATE macro with key 1\n", c.failure);
        },
    };
    failEachCall(s);
}

// ---- One-way messages to the chassis-control and PEF tasks ------------------------

TEST_F(Faults, TaskMessages)
{
    static const uint8_t alert[HRX_LAN_ALERT_SIZE] = {};
    Subject restart = {
        "API_OnSetRestartCause",
        [](const LibraryCall *) { return API_OnSetRestartCause(1, 2); },
        [](const LibraryCall &failing, const Outcome &clean) -> Outcome {
            if (failing.service == kOpen)
                return {0, {"[API/ChassisAPI:#]Error opening named pipe /var/ChassisCtrlQ\n"}};
            return clean;
        },
    };
    failEachCall(restart);
    Subject lanAlert = {
        "API_SendLANAlert",
        [](const LibraryCall *) { return int(API_SendLANAlert(alert, 3)); },
        [](const LibraryCall &failing, const Outcome &clean) -> Outcome {
            if (failing.service == kOpen)
                return {0xFFFF, {"[API/AlertAPI:#]Error opening named pipe /var/PEFTaskQ\n"}};
            if (failing.service == kPostMsgNonBlock)
                return {0xFFFF, {}};
            return clean;
        },
    };
    failEachCall(lanAlert);
}

// ---- The non-volatile store --------------------------------------------------------

std::vector<uint8_t> fileBytes(const char *path)
{
    std::vector<uint8_t> out(70000);
    const int fd = ::open(path, O_RDONLY);
    const ssize_t n = fd == -1 ? 0 : ::read(fd, out.data(), out.size());
    if (fd != -1)
        ::close(fd);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

void putFile(const char *path, size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = uint8_t(seed + i * 3);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(::write(fd, bytes.data(), size), ssize_t(size));
    ::close(fd);
}

// What one locked transfer logs and returns when one of its calls fails;
// nothing moves unless the open, the seek and the transfer all succeed.
Outcome transferFailure(const LibraryCall &failing, const Outcome &clean, const char *path)
{
    switch (failing.service) {
    case kOpen: return {-1, {std::string("[NVRAccess:#]NVRAccess : Unable to open file  ") + path}};
    case kFileLockWrite: return {clean.result, {"[NVRAccess:#]NVRAcces : Error locking File\n"}};
    case kFileUnlock: return {clean.result, {"[NVRAccess:#]NVRAccess : Error unlocking File\n"}};
    case kLseek:
    case kRead:
    case kWrite: return {-1, {}};
    default: return clean;
    }
}

const char kNvrFile[] = "/conf/Faults.dat";

// The lines of a failed attach of the NVR image (created when missing).
std::vector<std::string> imageAttachFailure(const LibraryCall &failing)
{
    const std::string attach = "[NVRAccess:#]error in shmat in CREATE macro with key 2\n";
    if (failing.service == kShmget)
        return {"[NVRAccess:#]error in shmget in CREATE macro with key 2\n", attach};
    return {attach};
}

struct ModeCase {
    const char *name;
    uint8_t mode;
};

const ModeCase kTransferModes[] = {{"ReadWriteNVR reading", NVR_READ}, {"ReadWriteNVR writing", NVR_WRITE}};

using LockedTransfer = hrxtest::CasesOf<Faults, ModeCase>;
INSTANTIATE_TEST_SUITE_P(Faults, LockedTransfer, hrxtest::rows(kTransferModes), hrxtest::CaseName());

TEST_P(LockedTransfer, LockedTransfers)
{
    static uint8_t transferMode;
    transferMode = row().mode;
    Subject s = {
        row().name,
        [](const LibraryCall *failing) {
            putFile(kNvrFile, 100, 7);
            const std::vector<uint8_t> before = fileBytes(kNvrFile);
            uint8_t buf[64];
            memset(buf, hrxtest::kUntouched, sizeof buf);
            const int rc = ReadWriteNVR(kNvrFile, buf, 10, 50, transferMode);
            const std::vector<uint8_t> after = fileBytes(kNvrFile);
            if (transferMode == NVR_READ) {
                EXPECT_EQ(after, before);
                if (rc == 50) {
                    EXPECT_EQ(memcmp(buf, before.data() + 10, 50), 0);
                } else {
                    EXPECT_EQ(buf[0], hrxtest::kUntouched);
                }
            } else if (rc == -1) {
                EXPECT_EQ(after, before);
            } else {
                EXPECT_EQ(memcmp(after.data() + 10, buf, 50), 0);
            }
            (void)failing;
            return rc;
        },
        [](const LibraryCall &failing, const Outcome &clean) { return transferFailure(failing, clean, kNvrFile); },
    };
    failEachCall(s);
}

// InitNVR: three transfers, the SDR file's name chosen between the first
// and the second. A transfer that fails leaves its region zero and the
// others load; without the image nothing is loaded.
TEST_F(Faults, InitNVR)
{
    setenv("HRX_PLATFORM_INDEX", "5", 1);
    const int marker = ::open("/var/run/Tessor-M", O_WRONLY | O_CREAT, 0600);
    ASSERT_NE(marker, -1);
    ::close(marker);
    putFile(NVR_PM_CONFIG_FILE, 200, 1);
    putFile("/conf/HRX-M-sdr.dat", 300, 2);
    putFile("/conf/HRX-L-sdr.dat", 300, 9);
    putFile(NVR_SEL_FILE, 400, 3);

    Subject s = {
        "InitNVR",
        [](const LibraryCall *failing) {
            const int rc = InitNVR();
            if (is(failing, kShmget) || is(failing, kShmat)) {
                EXPECT_EQ(GetNVRAddr(0), nullptr);
                return rc;
            }
            const uint8_t *image = GetNVRAddr(0);
            EXPECT_NE(image, nullptr);
            if (!image)
                return rc;
            const char *sdrFile = is(failing, kStat, "/var/run/Tessor-M") ? "/conf/HRX-L-sdr.dat"
                                                                          : "/conf/HRX-M-sdr.dat";
            const struct {
                const char *path;
                size_t offset;
            } regions[] = {
                {NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_OFFSET}, {sdrFile, NVR_SDR_OFFSET}, {NVR_SEL_FILE, NVR_SEL_OFFSET}};
            const size_t stage = transferOf(failingIndex);
            for (size_t r = 0; r < 3; r++) {
                const std::vector<uint8_t> file = fileBytes(regions[r].path);
                const bool lost = failing && stage == r &&
                                  (is(failing, kOpen) || is(failing, kLseek) || is(failing, kRead));
                const std::vector<uint8_t> want = lost ? std::vector<uint8_t>(file.size(), 0) : file;
                EXPECT_EQ(memcmp(image + regions[r].offset, want.data(), want.size()), 0) << regions[r].path;
            }
            return rc;
        },
        [](const LibraryCall &failing, const Outcome &clean) -> Outcome {
            if (failing.service == kShmget || failing.service == kShmat)
                return {0, imageAttachFailure(failing)};
            if (failing.service == kStat)
                return {0, {failing.path == "/var/run/Tessor-M" ? "Loaded HRX-L-sdr.dat" : "Loaded HRX-M-sdr.dat"}};
            // The clean run logs only the SDR file's name, after the first transfer.
            const Outcome transfer = transferFailure(failing, clean, failing.path.c_str());
            std::vector<std::string> log = clean.log;
            if (!transfer.log.empty())
                log.insert(transferOf(failingIndex) == 0 ? log.begin() : log.end(), transfer.log.front());
            return {0, log};
        },
    };
    failEachCall(s);
    unsetenv("HRX_PLATFORM_INDEX");
}

TEST_F(Faults, FlushPMConfig)
{
    putFile(NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_SIZE, 4);
    Subject s = {
        "API_FlushPMConfig",
        [](const LibraryCall *failing) {
            InitSharedMemNVR();
            uint8_t *image = API_GetPMConfig();
            const std::vector<uint8_t> before = fileBytes(NVR_PM_CONFIG_FILE);
            if (image)
                memset(image, 0x11, NVR_PM_CONFIG_SIZE);
            const int rc = API_FlushPMConfig(image ? image + 4 : nullptr, 8);
            const std::vector<uint8_t> after = fileBytes(NVR_PM_CONFIG_FILE);
            const bool written = image && !is(failing, kOpen) && !is(failing, kLseek) && !is(failing, kWrite);
            if (written) {
                EXPECT_EQ(memcmp(after.data() + 4, image + 4, 8), 0);
            } else {
                EXPECT_EQ(after, before);
            }
            return rc;
        },
        // A flush that wrote less than its range, or had no image to
        // write from, says so.
        [](const LibraryCall &failing, const Outcome &clean) -> Outcome {
            if (failing.service == kShmget || failing.service == kShmat) {
                std::vector<std::string> log = imageAttachFailure(failing);
                log.push_back("[API/MiscAPI:#]MiscAPI : PM config range outside the image\n");
                return {-1, log};
            }
            const Outcome transfer = transferFailure(failing, clean, NVR_PM_CONFIG_FILE);
            if (transfer.result != -1)
                return {0, transfer.log};
            std::vector<std::string> log = transfer.log;
            log.push_back("[API/MiscAPI:#]MiscAPI : Failed to flush PM config, 0 of 8 bytes written\n");
            return {-1, log};
        },
    };
    failEachCall(s);
}

}  // namespace
