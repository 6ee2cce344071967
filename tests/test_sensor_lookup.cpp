// Sensor lookup through the SDR repository: the record walk and its end
// rules, sensor SDRs by number, the name table, thresholds and readings.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SdrRepository.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::compactSensorSdr;
using hrxdoubles::fullSensorSdr;
using hrxdoubles::otherSdr;
using hrxdoubles::Reply;
using hrxdoubles::SdrRepository;
using hrxdoubles::SimBmc;
using hrxtest::Bytes;
using hrxtest::inFreshProcess;
using hrxtest::kUntouched;
using hrxtest::LogCapture;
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
    void serveEightRecords()
    {
        SdrRepository repo;
        repo.add(otherSdr(0x12, 0x40));                 // 1: not a sensor record
        repo.add(fullSensorSdr(0x08, "CPU Temp"));      // 2
        repo.add(compactSensorSdr(0x30, 4, "Fan"));     // 3: 0x30 to 0x33
        repo.add(compactSensorSdr(0x50, 0, "PSU"));     // 4: 0x50 alone
        repo.add(compactSensorSdr(0x60, 1, "Door"));    // 5: 0x60 alone
        repo.add(fullSensorSdr(0x08, "CPU Temp 2"));    // 6: shadowed by 2
        repo.add(compactSensorSdr(0xFD, 0x0F, "Top"));  // 7: 0xFD to 0xFF, no wrap to 0
        repo.add(otherSdr(0x03, 0x70));                 // 8: event-only, never a match
        serve(repo);
    }

    SimBmc sim;
    LogCapture log;
};

// A sensor number and the ID of the record found for it in the eight
// records (0: none).
struct LookupCase {
    uint8_t sensor;
    uint16_t id;
};

const LookupCase kLookupCases[] = {
    {0x08, 2}, {0x30, 3}, {0x31, 3}, {0x33, 3}, {0x2F, 0}, {0x34, 0}, {0x50, 4}, {0x51, 0},
    {0x60, 5}, {0x61, 0}, {0xFD, 7}, {0xFE, 7}, {0xFF, 7}, {0x00, 0}, {0x40, 0}, {0x70, 0},
};

using ByNumber = hrxtest::CasesOf<SensorSdrWalk, LookupCase>;
INSTANTIATE_TEST_SUITE_P(SensorSdrWalk, ByNumber, hrxtest::rows(kLookupCases),
                         [](const ::testing::TestParamInfo<const LookupCase *> &info) {
                             return "sensor_" + hrxtest::hexName(info.param->sensor);
                         });

