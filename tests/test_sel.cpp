// SEL access through the simulated message handler.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "SimBmc.h"
#include "SimSel.h"
#include "TestSupport.h"

using hrxdoubles::Reply;
using hrxdoubles::SimBmc;
using hrxtest::byteRange;
using hrxtest::Bytes;
using hrxtest::concat;
using hrxtest::expectLog;
using hrxtest::expectRequest;
using hrxtest::kUntouched;
using hrxtest::LogCapture;
using hrxtest::untouched;

namespace {

// Tests compare log texts whole, so a change of wording in the library's lines, spelling included,
// has to be made here too. Each constant belongs to one step of one call, which is how a test
// tells a refused reservation from a refused read or erase.
const std::string kInfoFailed = "[API/SELAPI:#]SELAPI : Failed to get SEL repository information\n";
const std::string kAllocFailed = "[API/SELAPI:#]SELAPI : Failed to get SEL allocation information\n";
const std::string kFirstReserveFailed = "[API/SELAPI:#]SELAPI : API_GetFirstSEL - Reserve SEL failed\n";
const std::string kFirstReadFailed = "[API/SELAPI:#]SELAPI : Failed to get first SEL Record\n";
const std::string kNextReserveFailed = "[API/SELAPI:#]SELAPI : API_GetNextSEL - Reserve SEL failed\n";
const std::string kNextReadFailed = "[API/SELAPI:#]SELAPI : Failed to get next SEL Record\n";
const std::string kAddFailed = "[API/SELAPI:#]SELAPI : Failed to add SEL Record\n";
const std::string kClearReserveFailed = "[API/SELAPI:#]SELAPI : API_ClearSELRepository - Reserver SEL failed\n";
const std::string kClearFailed = "[API/SELAPI:#]SELAPI : Failed to Clear SEL repository\n";
const std::string kReverseFailed = "[API/SELAPI:#]SELAPI : Failed to Read SEL Record\n";

// A granted reservation.
const Reply kReserved = {0x00, 0x11, 0x22};

// Takes the object's memory as it lies, any padding included, so that a record can be compared
// whole with a vector and a mismatch prints its bytes.
template <typename T>
Bytes bytesOf(const T &t)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&t);
    return Bytes(p, p + sizeof t);
}

class Sel : public ::testing::Test {
protected:
    // Tests that script replies one by one use this start; those that need a log with entries call
    // sim.start again with a responder.
    void SetUp() override { sim.start(); }

    SimBmc sim;
    LogCapture log;
};

// ---- Summary figures ----------------------------------------------------

struct InfoCase {
    // One row for each summary call. The call takes a plain byte pointer so that functions with
    // different record types fit one table, and so that the test may hand over an area larger than
    // the record.
    const char *name;
    uint8_t cmd;
    size_t size;
    std::function<uint16_t(uint8_t *)> call;
    std::string failure;
};

const InfoCase kInfoCases[] = {
    {"repository", 0x40, sizeof(SELRepositoryInfo),
     [](uint8_t *p) { return API_GetSELRepositoryInfo(reinterpret_cast<SELRepositoryInfo *>(p)); }, kInfoFailed},
    {"allocation", 0x41, sizeof(SELAllocInfo),
     [](uint8_t *p) { return API_GetSELAllocInfo(reinterpret_cast<SELAllocInfo *>(p)); }, kAllocFailed},
};

using SelInfo = hrxtest::CasesOf<Sel, InfoCase>;
INSTANTIATE_TEST_SUITE_P(Sel, SelInfo, hrxtest::rows(kInfoCases), hrxtest::CaseName());

