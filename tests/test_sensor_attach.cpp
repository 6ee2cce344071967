// A process's first attach of the sensor monitor's segment: while it is
// missing, and once the monitor has created it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SensorSegment.h"
#include "TestSupport.h"

using hrxbmc::SensorSegment;
using hrxtest::kUntouched;
using hrxtest::LogCapture;

namespace {

// The attachment lasts as long as the process, so each case runs in a
// child of a test process that never attaches.
using hrxtest::inFreshProcess;

// One failed call logs these four lines in this order: two from the attach itself, then two from
// the API around it. The tests compare the whole vector, so an extra, missing or reordered line
// fails them. The # takes the place of the source line number.
const std::vector<std::string> kMissing = {
    "[API/SensorAPI:#]Error getting shared memory in GET macro with key 5\n",
    "[API/SensorAPI:#]error in shmat in CREATE macro with key 5\n",
    "[API/SensorAPI:#]Error attaching Sensor shared mem the first time for caller\n",
    "[API/SensorAPI:#]Sensor shared mem is null!!\n",
};
// Runs parallel to kMissing, entry by entry, so a line added there needs its level here too.
const std::vector<int> kMissingLevels = {DBG_SYS_ERROR, DBG_SYS_ERROR, DBG_CMD_FAILURE, DBG_CMD_FAILURE};

// The API calls report failure in different ways (-1 or a null pointer), so each row wraps its own
// check and gives the tests a plain bool.
struct Call {
    const char *name;
    std::function<bool()> failed;     // with the segment missing
    std::function<bool()> succeeded;  // once it exists, sensor 4 present
};

// Each succeeded entry runs twice in one process, so it must hold when repeated. The callback row
// appends an entry each time, which fits because a list takes three. The flag read accepts 0 and
// up, since only -1 means failure there.
const Call kCalls[] = {
    {"re-init", [] { return API_ReInitSensor(4) == -1; }, [] { return API_ReInitSensor(4) == 0; }},
    {"scanning", [] { return API_SetSensorScanning(4, 1) == -1; }, [] { return API_SetSensorScanning(4, 1) == 0; }},
    {"internal scanning", [] { return API_SetSensorInternalScanning(4, 1) == -1; },
     [] { return API_SetSensorInternalScanning(4, 1) == 0; }},
    {"state", [] { return API_SetSensorState(4, 0x40) == -1; }, [] { return API_SetSensorState(4, 0x40) == 0; }},
    {"info", [] { return API_GetSensorInfo(4) == nullptr; }, [] { return API_GetSensorInfo(4) != nullptr; }},
    {"global flag", [] { return API_GlobalSensorScanningEnable(1) == -1; },
     [] { return API_GlobalSensorScanningEnable(1) == 0; }},
    {"global flag read", [] { return API_GetGlobalSensorScanningEnable() == -1; },
     [] { return API_GetGlobalSensorScanningEnable() >= 0; }},
    {"callback", [] { return API_RegSensorCB(4, 0x1234, 1) == -1; }, [] { return API_RegSensorCB(4, 0x1234, 1) == 0; }},
};

using SensorSegmentCall = hrxtest::Cases<Call>;
INSTANTIATE_TEST_SUITE_P(SensorSegment, SensorSegmentCall, hrxtest::rows(kCalls), hrxtest::CaseName());

// The second attempt in the same process shows that a failed attach isn't remembered: the call
// tries again and logs all four lines again.
TEST_P(SensorSegmentCall, MissingFailsAndLogsEachTime)
{
    const Call &call = row();
    inFreshProcess([&] {
        LogCapture log;
        for (int attempt = 0; attempt < 2; attempt++) {
            log.clear();
            EXPECT_TRUE(call.failed());
            EXPECT_EQ(log.texts(), kMissing);
            std::vector<int> levels;
            for (const auto &l : log.lines())
                levels.push_back(l.level);
            EXPECT_EQ(levels, kMissingLevels);
            // Both lines of the attach carry one source line.
            ASSERT_GE(log.lines().size(), 2u);
            const std::string &first = log.lines()[0].text, &second = log.lines()[1].text;
            // Compares the raw texts up to the bracket, where the source line number still stands;
            // texts() has it replaced and couldn't show a difference.
            EXPECT_EQ(first.substr(0, first.find(']')), second.substr(0, second.find(']')));
        }
    });
}

// The failing call comes first on purpose: the same process must still be able to attach once the
// segment exists.
TEST_P(SensorSegmentCall, FirstCallAfterTheMonitorStartsAttaches)
{
    const Call &call = row();
    inFreshProcess([&] {
        LogCapture log;
        EXPECT_TRUE(call.failed());
        SensorSegment monitor;
        monitor.addSensor(4, 0x0010);
        // Drops the four lines of the failed call, so that the check for an empty log covers the
        // two successful calls alone.
        log.clear();
        EXPECT_TRUE(call.succeeded());
        EXPECT_TRUE(call.succeeded());
        EXPECT_TRUE(log.lines().empty());
        // One attachment is the monitor's and one the API's. A new attach by the second successful
        // call would make it 3.
        EXPECT_EQ(hrxtest::attachCount(SENSOR_SHM_KEY), 2);
        // A System V segment outlives its processes, and other cases expect to find none under
        // this key.
        monitor.remove();
    });
}

struct ReadTestCase {
    const char *name;
    int (*run)(uint8_t *list);
    int result;
};

// With the segment missing the result is 0xFF, except for IOXM 255, which returns 0 and still logs
// the same four lines.
const ReadTestCase kReadTestCases[] = {
    {"list mode", [](uint8_t *list) { return API_SensorReadTest(1, list); }, 0xFF},
    {"counting mode", [](uint8_t *list) { return API_SensorReadTest(0, list); }, 0xFF},
    {"IOXM 0", [](uint8_t *) { return API_SensorReadTestIOXM(0); }, 0xFF},
    {"IOXM 254", [](uint8_t *) { return API_SensorReadTestIOXM(254); }, 0xFF},
    {"IOXM 255", [](uint8_t *) { return API_SensorReadTestIOXM(255); }, 0},
};

using ReadTestWhileMissing = hrxtest::Cases<ReadTestCase>;
INSTANTIATE_TEST_SUITE_P(SensorSegment, ReadTestWhileMissing, hrxtest::rows(kReadTestCases), hrxtest::CaseName());

// The process's first attempt, and one after a failed attach.
TEST_P(ReadTestWhileMissing, ReadTestFailsWhileMissing)
{
    const ReadTestCase &c = row();
    inFreshProcess([&] {
        LogCapture log;
        for (int attempt = 0; attempt < 2; attempt++) {
            log.clear();
            // Filled anew for each attempt, so a write by the second one would show as well.
            uint8_t list[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
            EXPECT_EQ(c.run(list), c.result);
            EXPECT_EQ(list[0], kUntouched);
            // No BmcSharedMem here: an SDR fetch would have logged its failure too.
            EXPECT_EQ(log.texts(), kMissing);
        }
    });
}

// An attempt to attach would show in the log, as the segment is missing here; the empty log and
// the count of 0 both rule it out.
TEST(SensorSegment, AveragingNeedsNoSegment)
{
    inFreshProcess([] {
        LogCapture log;
        EXPECT_EQ(API_SensorAverage(4, 321), 321);  // the host layer's default hook
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(hrxtest::attachCount(SENSOR_SHM_KEY), 0);
    });
}

TEST(SensorSegment, ShorterSegmentIsNotAttached)
{
    inFreshProcess([] {
        // shmget refuses a request for more bytes than an existing segment has, so one byte too
        // few gives the same four lines as no segment at all.
        int id = shmget(SENSOR_SHM_KEY, SENSOR_SHM_SIZE - 1, IPC_CREAT | 0666);
        ASSERT_NE(id, -1);
        LogCapture log;
        EXPECT_EQ(API_GetSensorInfo(0), nullptr);
        EXPECT_EQ(log.texts(), kMissing);
        // Removed by hand, since the segment would stay after this process ends. Only EXPECT
        // checks stand between here and the ASSERT on the id, so a failed comparison can't skip
        // the removal.
        shmctl(id, IPC_RMID, nullptr);
    });
}

}  // namespace
