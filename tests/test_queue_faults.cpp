// A queue whose writer broke off inside a record (it died, or it does
// not frame records at all): a reader with a time-out still returns by
// then, the broken record is dropped, and the records after it are read
// whole. A queue whose reader stalled: a non-waiting post is refused,
// never waits and never leaves part of a record behind. A writer that
// frames records and their pieces wrongly gets nothing delivered and
// nothing written past the reader's record, and costs the reader no
// memory.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hrxapi/core.h"
#include "hrxhost.h"

namespace {

constexpr char kQueue[] = "/tmp/BrokenQ";
constexpr size_t kHead = 8 + IPMI_MSG_HEADER_SIZE;  // prefix and header
using hrxtest::nowMs;

class BrokenWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HRX_DEBUG", "off", 1);
        ASSERT_EQ(mkfifo(kQueue, 0600), 0);
        fd = open(kQueue, O_RDWR);
        ASSERT_NE(fd, -1);
    }
    void TearDown() override
    {
        close(fd);
        unlink(kQueue);
    }
    int fd = -1;
    IpmiMsg msg = {};
};

void fill(IpmiMsg &m, uint32_t length, uint8_t seed)
{
    m.Cmd = seed;
    m.Length = length;
    for (uint32_t i = 0; i < length; i++)
        m.Payload[i] = uint8_t(seed + i * 13);
}

bool intact(const IpmiMsg &m, uint8_t seed, uint32_t length)
{
    if (m.Cmd != seed || m.Length != length)
        return false;
    for (uint32_t i = 0; i < length; i++) {
        if (m.Payload[i] != uint8_t(seed + i * 13))
            return false;
    }
    return true;
}

// The prefix and header of a record of `length` payload bytes.
std::vector<uint8_t> frameStart(uint32_t length)
{
    return hrxtest::rawRecord(hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + length, length, IPMI_MSG_HEADER_SIZE);
}

TEST_F(BrokenWriter, ARecordCutShortEndsTheWaitAndIsDropped)
{
    // The prefix and header of a record of 100 payload bytes, then 20 of them.
    std::vector<uint8_t> cut = frameStart(100);
    cut.resize(cut.size() + 20, 0x00);
    ASSERT_EQ(write(fd, cut.data(), cut.size()), ssize_t(cut.size()));

    const int64_t start = nowMs();
    EXPECT_EQ(GetMsg(&msg, fd, 10), -1);
    EXPECT_LT(nowMs() - start, 1000) << "the reader waited past its time-out";

    IpmiMsg next = {};
    next.Cmd = 0x42;
    next.Length = 3;
    next.Payload[2] = 0x99;
    ASSERT_EQ(PostMsgNonBlock(&next, fd), 0);
    ASSERT_EQ(GetMsg(&msg, fd, 1000), 0);
    EXPECT_EQ(msg.Cmd, 0x42);
    EXPECT_EQ(msg.Length, 3u);
    EXPECT_EQ(msg.Payload[2], 0x99);
}

// The rest of a record that its reader gave up on comes late, and whole
// records follow it: the reader finds them. The record's payload length
// is the case.
using LateTail = hrxtest::ValuesOf<BrokenWriter, uint32_t>;
INSTANTIATE_TEST_SUITE_P(BrokenWriter, LateTail, ::testing::Values(100u, 3000u, 20000u),
                         ::testing::PrintToStringParamName());

TEST_P(LateTail, ALateTailCostsNoWholeRecords)
{
    const uint32_t length = GetParam();
    std::vector<uint8_t> head = frameStart(length);
    head.resize(head.size() + length / 5, 0x51);
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    EXPECT_EQ(GetMsg(&msg, fd, 10), -1);

    const std::vector<uint8_t> tail(length - length / 5, 0x52);
    ASSERT_EQ(write(fd, tail.data(), tail.size()), ssize_t(tail.size()));
    static IpmiMsg next;
    for (uint8_t seed : {1, 2, 3}) {
        fill(next, 50u * seed, seed);
        ASSERT_EQ(PostMsgNonBlock(&next, fd), 0);
    }
    for (uint8_t seed : {1, 2, 3}) {
        ASSERT_EQ(GetMsg(&msg, fd, 1000), 0) << "record " << int(seed) << " was lost";
        EXPECT_TRUE(intact(msg, seed, 50u * seed));
    }
    EXPECT_EQ(GetMsg(&msg, fd, 0), -1);
}

