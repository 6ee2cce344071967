// The sensor monitor's control table, the averaging hook and sensor
// re-arm.
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SensorSegment.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxbmc::SensorSegment;
using hrxdoubles::SimBmc;
using hrxtest::kUntouched;
using hrxtest::LogCapture;

namespace {

// The hook leaves its arguments here for the averaging test to compare.
uint8_t hookSensor;
int hookValue;
// An int rather than a byte, so that -1 can mean that the hook hasn't run.
int hookAreaByte;

}  // namespace

// The board's hook, in place of the host layer's default.
extern "C" int HRX_SensorAverage(uint8_t sensor, int value, uint8_t *area)
{
    hookSensor = sensor;
    hookValue = value;
    // Must be read before the next line overwrites it. The 0x77 left behind would show up in a
    // later call that got the same area without clearing.
    hookAreaByte = *area;
    *area = 0x77;
    // Differs from the default hook, which returns the value as it is: 1000 gives 499, and -12345
    // gives -6173, as the division rounds toward zero.
    return value / 2 - 1;
}

namespace {

using Segment = std::vector<uint8_t>;

class SensorTable : public ::testing::Test {
protected:
    // Copies the whole segment, so comparing two snapshots also catches a stray write to a
    // neighbouring record or to the global flag.
    Segment snapshot() const
    {
        const uint8_t *s = monitor.segment();
        return Segment(s, s + SENSOR_SHM_SIZE);
    }
    // Records lie back to back from the start of the segment: field 27 of sensor 255 is at 148 *
    // 255 + 27 = 37767.
    static size_t at(uint8_t sensor, size_t field) { return SENSOR_INFO_SIZE * sensor + field; }
    static uint32_t word(const Segment &s, size_t offset)
    {
        // Copied rather than read through a pointer, because the callback entries start at odd
        // offsets such as 85.
        uint32_t v;
        memcpy(&v, &s[offset], 4);
        return v;
    }

