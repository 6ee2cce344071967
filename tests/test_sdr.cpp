// SDR repository access: requests, results, what reaches the caller's
// memory, the reservation retry and the log lines.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::Bytes;
using hrxtest::kUntouched;
using hrxtest::LogCapture;
using Lines = std::vector<std::string>;

namespace {

// Both prefixes stop at the opening bracket. A test appends the completion code as two lowercase
// hex digits, then the closing bracket and newline, as in "c5)\n".
const std::string kReserveFailed = "[API/SDRAPI:#]SDRAPI : API_GetnextSDR - Reserve SDR failed (";
const std::string kReadFailed = "[API/SDRAPI:#]SDRAPI : Failed to get SDR Record (";

class SdrRepositoryAccess : public ::testing::Test {
protected:
    // The handler has to run before a test scripts replies. SdrNotExecuted below sets up its own
    // simulator instead.
    void SetUp() override { sim.start(); }

    // The requests the handler received, as (Cmd, data) pairs; all must
    // be storage requests.
    std::vector<std::pair<uint8_t, Bytes>> requests()
    {
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (size_t i = 0; i < sim.requestCount(); i++) {
            const hrxdoubles::Request r = sim.request(i);
            EXPECT_EQ(r.netFnLun, 0x28) << "request " << i;
            out.emplace_back(r.cmd, r.data());
        }
        return out;
    }

    SimBmc sim;
    LogCapture log;
};

using Exchanges = std::vector<std::pair<uint8_t, Bytes>>;

// ---- Repository and allocation information ---------------------------------

struct InfoCase {
    const char *name;
    uint8_t cmd;
    size_t size;
    // Takes plain bytes and casts inside, so one test body can fill both structures and inspect
    // them byte by byte.
    std::function<int(uint8_t *)> call;
    std::string failure;
};

const InfoCase kInfoCases[] = {
    {"RepositoryInfo", 0x20, sizeof(SDRRepositoryInfo),
     [](uint8_t *p) { return API_GetSDRRepositoryInfo(reinterpret_cast<SDRRepositoryInfo *>(p)); },
     "[API/SDRAPI:#]SDRAPI : Failed to get SDR repository information\n"},
    {"AllocInfo", 0x21, sizeof(SDRAllocInfo),
     [](uint8_t *p) { return API_GetSDRAllocInfo(reinterpret_cast<SDRAllocInfo *>(p)); },
     "[API/SDRAPI:#]SDRAPI : Failed to get SDR allocation information\n"},
};

using SdrInfo = hrxtest::CasesOf<SdrRepositoryAccess, InfoCase>;
INSTANTIATE_TEST_SUITE_P(SdrRepositoryAccess, SdrInfo, hrxtest::rows(kInfoCases), hrxtest::CaseName());

// The reply is copied from its completion code on, so area[0] is the 0x00 that opens the reply.
// The structure is always filled to its own size: a longer reply is cut off, a shorter one is
// padded with zeros.
TEST_P(SdrInfo, InformationCopiesItsFixedSizeWhateverTheReplyLength)
{
    const InfoCase &c = row();
    Reply longer{0x00};
    // Gives 20 bytes in all, 0x00 and then 0x11 to 0x23. Each differs from its neighbours, so a
    // shifted copy would show. The reply must stay at least as long as either structure, since the
    // check below reads reply[i] up to c.size.
    for (uint8_t i = 1; i < 20; i++)
        longer.push_back(uint8_t(0x10 + i));
    const Reply shorter{0x00, 0x51, 0x02};
    struct {
        Reply reply;
        // How many leading bytes of the structure must come from the reply. With the three-byte
        // reply, bytes 0 to 2 are 0x00, 0x51 and 0x02, and the rest are zero.
        size_t held;
    } replies[] = {{longer, c.size}, {shorter, 3}};
    for (const auto &r : replies) {
        sim.clearRequests();
        sim.script(r.reply);
        uint8_t area[32];
        memset(area, kUntouched, sizeof area);

        ASSERT_EQ(c.call(area), 0);

        ASSERT_EQ(sim.requestCount(), 1u);
        EXPECT_EQ(sim.request(0).cmd, c.cmd);
        EXPECT_EQ(sim.request(0).netFnLun, 0x28);
        EXPECT_EQ(sim.request(0).length, 0u);
        for (size_t i = 0; i < c.size; i++)
            EXPECT_EQ(area[i], i < r.held ? r.reply[i] : 0x00) << "byte " << i;  // cleared beyond the reply
        for (size_t i = c.size; i < sizeof area; i++)
            EXPECT_EQ(area[i], kUntouched) << "byte " << i;
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_P(SdrInfo, InformationFailureLeavesTheRecordAlone)
{
    const InfoCase &c = row();
    // Data follows the error code on purpose: a call that copied before checking the code would
    // leave 0x51 and 0x02 in area.
    sim.script({0xC1, 0x51, 0x02});
    uint8_t area[32];
    memset(area, kUntouched, sizeof area);

    EXPECT_EQ(c.call(area), -1);

    EXPECT_EQ(log.texts(), Lines{c.failure});
    EXPECT_EQ(log.lines()[0].level, DBG_CMD_FAILURE);
    for (uint8_t b : area)
        EXPECT_EQ(b, kUntouched);
}

// ---- Get SDR ---------------------------------------------------------------

TEST_F(SdrRepositoryAccess, GetNextSdrMovesTheReservationAndCopiesTheWholeRecord)
{
    // The reservation bytes 34 12 must come back in the next request in the same order, without a
    // swap.
    sim.script({0x00, 0x34, 0x12});
    sim.script({0x00, 0x02, 0x01, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5});
    // The cursor goes out high byte first, so 0x0507 appears in the request as 05 07. The bytes 00
    // FF after it ask for the record from its start and in full.
    uint16_t cursor = 0x0507;
    uint8_t buffer[16];
    memset(buffer, kUntouched, sizeof buffer);

    EXPECT_EQ(API_GetNextSDR(&cursor, buffer), 1);

    EXPECT_EQ(requests(), (Exchanges{{0x22, {}}, {0x23, {0x34, 0x12, 0x05, 0x07, 0x00, 0xFF}}}));
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, kUntouched}));
    // IPMI ID 0x0102 travels as 02 01: the cursor is 0x0201 and goes back
    // onto the wire as 02 01.
    EXPECT_EQ(cursor, 0x0201);