TEST_P(ByNumber, FindsFullAndCompactRecordsByNumber)
{
    serveEightRecords();
    EXPECT_EQ(foundId(API_GetSensorSDR(row().sensor)), row().id);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SensorSdrWalk, FindsTheWholeRecordInOneStaticBuffer)
{
    serveEightRecords();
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

struct EndCase {
    const char *name;
    std::function<void(SdrRepository &)> build;
    uint8_t sensor;
    uint16_t found;
    size_t requests;
    Lines log;
};

const EndCase kEndCases[] = {
    {"a single record", [](SdrRepository &r) { r.add(fullSensorSdr(5, "A")); }, 5, 1, 2, {}},
    {"empty repository", [](SdrRepository &) {}, 5, 0, 2, {"[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (cb)\n"}},
    // Next ID 0x0000: the record that carries it is never examined.
    {"first record without successor",
     [](SdrRepository &r) { r.setNext(r.add(fullSensorSdr(5, "A")), 0x0000); },
     5,
     0,
     2,
     {}},
    {"later record without successor",
     [](SdrRepository &r) {
         r.add(fullSensorSdr(4, "A"));
         const uint16_t last = r.add(fullSensorSdr(5, "B"));
         r.add(fullSensorSdr(6, "C"));
         r.setNext(last, 0x0000);
     },
     5,
     0,
     4,
     {}},
    {"a fetch fails on the way",
     [](SdrRepository &r) {
         r.add(fullSensorSdr(4, "A"));
         r.failGetSdr(r.add(fullSensorSdr(5, "B")), 0xCA);
         r.add(fullSensorSdr(6, "C"));
     },
     6,
     0,
     4,
     {"[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (ca)\n"}},
    {"cancelled reservations on the way",
     [](SdrRepository &r) {
         r.add(fullSensorSdr(4, "A"));
         r.failGetSdr(r.add(fullSensorSdr(5, "B")), 0xC5, 4);
     },
     5,
     2,
     12,
     {}},
};

using EndRule = hrxtest::CasesOf<SensorSdrWalk, EndCase>;
INSTANTIATE_TEST_SUITE_P(SensorSdrWalk, EndRule, hrxtest::rows(kEndCases), hrxtest::CaseName());

TEST_P(EndRule, EndRules)
{
    const EndCase &c = row();
    SdrRepository repo;
    c.build(repo);
    serve(repo);
    sim.clearRequests();
    log.clear();

    EXPECT_EQ(foundId(API_GetSensorSDR(c.sensor)), c.found);

    EXPECT_EQ(sim.requestCount(), c.requests);
    EXPECT_EQ(log.texts(), c.log);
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
    repo.add(sized(fullSensorSdr(0x10, "Long"), 256));  // 1
    repo.add(sized(fullSensorSdr(0x11, "Fits"), 255));  // 2
    repo.add(sized(otherSdr(0xC0, 0x12), 4000));        // 3: OEM
    repo.add(fullSensorSdr(0x13, "After"));             // 4
    serve(repo);

    EXPECT_EQ(foundId(API_GetSensorSDR(0x10)), 0);
    const uint8_t *fits = API_GetSensorSDR(0x11);
    ASSERT_EQ(foundId(fits), 2);
    EXPECT_EQ(fits[254], 0x5A);
    EXPECT_EQ(foundId(API_GetSensorSDR(0x13)), 4);
    EXPECT_TRUE(log.lines().empty());
}

// Next IDs that run in a cycle end the walk at the first repeat.
struct CycleCase {
    const char *name;
    uint16_t from, to;
    size_t requests;
};

const CycleCase kCycleCases[] = {
    {"back to the first record", 3, 1, 6},
    {"back to a later record", 3, 2, 6},
    {"onto itself", 2, 2, 4},
};

using Cycle = hrxtest::CasesOf<SensorSdrWalk, CycleCase>;
INSTANTIATE_TEST_SUITE_P(SensorSdrWalk, Cycle, hrxtest::rows(kCycleCases), hrxtest::CaseName());

TEST_P(Cycle, EndsWhereNextIdsRunInACycle)
{
    const CycleCase &c = row();
    SdrRepository repo;
    for (uint8_t n = 1; n <= 3; n++)
        repo.add(fullSensorSdr(n, "S"));
    repo.setNext(c.from, c.to);
    serve(repo);
    sim.clearRequests();

    EXPECT_EQ(API_GetSensorSDR(0x40), nullptr);

    EXPECT_EQ(sim.requestCount(), c.requests);
    EXPECT_TRUE(log.lines().empty());
}

// ---- The name table ----------------------------------------------------------

class SensorNames : public ::testing::Test {
protected:
    SimBmc sim;
};

TEST_F(SensorNames, NamesAsTheRecordsGiveThemBuiltOncePerProcess)
{
    SdrRepository repo;
    repo.add(fullSensorSdr(0x10, "CPU Temp"));
    repo.add(fullSensorSdr(0x11, "ABCDEFGHI", 0xC5));                // type bits ignored: 5 bytes
    repo.add(fullSensorSdr(0x12, std::string("AB\0DEF", 6), 0xC6));  // stops at the zero byte
    repo.add(compactSensorSdr(0x30, 4, "Fan"));                      // names 0x30 alone
    repo.add(fullSensorSdr(0x14, "", 0xC0));
    repo.add(fullSensorSdr(0x13, "", 0xC0));
    repo.add(fullSensorSdr(0x15, "Old"));
    repo.add(fullSensorSdr(0x15, "New"));  // the later record's name stays
    repo.add(fullSensorSdr(0x17, "Same"));
    repo.add(fullSensorSdr(0x0A, "Same"));
    repo.add(otherSdr(0x03, 0x40));
    repo.add(fullSensorSdr(0xFF, "Reserved"));     // 255 has no entry
    repo.add(fullSensorSdr(0x18, "Short", 0xDF));  // the record ends first
    repo.add(compactSensorSdr(0x20, 0, "Volt", 0x84));
    sim.start(repo.responder());

    inFreshProcess([&] {
        EXPECT_EQ(API_GetSensorNum("CPU Temp"), 0x10);
        EXPECT_EQ(sim.requestCount(), 2 * repo.size());
        sim.clearRequests();

        const struct {
            const char *name;
            uint8_t sensor;
        } lookups[] = {
            {"CPU Temp", 0x10}, {"ABCDE", 0x11}, {"ABCDEFGHI", kNone}, {"AB", 0x12},        {"Fan", 0x30},
            {"", 0x13},         {"New", 0x15},   {"Old", kNone},       {"Same", 0x0A},      {"Short", 0x18},
            {"Volt", 0x20},     {"CPU", kNone},  {"CPU Temp ", kNone}, {"cpu temp", kNone}, {"Reserved", kNone},
        };
        for (const auto &l : lookups)
            EXPECT_EQ(API_GetSensorNum(l.name), l.sensor) << '"' << l.name << '"';

        const struct {
            uint8_t sensor;
            const char *name;
        } names[] = {
            {0x12, "AB"},    {0x13, ""},      {0x30, "Fan"},   {0x31, nullptr},
            {0x40, nullptr}, {0x00, nullptr}, {0xFE, nullptr}, {0xFF, nullptr},
        };
        for (const auto &n : names) {
            SCOPED_TRACE(n.sensor);
            const char *got = API_GetSensorName(n.sensor);
            if (n.name) {
                ASSERT_NE(got, nullptr);
                EXPECT_STREQ(got, n.name);
            } else {
                EXPECT_EQ(got, nullptr);
            }
        }
        EXPECT_EQ(API_GetSensorName(0x10), API_GetSensorName(0x10));
        EXPECT_EQ(API_GetSensorNum(nullptr), kNone);
        EXPECT_EQ(sim.requestCount(), 0u);

        // A record added now is found by number but gets no name here.
        const Bytes added = fullSensorSdr(0x50, "Late");
        ASSERT_NE(API_AddSDRRecord(added.data(), uint8_t(added.size())), 0);
        EXPECT_NE(API_GetSensorSDR(0x50), nullptr);
        EXPECT_EQ(API_GetSensorNum("Late"), kNone);
        EXPECT_EQ(API_GetSensorName(0x50), nullptr);
    });
}

TEST_F(SensorNames, NullNameSendsNothing)
{
    sim.start(SdrRepository().responder());
    inFreshProcess([&] {
        EXPECT_EQ(API_GetSensorNum(nullptr), kNone);
        EXPECT_EQ(sim.requestCount(), 0u);
    });
}

// An empty repository (or a first record that can't be read) is a
// finished build: the table stays empty and is not built again.
TEST_F(SensorNames, EmptyRepositoryLeavesTheTableBuiltAndEmpty)
{
    sim.start(SdrRepository().responder());
    inFreshProcess([&] {
        LogCapture log;
        EXPECT_EQ(API_GetSensorName(0x10), nullptr);
        EXPECT_EQ(sim.requestCount(), 2u);
        EXPECT_EQ(log.texts(), Lines{"[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (cb)\n"});

        const Bytes added = fullSensorSdr(0x10, "Late");
        ASSERT_NE(API_AddSDRRecord(added.data(), uint8_t(added.size())), 0);
        sim.clearRequests();
        EXPECT_EQ(API_GetSensorNum("Late"), kNone);
        EXPECT_EQ(sim.requestCount(), 0u);
    });
}

// A first record that nobody answered (no message handler yet) says
// nothing about the repository: the build fails and the next lookup
// builds the table again.
TEST_F(SensorNames, UnansweredFirstFetchIsBuiltAgainLater)
{
    SdrRepository repo;
    repo.add(fullSensorSdr(0x10, "Fan1"));
    sim.start(repo.responder());
    inFreshProcess([&] {
        ASSERT_EQ(rename(HRX_MSGHNDLR_Q, "/var/MsgHndlrQ.away"), 0);
        EXPECT_EQ(API_GetSensorName(0x10), nullptr);
        ASSERT_EQ(rename("/var/MsgHndlrQ.away", HRX_MSGHNDLR_Q), 0);
        const char *name = API_GetSensorName(0x10);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "Fan1");
    });
}

}  // namespace

