// The sensor read test: the SDR repository against the sensor monitor's
// readings.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SdrRepository.h"
#include "SensorSegment.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxbmc::SensorSegment;
using hrxdoubles::compactSensorSdr;
using hrxdoubles::fullSensorSdr;
using hrxdoubles::otherSdr;
using hrxdoubles::SdrRepository;
using hrxdoubles::SimBmc;
using hrxtest::LogCapture;

namespace {

using hrxtest::Bytes;
using hrxtest::kUntouched;
// The reading that marks a sensor as having none. The match is on all 16 bits: readings such as
// 0x00FE or 0xFEFF in the table below must not count as the mark.
constexpr uint16_t kNone = SENSOR_READING_NONE;

// One sensor as a test plants it in the monitor's segment. Any nonzero present, even only the top
// byte as in 0x01000000, makes the sensor count as present.
struct Sensor {
    uint8_t number;
    uint16_t reading;
    uint32_t present;
};

class ReadTest : public ::testing::Test {
protected:
    // Records enter the repository in the order given, and that order, not the sensor number,
    // decides the order of the expected list.
    void serve(const std::vector<Bytes> &records, const std::vector<Sensor> &sensors)
    {
        SdrRepository repository;
        for (const Bytes &r : records)
            repository.add(r);
        serve(repository, sensors);
    }
    // Takes a ready repository, for tests that first plant a failing fetch or a changed next ID.
    void serve(const SdrRepository &repository, const std::vector<Sensor> &sensors)
    {
        // Clearing comes before the sensors are added, so a number that no row names stays all
        // zero and thus not present.
        memset(monitor.segment(), 0, SENSOR_SHM_SIZE);
        for (const Sensor &s : sensors) {
            monitor.addSensor(s.number, s.reading);
            monitor.info(s.number).Present = s.present;
        }
        sim.start(repository.responder());
        // Drops whatever was recorded so far, so the request checks see only what the calls under
        // test send.
        sim.clearRequests();
    }
    // List mode, with the entries it wrote; the entry after them must
    // be left alone.
    Bytes listed(int mode = 1)
    {
        uint8_t list[300];
        memset(list, kUntouched, sizeof list);
        const int count = API_SensorReadTest(mode, list);
        EXPECT_GE(count, 0);
        EXPECT_LT(count, int(sizeof list));
        // EXPECT does not stop the function, so a bad count has to return here, before it is used
        // as an index into list.
        if (count < 0 || count >= int(sizeof list))
            return {};
        EXPECT_EQ(list[count], kUntouched);
        return Bytes(list, list + count);
    }