    // The second call continues from the cursor that the first one left. Its record has one byte,
    // so buffer[0] changes while buffer[1] keeps 0xC2 from the first record.
    sim.clearRequests();
    sim.script({0x00, 0x00, 0x00});
    sim.script({0x00, 0xFF, 0xFF, 0xB1});
    EXPECT_EQ(API_GetNextSDR(&cursor, buffer), 1);
    EXPECT_EQ(requests()[1].second, (Bytes{0x00, 0x00, 0x02, 0x01, 0x00, 0xFF}));
    EXPECT_EQ(cursor, 0xFFFF);
    EXPECT_EQ(buffer[0], 0xB1);
    EXPECT_EQ(buffer[1], 0xC2);
    EXPECT_TRUE(log.lines().empty());
}

// The two calls report the same next ID in different ways. API_GetNextSDR stores it in the cursor
// and returns 1, or 0 if the ID is zero, while API_GetFirstSDR returns the ID itself.
struct NextIdCase {
    const char *name;
    uint8_t next[2];
    int nextResult;
    uint16_t cursor;
    uint16_t firstResult;
};

const NextIdCase kNextIdCases[] = {
    {"the only record", {0xFF, 0xFF}, 1, 0xFFFF, 0xFFFF},
    {"a record read yet no successor", {0x00, 0x00}, 0, 0x0000, 0x0000},
    {"a successor", {0x02, 0x01}, 1, 0x0201, 0x0201},
};

using SdrNextId = hrxtest::CasesOf<SdrRepositoryAccess, NextIdCase>;
INSTANTIATE_TEST_SUITE_P(SdrRepositoryAccess, SdrNextId, hrxtest::rows(kNextIdCases), hrxtest::CaseName());