// ASan and valgrind put allocators of their own in place of these, so
// under them the blocks can't be followed and the case is skipped.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HRX_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HRX_OWN_ALLOCATOR 1
#endif

// The blocks the allocator handed out while tracking is on, and not yet
// freed: every allocation of the process passes here on its way to
// glibc's allocator. failAt makes the n-th allocation (from 1) fail.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void __libc_free(void *);

namespace {

struct LiveBlocks {
    bool tracking;
    unsigned made;
    unsigned failAt;
    size_t count;
    void *blocks[1024];

    bool refuse() { return tracking && ++made == failAt; }
    void *add(void *p)
    {
        if (tracking && p && count < sizeof blocks / sizeof blocks[0])
            blocks[count++] = p;
        return p;
    }
    void remove(void *p)
    {
        for (size_t i = 0; tracking && p && i < count; i++) {
            if (blocks[i] == p) {
                blocks[i] = blocks[--count];
                return;
            }
        }
    }
} liveBlocks;

}  // namespace

#ifndef HRX_OWN_ALLOCATOR
extern "C" void *malloc(size_t size)
{
    return liveBlocks.refuse() ? nullptr : liveBlocks.add(__libc_malloc(size));
}

extern "C" void *calloc(size_t n, size_t size)
{
    return liveBlocks.refuse() ? nullptr : liveBlocks.add(__libc_calloc(n, size));
}

