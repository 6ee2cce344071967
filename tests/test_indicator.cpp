// LED and beeper requests in the BMC core's segment, and the delay.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::SimBmc;
using hrxtest::Bytes;
using hrxtest::kUntouched;
using hrxtest::LogCapture;

// ---- The global mutex, observed ------------------------------------------------

namespace {

// A call of the global mutex, with the attachments of BmcSharedMem at
// that moment: that shows whether the caller had attached it yet.
struct MutexCall {
    bool lock;
    int mutex;
    // Unlocking takes no limit, so the unlock wrapper stores 0 here.
    int waitLimit;
    int attachments;
    bool operator==(const MutexCall &o) const
    {
        return lock == o.lock && mutex == o.mutex && waitLimit == o.waitLimit && attachments == o.attachments;
    }
};
// Filled by both wrappers below in call order. Tests compare the whole list, so it has to be
// cleared before each call under test.
std::vector<MutexCall> mutexCalls;

// gtest finds this by argument-dependent lookup and prints readable calls when two lists differ.
std::ostream &operator<<(std::ostream &os, const MutexCall &c)
{
    return os << (c.lock ? "lock(" : "unlock(") << c.mutex << ", " << c.waitLimit << ") with " << c.attachments
              << " attachments";
}

}  // namespace

// The delay's sleep, intercepted when armed: it records the deadline's
// distance from the moment of the call and returns at once.
namespace {
// Set only around the call in DelayLength. The signal tests need the real sleep.
bool interceptSleep;
std::vector<long> sleptSeconds;
}  // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request, struct timespec *remain)
{
    if (interceptSleep) {
        timespec now;
        clock_gettime(clock, &now);
        const double ahead = (flags & TIMER_ABSTIME)
                                 ? double(request->tv_sec - now.tv_sec) + double(request->tv_nsec - now.tv_nsec) / 1e9
                                 : double(request->tv_sec) + double(request->tv_nsec) / 1e9;
        sleptSeconds.push_back(lround(ahead));
        return 0;
    }
    using Real = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
    return reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_nanosleep"))(clock, flags, request, remain);
}

extern "C" int gm_lock_mutex(int mutex, int waitLimit)
{
    // Recorded before the real call, so the attachment count is that of the moment the caller
    // asked for the lock, and an attempt that fails is listed too.
    mutexCalls.push_back({true, mutex, waitLimit, hrxtest::attachCount(BMC_SHM_KEY)});
    return reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "gm_lock_mutex"))(mutex, waitLimit);
}

extern "C" int gm_unlock_mutex(int mutex)
{
    mutexCalls.push_back({false, mutex, 0, hrxtest::attachCount(BMC_SHM_KEY)});
    return reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "gm_unlock_mutex"))(mutex);
}

namespace {

// Entry n starts at 12324 + 11 * n. 48 entries take 528 bytes and end at 12852, just where the
// beep request begins, so an LED index of 48 would land on the beep request.
constexpr size_t kLedTable = 12324, kBeep = 12852, kEntry = 11;

// Lock, then attach; unlock before the detach. The simulator holds one
// attachment of its own.
const std::vector<MutexCall> kWriterCalls = {{true, 0, 15000, 1}, {false, 0, 0, 2}};
// Attach, then lock; unlock before the detach.
const std::vector<MutexCall> kReaderCalls = {{true, 0, 15000, 2}, {false, 0, 0, 2}};

// Runs each test on a segment filled with one known byte, so a write outside the expected bytes
// shows up when whole snapshots are compared.
class Indicators : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(sim.segment(), kUntouched, BMC_SHM_SIZE);
        // Drops what earlier tests and the previous TearDown recorded, as its own lock and unlock
        // pass through the wrappers too.
        mutexCalls.clear();
    }
    Bytes segment() { return Bytes(sim.segment(), sim.segment() + BMC_SHM_SIZE); }
    void TearDown() override
    {
        // The one attachment left is the simulator's own.
        EXPECT_EQ(hrxtest::attachCount(BMC_SHM_KEY), 1) << "every attachment is let go";
        EXPECT_TRUE(log.lines().empty());
        // The mutex is free again.
        EXPECT_EQ(gm_lock_mutex(0, 0), 0);
        // Gives back the lock that the check itself has just taken.
        gm_unlock_mutex(0);
    }
    SimBmc sim;
    LogCapture log;
};