TEST_P(SdrNextId, NextIdDecidesTheResults)
{
    const NextIdCase &c = row();
    const Reply record{0x00, c.next[0], c.next[1], 0x01, 0x00, 0x51};
    uint8_t buffer[8] = {};
    uint16_t cursor = 0;
    sim.script({0x00, 0x01, 0x00});
    sim.script(record);
    EXPECT_EQ(API_GetNextSDR(&cursor, buffer), c.nextResult);
    EXPECT_EQ(cursor, c.cursor);

    // Cleared so that the bytes checked below can only come from API_GetFirstSDR. The fourth byte
    // stays 0 because the record has three.
    memset(buffer, 0, sizeof buffer);
    sim.script({0x00, 0x01, 0x00});
    sim.script(record);
    EXPECT_EQ(API_GetFirstSDR(buffer), c.firstResult);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x01, 0x00, 0x51, 0x00}));
    EXPECT_TRUE(log.lines().empty());
}

// One run of the retry loop. An attempt costs two requests, a reservation and a Get SDR, and an
// attempt whose reservation fails costs one.
struct RetryCase {
    const char *name;
    std::vector<Reply> getSdr;  // one per attempt
    // Only tested for being nonzero. The position follows from getSdr, which must hold one entry
    // for each attempt before the failing one: two entries for a failure on the third.
    int failingReservation;     // 1-based, 0: none
    int result;
    size_t requests;
    Lines log;
};

// Four cancellations and a success make five attempts and thus 10 requests, with no log line. A
// fifth cancellation also ends at 10, but fails with the last code. Two cancellations and then a
// refused reservation give 2 + 2 + 1 = 5. The last row has a success code but only one of the two
// next ID bytes, so it fails and logs code 00.
const RetryCase kRetryCases[] = {
    {"cancelled four times", {{0xC5}, {0xC5}, {0xC5}, {0xC5}, {0x00, 0xFF, 0xFF, 0x77}}, 0, 1, 10, {}},
    {"cancelled five times", {{0xC5}, {0xC5}, {0xC5}, {0xC5}, {0xC5}}, 0, -1, 10, {kReadFailed + "c5)\n"}},
    {"reservation fails on the third attempt", {{0xC5}, {0xC5}}, 3, -1, 5, {kReserveFailed + "d5)\n"}},
    {"reservation fails at once", {}, 1, -1, 1, {kReserveFailed + "d5)\n"}},
    {"empty repository", {{0xCB}}, 0, -1, 2, {kReadFailed + "cb)\n"}},
    {"other codes are not retried", {{0xC5}, {0xCA}}, 0, -1, 4, {kReadFailed + "ca)\n"}},
    {"success too short for the next ID", {{0x00, 0xFF}}, 0, -1, 2, {kReadFailed + "00)\n"}},
};

using SdrRetry = hrxtest::CasesOf<SdrRepositoryAccess, RetryCase>;
INSTANTIATE_TEST_SUITE_P(SdrRepositoryAccess, SdrRetry, hrxtest::rows(kRetryCases), hrxtest::CaseName());