// Records of each size posted without waiting to a queue that nobody
// reads, until the queue refuses one, then the next size: no post waits
// (the child is killed if one does), and what was accepted comes out
// whole, with nothing of a refused record behind it. A case is its
// sizes in order, and is named by them: 2000_6093_100_1.
using Lengths = std::vector<uint32_t>;
const std::vector<Lengths> kStallCases = {
    {1},
    {64},
    {100},
    {2000},
    {4000},
    {6093},
    {10000},
    {IPMI_MSG_PAYLOAD_MAX},
    {2000, 6093, 100, 1},
    {100, 61444, 4044, 4045},
};

std::string lengthsName(const ::testing::TestParamInfo<const Lengths *> &info)
{
    std::string name;
    for (uint32_t length : *info.param)
        name += (name.empty() ? "" : "_") + std::to_string(length);
    return name;
}

using Stall = hrxtest::Cases<Lengths>;
INSTANTIATE_TEST_SUITE_P(StalledReader, Stall, hrxtest::rows(kStallCases), lengthsName);

TEST_P(Stall, PostMsgNonBlockNeverWaitsAndNeverHalfWrites)
{
    const Lengths &lengths = row();
    setenv("HRX_DEBUG", "off", 1);
    ASSERT_EQ(mkfifo(kQueue, 0600), 0);
    hrxtest::inFreshProcess([&] {
        alarm(20);
        const int q = open(kQueue, O_RDWR);
        ASSERT_NE(q, -1);
        static IpmiMsg out, in;
        std::vector<uint32_t> posted;
        for (uint32_t length : lengths) {
            for (;;) {
                fill(out, length, uint8_t(posted.size()));
                if (PostMsgNonBlock(&out, q) != 0) {
                    EXPECT_EQ(errno, EAGAIN) << "a refused post of Length " << length;
                    break;
                }
                posted.push_back(length);
                ASSERT_LT(posted.size(), 100000u) << "the queue never filled up";
            }
        }
        EXPECT_FALSE(posted.empty());
        for (size_t i = 0; i < posted.size(); i++) {
            ASSERT_EQ(GetMsg(&in, q, 0), 0) << "record " << i << " of " << posted.size();
            ASSERT_TRUE(intact(in, uint8_t(i), posted[i])) << "record " << i;
        }
        int unread = -1;
        ioctl(q, FIONREAD, &unread);
        EXPECT_EQ(unread, 0) << "part of a refused record was left in the queue";
        close(q);
    });
    unlink(kQueue);
}

// A descriptor that reads as at its end (a regular file, or a link to
// one, where a queue should be) fails the wait at once.
struct EndingCase {
    const char *name;
    const char *path;
};

constexpr char kRegularFile[] = "/tmp/RegularQ", kLinkToIt[] = "/tmp/LinkQ";
const EndingCase kEndingCases[] = {
    {"a regular file", kRegularFile},
    {"a link to one", kLinkToIt},
};

using Ending = hrxtest::Cases<EndingCase>;
INSTANTIATE_TEST_SUITE_P(NotAQueue, Ending, hrxtest::rows(kEndingCases), hrxtest::CaseName());

TEST_P(Ending, GetMsgOnAFileThatEndsFails)
{
    setenv("HRX_DEBUG", "off", 1);
    const char *file = kRegularFile, *link = kLinkToIt, *path = row().path;
    int made = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, "HRX", 3), 3);
    close(made);
    unlink(link);
    ASSERT_EQ(symlink(file, link), 0);
    hrxtest::inFreshProcess([&] {
        alarm(5);
        const int fd = open(path, O_RDWR);
        ASSERT_NE(fd, -1);
        static IpmiMsg m;
        EXPECT_EQ(GetMsg(&m, fd, -1), -1);
        EXPECT_EQ(GetMsg(&m, fd, 100), -1);
        close(fd);
    });
    unlink(link);
    unlink(file);
}