// The entry's bytes are the action, the LED number, pattern and param with the high byte first,
// and five zeros. Pattern 0x1234 with param 0x0100 gives 12 34 01 00. A pattern of 0 gives action
// 2, any other in these rows action 1; param is written in both cases.
struct GlowCase {
    const char *name;
    int led;  // as the caller passes it: taken modulo 256
    uint16_t pattern, param;
    size_t entry;
    Bytes bytes;
    int enabled;
};

const GlowCase kGlowCases[] = {
    {"led 5 on", 5, 0x1234, 0x0100, 5, {0x01, 0x05, 0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0}, 1},
    {"led 5 off", 5, 0, 7, 5, {0x02, 0x05, 0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0}, 0},
    {"led 0", 0, 1, 0, 0, {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0}, 1},
    {"led 47, the last", 47, 0xFFFF, 0xABCD, 47, {0x01, 0x2F, 0xFF, 0xFF, 0xAB, 0xCD, 0, 0, 0, 0, 0}, 1},
    {"led 261 as 5", 261, 0x8001, 1, 5, {0x01, 0x05, 0x80, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0}, 1},
};

using Glow = hrxtest::CasesOf<Indicators, GlowCase>;
INSTANTIATE_TEST_SUITE_P(Indicators, Glow, hrxtest::rows(kGlowCases), hrxtest::CaseName());

TEST_P(Glow, GlowLEDWritesTheEntryAndReadsItBack)
{
    const GlowCase &c = row();
    Bytes expected = segment();
    // The snapshot from before the call is patched with the one entry. Entry 47 starts at 12324 +
    // 517 = 12841, and its last byte is the one before the beep request.
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + kLedTable + kEntry * c.entry);

    EXPECT_EQ(API_GlowLED(c.led, c.pattern, c.param), 0);
    EXPECT_EQ(mutexCalls, kWriterCalls);
    EXPECT_EQ(segment(), expected) << "entry " << c.entry << " alone changes";

    // The writer's two calls would otherwise still head the list compared with kReaderCalls.
    mutexCalls.clear();
    EXPECT_EQ(API_GetLEDEnabled(c.led), c.enabled);
    EXPECT_EQ(mutexCalls, kReaderCalls);
    mutexCalls.clear();
    EXPECT_EQ(API_GetLEDPattern(c.led), c.pattern);
    EXPECT_EQ(mutexCalls, kReaderCalls);
}

using LedAction = hrxtest::ValuesOf<Indicators, uint8_t>;
INSTANTIATE_TEST_SUITE_P(Indicators, LedAction, ::testing::Values(0, 1, 2, 3, 0xFF), hrxtest::HexName());

TEST_P(LedAction, OnlyActionOneCountsAsEnabled)
{
    const uint8_t action = GetParam();
    // The entry is written by hand, since GlowLED stores only actions 1 and 2 in the rows above.
    // The pattern must read back as 0xABCD whatever the action is.
    uint8_t *entry = sim.segment() + kLedTable + kEntry * 9;
    entry[0] = action;
    entry[2] = 0xAB;
    entry[3] = 0xCD;
    EXPECT_EQ(API_GetLEDEnabled(9), action == 1 ? 1 : 0);
    EXPECT_EQ(API_GetLEDPattern(9), 0xABCD);
}

