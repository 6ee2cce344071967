// Sensor lookup through the SDR repository: the record walk and its end
// rules, sensor SDRs by number, the name table, thresholds and readings.
#include <malloc.h>

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SdrRepository.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxsim::compactSensorSdr;
using hrxsim::fullSensorSdr;
using hrxsim::otherSdr;
using hrxsim::Reply;
using hrxsim::SdrRepository;
using hrxsim::SimBmc;
using hrxtest::inFreshProcess;
using hrxtest::LogCapture;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

namespace {

constexpr uint8_t kNone = 0xFF;

// The IPMI ID of the record API_GetSensorSDR found (its header, LS byte
// first), or 0 for none.
uint16_t foundId(const uint8_t *record)
{
    return record ? uint16_t(record[0] | record[1] << 8) : 0;
}

class SensorSdrWalk : public ::testing::Test {
protected:
    void serve(const SdrRepository &repo) { sim.start(repo.responder()); }

    SimBmc sim;
    LogCapture log;
};

TEST_F(SensorSdrWalk, FindsFullAndCompactRecordsByNumber)
{
    SdrRepository repo;
    repo.add(otherSdr(0x12, 0x40));                  // 1: not a sensor record
    repo.add(fullSensorSdr(0x08, "CPU Temp"));       // 2
    repo.add(compactSensorSdr(0x30, 4, "Fan"));      // 3: 0x30 to 0x33
    repo.add(compactSensorSdr(0x50, 0, "PSU"));      // 4: 0x50 alone
    repo.add(compactSensorSdr(0x60, 1, "Door"));     // 5: 0x60 alone
    repo.add(fullSensorSdr(0x08, "CPU Temp 2"));     // 6: shadowed by 2
    repo.add(compactSensorSdr(0xFD, 0x0F, "Top"));   // 7: 0xFD to 0xFF, no wrap to 0
    repo.add(otherSdr(0x03, 0x70));                  // 8: event-only, never a match
    serve(repo);

    const struct {
        uint8_t sensor;
        uint16_t id;
    } cases[] = {
        {0x08, 2}, {0x30, 3}, {0x31, 3}, {0x33, 3}, {0x2F, 0}, {0x34, 0}, {0x50, 4}, {0x51, 0},
        {0x60, 5}, {0x61, 0}, {0xFD, 7}, {0xFE, 7}, {0xFF, 7}, {0x00, 0}, {0x40, 0}, {0x70, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sensor);
        EXPECT_EQ(foundId(API_GetSensorSDR(c.sensor)), c.id);
    }
    const uint8_t *found = API_GetSensorSDR(0x31);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found[3], 0x02);
    EXPECT_EQ(Bytes(found + 32, found + 36), (Bytes{'F', 'a', 'n', 0}));
    EXPECT_EQ(API_GetSensorSDR(0x08), found);  // one static buffer
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SensorSdrWalk, CostsTwoExchangesPerRecordUpToTheOneFound)
{
    SdrRepository repo;
    for (uint8_t n = 1; n <= 10; n++)
        repo.add(fullSensorSdr(n, "S"));
    serve(repo);

    ASSERT_NE(API_GetSensorSDR(7), nullptr);
    EXPECT_EQ(sim.requestCount(), 14u);
    sim.clearRequests();
    EXPECT_EQ(API_GetSensorSDR(11), nullptr);
    EXPECT_EQ(sim.requestCount(), 20u);
}

TEST_F(SensorSdrWalk, EndRules)
{
    struct {
        const char *name;
        std::function<void(SdrRepository &)> build;
        uint8_t sensor;
        uint16_t found;
        size_t requests;
        Lines log;
    } cases[] = {
        {"a single record", [](SdrRepository &r) { r.add(fullSensorSdr(5, "A")); }, 5, 1, 2, {}},
        {"empty repository", [](SdrRepository &) {}, 5, 0, 2,
         {"[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (cb)\n"}},
        // Next ID 0x0000: the record that carries it is never examined.
        {"first record without successor",
         [](SdrRepository &r) { r.setNext(r.add(fullSensorSdr(5, "A")), 0x0000); }, 5, 0, 2, {}},
        {"later record without successor",
         [](SdrRepository &r) {
             r.add(fullSensorSdr(4, "A"));
             const uint16_t last = r.add(fullSensorSdr(5, "B"));
             r.add(fullSensorSdr(6, "C"));
             r.setNext(last, 0x0000);
         },
         5, 0, 4, {}},
        {"a fetch fails on the way",
         [](SdrRepository &r) {
             r.add(fullSensorSdr(4, "A"));
             r.failGetSdr(r.add(fullSensorSdr(5, "B")), 0xCA);
             r.add(fullSensorSdr(6, "C"));
         },
         6, 0, 4, {"[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (ca)\n"}},
        {"cancelled reservations on the way",
         [](SdrRepository &r) {
             r.add(fullSensorSdr(4, "A"));
             r.failGetSdr(r.add(fullSensorSdr(5, "B")), 0xC5, 4);
         },
         5, 2, 12, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SdrRepository repo;
        c.build(repo);
        serve(repo);
        sim.clearRequests();
        log.clear();

        EXPECT_EQ(foundId(API_GetSensorSDR(c.sensor)), c.found);

        EXPECT_EQ(sim.requestCount(), c.requests);
        EXPECT_EQ(log.texts(), c.log);
    }
}

// A record longer than the 255-byte buffer is passed over and the walk
// goes on; one that fits exactly is examined.
TEST_F(SensorSdrWalk, PassesOverRecordsLongerThanItsBuffer)
{
    auto sized = [](Bytes record, size_t size) {
        record.resize(size, 0x5A);
        return record;
    };
    SdrRepository repo;
    repo.add(sized(fullSensorSdr(0x10, "Long"), 256));   // 1
    repo.add(sized(fullSensorSdr(0x11, "Fits"), 255));   // 2
    repo.add(sized(otherSdr(0xC0, 0x12), 4000));         // 3: OEM
    repo.add(fullSensorSdr(0x13, "After"));              // 4
    serve(repo);

    EXPECT_EQ(foundId(API_GetSensorSDR(0x10)), 0);
    const uint8_t *fits = API_GetSensorSDR(0x11);
    ASSERT_EQ(foundId(fits), 2);
    EXPECT_EQ(fits[254], 0x5A);
    EXPECT_EQ(foundId(API_GetSensorSDR(0x13)), 4);
    EXPECT_TRUE(log.lines().empty());
}

// Next IDs that run in a cycle end the walk at the first repeat.
TEST_F(SensorSdrWalk, EndsWhereNextIdsRunInACycle)
{
    struct {
        const char *name;
        uint16_t from, to;
        size_t requests;
    } cases[] = {
        {"back to the first record", 3, 1, 6},
        {"back to a later record", 3, 2, 6},
        {"onto itself", 2, 2, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SdrRepository repo;
        for (uint8_t n = 1; n <= 3; n++)
            repo.add(fullSensorSdr(n, "S"));
        repo.setNext(c.from, c.to);
        serve(repo);
        sim.clearRequests();

        EXPECT_EQ(API_GetSensorSDR(0x40), nullptr);

        EXPECT_EQ(sim.requestCount(), c.requests);
    }
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