    SimBmc sim;
    SensorSegment monitor;
    LogCapture log;
};

struct ListCase {
    const char *name;
    std::vector<Bytes> records;
    std::vector<Sensor> sensors;
    // The sensor numbers expected, one for each matching record: a sensor with two records appears
    // twice.
    Bytes without;
};

const ListCase kListCases[] = {
    {"two of three full records",
     {fullSensorSdr(4, "CPU"), fullSensorSdr(12, "FAN2"), fullSensorSdr(9, "FAN1")},
     {{4, 0x0031, 1}, {9, kNone, 1}, {12, kNone, 1}},
     {12, 9}},
    {"every sensor with a reading",
     {fullSensorSdr(4, "CPU"), compactSensorSdr(0x20, 4, "DIMM")},
     {{4, 0x0000, 1}, {0x20, 0x1234, 1}},
     {}},
    {"absent", {fullSensorSdr(4, "CPU")}, {{4, kNone, 0}}, {}},
    {"present in any bit", {fullSensorSdr(4, "CPU")}, {{4, kNone, 0x01000000}}, {4}},
    {"readings next to the mark",
     {fullSensorSdr(1, "A"), fullSensorSdr(2, "B"), fullSensorSdr(3, "C"), fullSensorSdr(5, "D")},
     {{1, 0xFFFF, 1}, {2, 0x00FE, 1}, {3, 0xFEFF, 1}, {5, 0xFFFD, 1}},
     {}},
    {"a compact record stands for its base number alone",
     {compactSensorSdr(0x20, 4, "DIMM")},
     {{0x20, 0x0010, 1}, {0x21, kNone, 1}, {0x23, kNone, 1}},
     {}},
    {"a compact record's base number", {compactSensorSdr(0x20, 4, "DIMM")}, {{0x20, kNone, 1}}, {0x20}},
    {"one sensor in two records", {fullSensorSdr(7, "PSU"), compactSensorSdr(7, 1, "PSU")}, {{7, kNone, 1}}, {7, 7}},
    {"records of other types",
     {otherSdr(0x03, 6), otherSdr(0x08, 6), otherSdr(0xC0, 6), fullSensorSdr(8, "X")},
     {{6, kNone, 1}, {8, kNone, 1}},
     {8}},
    {"sensor 255 and sensor 0",
     {fullSensorSdr(255, "LAST"), fullSensorSdr(0, "FIRST")},
     {{255, kNone, 1}, {0, kNone, 1}},
     {255, 0}},
};

using Listing = hrxtest::CasesOf<ReadTest, ListCase>;
INSTANTIATE_TEST_SUITE_P(ReadTest, Listing, hrxtest::rows(kListCases), hrxtest::CaseName());

TEST_P(Listing, FindsPresentSensorsWithoutAReadingInRepositoryOrder)
{
    const ListCase &c = row();
    serve(c.records, c.sensors);
    // A copy of the whole segment, compared at the end to show that the read test only reads it.
    const Bytes before(monitor.segment(), monitor.segment() + SENSOR_SHM_SIZE);

    EXPECT_EQ(listed(), c.without);
    EXPECT_EQ(listed(-1), c.without);  // any nonzero mode lists
    // Mode 0 takes no list, so null is passed. It gives only a verdict: 0 when no sensor was
    // found, 0xFF for one or more.
    EXPECT_EQ(API_SensorReadTest(0, nullptr), c.without.empty() ? 0 : 0xFF);
    const int failed = c.without.empty() ? 0 : 0xFF;
    // A limit up to 254 does not excuse a number of sensors. The first row finds two, and a limit
    // of 3 still gives 0xFF. From 255 on the result is 0 whatever was found.
    for (int limit : {-1, 0, 3, 254})
        EXPECT_EQ(API_SensorReadTestIOXM(limit), failed) << "limit " << limit;
    for (int limit : {255, 256})
        EXPECT_EQ(API_SensorReadTestIOXM(limit), 0) << "limit " << limit;

    // Nothing but SDR fetches went out, and nothing changed in the segment.
    for (size_t i = 0; i < sim.requestCount(); i++) {
        EXPECT_EQ(sim.request(i).netFnLun, 0x28);
        EXPECT_TRUE(sim.request(i).cmd == 0x22 || sim.request(i).cmd == 0x23) << int(sim.request(i).cmd);
    }
    EXPECT_EQ(Bytes(monitor.segment(), monitor.segment() + SENSOR_SHM_SIZE), before);
    EXPECT_TRUE(log.lines().empty());
}

// Nothing the walk can read: an empty repository, or one whose first
// record can't be fetched.
struct EmptyWalkCase {
    const char *name;
    bool unreadable;
};

const EmptyWalkCase kEmptyWalkCases[] = {{"empty", false}, {"first record unreadable", true}};

using EmptyWalk = hrxtest::CasesOf<ReadTest, EmptyWalkCase>;
INSTANTIATE_TEST_SUITE_P(ReadTest, EmptyWalk, hrxtest::rows(kEmptyWalkCases), hrxtest::CaseName());

TEST_P(EmptyWalk, NothingToWalkFindsNothing)
{
    SdrRepository repository;
    if (row().unreadable) {
        repository.add(fullSensorSdr(4, "CPU"));
        repository.failGetSdr(1, 0xCB);
    }
    // Sensor 4 is present without a reading, so it would be listed if its record were reached. An
    // empty result therefore comes from the walk and not from the sensor.
    serve(repository, {{4, kNone, 1}});
    EXPECT_EQ(listed(), Bytes{});
    EXPECT_EQ(API_SensorReadTest(0, nullptr), 0);
    EXPECT_EQ(API_SensorReadTestIOXM(0), 0);
}

// Sensor 1 is found before the third record fails, sensor 2 has a reading, and sensor 4 lies
// behind the failure. The list is thus {1}, and the sensor already found still makes the verdict
// 0xFF.
TEST_F(ReadTest, FailedFetchEndsTheTestWithWhatItFound)
{
    SdrRepository repository;
    repository.add(fullSensorSdr(1, "A"));
    repository.add(fullSensorSdr(2, "B"));
    const uint16_t third = repository.add(fullSensorSdr(3, "C"));
    repository.add(fullSensorSdr(4, "D"));
    repository.failGetSdr(third, 0xCB);
    serve(repository, {{1, kNone, 1}, {2, 0x0001, 1}, {3, kNone, 1}, {4, kNone, 1}});

    EXPECT_EQ(listed(), Bytes{1});
    EXPECT_EQ(API_SensorReadTest(0, nullptr), 0xFF);
}

TEST_F(ReadTest, NextIdsInACycleEndTheTest)
{
    SdrRepository repository;
    repository.add(fullSensorSdr(1, "A"));
    const uint16_t second = repository.add(fullSensorSdr(2, "B"));
    repository.add(fullSensorSdr(3, "C"));
    // The second record now points back to ID 1, so the chain runs 1, 2, 1 and never gives an end
    // mark. The walk has to stop by itself, without listing sensor 1 again or reaching sensor 3.
    repository.setNext(second, 1);
    serve(repository, {{1, kNone, 1}, {2, kNone, 1}, {3, kNone, 1}});

    EXPECT_EQ(listed(), (Bytes{1, 2}));
}

}  // namespace