TEST_P(SdrRetry, RetriesACancelledReservationFiveTimesAtMost)
{
    const RetryCase &c = row();
    for (size_t i = 0; i < c.getSdr.size(); i++) {
        // Every attempt gets a reservation of its own, 0x60 A0, 0x61 A0 and so on, so that a retry
        // under an old reservation can be told from one under a new one.
        sim.script({0x00, uint8_t(0x60 + i), 0xA0});
        sim.script(c.getSdr[i]);
    }
    // Scripted last, because the replies are used up in order and this one must answer the
    // reservation after the completed attempts.
    if (c.failingReservation)
        sim.script({0xD5});
    uint16_t cursor = 0x0300;
    uint8_t buffer[4];
    memset(buffer, kUntouched, sizeof buffer);

    EXPECT_EQ(API_GetNextSDR(&cursor, buffer), c.result);

    const auto sent = requests();
    ASSERT_EQ(sent.size(), c.requests);
    for (size_t i = 0; i < sent.size(); i++) {
        // Reservations have even indexes and Get SDR requests odd ones. Request 5 thus belongs to
        // attempt 5 / 2 = 2 and must carry 0x62 A0. The record ID stays 03 00 throughout, as a
        // cancelled attempt must not move the cursor.
        EXPECT_EQ(sent[i].first, i % 2 ? 0x23 : 0x22) << "request " << i;
        if (i % 2) {  // each Get SDR under the reservation just taken
            EXPECT_EQ(sent[i].second, (Bytes{uint8_t(0x60 + i / 2), 0xA0, 0x03, 0x00, 0x00, 0xFF}));
        }
    }
    EXPECT_EQ(log.texts(), c.log);
    // A failure leaves both the cursor and the buffer as the caller set them, so the caller can
    // repeat the call with the same cursor.
    if (c.result == -1) {
        EXPECT_EQ(cursor, 0x0300);
        EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, kUntouched));
    } else {
        EXPECT_EQ(cursor, 0xFFFF);
        EXPECT_EQ(buffer[0], 0x77);
    }
}