// A file that ends inside a record (its prefix and part of its header)
// fails the wait, with a time-out or without.
TEST(NotAQueue, AFileThatEndsInsideARecordFailsTheWait)
{
    setenv("HRX_DEBUG", "off", 1);
    const hrxtest::Bytes cut = hrxtest::rawRecord(hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + 10, 10, 20);
    int made = open(kRegularFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, cut.data(), cut.size()), ssize_t(cut.size()));
    close(made);
    hrxtest::inFreshProcess([&] {
        alarm(5);
        static IpmiMsg m;
        for (int timeout : {-1, 100}) {
            const int fd = open(kRegularFile, O_RDONLY);
            ASSERT_NE(fd, -1);
            EXPECT_EQ(GetMsg(&m, fd, timeout), -1) << "time-out " << timeout;
            close(fd);
        }
    });
    unlink(kRegularFile);
}

// Junk that ends in the start of a magic, in a file that ends there:
// the scan for the next record ends at the file's end, whatever errno an
// earlier call left behind.
using StaleErrno = hrxtest::ValuesOf<::testing::Test, int>;
INSTANTIATE_TEST_SUITE_P(NotAQueue, StaleErrno, ::testing::Values(0, EINTR, EAGAIN),
                         ::testing::PrintToStringParamName());