TEST_P(SelInfo, InfoCopiesTheFixedNumberOfResponseBytes)
{
    const InfoCase &c = row();
    // 21 bytes in all: the completion code, then 0x51 to 0x64.
    const Bytes reply = concat({0x00}, byteRange(0x51, 20));  // longer than the record
    sim.script(reply);
    // One byte more than the record, as a guard against a copy that runs on with the longer reply.
    Bytes area(c.size + 1, kUntouched);

    EXPECT_EQ(c.call(area.data()), 0);

    // 0x28 is the IPMI Storage net function, 0x0A, shifted left by two with LUN 0; both summary
    // commands carry no data.
    expectRequest(sim, 0, 0x28, c.cmd, {});
    // The completion code is the record's first byte, so the comparison starts at the reply's byte
    // 0 and not at its data.
    EXPECT_EQ(Bytes(area.begin(), area.end() - 1), Bytes(reply.begin(), reply.begin() + c.size));
    EXPECT_EQ(area.back(), kUntouched);
    expectLog(log, {});
}

// A full reply first leaves its bytes in the stack record that the next
// call builds in: the short reply must not pass them on.
TEST_P(SelInfo, InfoClearsWhatAShortResponseLacks)
{
    const InfoCase &c = row();
    sim.script(concat({0x00}, Bytes(20, 0xEE)));
    sim.script({0x00, 0x51, 0x52, 0x53});
    Bytes area(c.size, kUntouched);

    EXPECT_EQ(c.call(area.data()), 0);
    EXPECT_EQ(c.call(area.data()), 0);

    // Byte 0 is the completion code 0x00 and the three data bytes follow it; from byte 4 on there
    // must be zeros, neither 0xEE from the first reply nor the fill value.
    Bytes expected(c.size, 0x00);
    expected[1] = 0x51, expected[2] = 0x52, expected[3] = 0x53;
    EXPECT_EQ(area, expected);
}

TEST_P(SelInfo, InfoFailureLeavesTheRecordAlone)
{
    const InfoCase &c = row();
    // Data follows the error code here, so a call that copied before checking the code would show
    // in the area.
    sim.script(concat({0xC0}, byteRange(0x51, 14)));
    Bytes area(c.size, kUntouched);

    EXPECT_EQ(c.call(area.data()), 0xFFFF);

    EXPECT_EQ(area, Bytes(c.size, kUntouched));
    expectLog(log, {c.failure});
}

// ---- The walk -------------------------------------------------------------