TEST_F(Indicators, GenerateBeepWritesTheRequestAndLeavesLedNum)
{
    // Byte 1 of the request stays kUntouched, and the two arguments are stored high byte first:
    // 0x0102 as 01 02, 3 as 00 03.
    Bytes expected = segment();
    const Bytes request = {0x01, kUntouched, 0x01, 0x02, 0x00, 0x03, 0, 0, 0, 0, 0};
    std::copy(request.begin(), request.end(), expected.begin() + kBeep);

    EXPECT_EQ(API_GenerateBeep(0x0102, 3), 0);

    EXPECT_EQ(segment(), expected);
    EXPECT_EQ(mutexCalls, kWriterCalls);
}

TEST(IndicatorsOutOfRange, TouchNothing)
{
    // No segment at all: an attach would be logged.
    LogCapture log;
    mutexCalls.clear();
    // 48 is the first index past the table. The empty call list at the end shows that the range is
    // checked before the mutex is taken.
    EXPECT_EQ(API_GlowLED(48, 1, 1), 0xFF);
    EXPECT_EQ(API_GlowLED(255, 1, 1), 0xFF);
    // The getters report a bad index as 0, which is also what an LED that is off returns.
    EXPECT_EQ(API_GetLEDEnabled(200), 0);
    EXPECT_EQ(API_GetLEDPattern(200), 0);
    EXPECT_EQ(API_GetLEDEnabled(48), 0);
    EXPECT_EQ(API_GetLEDPattern(48), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(mutexCalls.empty());
}

// A writer locks before it attaches, so a failed attach must still be followed by the unlock. A
// reader attaches first and gives up before it reaches the mutex, hence the empty list below.
const std::vector<MutexCall> kWriterWithoutSegment = {{true, 0, 15000, 0}, {false, 0, 0, 0}};
const std::vector<MutexCall> kReaderWithoutSegment = {};

struct WithoutSegmentCase {
    const char *name;
    int (*call)();
    int result;
    // A reference, so the lists above must outlive the table; both have static storage.
    const std::vector<MutexCall> &mutex;
};

const WithoutSegmentCase kWithoutSegmentCases[] = {
    {"API_GlowLED", [] { return API_GlowLED(5, 1, 1); }, 0xFF, kWriterWithoutSegment},
    {"API_GenerateBeep", [] { return API_GenerateBeep(1, 1); }, 0xFF, kWriterWithoutSegment},
    {"API_GetLEDEnabled", [] { return API_GetLEDEnabled(5); }, 0, kReaderWithoutSegment},
    {"API_GetLEDPattern", [] { return API_GetLEDPattern(5); }, 0, kReaderWithoutSegment},
};

// Calls c without a segment: its mutex calls and its two lines, which
// name one source line; that source line, for comparing the functions'.
std::string expectTouchesNothing(const WithoutSegmentCase &c)
{
    LogCapture log;
    mutexCalls.clear();

    EXPECT_EQ(c.call(), c.result);

    EXPECT_EQ(mutexCalls, c.mutex);
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"[API/MiscAPI:#]Error getting shared memory in GET macro with key 1\n",
                                        "[API/MiscAPI:#]error in shmat in CREATE macro with key 1\n"}));
    if (log.lines().size() != 2)
        return {};
    EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
    EXPECT_EQ(log.lines()[1].level, DBG_SYS_ERROR);
    const std::string where = log.lines()[0].text.substr(0, log.lines()[0].text.find(']'));
    EXPECT_EQ(log.lines()[1].text.substr(0, where.size()), where);
    return where;
}

using WithoutSegment = hrxtest::Cases<WithoutSegmentCase>;
INSTANTIATE_TEST_SUITE_P(IndicatorsWithoutSegment, WithoutSegment, hrxtest::rows(kWithoutSegmentCases),
                         hrxtest::CaseName());

TEST_P(WithoutSegment, TouchNothingAndReleaseTheMutex)
{
    expectTouchesNothing(row());
}

TEST(IndicatorsWithoutSegment, EachFunctionLogsItsOwnSourceLine)
{
    std::set<std::string> sourceLines;
    for (const WithoutSegmentCase &c : kWithoutSegmentCases) {
        SCOPED_TRACE(c.name);
        sourceLines.insert(expectTouchesNothing(c));
    }
    // The set merges equal strings, so two functions that logged the same source line would leave
    // fewer than four.
    EXPECT_EQ(sourceLines.size(), 4u) << "each function logs its own source line";
}