TEST_P(StaleErrno, TheScanForARecordEndsAtTheEndOfAFile)
{
    setenv("HRX_DEBUG", "off", 1);
    std::vector<uint8_t> junk(kHead, 0x00);
    const uint32_t magic = hrxtest::kFrameMagic;
    junk.insert(junk.end(), reinterpret_cast<const uint8_t *>(&magic), reinterpret_cast<const uint8_t *>(&magic) + 2);
    int made = open(kRegularFile, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_NE(made, -1);
    ASSERT_EQ(write(made, junk.data(), junk.size()), ssize_t(junk.size()));
    close(made);
    hrxtest::inFreshProcess([&] {
        alarm(5);
        const int fd = open(kRegularFile, O_RDONLY);
        ASSERT_NE(fd, -1);
        static IpmiMsg m;
        errno = GetParam();
        EXPECT_EQ(GetMsg(&m, fd, 100), -1);
        close(fd);
    });
    unlink(kRegularFile);
}

// Two malformed heads in a row, then a record: the record is found.
TEST_F(BrokenWriter, TheRecordBehindTwoMalformedHeadsIsFound)
{
    std::vector<uint8_t> junk = hrxtest::rawRecord(hrxtest::kFrameMagic, sizeof(IpmiMsg) + 1, 0, IPMI_MSG_HEADER_SIZE);
    const std::vector<uint8_t> again = junk;
    junk.insert(junk.end(), again.begin(), again.end());
    ASSERT_EQ(write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
    hrxtest::inFreshProcess([&] {
        alarm(5);
        IpmiMsg next = {};
        fill(next, 40, 0x17);
        ASSERT_EQ(PostMsgNonBlock(&next, fd), 0);
        ASSERT_EQ(GetMsg(&msg, fd, 1000), 0);
        EXPECT_TRUE(intact(msg, 0x17, 40));
    });
}

// ---- A writer that frames pieces wrongly -------------------------------------

// The first word of a piece's 16-byte prefix ("HRXP"): then the piece's
// byte count, its offset in its record and the record's total (44 +
// Length), in the host's order.
constexpr uint32_t kPieceMagic = 0x48525850;
constexpr uint32_t kRecordBytes = sizeof(IpmiMsg);  // the largest record: 44 + 61444
constexpr uint8_t kHostileCmd = 0xEE;

using hrxtest::Bytes;

// A record of total bytes as a writer holds it: the header, zero but for
// Cmd and Length, then a payload that counts up.
Bytes recordBytes(uint32_t total, uint32_t length)
{
    Bytes r(total);
    for (uint32_t i = IPMI_MSG_HEADER_SIZE; i < total; i++)
        r[i] = uint8_t(i * 7);
    std::fill(r.begin(), r.begin() + IPMI_MSG_HEADER_SIZE, 0);
    r[offsetof(IpmiMsg, Cmd)] = kHostileCmd;
    memcpy(r.data() + offsetof(IpmiMsg, Length), &length, 4);
    return r;
}

// A piece as a writer puts it in the queue: its prefix, then `sent` bytes
// of the record from offset (fewer than it says: a piece cut short).
Bytes piece(const Bytes &record, uint32_t offset, uint32_t bytes, uint32_t total, uint32_t sent)
{
    const uint32_t prefix[4] = {kPieceMagic, bytes, offset, total};
    Bytes p(reinterpret_cast<const uint8_t *>(prefix), reinterpret_cast<const uint8_t *>(prefix) + 16);
    for (uint32_t i = 0; i < sent; i++)
        p.push_back(offset + i < record.size() ? record[offset + i] : uint8_t(0x3C));
    return p;
}

Bytes piece(const Bytes &record, uint32_t offset, uint32_t bytes)
{
    return piece(record, offset, bytes, uint32_t(record.size()), bytes);
}

// A record of Length 10000 (10044 bytes) in three pieces; B is another
// of Length 12000.
const Bytes kA = recordBytes(10044, 10000), kB = recordBytes(12044, 12000);

Bytes pieces(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all = hrxtest::concat(all, p);
    return all;
}

struct HostileCase {
    const char *name;
    std::function<Bytes()> bytes;
    bool cutShort;       // the last piece's bytes never come: the good records are posted once the reader gave up
    const char *logged;  // what the first log line says
};

const HostileCase kHostileCases[] = {
    {"a piece larger than PIPE_BUF",
     [] {
         return pieces({piece(kA, 0, 4081), piece(kA, 4081, 4081), piece(kA, 8162, 1882)});
     },
     false, ": magic 48525850, 4081 bytes\n"},
    {"a piece larger than PIPE_BUF out of its place",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kA, 6000, 4044), piece(kA, 4000, PIPE_BUF - 15)});
     },
     false, "record cut short on queue fd "},
    {"a record above the largest, its Length to match",
     [] {
         const Bytes r = recordBytes(kRecordBytes + 1, kRecordBytes + 1 - IPMI_MSG_HEADER_SIZE);
         return hrxtest::concat(hrxtest::rawRecord(hrxtest::kFrameMagic, kRecordBytes + 1, 0, 0), r);
     },
     false, ": magic 48525851, 61489 bytes\n"},
    {"pieces of a record above the largest, its Length to match",
     [] {
         const Bytes r = recordBytes(kRecordBytes + 1, kRecordBytes + 1 - IPMI_MSG_HEADER_SIZE);
         Bytes all;
         for (uint32_t at = 0; at < r.size(); at += 4000)
             all = hrxtest::concat(all, piece(r, at, std::min<uint32_t>(4000, uint32_t(r.size()) - at)));
         return all;
     },
     false, ": magic 48525850, 4000 bytes\n"},
    {"a piece running past its record",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kA, 4000, 4000), piece(kA, 8000, 2100, 10044, 2100)});
     },
     false, ": magic 48525850, 2100 bytes\n"},
    {"a first piece whose Length disagrees with its total",
     [] {
         const Bytes r = recordBytes(10044, 10001);
         return pieces({piece(r, 0, 4000), piece(r, 4000, 4000), piece(r, 8000, 2044)});
     },
     false, ": Length 10001 in a record of 10000 payload bytes\n"},
    {"a piece cut short",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kA, 4000, 4000, 10044, 1000)});
     },
     true, "record cut short on queue fd "},
    {"pieces of two records mixed",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kA, 4000, 4000), piece(kB, 0, 4000), piece(kA, 8000, 2044),
                        piece(kB, 4000, 4000), piece(kB, 8000, 4044)});
     },
     false, "record cut short on queue fd "},
    {"a piece of another record where the open one goes on",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kB, 4000, 4000), piece(kA, 8000, 2044)});
     },
     false, "record cut short on queue fd "},
    {"a missing middle piece",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kA, 8000, 2044)});
     },
     false, "record cut short on queue fd "},
    // A piece out of its place drops the open record: the record's own
    // pieces that follow are passed over.
    {"a piece out of its place, then the rest of the record",
     [] {
         return pieces({piece(kA, 0, 4000), piece(kA, 8000, 2044), piece(kA, 4000, 4000), piece(kA, 8000, 2044)});
     },
     false, "record cut short on queue fd "},
    {"a head cut short", [] { return hrxtest::rawRecord(hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + 10, 10, 20); },
     true, "record cut short on queue fd "},
    {"pieces of a record that goes whole",
     [] {
         const Bytes r = recordBytes(4088, 4044);
         return pieces({piece(r, 0, 2044), piece(r, 2044, 2044)});
     },
     false, ": magic 48525850, 2044 bytes\n"},
    // The open record's header is in the reader's assembly when a first
    // piece too short for a header comes, with the same total.
    {"a first piece shorter than a header",
     [] {
         const Bytes r = recordBytes(10044, 10000);
         return pieces(
             {piece(kA, 0, 4000), piece(r, 0, 40), piece(r, 40, 4000), piece(r, 4040, 4000), piece(r, 8040, 2004)});
     },
     false, ": magic 48525850, 40 bytes\n"},
    // Junk as long as a head but 2, 1 and 53 bytes: the next record's
    // magic begins at the end of the window that the reader scans.
    {"a magic straddling the window, 2 bytes in it", [] { return Bytes(50, 0x00); }, false,
     ": magic 00000000, 0 bytes\n"},
    {"a magic straddling the window, 1 byte in it", [] { return Bytes(51, 0x00); }, false,
     ": magic 00000000, 0 bytes\n"},
    {"a magic straddling the second window", [] { return Bytes(101, 0x00); }, false, ": magic 00000000, 0 bytes\n"},
};