TEST_F(Sel, WalksFromTheFirstEntryToTheEnd)
{
    // IPMI record IDs; 0x0102 travels as 02 01 and reaches the caller as 0x0201.
    const std::vector<uint16_t> ids = {0x0001, 0x0102, 0x3004};
    std::vector<hrxdoubles::SelEntry> entries;
    for (uint16_t id : ids)
        entries.push_back(hrxdoubles::makeSelEntry(id));
    sim.start(hrxdoubles::selResponder(entries));

    // Holds what each call returns, which is the ID of the entry after the one just read, not the
    // ID of that entry itself.
    std::vector<uint16_t> returned;
    std::vector<Bytes> records;
    SELRecord record = untouched<SELRecord>();
    uint16_t next = API_GetFirstSEL(&record);
    returned.push_back(next);
    records.push_back(bytesOf(record));
    // 0xFFFF ends the walk; the limit of ten keeps a walk that never reaches it from hanging the
    // test.
    while (next != 0xFFFF && returned.size() < 10) {
        // Filled afresh each time, so that bytes left from the entry before can't pass for ones
        // this call wrote.
        record = untouched<SELRecord>();
        next = API_GetNextSEL(next, &record);
        returned.push_back(next);
        records.push_back(bytesOf(record));
    }

    // Reading entry 0x0001 gives the ID of the second, 0x0102, with its bytes swapped; the second
    // gives 0x3004 as 0x0430; the third has none after it.
    EXPECT_EQ(returned, (std::vector<uint16_t>{0x0201, 0x0430, 0xFFFF}));
    ASSERT_EQ(records.size(), entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        EXPECT_EQ(records[i], Bytes(entries[i].begin(), entries[i].end())) << "entry " << i;

    // A fresh reservation for every entry, its bytes sent as received;
    // each record ID goes back on the wire as it came.
    ASSERT_EQ(sim.requestCount(), 2 * entries.size());
    // The first read asks for ID 0x0000. After that a returned 0x0201 must go out as 02 01, so the
    // swap on the way in is undone on the way out.
    const Bytes wireIds[] = {{0x00, 0x00}, {0x02, 0x01}, {0x04, 0x30}};
    uint16_t reservation = 0x1234;
    for (size_t i = 0; i < entries.size(); i++) {
        // The step changes both bytes, so a reservation kept from the entry before would show. The
        // first is 0x1234 + 0x0101 = 0x1335, sent as 35 13.
        reservation = uint16_t(reservation + 0x0101);
        expectRequest(sim, 2 * i, 0x28, 0x42, {});
        // Reservation, record ID, offset 0 into the record, then 0xFF, which in IPMI asks for the
        // whole record.
        const Bytes entryRequest = concat({uint8_t(reservation), uint8_t(reservation >> 8)},
                                          concat(wireIds[i], {0x00, 0xFF}));
        expectRequest(sim, 2 * i + 1, 0x28, 0x43, entryRequest);
    }
    expectLog(log, {});
}

TEST_F(Sel, GetNextWithZeroAsksForTheFirstEntry)
{
    sim.start(hrxdoubles::selResponder({hrxdoubles::makeSelEntry(0x0007)}));
    SELRecord record = untouched<SELRecord>();

    // The log's one entry has none after it, so the end mark 0xFFFF is the right result here and
    // no failure.
    EXPECT_EQ(API_GetNextSEL(0x0000, &record), 0xFFFF);

    const hrxdoubles::SelEntry entry = hrxdoubles::makeSelEntry(0x0007);
    EXPECT_EQ(bytesOf(record), Bytes(entry.begin(), entry.end()));
    // Request 0 is the reservation; request 1, the read, carries ID 00 00 just as API_GetFirstSEL
    // sends it.
    EXPECT_EQ(sim.request(1).data(), (Bytes{0x35, 0x13, 0x00, 0x00, 0x00, 0xFF}));
    expectLog(log, {});
}

TEST_F(Sel, ShortEntryResponseClearsTheRestOfTheRecord)
{
    sim.script(kReserved);
    // A full entry: completion code, next ID 0xFFFF, 16 record bytes. Its 0xEE bytes are what the
    // short reply below must not bring back.
    sim.script(concat({0x00, 0xFF, 0xFF}, Bytes(16, 0xEE)));
    sim.script(kReserved);
    // The completion code and the next ID take three bytes, which leaves five of the record's 16.
    sim.script({0x00, 0x02, 0x01, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5});
    SELRecord record = untouched<SELRecord>();

    EXPECT_EQ(API_GetFirstSEL(&record), 0xFFFF);
    EXPECT_EQ(API_GetFirstSEL(&record), 0x0201);

    Bytes expected(16, 0x00);
    for (int i = 0; i < 5; i++)
        expected[i] = uint8_t(0xE1 + i);
    EXPECT_EQ(bytesOf(record), expected);
}

// Walk functions and the clear: which exchange fails decides the line.
struct FailureCase {
    // The replies are played in order, and requests is how many must have gone out by the time the
    // call gives up: 1 if its first exchange fails, 2 if the second does.
    const char *name;
    std::function<uint16_t(SELRecord *)> call;
    std::vector<Reply> replies;
    size_t requests;
    std::string line;
};

const auto kFirst = [](SELRecord *r) { return API_GetFirstSEL(r); };
// The ID is arbitrary, as the replies are scripted and don't depend on it.
const auto kNext = [](SELRecord *r) { return API_GetNextSEL(0x0201, r); };
const auto kClear = [](SELRecord *) { return API_ClearSELRepository(); };
const auto kAdd = [](SELRecord *r) { return API_AddSELRecord(r); };

// Some rows fail with a completion code of 0x00: a reservation of one byte, a next ID cut to one
// byte, an add without a record ID. Success alone isn't enough; the two bytes of the ID must be
// there.
const FailureCase kFailureCases[] = {
    {"first, reservation refused", kFirst, {{0xC1}}, 1, kFirstReserveFailed},
    {"first, reservation too short", kFirst, {{0x00, 0x11}}, 1, kFirstReserveFailed},
    {"first, reservation cancelled", kFirst, {kReserved, {0xC5}}, 2, kFirstReadFailed},
    {"first, entry without next ID", kFirst, {kReserved, {0x00, 0x02}}, 2, kFirstReadFailed},
    {"next, reservation refused", kNext, {{0xC1}}, 1, kNextReserveFailed},
    {"next, entry not present", kNext, {kReserved, {0xCB}}, 2, kNextReadFailed},
    {"clear, reservation refused", kClear, {{0xC1}}, 1, kClearReserveFailed},
    {"clear, erase refused", kClear, {kReserved, {0xC5}}, 2, kClearFailed},
    {"add, refused", kAdd, {{0xC4}}, 1, kAddFailed},
    {"add, no record ID", kAdd, {{0x00}}, 1, kAddFailed},
};

using SelFailure = hrxtest::CasesOf<Sel, FailureCase>;
INSTANTIATE_TEST_SUITE_P(Sel, SelFailure, hrxtest::rows(kFailureCases), hrxtest::CaseName());

TEST_P(SelFailure, FailuresLogTheirStepAndLeaveTheRecord)
{
    const FailureCase &c = row();
    for (const Reply &r : c.replies)
        sim.script(r);
    SELRecord record = untouched<SELRecord>();
    const SELRecord before = record;

    // A walk also returns 0xFFFF after the last entry, so only the log line and the untouched
    // record tell a failure from the end.
    EXPECT_EQ(c.call(&record), 0xFFFF);

    EXPECT_EQ(bytesOf(record), bytesOf(before));
    expectLog(log, {c.line});
    EXPECT_EQ(sim.requestCount(), c.requests);  // nothing retried
}

// ---- Add and clear ---------------------------------------------------------

TEST_F(Sel, AddSendsTheRecordUnchangedAndReturnsTheNewId)
{
    sim.script({0x00, 0x02, 0x01});
    SELRecord record;
    // 16 bytes, the size of a SELRecord: 00 00 in the place of the record ID, then 0x02 to 0x0F,
    // all different so that a moved byte shows.
    const Bytes bytes = concat({0x00, 0x00}, byteRange(0x02, 14));
    memcpy(&record, bytes.data(), sizeof record);

    // The new ID arrives as 02 01 and is returned as 0x0201, the first byte on top, the same order
    // as in the walk.
    EXPECT_EQ(API_AddSELRecord(&record), 0x0201);

    ASSERT_EQ(sim.requestCount(), 1u);
    expectRequest(sim, 0, 0x28, 0x44, bytes);
    EXPECT_EQ(bytesOf(record), bytes);
    expectLog(log, {});
}

TEST_F(Sel, ClearMovesTheReservationAndStartsTheErase)
{
    sim.script({0x00, 0x9A, 0x7B});
    sim.script({0x00, 0x00});  // erasure in progress

    EXPECT_EQ(API_ClearSELRepository(), 0);

    // Two requests and no more: the call returns 0 once the erase is accepted and doesn't poll
    // until it is done.
    ASSERT_EQ(sim.requestCount(), 2u);
    expectRequest(sim, 0, 0x28, 0x42, {});
    // The reservation goes back in the order received; 43 4C 52 is "CLR" in ASCII, and 0xAA starts
    // the erase.
    expectRequest(sim, 1, 0x28, 0x47, {0x9A, 0x7B, 0x43, 0x4C, 0x52, 0xAA});
    expectLog(log, {});
}

// ---- Reverse read ---------------------------------------------------------

struct ReverseCase {
    const char *name;
    Reply reply;
    // The length of the response with its completion code, or -1. The full record gives 1 + 18 =
    // 19.
    int32_t result;
    bool logged;
};

// An error code alone doesn't make the call fail: 0xCB, 0xC5, 0xC9 and 0x81 give the response's
// length without a log line, so the caller has to look at the first byte. 0xC1 and 0xFF give -1
// and a line.
const ReverseCase kReverseCases[] = {
    {"record", concat({0x00}, byteRange(0x40, 18)), 19, false},
    {"not present", {0xCB}, 1, false},
    {"reservation cancelled", {0xC5, 0x01}, 2, false},
    {"out of range", {0xC9}, 1, false},
    {"oem code", {0x81, 0x01, 0x02}, 3, false},
    {"invalid command", {0xC1, 0x0E}, -1, true},
    {"unspecified", {0xFF}, -1, true},
};

using SelReverse = hrxtest::CasesOf<Sel, ReverseCase>;
INSTANTIATE_TEST_SUITE_P(Sel, SelReverse, hrxtest::rows(kReverseCases), hrxtest::CaseName());

TEST_P(SelReverse, ReadReverseHandsBackTheWholeResponse)
{
    const ReverseCase &c = row();
    const Bytes request = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    sim.script(c.reply);
    Bytes buffer(64, kUntouched);

    EXPECT_EQ(API_ReadSELReverse(request.data(), buffer.data()), c.result);

    expectRequest(sim, 0, 0xC8, 0x72, request);
    Bytes expected = c.reply;
    // Padded with the fill value, so the comparison also proves that nothing is written past the
    // response. The rows with -1 expect their response in the buffer too.
    expected.resize(64, kUntouched);
    EXPECT_EQ(buffer, expected);
    expectLog(log, c.logged ? std::vector<std::string>{kReverseFailed} : std::vector<std::string>{});
}

// ---- Nothing executed -----------------------------------------------------

// A request that nothing executes (API_ExecuteCmd returns 0xFF) fails as
// a completion code of 0xFF would: the record keeps the request, and no
// request byte or stale byte is taken for a completion code or a result.
class SelNotExecuted : public ::testing::Test {
protected:
    void SetUp() override { sim.publishTables(nullptr, 0); }  // this process hosts no net function
    SimBmc sim;
    LogCapture log;
};

struct NotExecutedCase {
    const char *name;
    std::function<uint16_t(uint8_t *)> call;
    std::string line;
};

// The calls that reserve first must report the reservation, since that is the first exchange to
// find nothing to execute it.
const NotExecutedCase kNotExecutedCases[] = {
    {"info", [](uint8_t *p) { return API_GetSELRepositoryInfo(reinterpret_cast<SELRepositoryInfo *>(p)); },
     kInfoFailed},
    {"alloc", [](uint8_t *p) { return API_GetSELAllocInfo(reinterpret_cast<SELAllocInfo *>(p)); }, kAllocFailed},
    {"first", [](uint8_t *p) { return API_GetFirstSEL(reinterpret_cast<SELRecord *>(p)); }, kFirstReserveFailed},
    {"next", [](uint8_t *p) { return API_GetNextSEL(0, reinterpret_cast<SELRecord *>(p)); }, kNextReserveFailed},
    {"add", [](uint8_t *p) { return API_AddSELRecord(reinterpret_cast<SELRecord *>(p)); }, kAddFailed},
    {"clear", [](uint8_t *) { return API_ClearSELRepository(); }, kClearReserveFailed},
};

using SelNotExecutedCall = hrxtest::CasesOf<SelNotExecuted, NotExecutedCase>;
INSTANTIATE_TEST_SUITE_P(SelNotExecuted, SelNotExecutedCall, hrxtest::rows(kNotExecutedCases), hrxtest::CaseName());

TEST_P(SelNotExecutedCall, EveryFunctionFailsWithItsOwnLine)
{
    const NotExecutedCase &c = row();
    // Zero first bytes: they would read as success if taken for a reply.
    Bytes area(16, 0x00);

    EXPECT_EQ(c.call(area.data()), 0xFFFF);

    // For the add this area is the request itself, so it must come through unchanged as well.
    EXPECT_EQ(area, Bytes(16, 0x00));
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
}

TEST_F(SelNotExecuted, ReadReverseFailsWithItsOwnLine)
{
    const Bytes request = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    Bytes buffer(8, kUntouched);
    EXPECT_EQ(API_ReadSELReverse(request.data(), buffer.data()), -1);
    // Only the completion code 0xFF is written, as for a one-byte response; the request's leading
    // zeros must not turn up as a success code.
    EXPECT_EQ(buffer,
              (Bytes{0xFF, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched}));
    EXPECT_EQ(log.texts(), std::vector<std::string>{kReverseFailed});
}

}  // namespace