extern "C" void free(void *p)
{
    liveBlocks.remove(p);
    __libc_free(p);
}
#endif

namespace {

// A build that fails part-way, on a fetch or on a name it can't
// allocate, leaves nothing: the names made so far are freed, and the
// next lookup walks the whole repository again.
struct FailedBuildCase {
    const char *name;
    bool fetchFails;
    unsigned allocationFails;
    size_t failedExchanges;
};

const FailedBuildCase kFailedBuildCases[] = {
    {"a fetch fails", true, 0, 8},
    {"a name can't be allocated", false, 3, 6},
};

using FailedBuild = hrxtest::CasesOf<SensorNames, FailedBuildCase>;
INSTANTIATE_TEST_SUITE_P(SensorNames, FailedBuild, hrxtest::rows(kFailedBuildCases), hrxtest::CaseName());

TEST_P(FailedBuild, FailedBuildFreesItsNamesAndIsBuiltAgain)
{
#ifdef HRX_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator is in place";
#endif
    if (hrxtest::underValgrind())
        GTEST_SKIP() << "valgrind's allocator is in place";
    const FailedBuildCase &c = row();
    SdrRepository repo;
    repo.add(fullSensorSdr(0x01, "One"));
    repo.add(fullSensorSdr(0x02, "Two"));
    repo.add(compactSensorSdr(0x03, 2, "Three"));
    const uint16_t fourth = repo.add(fullSensorSdr(0x04, "Four"));
    repo.add(fullSensorSdr(0x05, "Five"));
    if (c.fetchFails)
        repo.failGetSdr(fourth, 0xCA, 1);
    sim.start(repo.responder());
    sim.clearRequests();

    inFreshProcess([&] {
        liveBlocks.failAt = c.allocationFails;
        liveBlocks.tracking = true;
        const uint8_t failed = API_GetSensorNum("One");
        const size_t leftByFailure = liveBlocks.count;
        const size_t failedExchanges = sim.requestCount();
        const uint8_t rebuilt = API_GetSensorNum("Five");
        const size_t names = liveBlocks.count;
        liveBlocks.tracking = false;

        EXPECT_EQ(failed, kNone);
        EXPECT_EQ(leftByFailure, 0u);
        EXPECT_EQ(failedExchanges, c.failedExchanges);
        EXPECT_EQ(rebuilt, 0x05);
        EXPECT_EQ(names, 5u);
        EXPECT_EQ(sim.requestCount(), c.failedExchanges + 10u);

        sim.clearRequests();
        EXPECT_STREQ(API_GetSensorName(0x03), "Three");
        EXPECT_EQ(sim.requestCount(), 0u);
    });
}

// ---- Thresholds and readings -------------------------------------------------

struct AreaCase {
    const char *name;
    Reply reply;
    int result;
    Bytes area;  // what the caller's area holds afterwards
    Lines log;
};

class SensorRequests : public ::testing::Test {
protected:
    void SetUp() override { sim.start(); }