using Hostile = hrxtest::CasesOf<BrokenWriter, HostileCase>;
INSTANTIATE_TEST_SUITE_P(HostileWriter, Hostile, hrxtest::rows(kHostileCases), hrxtest::CaseName());

// The reader's record between guard bytes: a byte written outside it shows.
struct Guarded {
    uint8_t before[64];
    IpmiMsg msg;
    uint8_t after[64];
};

bool guardsIntact(const Guarded &g)
{
    for (size_t i = 0; i < sizeof g.before; i++) {
        if (g.before[i] != hrxtest::kUntouched || g.after[i] != hrxtest::kUntouched)
            return false;
    }
    return true;
}

// The bad bytes go in, then two good records (a large one and a small
// one): the reader delivers the good ones, in order, whole, and nothing
// of the bad bytes; what it hands out never reaches past the record.
TEST_P(Hostile, NothingOfABadWriterIsDeliveredNorWrittenPastTheRecord)
{
    const HostileCase &c = row();
    hrxtest::LogCapture log;
    const Bytes bad = c.bytes();
    ASSERT_EQ(write(fd, bad.data(), bad.size()), ssize_t(bad.size()));
    static Guarded target;
    static IpmiMsg good;
    auto postGood = [&] {
        fill(good, 20000, 0x21);
        ASSERT_EQ(PostMsgNonBlock(&good, fd), 0);
        fill(good, 30, 0x22);
        ASSERT_EQ(PostMsgNonBlock(&good, fd), 0);
    };
    if (!c.cutShort)
        postGood();
    std::vector<uint8_t> delivered;
    for (int call = 0; call < 8 && delivered.size() < 2; call++) {
        memset(&target, hrxtest::kUntouched, sizeof target);
        const int rc = GetMsg(&target.msg, fd, 200);
        ASSERT_TRUE(guardsIntact(target)) << "call " << call << " wrote outside the record";
        if (rc == 0) {
            delivered.push_back(target.msg.Cmd);
            ASSERT_NE(target.msg.Cmd, kHostileCmd) << "a bad record was delivered";
            EXPECT_TRUE(intact(target.msg, target.msg.Cmd, delivered.size() == 1 ? 20000 : 30));
        } else {
            const IpmiMsg before = hrxtest::untouched<IpmiMsg>();
            EXPECT_EQ(memcmp(&target.msg, &before, sizeof before), 0) << "a failed read changed the record";
            if (c.cutShort && call == 0)
                postGood();
        }
    }
    EXPECT_EQ(delivered, (std::vector<uint8_t>{0x21, 0x22})) << "the good records were not delivered";
    ASSERT_FALSE(log.lines().empty()) << "the bad bytes went unreported";
    const std::string &first = log.lines()[0].text;
    EXPECT_EQ(first.rfind("[host/queue:", 0), 0u) << first;
    EXPECT_EQ(log.lines()[0].level, DBG_SYS_ERROR);
    EXPECT_NE(first.find(c.logged), std::string::npos) << first;
    int unread = -1;
    ioctl(fd, FIONREAD, &unread);
    EXPECT_EQ(unread, 0);
}