    SensorSegment monitor;
    LogCapture log;
};

// Byte offsets within one sensor's record.
constexpr size_t kState = 27;
constexpr size_t kInternalScan = 57;

// The byte at field holds before, op runs on the sensor, and the byte must then hold after.
struct BitCase {
    const char *name;
    size_t field;
    uint8_t before;
    std::function<int(uint8_t)> op;
    uint8_t after;
};

// Re-init sets bit 0 and scanning is bit 6, so scanning off turns 0xC1 into 0x81. Internal
// scanning is stored inverted: its bit 0 set means off, so switching it on turns 0x03 into 0x02.
// Setting the state replaces the whole byte.
const BitCase kBitCases[] = {
    {"re-init", kState, 0x40, [](uint8_t n) { return API_ReInitSensor(n); }, 0x41},
    {"re-init again", kState, 0xC1, [](uint8_t n) { return API_ReInitSensor(n); }, 0xC1},
    {"scanning off", kState, 0xC1, [](uint8_t n) { return API_SetSensorScanning(n, 0); }, 0x81},
    {"scanning on", kState, 0x00, [](uint8_t n) { return API_SetSensorScanning(n, 1); }, 0x40},
    {"scanning on, any nonzero", kState, 0x81, [](uint8_t n) { return API_SetSensorScanning(n, 0x80); }, 0xC1},
    {"internal scanning on", kInternalScan, 0x03, [](uint8_t n) { return API_SetSensorInternalScanning(n, 1); }, 0x02},
    {"internal scanning off", kInternalScan, 0x02, [](uint8_t n) { return API_SetSensorInternalScanning(n, 0); }, 0x03},
    {"internal scanning on, any nonzero", kInternalScan, 0xFF,
     [](uint8_t n) { return API_SetSensorInternalScanning(n, 0x10); }, 0xFE},
    {"state, all bits", kState, 0xFF, [](uint8_t n) { return API_SetSensorState(n, 0x5A); }, 0x5A},
    {"state 0 withdraws a re-init", kState, 0x40,
     [](uint8_t n) {
         // A failed re-init is returned at once; otherwise the success of the second call would
         // hide it.
         const int reInit = API_ReInitSensor(n);
         return reInit ? reInit : API_SetSensorState(n, 0);
     },
     0x00},
};

using BitOperation = hrxtest::CasesOf<SensorTable, BitCase>;
INSTANTIATE_TEST_SUITE_P(SensorTable, BitOperation, hrxtest::rows(kBitCases), hrxtest::CaseName());

TEST_P(BitOperation, BitOperationsChangeTheirBitsAlone)
{
    const BitCase &c = row();
    // The first and last records are where a wrong offset would leave the table or reach the bytes
    // after it.
    for (uint8_t sensor : {0, 0x30, 255}) {
        SCOPED_TRACE("sensor " + std::to_string(sensor));
        monitor.addSensor(sensor, 0x1234, 0);
        // Written after addSensor, so that the starting value is the row's own.
        monitor.segment()[at(sensor, c.field)] = c.before;
        Segment expected = snapshot();
        expected[at(sensor, c.field)] = c.after;

        EXPECT_EQ(c.op(sensor), 0);
        EXPECT_EQ(snapshot(), expected);
    }
    EXPECT_TRUE(log.lines().empty());
}

// The API's pointer and the monitor's are separate mappings of one segment, so a write through
// either must be visible through the other.
TEST_F(SensorTable, SensorInfoIsTheLiveRecordInTheSegment)
{
    // Sensor 0 has to be present before its address can serve as the base, since an absent sensor
    // yields a null pointer.
    monitor.addSensor(0, 0xFFFE);
    const auto *base = reinterpret_cast<uint8_t *>(API_GetSensorInfo(0));
    ASSERT_NE(base, nullptr);
    for (uint8_t sensor : {0, 1, 254, 255}) {
        SCOPED_TRACE(int(sensor));
        monitor.addSensor(sensor, 0xFFFE);
        SensorInfo *info = API_GetSensorInfo(sensor);
        ASSERT_EQ(reinterpret_cast<uint8_t *>(info) - base, ptrdiff_t(SENSOR_INFO_SIZE) * sensor);
        monitor.info(sensor).Reading = 0x0102;
        EXPECT_EQ(info->Reading, 0x0102);
        // Index 49 is byte 147, the last of the 148-byte record, so this also pins the end of the
        // structure's layout.
        info->Monitor4[49] = 0x33;
        EXPECT_EQ(monitor.segment()[SENSOR_INFO_SIZE * sensor + 147], 0x33);
    }
    // Fixes the record size at 148 bytes, as 37740 / 255 = 148.
    EXPECT_EQ(SENSOR_INFO_SIZE * 255, 37740u);
}

struct AbsentCase {
    const char *name;
    std::function<bool(uint8_t)> refused;
};

// For a present sensor an unknown callback kind returns 0, so the -1 expected for kind 7 shows
// that presence is judged before the kind.
const AbsentCase kAbsentCases[] = {
    {"re-init", [](uint8_t n) { return API_ReInitSensor(n) == -1; }},
    {"scanning", [](uint8_t n) { return API_SetSensorScanning(n, 1) == -1; }},
    {"internal scanning", [](uint8_t n) { return API_SetSensorInternalScanning(n, 0) == -1; }},
    {"state", [](uint8_t n) { return API_SetSensorState(n, 0x41) == -1; }},
    {"info", [](uint8_t n) { return API_GetSensorInfo(n) == nullptr; }},
    {"callback kind 0", [](uint8_t n) { return API_RegSensorCB(n, 0x11223344, 0) == -1; }},
    {"callback kind 7", [](uint8_t n) { return API_RegSensorCB(n, 0x11223344, 7) == -1; }},
};

using AbsentSensor = hrxtest::CasesOf<SensorTable, AbsentCase>;
INSTANTIATE_TEST_SUITE_P(SensorTable, AbsentSensor, hrxtest::rows(kAbsentCases), hrxtest::CaseName());

TEST_P(AbsentSensor, AbsentSensorIsRefusedAndUntouched)
{
    const AbsentCase &c = row();
    // Everything but Present as a present sensor would have it.
    for (uint8_t sensor : {0, 255}) {
        monitor.addSensor(sensor, 0xFFFE, 0x40);
        monitor.info(sensor).Present = 0;
    }
    // Taken after both records are set up, so one comparison at the end covers both sensors and
    // the rest of the segment.
    const Segment before = snapshot();
    for (uint8_t sensor : {0, 255}) {
        SCOPED_TRACE("sensor " + std::to_string(sensor));
        EXPECT_TRUE(c.refused(sensor));
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(log.lines().empty());
}

using PresentValue = hrxtest::ValuesOf<SensorTable, uint32_t>;
INSTANTIATE_TEST_SUITE_P(SensorTable, PresentValue, ::testing::Values(0x00000001u, 0x00000100u, 0x80000000u),
                         hrxtest::HexName());

// Present counts as a full 32-bit word: a test of its low byte would miss 0x100, and a signed
// "greater than zero" would miss 0x80000000.
TEST_P(PresentValue, AnyNonzeroPresentMeansTheSensorExists)
{
    monitor.info(9).Present = GetParam();
    EXPECT_EQ(API_SetSensorState(9, 0x22), 0);
    EXPECT_EQ(monitor.info(9).State, 0x22);
}

// Offsets within a record: entries is the first of three 4-byte values and count the byte that
// holds how many are in use.
struct CallbackLayout {
    int kind;
    size_t entries;
    size_t count;
};
// Each count follows its entries directly (59 + 12 = 71), and the lists adjoin in the order 1, 2,
// 0. A fourth entry of kind 1 would therefore overwrite its own count and the first three bytes of
// kind 2.
constexpr CallbackLayout kLists[] = {{0, 85, 97}, {1, 59, 71}, {2, 72, 84}};

TEST_F(SensorTable, CallbackListsTakeThreeEachInOrder)
{
    const uint8_t sensor = 255;
    monitor.addSensor(sensor, 0);
    Segment expected = snapshot();
    for (const CallbackLayout &list : kLists) {
        SCOPED_TRACE(list.kind);
        for (uint32_t i = 0; i < SENSOR_CALLBACK_MAX; i++) {
            // Carries the kind and the position, so a value in the wrong list or slot is
            // recognizable: kind 2, third entry, is 0xA0B0C022.
            const uint32_t value = 0xA0B0C000u + uint32_t(list.kind) * 0x10 + i;
            ASSERT_EQ(API_RegSensorCB(sensor, value, list.kind), 0);
            memcpy(&expected[at(sensor, list.entries + 4 * i)], &value, 4);
            expected[at(sensor, list.count)] = uint8_t(i + 1);
            // Comparing after every registration ties a stray write to the call that made it.
            ASSERT_EQ(snapshot(), expected);
        }
        // A fourth of the same kind is refused; the other lists fill on.
        EXPECT_EQ(API_RegSensorCB(sensor, 0xDEADBEEF, list.kind), -1);
        EXPECT_EQ(snapshot(), expected);
    }
    // These three checks use fixed offsets and a structure field instead of kLists, so a mistake
    // in that table can't confirm itself. Offset 63 is the second entry of kind 1, 59 + 4.
    EXPECT_EQ(word(expected, at(sensor, 85)), 0xA0B0C000u);
    EXPECT_EQ(word(expected, at(sensor, 63)), 0xA0B0C011u);
    EXPECT_EQ(uint32_t(monitor.info(sensor).Callbacks2[2]), 0xA0B0C022u);
    EXPECT_TRUE(log.lines().empty());
}

// The count the monitor left in a list, and what a registration then does.
struct AppendCase {
    uint8_t count;
    int result;
};

// A count of 2 takes the last slot and 3 is full. 0xFF must be refused as well: it is neither an
// empty list nor allowed to wrap round to 0.
const AppendCase kAppendCases[] = {{0, 0}, {2, 0}, {3, -1}, {0xFF, -1}};

// Every list with every count: the rows of both tables, by address.
using AppendRow = std::tuple<const CallbackLayout *, const AppendCase *>;
using Append = hrxtest::ValuesOf<SensorTable, AppendRow>;
INSTANTIATE_TEST_SUITE_P(SensorTable, Append, ::testing::Combine(hrxtest::rows(kLists), hrxtest::rows(kAppendCases)),
                         [](const ::testing::TestParamInfo<AppendRow> &info) {
                             // The parameters are pointers, so the name is built from the rows
                             // they point to, for example kind_1_count_255.
                             return "kind_" + std::to_string(std::get<0>(info.param)->kind) + "_count_" +
                                    std::to_string(std::get<1>(info.param)->count);
                         });

TEST_P(Append, CallbackListsAppendAfterTheMonitorsCount)
{
    const CallbackLayout &list = *std::get<0>(GetParam());
    const AppendCase &c = *std::get<1>(GetParam());
    monitor.addSensor(7, 0);
    monitor.segment()[at(7, list.count)] = c.count;
    Segment expected = snapshot();
    // On a refusal expected stays as it was, count included. When accepted, kind 1 with count 2
    // puts the value at 59 + 8 = 67 and raises the count to 3.
    if (c.result == 0) {
        const uint32_t value = 0x01020304;
        memcpy(&expected[at(7, list.entries + 4 * c.count)], &value, 4);
        expected[at(7, list.count)] = uint8_t(c.count + 1);
    }
    EXPECT_EQ(API_RegSensorCB(7, 0x01020304, list.kind), c.result);
    EXPECT_EQ(snapshot(), expected);
}

struct KindCase {
    const char *name;
    int kind;
};

// 256 would pass for kind 0 if the kind were cut to a byte, and -1 would slip past a check of the
// upper bound alone.
const KindCase kOtherKinds[] = {{"3", 3}, {"minus one", -1}, {"256", 256}, {"0x7FFFFFFF", 0x7FFFFFFF}};

using OtherKind = hrxtest::CasesOf<SensorTable, KindCase>;
INSTANTIATE_TEST_SUITE_P(SensorTable, OtherKind, hrxtest::rows(kOtherKinds), hrxtest::CaseName());

// An unknown kind on a present sensor reports success, 0, yet stores nothing.
TEST_P(OtherKind, OtherCallbackKindsChangeNothing)
{
    monitor.addSensor(3, 0);
    const Segment before = snapshot();
    EXPECT_EQ(API_RegSensorCB(3, 0x55555555, row().kind), 0);
    EXPECT_EQ(snapshot(), before);
}

struct ScanFlagCase {
    const char *name;
    int value;
    int stored;
};

// The value is cut to its low byte: -1 is stored as 0xFF and reads back as 255, which keeps it
// apart from the -1 that the read returns when there is no segment.
const ScanFlagCase kScanFlagCases[] = {
    {"0x101", 0x101, 0x01}, {"0", 0, 0}, {"0xFF", 0xFF, 0xFF}, {"minus one", -1, 0xFF}, {"0x180", 0x180, 0x80},
};

using ScanFlag = hrxtest::CasesOf<SensorTable, ScanFlagCase>;
INSTANTIATE_TEST_SUITE_P(SensorTable, ScanFlag, hrxtest::rows(kScanFlagCases), hrxtest::CaseName());

TEST_P(ScanFlag, GlobalScanningFlagKeepsTheLowByte)
{
    const ScanFlagCase &c = row();
    // Differs from the stored value of each row, so a call that wrote nothing would fail even the
    // row for 0.
    monitor.globalScanEnable() = 0x5A;
    const Segment before = snapshot();
    EXPECT_EQ(API_GlobalSensorScanningEnable(c.value), 0);
    EXPECT_EQ(monitor.globalScanEnable(), c.stored);
    EXPECT_EQ(API_GetGlobalSensorScanningEnable(), c.stored);
    Segment expected = before;
    expected[SENSOR_SHM_GLOBAL_SCAN] = uint8_t(c.stored);
    EXPECT_EQ(snapshot(), expected);
}

TEST_F(SensorTable, AttachesOncePerProcess)
{
    monitor.addSensor(1, 0);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(API_ReInitSensor(1), 0);
    // The monitor's attachment and the API's. An attach per call would make it 11.
    EXPECT_EQ(hrxtest::attachCount(SENSOR_SHM_KEY), 2);
}

// ---- Several processes at once -----------------------------------------------

// Memory that the test's processes share.
template <typename T>
T *sharedBetweenProcesses()
{
    // A shared mapping stays common to parent and children after a fork, where ordinary memory
    // would become a separate copy in each. The caller checks for null and unmaps it.
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

// Runs body(i) in count child processes and waits for them all.
void inProcesses(int count, const std::function<void(int)> &body)
{
    std::vector<hrxtest::Child> children = hrxtest::forkEach(count, [&](int i) {
        body(i);
        return 0;
    });
    // A failed check in a child can't reach the parent's test result directly, so the child's
    // outcome is checked here.
    for (hrxtest::Child &child : children)
        EXPECT_TRUE(child.succeeded());
}

// One side of a race on one byte: it turns its own bit on and off, and
// after each change reads the byte a few times; a read that finds the
// bit other than it left it is an update that the other side lost.
struct BitSide {
    // The two sides of a race need different bits of the same byte, or each would see the other's
    // changes as losses.
    uint8_t bit;
    std::function<void(uint8_t *byte, bool on)> change;
};

// The sensor monitor's own changes to a byte: atomic, as its are.
void monitorSets(uint8_t *byte, uint8_t bit, bool on)
{
    // A plain read, change and write could put back an old copy of the other side's bit. Relaxed
    // order is enough, since nothing but this byte is at stake.
    if (on)
        __atomic_fetch_or(byte, bit, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(byte, uint8_t(~bit), __ATOMIC_RELAXED);
}

constexpr uint8_t kRaceSensor = 0x21;

struct RaceCase {
    const char *name;
    size_t field;
    BitSide sides[2];
};

// The internal scanning side passes !on because its bit set means off, while BitSide counts on as
// the bit being set.
const RaceCase kRaceCases[] = {
    {"scanning against re-init and the monitor taking it",
     kState,
     {{SENSOR_STATE_SCANNING, [](uint8_t *, bool on) { API_SetSensorScanning(kRaceSensor, on); }},
      {SENSOR_STATE_REINIT,
       [](uint8_t *byte, bool on) {
           // API_ReInitSensor can only set the bit; clearing it is the monitor's part, done when
           // it takes the request.
           if (on)
               API_ReInitSensor(kRaceSensor);
           else
               monitorSets(byte, SENSOR_STATE_REINIT, false);
       }}}},
    {"internal scanning against the monitor's own bit",
     kInternalScan,
     {{SENSOR_INTERNAL_SCAN_OFF, [](uint8_t *, bool on) { API_SetSensorInternalScanning(kRaceSensor, !on); }},
      {0x02, [](uint8_t *byte, bool on) { monitorSets(byte, 0x02, on); }}}},
};

using BitRace = hrxtest::CasesOf<SensorTable, RaceCase>;
INSTANTIATE_TEST_SUITE_P(SensorTable, BitRace, hrxtest::rows(kRaceCases), hrxtest::CaseName());

TEST_P(BitRace, BitChangesOfTwoProcessesAtOnceLoseNothing)
{
    constexpr int kChanges = 100000, kReads = 4;
    struct Shared {
        std::atomic<int> ready{0};
        std::atomic<int> lost[2] = {};
    };
    const RaceCase &c = row();
    monitor.addSensor(kRaceSensor, 0, 0);
    // Both bits start clear, which fits the loop's first change: it turns the bit on.
    monitor.segment()[at(kRaceSensor, c.field)] = 0;
    Shared *shared = sharedBetweenProcesses<Shared>();
    ASSERT_NE(shared, nullptr);
    uint8_t *byte = monitor.segment() + at(kRaceSensor, c.field);
    inProcesses(2, [&](int side) {
        const BitSide &me = c.sides[side];
        // Each side reports in and spins until both have, so that the loops overlap and don't run
        // one after the other.
        shared->ready++;
        while (shared->ready.load() < 2) {
        }
        // Counted locally and stored once at the end, which keeps extra shared writes out of the
        // race.
        int lost = 0;
        for (int i = 0; i < kChanges; i++) {
            const bool on = i % 2 == 0;
            me.change(byte, on);
            // Only this side changes its own bit, so a read that disagrees with on means that the
            // other side wrote back a stale byte. Several reads give such a write time to appear.
            for (int r = 0; r < kReads; r++)
                lost += ((__atomic_load_n(byte, __ATOMIC_RELAXED) & me.bit) != 0) != on;
        }
        shared->lost[side] = lost;
    });
    EXPECT_EQ(shared->lost[0].load(), 0) << "the other side undid the first side's changes";
    EXPECT_EQ(shared->lost[1].load(), 0) << "the other side undid the second side's changes";
    munmap(shared, sizeof *shared);
}

// Four processes register on one empty list at the same moment, round
// after round: three get their entries, the fourth is refused, and no
// registration overwrites another.
TEST_F(SensorTable, ConcurrentRegistrationsLoseNone)
{
    constexpr uint8_t kSensor = 0x42;
    constexpr int kProcesses = 4, kRounds = 3000;
    // The parent raises round to start a round, and each child stores its result before it adds to
    // done. Once done reaches 4, the parent can read the results.
    struct Shared {
        std::atomic<int> round{0};
        std::atomic<int> done{0};
        std::atomic<int> result[kProcesses] = {};
    };
    Shared *shared = sharedBetweenProcesses<Shared>();
    ASSERT_NE(shared, nullptr);
    monitor.addSensor(kSensor, 0);
    // Unique to the round and process, and never 0: round 5, process 2 gives 0x503. A value left
    // from an earlier round or an empty slot can't pass for a current one.
    auto value = [](int round, int process) { return uint32_t(round) << 8 | uint32_t(process + 1); };
    // Takes the three lists in turn, so each gets 1000 of the 3000 rounds.
    auto listOf = [](int round) { return kLists[round % 3]; };
    ASSERT_EQ(API_GetSensorInfo(kSensor) != nullptr, true);  // attached before the fork

    std::vector<hrxtest::Child> children = hrxtest::forkEach(kProcesses, [&](int p) {
        for (int round = 1; round <= kRounds; round++) {
            while (shared->round.load() < round)
                sched_yield();
            shared->result[p] = API_RegSensorCB(kSensor, value(round, p), listOf(round).kind);
            shared->done++;
        }
        return 0;
    });
    int badRounds = 0;
    for (int round = 1; round <= kRounds; round++) {
        const CallbackLayout list = listOf(round);
        uint8_t *record = monitor.segment() + at(kSensor, 0);
        // No child touches the list now: all four have finished the last round and wait for the
        // next.
        memset(record + list.entries, 0, 12);
        record[list.count] = 0;
        shared->done = 0;
        // Must come last. Raised before the list and done are cleared, it would let a child
        // register into the old list, or have its count in done wiped out, and the wait below
        // would run to its limit.
        shared->round = round;
        // A process that died leaves its round unfinished: the test fails, and ends.
        for (const int64_t until = hrxtest::nowMs() + 60 * 1000; shared->done.load() < kProcesses;) {
            ASSERT_LT(hrxtest::nowMs(), until) << "a registering process stopped in round " << round;
            sched_yield();
        }
        // Sets, because the order in which the processes win their slots is open. They also expose
        // an overwrite: two registrations in one slot leave another slot at 0, which is no
        // registered value.
        std::set<uint32_t> registered, stored;
        for (int p = 0; p < kProcesses; p++) {
            if (shared->result[p] == 0)
                registered.insert(value(round, p));
        }
        for (int e = 0; e < 3; e++) {
            uint32_t v;
            memcpy(&v, record + list.entries + 4 * e, 4);
            stored.insert(v);
        }
        // All three must hold: the list is full, exactly three calls reported success, and the
        // stored values are those of these three calls.
        if (record[list.count] != 3 || registered.size() != 3 || stored != registered)
            badRounds++;
    }
    for (hrxtest::Child &child : children)
        EXPECT_TRUE(child.succeeded());
    EXPECT_EQ(badRounds, 0) << "rounds in which a registration was lost or refused wrongly";
    munmap(shared, sizeof *shared);
}

struct AverageCase {
    const char *name;
    uint8_t sensor;
    int value;
};

const AverageCase kAverageCases[] = {
    {"sensor 0x30", 0x30, 1000},
    {"sensor 0, negative", 0, -12345},
    {"sensor 255, largest", 255, 0x7FFFFFFF},
};

using Average = hrxtest::Cases<AverageCase>;
INSTANTIATE_TEST_SUITE_P(SensorAverage, Average, hrxtest::rows(kAverageCases), hrxtest::CaseName());

TEST_P(Average, HandsTheSensorToTheHookAndReturnsItsResult)
{
    const AverageCase &c = row();
    // Reset for each row, so the check for 0 below also proves that the hook ran in this one.
    hookAreaByte = -1;
    EXPECT_EQ(API_SensorAverage(c.sensor, c.value), c.value / 2 - 1);
    EXPECT_EQ(hookSensor, c.sensor);
    EXPECT_EQ(hookValue, c.value);
    // The area must arrive cleared on each call, although the hook leaves 0x77 in it.
    EXPECT_EQ(hookAreaByte, 0);
}

// ---- Re-arm ------------------------------------------------------------------

class ReArm : public ::testing::Test {
protected:
    SimBmc sim;
    LogCapture log;
};

const std::vector<std::string> kReArmFailed = {"[API/SensorAPI:#]Failed to Rearm sensors\n"};

// The request is checked in full: 0x10 is the Sensor/Event function 0x04 shifted left by two with
// LUN 0, and a length of 0 means no data bytes.
TEST_F(ReArm, SendsReArmSensorEventsWithoutData)
{
    sim.start();
    sim.script({0x00});
    // Starts at a value other than 0x00, so the check below proves that the completion code was
    // written.
    uint8_t result = kUntouched;
    EXPECT_EQ(API_ReArmSensor(&result), 0);
    EXPECT_EQ(result, 0x00);
    ASSERT_EQ(sim.requestCount(), 1u);
    const hrxdoubles::Request req = sim.request(0);
    EXPECT_EQ(req.netFnLun, 0x10);
    EXPECT_EQ(req.cmd, 0x2A);
    EXPECT_EQ(req.length, 0u);
    EXPECT_TRUE(log.lines().empty());
}

// stored is what the caller's byte holds afterwards; kUntouched means that the call must not write
// it.
struct ReArmCase {
    const char *name;
    hrxdoubles::Reply reply;
    int result;
    uint8_t stored;
};

// Only the first reply byte decides. The trailing 0x99 is ignored on success, and the 0x00 after
// 0xD5 doesn't turn a refusal into one. A refusal's code isn't handed back to the caller.
const ReArmCase kReArmCases[] = {
    {"accepted", {0x00, 0x99}, 0, 0x00},
    {"invalid command", {0xC1}, -1, kUntouched},
    {"not in the present state", {0xD5, 0x00}, -1, kUntouched},
    {"unspecified", {0xFF}, -1, kUntouched},
};

using ReArmCode = hrxtest::CasesOf<ReArm, ReArmCase>;
INSTANTIATE_TEST_SUITE_P(ReArm, ReArmCode, hrxtest::rows(kReArmCases), hrxtest::CaseName());

TEST_P(ReArmCode, JudgesByTheCompletionCode)
{
    const ReArmCase &c = row();
    sim.start();
    sim.script(c.reply);
    uint8_t result = kUntouched;
    EXPECT_EQ(API_ReArmSensor(&result), c.result);
    EXPECT_EQ(result, c.stored);
    hrxtest::expectLog(log, c.result ? kReArmFailed : std::vector<std::string>{});
}

TEST_F(ReArm, NothingExecutedIsAFailure)
{
    // This process hosts the handlers, and none serves Sensor/Event.
    static const NetFnTableEntry none[1] = {};
    // The count of 0 makes the table empty; the array has one element because C++ has no arrays of
    // length zero.
    sim.publishTables(none, 0);
    uint8_t result = kUntouched;
    EXPECT_EQ(API_ReArmSensor(&result), -1);
    EXPECT_EQ(result, kUntouched);
    EXPECT_EQ(log.texts(), kReArmFailed);
}

// Returns -1 before a request is made and, unlike a refused re-arm, logs nothing.
TEST_F(ReArm, NullResultSendsNothing)
{
    sim.start();
    EXPECT_EQ(API_ReArmSensor(nullptr), -1);
    EXPECT_EQ(sim.requestCount(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