    // Runs call(area) for the case: one request carrying the sensor
    // number, the area as the case says and nothing written beyond it.
    void check(const AreaCase &c, uint8_t cmd, uint8_t sensor, const std::function<int(uint8_t *)> &call)
    {
        sim.script(c.reply);
        uint8_t area[16];
        memset(area, kUntouched, sizeof area);

        EXPECT_EQ(call(area), c.result);

        ASSERT_EQ(sim.requestCount(), 1u);
        EXPECT_EQ(sim.request(0).netFnLun, 0x10);
        EXPECT_EQ(sim.request(0).cmd, cmd);
        EXPECT_EQ(sim.request(0).data(), Bytes{sensor});
        EXPECT_EQ(Bytes(area, area + c.area.size()), c.area);
        EXPECT_EQ(Bytes(area + c.area.size(), area + sizeof area), Bytes(sizeof area - c.area.size(), kUntouched));
        EXPECT_EQ(log.texts(), c.log);
    }

    SimBmc sim;
    LogCapture log;
};

const AreaCase kThresholdCases[] = {
    {"whole reply", {0x00, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8}, 0, {0x00, 0x3F, 1, 2, 3, 4, 5, 6}, {}},
    {"short reply: the rest cleared", {0x00, 0x09, 0x10}, 0, {0x00, 0x09, 0x10, 0, 0, 0, 0, 0}, {}},
    {"refused", {0xCB, 1, 2, 3, 4, 5, 6, 7}, -1, {}, {"[API/SDRAPI:#]SDRAPI : API_GetSensorThresholds failed"}},
};

using Thresholds = hrxtest::CasesOf<SensorRequests, AreaCase>;
INSTANTIATE_TEST_SUITE_P(SensorRequests, Thresholds, hrxtest::rows(kThresholdCases), hrxtest::CaseName());

TEST_P(Thresholds, ThresholdsCopyEightBytes)
{
    check(row(), 0x27, 0x42,
          [](uint8_t *area) { return API_GetSensorThresholds(0x42, reinterpret_cast<SensorThresholdsRes *>(area)); });
}

const AreaCase kReadingCases[] = {
    {"scanning", {0x00, 0x7B, 0x40, 0x01, 0x02}, 0, {0x00, 0x7B, 0x40, 0x01, 0x02}, {}},
    {"scanning, events", {0x00, 0x7B, 0xC0, 0x01, 0x02, 0x99}, 0, {0x00, 0x7B, 0xC0, 0x01, 0x02}, {}},
    {"short reply: the rest cleared", {0x00, 0x7B, 0x40}, 0, {0x00, 0x7B, 0x40, 0x00, 0x00}, {}},
    {"unavailable", {0x00, 0x7B, 0x20, 0x01, 0x02}, -1, {}, {}},
    {"unavailable while scanning", {0x00, 0x7B, 0x60, 0x01, 0x02}, -1, {}, {}},
    {"not scanning", {0x00, 0x7B, 0x80, 0x01, 0x02}, -1, {}, {}},
    {"no status", {0x00, 0x7B}, -1, {}, {}},
    {"refused", {0xCB, 0x7B, 0x40, 0x01, 0x02}, -1, {}, {"[API/SDRAPI:#]SDRAPI : API_GetSensorReading failed\n"}},
};

using Reading = hrxtest::CasesOf<SensorRequests, AreaCase>;
INSTANTIATE_TEST_SUITE_P(SensorRequests, Reading, hrxtest::rows(kReadingCases), hrxtest::CaseName());

TEST_P(Reading, ReadingNeedsScanningAndAnAvailableReading)
{
    check(row(), 0x2D, 0x30,
          [](uint8_t *area) { return API_GetSensorReading(0x30, reinterpret_cast<SensorReadingRes *>(area)); });
}

TEST_F(SensorRequests, NullAreaSendsNothing)
{
    EXPECT_EQ(API_GetSensorThresholds(0x30, nullptr), -1);
    EXPECT_EQ(API_GetSensorReading(0x30, nullptr), -1);
    EXPECT_EQ(sim.requestCount(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