// Another writer's split of a record into pieces, within the framing's
// bounds (a piece is 36 to 4080 record bytes, the first at least a
// header): the reader puts the record together whatever the split.
struct SplitCase {
    const char *name;
    std::vector<uint32_t> pieces;  // record bytes of each piece, in order
};

const SplitCase kSplits[] = {
    {"a last piece of 36 bytes", {4000, 4000, 2008, 36}},
    {"pieces of the largest size", {4080, 4080, 1884}},
    {"a first piece just a header long", {44, 4000, 4000, 2000}},
};

using Split = hrxtest::CasesOf<BrokenWriter, SplitCase>;
INSTANTIATE_TEST_SUITE_P(OtherWriter, Split, hrxtest::rows(kSplits), hrxtest::CaseName());

TEST_P(Split, AnyFramedSplitOfARecordIsPutTogether)
{
    static IpmiMsg out, in;
    fill(out, 10000, 0x63);
    const Bytes record(reinterpret_cast<const uint8_t *>(&out), reinterpret_cast<const uint8_t *>(&out) + 10044);
    Bytes all;
    uint32_t at = 0;
    for (uint32_t bytes : row().pieces) {
        all = hrxtest::concat(all, piece(record, at, bytes));
        at += bytes;
    }
    ASSERT_EQ(at, 10044u);
    ASSERT_EQ(write(fd, all.data(), all.size()), ssize_t(all.size()));
    ASSERT_EQ(GetMsg(&in, fd, 1000), 0);
    EXPECT_TRUE(intact(in, 0x63, 10000));
}

// ---- Memory ----------------------------------------------------------------------