TEST_F(SdrRepositoryAccess, NullArgumentsSendNothing)
{
    uint16_t cursor = 0;
    uint8_t buffer[8];
    EXPECT_EQ(API_GetNextSDR(nullptr, buffer), -1);
    EXPECT_EQ(API_GetNextSDR(&cursor, nullptr), -1);
    EXPECT_EQ(sim.requestCount(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

// The exported call has no size argument: a caller whose buffer holds
// the record gets all of it, however long.
TEST_F(SdrRepositoryAccess, GetNextSdrCopiesARecordLongerThanTheSensorBuffers)
{
    Reply reply{0x00, 0xFF, 0xFF};
    // The values wrap at 256. As neighbouring bytes differ, a copy that is off by one would fail
    // the comparison.
    for (int i = 0; i < 900; i++)
        reply.push_back(uint8_t(i * 7));
    sim.script({0x00, 0x01, 0x00});
    sim.script(reply);
    std::vector<uint8_t> buffer(1000, kUntouched);
    uint16_t cursor = 0;

    EXPECT_EQ(API_GetNextSDR(&cursor, buffer.data()), 1);

    // The first three reply bytes are the completion code and the next ID. The record starts after
    // them and fills 900 of the 1000 bytes, so buffer[900] must be untouched.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 900), Bytes(reply.begin() + 3, reply.end()));
    EXPECT_EQ(buffer[900], kUntouched);
}

// ---- Add, delete, clear ----------------------------------------------------

struct AddCase {
    const char *name;
    Bytes record;
    Reply reply;
    // Zero comes back for a refused record and also for a success whose reply lacks the ID. Only
    // the log line tells the two apart.
    uint16_t result;
    Lines log;
};

// The first reply byte after the code becomes the high half of the result: 02 01 gives 0x0201 and
// 05 00 gives 0x0500. That is the form in which the other calls take an ID.
const AddCase kAddCases[] = {
    {"new ID in wire order", {0x00, 0x00, 0x51, 0x01, 0x02, 0xAB, 0xCD}, {0x00, 0x02, 0x01}, 0x0201, {}},
    {"no bytes", {}, {0x00, 0x05, 0x00}, 0x0500, {}},
    {"refused", {0x00, 0x00, 0x51}, {0xC7}, 0, {"[API/SDRAPI:#]SDRAPI : Failed to add SDR Record (c7)\n"}},
    // The ID bytes the reply lacks read as zero, never as request bytes.
    {"reply without the ID", {0x00, 0x00, 0x51}, {0x00}, 0x0000, {}},
};

using SdrAdd = hrxtest::CasesOf<SdrRepositoryAccess, AddCase>;
INSTANTIATE_TEST_SUITE_P(SdrRepositoryAccess, SdrAdd, hrxtest::rows(kAddCases), hrxtest::CaseName());

TEST_P(SdrAdd, AddSendsTheBytesUnchangedAndReturnsTheNewId)
{
    const AddCase &c = row();
    sim.script(c.reply);
    const Bytes before = c.record;

    // The length argument is one byte, so a row's record can have at most 255 bytes. For the empty
    // record data() may be null, and the request must still go out, with no data.
    EXPECT_EQ(API_AddSDRRecord(c.record.data(), uint8_t(c.record.size())), c.result);

    EXPECT_EQ(requests(), (Exchanges{{0x24, c.record}}));
    EXPECT_EQ(c.record, before);
    EXPECT_EQ(log.texts(), c.log);
}

// One delete or clear with its scripted replies, the exact requests it must send and its log.
struct ReservedCase {
    const char *name;
    std::function<int()> call;
    std::vector<Reply> replies;
    int result;
    Exchanges sent;
    Lines log;
};

const ReservedCase kReservedCases[] = {
    {"delete",
     [] { return API_DeleteSDRRecord(0x0201); },
     {{0x00, 0x9A, 0x9B}, {0x00, 0x01, 0x02}},
     0,
     {{0x22, {}}, {0x26, {0x9A, 0x9B, 0x02, 0x01}}},
     {}},
    {"delete, reservation fails",
     [] { return API_DeleteSDRRecord(0x0201); },
     {{0xC0}},
     -1,
     {{0x22, {}}},
     {"[API/SDRAPI:#]SDRAPI : API_DeleteSDRRecord - Reserve SDR failed (c0)\n"}},
    {"delete cancelled: no retry",
     [] { return API_DeleteSDRRecord(0x0201); },
     {{0x00, 0x9A, 0x9B}, {0xC5}},
     -1,
     {{0x22, {}}, {0x26, {0x9A, 0x9B, 0x02, 0x01}}},
     {"[API/SDRAPI:#]SDRAPI : Failed to delete SDR Record (c5)\n"}},
    {"clear",
     [] { return API_ClearSDRRepository(); },
     {{0x00, 0x9A, 0x9B}, {0x00, 0x00}},
     0,
     {{0x22, {}}, {0x27, {0x9A, 0x9B, 0x43, 0x4C, 0x52, 0xAA}}},
     {}},
    {"clear, reservation fails",
     [] { return API_ClearSDRRepository(); },
     {{0xC0}},
     -1,
     {{0x22, {}}},
     {"[API/SDRAPI:#]SDRAPI : API_ClearSDRRepository - Reserver SDR failed\n"}},
    {"clear cancelled: no retry",
     [] { return API_ClearSDRRepository(); },
     {{0x00, 0x9A, 0x9B}, {0xC5}},
     -1,
     {{0x22, {}}, {0x27, {0x9A, 0x9B, 0x43, 0x4C, 0x52, 0xAA}}},
     {"[API/SDRAPI:#]SDRAPI : Failed to Clear SDR repository\n"}},
};

using SdrReserved = hrxtest::CasesOf<SdrRepositoryAccess, ReservedCase>;
INSTANTIATE_TEST_SUITE_P(SdrRepositoryAccess, SdrReserved, hrxtest::rows(kReservedCases), hrxtest::CaseName());

TEST_P(SdrReserved, DeleteAndClearTakeOneReservationEach)
{
    const ReservedCase &c = row();
    for (const Reply &r : c.replies)
        sim.script(r);

    EXPECT_EQ(c.call(), c.result);

    // Compares the full list, so an extra reservation or a repeated delete or clear fails the test
    // too.
    EXPECT_EQ(requests(), c.sent);
    EXPECT_EQ(log.texts(), c.log);
}

// ---- Nothing executed ------------------------------------------------------

// A handler host that serves no net function: every request comes back
// as "not executed", with its own bytes still in the record.
class SdrNotExecuted : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With no tables published, no request finds a handler. The calls must then notice that
        // the record still holds the request and not a reply.
        sim.publishTables(nullptr, 0);
        memset(area, kUntouched, sizeof area);
    }
    SimBmc sim;
    LogCapture log;
    uint8_t area[32];
    // Handed to the row's call and must still be 0x0102 afterwards, because no reservation
    // succeeds and so no next ID is read.
    uint16_t cursor = 0x0102;
};

struct NotExecutedCase {
    const char *name;
    // Receives both the area and the cursor so that all rows share one signature. A row ignores
    // what its call does not need.
    std::function<int(uint8_t *area, uint16_t *cursor)> call;
    // What the call returns on failure: -1 for calls with a status, but 0 for "first" and "add",
    // which return a record ID.
    int result;
    std::string log;
};

const uint8_t kRecord[] = {0x00, 0x00, 0x51};

const NotExecutedCase kNotExecutedCases[] = {
    {"repository info",
     [](uint8_t *area, uint16_t *) { return API_GetSDRRepositoryInfo(reinterpret_cast<SDRRepositoryInfo *>(area)); },
     -1, "[API/SDRAPI:#]SDRAPI : Failed to get SDR repository information\n"},
    {"allocation info",
     [](uint8_t *area, uint16_t *) { return API_GetSDRAllocInfo(reinterpret_cast<SDRAllocInfo *>(area)); }, -1,
     "[API/SDRAPI:#]SDRAPI : Failed to get SDR allocation information\n"},
    {"next", [](uint8_t *area, uint16_t *cursor) { return API_GetNextSDR(cursor, area); }, -1,
     kReserveFailed + "ff)\n"},
    {"first", [](uint8_t *area, uint16_t *) { return int(API_GetFirstSDR(area)); }, 0, kReserveFailed + "ff)\n"},
    // The first request byte is 0x00: never read as success.
    {"add", [](uint8_t *, uint16_t *) { return int(API_AddSDRRecord(kRecord, sizeof kRecord)); }, 0,
     "[API/SDRAPI:#]SDRAPI : Failed to add SDR Record (ff)\n"},
    {"delete", [](uint8_t *, uint16_t *) { return API_DeleteSDRRecord(0x0201); }, -1,
     "[API/SDRAPI:#]SDRAPI : API_DeleteSDRRecord - Reserve SDR failed (ff)\n"},
    {"clear", [](uint8_t *, uint16_t *) { return API_ClearSDRRepository(); }, -1,
     "[API/SDRAPI:#]SDRAPI : API_ClearSDRRepository - Reserver SDR failed\n"},
    {"thresholds",
     [](uint8_t *area, uint16_t *) {
         return API_GetSensorThresholds(0x00, reinterpret_cast<SensorThresholdsRes *>(area));
     },
     -1, "[API/SDRAPI:#]SDRAPI : API_GetSensorThresholds failed"},
    {"reading",
     [](uint8_t *area, uint16_t *) { return API_GetSensorReading(0x00, reinterpret_cast<SensorReadingRes *>(area)); },
     -1, "[API/SDRAPI:#]SDRAPI : API_GetSensorReading failed\n"},
    {"sensor SDR", [](uint8_t *, uint16_t *) { return API_GetSensorSDR(0x00) ? 0 : -1; }, -1, kReserveFailed + "ff)\n"},
};

using SdrNotExecutedCall = hrxtest::CasesOf<SdrNotExecuted, NotExecutedCase>;
INSTANTIATE_TEST_SUITE_P(SdrNotExecuted, SdrNotExecutedCall, hrxtest::rows(kNotExecutedCases), hrxtest::CaseName());

// Calls that need a reservation stop there, so they log the reservation failure with code ff and
// no second line. The whole area is checked because the request's own bytes must not reach the
// caller as if they were a reply.
TEST_P(SdrNotExecutedCall, FailsAsForCompletionCodeFF)
{
    const NotExecutedCase &c = row();
    EXPECT_EQ(c.call(area, &cursor), c.result);
    EXPECT_EQ(log.texts(), Lines{c.log});
    for (uint8_t b : area)
        EXPECT_EQ(b, kUntouched);
    EXPECT_EQ(cursor, 0x0102);
}

}  // namespace