// ---- The delay ----------------------------------------------------------------

volatile sig_atomic_t alarms;

double secondsSince(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still adds up: from 10.9 s to 12.1 s is 2 -
    // 0.8 = 1.2.
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST(Delay, NothingToWaitReturnsAtOnce)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(API_OSTimeDelayHMSM(0, 0, 0), 0);
    EXPECT_LT(secondsSince(start), 0.5);
}

struct DelayCase {
    const char *name;
    // Each field takes the full range of a byte, not just 0 to 59: 255 * 3600 + 255 * 60 + 255 =
    // 933555.
    uint8_t hours, minutes, seconds;
    long total;
};

// clang-format off
const DelayCase kDelayCases[] = {
    {"0:00:01", 0, 0, 1, 1},
    {"0:01:00", 0, 1, 0, 60},
    {"0:59:59", 0, 59, 59, 3599},
    {"1:00:00", 1, 0, 0, 3600},
    {"1:02:03", 1, 2, 3, 3723},
    {"255:255:255", 255, 255, 255, 933555},
};
// clang-format on

using DelayLength = hrxtest::Cases<DelayCase>;
INSTANTIATE_TEST_SUITE_P(Delay, DelayLength, hrxtest::rows(kDelayCases), hrxtest::CaseName());

TEST_P(DelayLength, CountsHoursMinutesAndSecondsInSeconds)
{
    const DelayCase &c = row();
    interceptSleep = true;
    sleptSeconds.clear();
    EXPECT_EQ(API_OSTimeDelayHMSM(c.hours, c.minutes, c.seconds), 0);
    interceptSleep = false;
    // One element also means that the whole delay is asked for in a single sleep.
    EXPECT_EQ(sleptSeconds, std::vector<long>{c.total});
}

// A task's stop handler sets a flag and the task's loop, asleep in the
// delay, must get to see it: a signal that the task handles ends the
// delay, whether its handler asked for restarted calls or not.
struct SignalCase {
    const char *name;
    int flags;
};

const SignalCase kSignalCases[] = {
    {"handler without SA_RESTART", 0},
    {"handler with SA_RESTART", SA_RESTART},
};

using DelaySignal = hrxtest::Cases<SignalCase>;
INSTANTIATE_TEST_SUITE_P(Delay, DelaySignal, hrxtest::rows(kSignalCases), hrxtest::CaseName());

TEST_P(DelaySignal, AHandledSignalEndsItEarly)
{
    struct sigaction action = {}, saved;
    // The handler has to return normally: that is what interrupts the sleep. clock_nanosleep is
    // not restarted after a handler even with SA_RESTART, so both rows expect the same result.
    action.sa_handler = [](int) { alarms = alarms + 1; };
    action.sa_flags = row().flags;
    sigaction(SIGALRM, &action, &saved);
    alarms = 0;
    // The signal goes to this thread until the delay has returned: one
    // sent before the sleep began would be spent on nothing.
    std::atomic<bool> returned{false};
    // Taken here because pthread_self inside the lambda would name the signalling thread.
    const pthread_t sleeper = pthread_self();
    std::thread signaller([&] {
        // At most 200 rounds of 50 ms, about 10 s, so signals go on for longer than the 5 s delay
        // but the thread still ends by itself.
        for (int i = 0; i < 200 && !returned; i++) {
            pthread_kill(sleeper, SIGALRM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    EXPECT_EQ(API_OSTimeDelayHMSM(0, 0, 5), 0);

    // Measured before the join, which may wait out the signaller's last 50 ms.
    const double slept = secondsSince(start);
    returned = true;
    signaller.join();
    // Only after the join: a SIGALRM arriving once the default action is back would end the test
    // program.
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_GE(alarms, 1);
    EXPECT_LT(slept, 2.5) << "a 5 s delay went on after the signal";
}

}  // namespace