// The process's address space in bytes (what an anonymous map that is
// never given back grows, and valgrind doesn't report).
size_t addressSpace()
{
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

// Large records received whole, and large records whose pieces stopped
// (dropped by the reader), many times over: the address space stays
// what it was after the first of them.
TEST_F(BrokenWriter, ManyLargeRecordsLeaveTheAddressSpaceAsItWas)
{
    hrxtest::inFreshProcess([&] {
        alarm(60);
        static IpmiMsg big, in;
        const Bytes dropped = pieces({piece(kA, 0, 4000), piece(kA, 8000, 2044)});
        auto round = [&] {
            fill(big, IPMI_MSG_PAYLOAD_MAX, 0x31);
            ASSERT_EQ(PostMsgNonBlock(&big, fd), 0);
            ASSERT_EQ(GetMsg(&in, fd, 1000), 0);
            ASSERT_TRUE(intact(in, 0x31, IPMI_MSG_PAYLOAD_MAX));
            ASSERT_EQ(write(fd, dropped.data(), dropped.size()), ssize_t(dropped.size()));
            fill(big, 5000, 0x32);
            ASSERT_EQ(PostMsgNonBlock(&big, fd), 0);
            ASSERT_EQ(GetMsg(&in, fd, 1000), 0);
            ASSERT_TRUE(intact(in, 0x32, 5000));
        };
        for (int i = 0; i < 3; i++)
            round();
        const size_t before = addressSpace();
        ASSERT_GT(before, 0u);
        const int rounds = hrxtest::underValgrind() ? 50 : 200;
        for (int i = 0; i < rounds; i++)
            round();
        // Unmapped assemblies would cost 64 KiB for each of 400 records.
        EXPECT_LT(addressSpace(), before + 1024 * 1024) << "the address space grew with the records";
    });
}

// ---- A head that comes in parts ---------------------------------------------

// What a post writes for msg, taken from a pipe of its own.
Bytes posted(IpmiMsg &msg)
{
    int own[2];
    if (pipe(own) != 0)
        return {};
    fcntl(own[1], F_SETPIPE_SZ, 1 << 17);
    Bytes bytes;
    int queued = 0;
    if (PostMsgNonBlock(&msg, own[1]) == 0 && ioctl(own[0], FIONREAD, &queued) == 0) {
        bytes.resize(static_cast<size_t>(queued));
        if (read(own[0], bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            bytes.clear();
    }
    close(own[0]);
    close(own[1]);
    return bytes;
}

// A writer whose record's head comes in two writes, 30 ms apart: the
// reader waits for the rest and delivers the record whole, whatever the
// first write held (the record's own prefix, part of it, a piece's
// prefix).
struct PartedHeadCase {
    const char *name;
    uint32_t length;
    size_t first;  // bytes in the first write
    bool whole;    // the record framed whole whatever its size, as a writer of its own may
};

const PartedHeadCase kPartedHeads[] = {
    {"part of the prefix", 10, 5, false},
    {"the prefix of the largest record that goes whole", 4044, 8, false},
    {"the prefix and part of the header", 300, 30, false},
    {"part of a piece's prefix", 20000, 10, false},
    {"a piece's prefix", 20000, 16, false},
    {"the prefix of the largest record, framed whole", IPMI_MSG_PAYLOAD_MAX, 8, true},
};

using PartedHead = hrxtest::CasesOf<BrokenWriter, PartedHeadCase>;
INSTANTIATE_TEST_SUITE_P(BrokenWriter, PartedHead, hrxtest::rows(kPartedHeads), hrxtest::CaseName());

TEST_P(PartedHead, AHeadInPartsIsWaitedForAndTheRecordDelivered)
{
    const PartedHeadCase &c = row();
    static IpmiMsg out, in;
    fill(out, c.length, 0x61);
    Bytes bytes;
    if (c.whole) {
        bytes = hrxtest::rawRecord(hrxtest::kFrameMagic, IPMI_MSG_HEADER_SIZE + c.length, c.length, 0);
        const auto *record = reinterpret_cast<const uint8_t *>(&out);
        bytes.insert(bytes.end(), record, record + IPMI_MSG_HEADER_SIZE + c.length);
    } else {
        bytes = posted(out);
    }
    ASSERT_GT(bytes.size(), c.first);
    ASSERT_EQ(write(fd, bytes.data(), c.first), ssize_t(c.first));
    hrxtest::Child rest([&] {
        usleep(30 * 1000);
        return write(fd, bytes.data() + c.first, bytes.size() - c.first) == ssize_t(bytes.size() - c.first) ? 0 : 1;
    });
    ASSERT_EQ(GetMsg(&in, fd, 2000), 0);
    EXPECT_TRUE(intact(in, 0x61, c.length));
    EXPECT_TRUE(rest.succeeded());
}

}  // namespace
