// The console tool against the scripted message handler: what it shows,
// how it converts readings, how it fails, and its time limit.
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Families.h"
#include "Ipmi.h"
#include "Output.h"
#include "QueueFifos.h"
#include "SdrRepository.h"
#include "SensorSegment.h"
#include "SimBmc.h"
#include "SimSel.h"
#include "TestSupport.h"
#include "Tool.h"
#include "hrxapi/nvr.h"
#include "hrxapi/sdr.h"

using hrxdoubles::Reply;
using hrxdoubles::Request;
using hrxdoubles::SimBmc;

namespace {

// What one run leaves behind. tool() takes status straight from hrxTool's return value;
// toolInChild() takes it from the child's exit code and sets -1 when the child did not end by
// exiting. Both streams are kept apart, since the tests compare standard output and standard error
// separately.
struct ToolRun {
    int status;
    std::string out, err;
};

// Returns what the stream holds from its first byte and closes it, so the caller must not use f
// again; for a tmpfile() the close also deletes the file. The rewind is needed because the tool
// has just written through the same stream, whose position stands at the end.
std::string slurp(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    // The count goes to append, so bytes of value 0 are kept: fileText() reads binary images
    // through this loop. A last chunk shorter than the buffer is appended as well, and the loop
    // ends at the first fread that yields nothing.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// Calls the tool's entry point with an argc and argv such as main would get. args is taken by
// value because the pointers in argv lead into its strings, which have to stay alive and writable
// for the whole call.
int runTool(std::vector<std::string> args, FILE *out, FILE *err)
{
    // The program name goes in before the pointers are collected: inserting into the vector moves
    // the strings, and pointers taken earlier could dangle. An empty args still gives argc 1.
    args.insert(args.begin(), "hrx");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // argv[argc] is null, as the C convention for main has it. argc comes from args.size(), so
    // this extra entry is not counted.
    argv.push_back(nullptr);
    return hrxtool::hrxTool(int(args.size()), argv.data(), out, err);
}

// Runs the tool inside the test process. Temporary files take the output, so a long listing cannot
// block as it could on a full pipe. A run that the tool's own time limit would end must go through
// toolInChild() instead, because the limit ends the process and the test with it.
ToolRun tool(std::vector<std::string> args)
{
    FILE *out = tmpfile(), *err = tmpfile();
    ToolRun r;
    r.status = runTool(std::move(args), out, err);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The tool in a child of its own, with a time limit of 1 s: for a call
// that the library waits on (a handler published dead before the post
// may have another process answering for it), which the tool's limit
// ends by ending its process.
ToolRun toolInChild(std::vector<std::string> args)
{
    // Global options stand in front of the command, so {"sel", "info"} becomes hrx --timeout 1 sel
    // info. The expected messages that say "within 1 s" depend on this value.
    args.insert(args.begin(), {"--timeout", "1"});
    FILE *out = tmpfile(), *err = tmpfile();
    // fork() copies what still sits in stdio buffers. Emptying them first keeps output that the
    // test wrote before from being written a second time by the child.
    fflush(nullptr);
    // Its status is waited for even where the test reaps its children
    // as they end.
    const sighandler_t reaping = signal(SIGCHLD, SIG_DFL);
    // Parent and child share the open temporary files behind out and err, so what the child writes
    // there is what slurp() reads back in the parent after the wait.
    const pid_t child = fork();
    if (child == 0) {
        const int status = runTool(args, out, err);
        // _exit() does not flush stdio, hence the two explicit flushes. It is used rather than
        // exit() so that the child does not run the exit handlers copied from the test process.
        // When the time limit strikes inside runTool(), these lines are not reached.
        fflush(out);
        fflush(err);
        _exit(status);
    }
    int status = 0;
    // Waiting comes before the streams are read: until the child has ended, its output may be
    // incomplete. The result is compared with the child's pid so that a failed wait is not taken
    // for status 0.
    const bool waited = waitpid(child, &status, 0) == child;
    signal(SIGCHLD, reaping);
    ToolRun r;
    // An exit code passes through, so a child that exits with 3 gives status 3. A failed wait or a
    // death by signal gives -1, which equals none of the exit codes that the tests expect.
    r.status = waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// A full threshold sensor record with the given conversion factors.
std::vector<uint8_t> analogSdr(uint8_t sensor, const std::string &name, int m, int b, int bExp, int rExp, uint8_t unit,
                               uint8_t format = 0)
{
    std::vector<uint8_t> r = hrxdoubles::fullSensorSdr(sensor, name);
    r[12] = 0x01;  // temperature
    r[13] = 0x01;  // threshold
    // The top two bits of byte 20 say how the raw byte is read. The tests use 0 for unsigned, 1
    // for ones' complement, 2 for two's complement and 3 for a sensor without analog readings.
    r[20] = uint8_t(format << 6);
    r[21] = unit;
    r[24] = uint8_t(m);
    // M and B are signed 10-bit numbers in two pieces: the low 8 bits in one byte, bits 8 and 9 at
    // the top of the next. M 511 (0x1FF) becomes 0xFF and 0x40; M -2 becomes 0xFE and 0xC0; B -512
    // becomes 0x00 and 0x80. Values outside -512 to 511 would lose their upper bits.
    r[25] = uint8_t((m >> 8 & 3) << 6);
    r[26] = uint8_t(b);
    r[27] = uint8_t((b >> 8 & 3) << 6);
    // Both exponents are signed 4-bit numbers in one byte, the result's in the upper half and B's
    // in the lower. rExp -1 with bExp 1 gives 0xF1. The range is -8 to 7.
    r[29] = uint8_t((rExp & 0x0F) << 4 | (bExp & 0x0F));
    return r;
}

// The value is (M * raw + B * 10^bExp) * 10^rExp. For M 5, B -40, exponents 1 and -1 and raw 130
// that is (650 - 400) * 0.1 = 25. In the signed formats the raw byte is decoded first: 0xF6 in
// two's complement and 0xF5 in ones' complement both mean -10.
TEST(ToolConversion, FactorsOfTheRecordApply)
{
    struct Case {
        int m, b, bExp, rExp, format;
        uint8_t raw;
        double expected;
    } cases[] = {
        {1, 0, 0, 0, 0, 45, 45.0},      // 1 per count
        {6, 0, 0, -2, 0, 201, 12.06},   // 0.06 V per count
        {5, -40, 1, -1, 0, 130, 25.0},  // B with its own exponent
        {60, 0, 0, 0, 0, 75, 4500.0},   // large M
        {1, 0, 0, 0, 2, 0xF6, -10.0},   // two's complement reading
        {1, 0, 0, 0, 1, 0xF5, -10.0},   // ones' complement reading
        {-2, 100, 0, 0, 0, 10, 80.0},   // negative M
        {511, -512, 0, 0, 0, 1, -1.0},  // M and B at the ends of 10 bits
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = analogSdr(1, "T", c.m, c.b, c.bExp, c.rExp, 1, uint8_t(c.format));
        auto conversion = hrxtool::Conversion::of(r.data(), r.size());
        // ASSERT rather than EXPECT, here and for the value below: both results are dereferenced
        // right after, and an empty one must end the test before that.
        ASSERT_TRUE(conversion);
        auto v = conversion->convert(c.raw);
        ASSERT_TRUE(v);
        EXPECT_NEAR(*v, c.expected, 1e-9) << "M " << c.m << " B " << c.b << " raw " << int(c.raw);
    }
}

// Two stages: of() still yields a conversion for these records, and it is convert() that comes
// back empty. So a caller can have units for a sensor whose raw byte has no value to show.
TEST(ToolConversion, NoConversionWithoutAnalogFormatOrForNonLinearSensors)
{
    std::vector<uint8_t> r = analogSdr(1, "T", 1, 0, 0, 0, 1, 3);
    EXPECT_FALSE(hrxtool::Conversion::of(r.data(), r.size())->convert(10));
    r = analogSdr(1, "T", 1, 0, 0, 0, 1);
    r[23] = 0x70;  // non-linear
    EXPECT_FALSE(hrxtool::Conversion::of(r.data(), r.size())->convert(10));
    // Here the linearization is one that the tool computes, applied after the factors: with M 1
    // and B 0 the raw 12 stays 12, and its square is 144.
    r[23] = 0x08;  // sqr
    EXPECT_NEAR(*hrxtool::Conversion::of(r.data(), r.size())->convert(12), 144.0, 1e-9);
}

// The text is the code in two hex digits with a meaning in brackets. 0x81 shows the fallback for a
// code whose meaning depends on the command. Other tests match these strings as part of whole
// error lines, so a changed wording shows up there too.
TEST(ToolNames, CompletionCodesAreNamed)
{
    EXPECT_EQ(hrxtool::describeCompletionCode(0xC4), "0xc4 (out of space)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0xCB), "0xcb (requested sensor, data or record not present)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0xD6), "0xd6 (sub-function disabled or unavailable)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0xFF), "0xff (unspecified error)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0x81), "0x81 (command-specific)");
}

// units1 packs three choices: bit 0 for a percentage, bits 1 and 2 for how the modifier joins the
// base unit (1 divides, 2 multiplies), bits 3 to 5 for the rate. 0x12 holds 1 in the modifier bits
// and 2 in the rate bits, so base 1 with modifier 22 reads "degrees C/second per ms".
TEST(ToolNames, UnitsWithModifiersAndRates)
{
    struct Case {
        uint8_t units1, base, modifier;
        const char *text;
    } cases[] = {
        {0x00, 4, 0, "Volts"},
        {0x02, 7, 22, "Joules/second"},   // base / modifier
        {0x04, 6, 24, "Watts*hour"},      // base * modifier
        {0x18, 18, 0, "RPM per second"},  // rate: per s
        {0x28, 5, 0, "Amps per hour"},    // per hour
        {0x01, 0, 0, "%"},                // a percentage
        {0x01, 18, 0, "% RPM"},
        {0x12, 1, 22, "degrees C/second per ms"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = analogSdr(1, "T", 1, 0, 0, 0, c.base);
        // Overwrites the whole of byte 20, the format bits that analogSdr() put there included.
        // The table's values leave those bits 0, so the records stay analog.
        r[20] = c.units1;
        r[22] = c.modifier;
        EXPECT_EQ(hrxtool::Conversion::of(r.data(), r.size())->units(), c.text) << c.text;
    }
}

// Pins the end of the name table: 0x2C is the last type with a name here, and 0x2D and 0xC0 fall
// back to their number in hex.
TEST(ToolNames, SensorTypesUpToFruState)
{
    EXPECT_EQ(hrxtool::sensorTypeName(0x2A), "Session Audit");
    EXPECT_EQ(hrxtool::sensorTypeName(0x2B), "Version Change");
    EXPECT_EQ(hrxtool::sensorTypeName(0x2C), "FRU State");
    EXPECT_EQ(hrxtool::sensorTypeName(0x2D), "sensor type 0x2d");
    EXPECT_EQ(hrxtool::sensorTypeName(0xC0), "sensor type 0xc0");
}

// The arguments are the event type, the sensor type and a mask in which bit n stands for state n.
// 0x0003 sets bits 0 and 1, so two names come out, joined by a comma. An empty mask gives "none",
// and an event type without a table gives its number and the bare state number.
TEST(ToolNames, DiscreteStatesAsText)
{
    EXPECT_EQ(hrxtool::assertedStates(0x6F, 0x08, 0x0001), "Presence detected");
    EXPECT_EQ(hrxtool::assertedStates(0x6F, 0x08, 0x0003), "Presence detected, Power Supply Failure detected");
    EXPECT_EQ(hrxtool::assertedStates(0x03, 0x00, 0x0002), "State Asserted");  // generic
    EXPECT_EQ(hrxtool::assertedStates(0x6F, 0x08, 0x0000), "none");
    EXPECT_EQ(hrxtool::assertedStates(0x70, 0x08, 0x0001), "event type 0x70, state 0");  // OEM
}

// One shared record stands for several sensors, and each name is the ID string plus offset +
// instance. Alphabetic offsets count from A, so 25 is Z and the next one AA. "Fan " ends with a
// space to show that no second one is put before the number.
TEST(ToolNames, SharedRecordsNameEachInstance)
{
    struct Case {
        uint8_t recordType;
        uint8_t modifierType;  // 0 numeric, 1 alphabetic
        uint8_t offset;
        std::string id;
        std::vector<std::string> names;
        // clang-format off
    } cases[] = {
        {0x02, 0, 1, "PSU", {"PSU 1", "PSU 2"}},
        {0x02, 0, 0, "Fan ", {"Fan 0", "Fan 1", "Fan 2"}},
        {0x02, 1, 0, "DIMM", {"DIMM A", "DIMM B"}},
        {0x02, 1, 25, "Bank", {"Bank Z", "Bank AA"}},
        {0x03, 0, 3, "CPU", {"CPU 3", "CPU 4"}},  // event-only
    };
    // clang-format on
    for (const Case &c : cases) {
        // names has two jobs: the expected texts, and through its size the share count written
        // into the record. `at` is where the share byte lies, which differs between the two record
        // layouts.
        std::vector<uint8_t> r;
        size_t at;
        if (c.recordType == 0x02) {
            r = hrxdoubles::compactSensorSdr(0x10, uint8_t(c.names.size()), c.id);
            at = 23;
        } else {
            // Event-only layout: the ID string's type and length byte is byte 16 and the text
            // starts at 17, so the record is 17 bytes plus the text. The text has no terminator;
            // the length in the low bits bounds it.
            r = hrxdoubles::otherSdr(0x03, 0x10, 17 + c.id.size());
            r[16] = uint8_t(0xC0 | c.id.size());
            memcpy(&r[17], c.id.data(), c.id.size());
            at = 12;
        }
        // The low four bits hold the share count and the bits above it the kind of modifier. Two
        // alphabetic instances give 0x12. A case with more than 15 names would spill into the
        // modifier bits.
        r[at] = uint8_t(c.modifierType << 4 | c.names.size());
        r[at + 1] = c.offset;
        ASSERT_EQ(hrxtool::sdrShareCount(r.data(), r.size()), c.names.size());
        for (unsigned i = 0; i < c.names.size(); i++)
            EXPECT_EQ(hrxtool::sdrInstanceName(r.data(), r.size(), i), c.names[i]);
    }
    // A record that is not shared keeps its ID string as it is.
    std::vector<uint8_t> single = hrxdoubles::compactSensorSdr(0x10, 1, "PSU");
    // With a share count of 1 the name gets no suffix, although the call still passes an instance
    // number.
    EXPECT_EQ(hrxtool::sdrInstanceName(single.data(), single.size(), 0), "PSU");
}

// Each test gets a new fixture from GoogleTest, and so a new SimBmc. A test may call bmc.start()
// several times to change the responder, and several do so once per case in a loop.
class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment belongs to the process, so a value set by one test is still there for
        // the next. Setting both variables before each test gives them the same start, even after
        // the cache test, which points HRX_CACHE_DIR at a directory of its own.
        setenv("HRX_DEBUG", "off", 1);
        // The scripted replies are the commands' own: no SDR cache's check before them.
        setenv("HRX_CACHE_DIR", "", 1);
    }
    SimBmc bmc;
};

// A repository of an analog sensor, a shared compact record of two
// power supplies, an event-only watchdog and a locator, with readings
// for sensors 1 and 0x10, and a SEL of a threshold event of sensor 1 and
// a power-supply event of sensor 0x11.
std::vector<uint8_t> boardPsu()
{
    // One compact record shared by two sensors, 0x10 and 0x11. board() answers a reading for 0x10
    // and refuses 0x11, so the pair shows both a state and a missing reading from a single record.
    std::vector<uint8_t> psu = hrxdoubles::compactSensorSdr(0x10, 2, "PSU");
    // Byte 5 is the sensor's owner. selEvent() gives the same 0x20 as the generator of its events,
    // so the scripted events and records speak of the same owner.
    psu[5] = 0x20;
    psu[12] = 0x08;  // power supply
    psu[13] = 0x6F;  // sensor-specific states
    psu[24] = 1;     // numeric instance modifier from 1
    return psu;
}

std::vector<uint8_t> boardWatchdog()
{
    // Event-only, sensor 0x20: ID string at byte 16.
    std::vector<uint8_t> r = hrxdoubles::otherSdr(0x03, 0x20, 17 + 8);
    // In an event-only record the sensor type and event type lie at bytes 10 and 11, not at 12 and
    // 13 as in the full and compact ones. `sdr type 0x23` finds this record only if the tool uses
    // the offsets of its own layout.
    r[5] = 0x20;
    r[10] = 0x23;  // watchdog 2
    r[11] = 0x6F;
    r[16] = 0xC0 | 8;
    // Copies the 8 letters without the terminator: the length in the byte before says where the
    // text ends, and 17 + 8 fills the record exactly.
    memcpy(&r[17], "Watchdog", 8);
    return r;
}

// Get Device ID: device 0x20, revision 3 with device SDRs, firmware
// 1.23 available, IPMI 2.0, sensor, SEL, FRU and chassis device,
// manufacturer 0x00ABCD, product 0x0102, auxiliary 01 02 03 04.
Reply deviceIdReply()
{
    // Numbers of several bytes go least significant first: CD AB 00 is 0x00ABCD, printed as 43981,
    // and 02 01 is 0x0102, printed as 258. The minor firmware revision is two decimal digits, so
    // 0x23 reads as 23. The last four bytes are the auxiliary revision, which one test cuts off by
    // resizing to 12.
    return {0x00, 0x20, 0x83, 0x01, 0x23, 0x02, 0x8D, 0xCD, 0xAB, 0x00, 0x02, 0x01, 1, 2, 3, 4};
}

// The text is 16 characters, which with the completion code makes the 17 bytes that the tool
// demands for a GUID. Readable bytes make the reordering visible: 48 52 58 2d comes out as
// 2d585248 at the front of the shown GUID.
Reply guidReply()
{
    Reply r = {0x00};
    for (char c : std::string("HRX-DEMO-BOARD-1"))
        r.push_back(uint8_t(c));
    return r;
}

// A FRU image: the common header and a board area of four fields.
std::vector<uint8_t> boardFru()
{
    // The length at index 1 is a placeholder. It counts the finished area, padding and checksum
    // included, so it can be filled in only after the fields.
    std::vector<uint8_t> area = {0x01, 0x00, 0x00, 0x10, 0x32, 0x81};  // version, length, language, date
    for (const std::string field : {"HRX Systems", "Demo Board", "HDB-1", "PN-2", ""}) {
        // The low six bits carry the length, so "HRX Systems" gets 0xCB and the empty field 0xC0
        // with nothing after it. A field of exactly one character would get 0xC1, which is the end
        // mark written after the loop, and the reader would stop there.
        area.push_back(uint8_t(0xC0 | field.size()));
        area.insert(area.end(), field.begin(), field.end());
    }
    area.push_back(0xC1);
    // Areas are counted in units of 8 bytes, and the + 1 keeps room for the checksum. With the end
    // mark the area has 42 bytes; five zeros bring it to 47, the checksum to 48, and the length
    // byte becomes 48 / 8 = 6.
    while ((area.size() + 1) % 8)
        area.push_back(0x00);
    // Has to be set before the bytes are added up, since the length is part of what the checksum
    // covers.
    area[1] = uint8_t((area.size() + 1) / 8);
    uint8_t sum = 0;
    for (uint8_t b : area)
        sum = uint8_t(sum + b);
    // The negated sum makes the bytes of the area, this one included, add up to 0 modulo 256.
    area.push_back(uint8_t(-sum));
    // The common header: format version 1 and, at index 3, the board area's offset in units of 8
    // bytes. Offset 1 means byte 8, which is where the area lands behind seven bytes and their
    // checksum. The zeros mark areas that the image does not have.
    std::vector<uint8_t> image = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    image.push_back(uint8_t(-(0x01 + 0x01)));
    image.insert(image.end(), area.begin(), area.end());
    return image;
}

// Get FRU Inventory Area Info and Read FRU Data of device 0 holding image.
Reply fruReply(const Request &req, const std::vector<uint8_t> &image)
{
    // The size goes out low byte first. The 0 after it says that the device is addressed in bytes,
    // not in words, which is how the offset below is used.
    if (req.cmd == 0x10)
        return {0x00, uint8_t(image.size()), uint8_t(image.size() >> 8), 0x00};
    // The payload is the device, the offset in two bytes with the low one first, then the number
    // of bytes asked for.
    const size_t offset = req.payload[1] | size_t(req.payload[2]) << 8;
    // A read over the end is cut short instead of refused: of the 56 bytes, 16 asked for at offset
    // 48 give 8. At or past the end the count is 0.
    const size_t count = offset < image.size() ? std::min<size_t>(req.payload[3], image.size() - offset) : 0;
    Reply reply = {0x00, uint8_t(count)};
    // The offset is clamped to the image's size before it becomes an iterator. For an offset past
    // the end both iterators are then the end, and the reply carries the completion code and a
    // count of 0.
    reply.insert(reply.end(), image.begin() + long(std::min(offset, image.size())),
                 image.begin() + long(std::min(offset, image.size()) + count));
    return reply;
}

hrxdoubles::Responder board(std::vector<hrxdoubles::SelEntry> sel = {})
{
    // Records get their IDs in the order of the add() calls, from 0x0001, which the expected
    // listings rely on. A record added in between would shift the IDs, the listings and the
    // request counts of several tests.
    hrxdoubles::SdrRepository repo;
    std::vector<uint8_t> inlet = analogSdr(1, "Inlet", 5, -40, 1, -1, 1);
    inlet[5] = 0x20;
    repo.add(inlet);
    repo.add(boardPsu());
    repo.add(boardWatchdog());
    repo.add(hrxdoubles::otherSdr(0x12, 0));
    hrxdoubles::Responder selResponder = hrxdoubles::selResponder(std::move(sel));
    // The repository answers the SDR commands itself and passes others on to this function.
    // selResponder is captured by value because the function lives on after board() has returned.
    return repo.responder([selResponder](const Request &req) -> Reply {
        // Raw 130 makes Inlet read (5 * 130 - 400) / 10 = 25 degrees. Sensor 0x10 has bit 0 of its
        // state mask set, shown as "Presence detected". Any other number is refused with 0xCB,
        // which is how PSU 2, sensor 0x11, comes to have no reading.
        if (req.netFnLun == 0x10 && req.cmd == 0x2D && req.length == 1) {
            if (req.payload[0] == 1)
                return {0x00, 130, 0xC0, 0x00, 0x00};
            if (req.payload[0] == 0x10)
                return {0x00, 0x00, 0xC0, 0x01, 0x00};
            return {0xCB};
        }
        // Of the SEL commands just these three reach the SEL responder. Adding, deleting or
        // clearing an entry ends at the 0xC1 below, so tests of those commands script their
        // replies instead.
        if (req.netFnLun == 0x28 && (req.cmd == 0x42 || req.cmd == 0x43 || req.cmd == 0x40))
            return selResponder(req);
        if (req.netFnLun == 0x28 && (req.cmd == 0x10 || req.cmd == 0x11) && req.payload[0] == 0)
            return fruReply(req, boardFru());
        if (req.netFnLun == 0x28 && req.cmd == 0x48)  // Get SEL Time
            return {0x00, 0x40, 0x38, 0x3A, 0x6B};
        // The first byte after the completion code is a mask of the thresholds that can be read.
        // 0x10 names the upper critical one alone, with raw 140, which converts to (5 * 140 - 400)
        // / 10 = 30 degrees.
        if (req.netFnLun == 0x10 && req.cmd == 0x27 && req.payload[0] == 1)  // thresholds: upper critical
            return {0x00, 0x10, 0, 0, 0, 0, 140, 0};
        if (req.netFnLun == 0x10 && req.cmd == 0x25 && req.payload[0] == 1)  // hysteresis
            return {0x00, 0x02, 0x04};
        if (req.netFnLun == 0x18 && req.cmd == 0x01)
            return deviceIdReply();
        if (req.netFnLun == 0x18 && req.cmd == 0x37)
            return guidReply();
        // Both countdowns are in tenths of a second, low byte first: 0x0258 is 600, or 60 s, and
        // 0x012C is 300, or 30 s.
        if (req.netFnLun == 0x18 && req.cmd == 0x25)
            return {0x00, 0x44, 0x01, 0x0A, 0x10, 0x58, 0x02, 0x2C, 0x01};
        // Commands without a case above are answered as invalid. A tool that starts to send
        // something new is refused here rather than left waiting.
        return {0xC1};
    });
}

// 16 bytes of a system event record: generator 0x20, then the event.
hrxdoubles::SelEntry selEvent(uint16_t id, uint8_t type, uint8_t number, uint8_t dirType, uint8_t d1, uint8_t d2,
                              uint8_t d3)
{
    // The record ID goes low byte first and the 0x02 marks a system event record. In dirType the
    // top bit means deasserted and the other seven are the event type, so 0xEF is a deasserted
    // 0x6F. The record is 16 bytes, as the selResponder entries are.
    return {uint8_t(id), uint8_t(id >> 8), 0x02, 0, 0, 0, 0x66, 0x20, 0x00, 0x04, type, number, dirType, d1, d2, d3};
}

// The library name differs from the name for shared records: the lookup knows the record's first
// sensor as "PSU" and has none for the second. A refused reading shows as na and ns in its row,
// and the list still succeeds.
TEST_F(Tool, SensorListShowsNamesAndConvertedReadings)
{
    bmc.start(board());
    ToolRun r = tool({"sensor", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Sensor | Name  | Library Name | Type         | Raw  | Value | Units     | Status\n"
              "0x01   | Inlet | Inlet        | Temperature  | 0x82 | 25    | degrees C | ok\n"
              "0x10   | PSU 1 | PSU          | Power Supply | 0x00 | na    | discrete  | Presence detected\n"
              "0x11   | PSU 2 | none         | Power Supply | na   | na    | discrete  | ns\n");
}

// Counts the Get SDR requests of a command. Looking a sensor up by name takes one walk over the
// four records, with nothing read again for the names; a lookup by number stops at its record, and
// sensor 1 is in the first.
TEST_F(Tool, SensorNamesComeFromTheRecordsInHand)
{
    bmc.start(board());
    // The board's repository holds 4 records: one walk reads each once.
    const std::pair<std::vector<std::string>, size_t> cases[] = {
        {{"sensor", "list"}, 4},
        {{"sensor", "get", "Inlet"}, 4},
        {{"sensor", "get", "PSU 2"}, 4},
        {{"sensor", "get", "1"}, 1},  // the library's lookup stops at the record
    };
    for (const auto &[args, reads] : cases) {
        // Forgets what the case before sent, so that the count below is this run's alone.
        bmc.clearRequests();
        ToolRun r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // 0x28 is network function 0x0A shifted left by two, with logical unit 0 in the low bits;
        // command 0x23 is Get SDR. The same pair picks these requests out in the other counting
        // tests.
        size_t getSdr = 0;
        for (size_t i = 0; i < bmc.requestCount(); i++)
            getSdr += bmc.request(i).netFnLun == 0x28 && bmc.request(i).cmd == 0x23;
        EXPECT_EQ(getSdr, reads) << args.back();
    }
}

// A reservation is taken once and again after a refusal with 0xC5. Two refusals of record 2 give 1
// + 2 = 3 reservations and 4 + 2 = 6 reads. With five refusals the tool gives up: record 1 is read
// once and record 2 five times, 6 reads under 5 reservations.
TEST_F(Tool, AWalkReservesOnceAndAgainOnlyWhenTheReservationIsCancelled)
{
    struct Case {
        const char *what;
        unsigned cancelled;  // Get SDR of record 2 answered 0xC5 that often
        size_t reservations, reads;
        int status;
    } cases[] = {
        {"one reservation for the whole walk", 0, 1, 4, 0},
        {"a cancelled one taken afresh", 2, 3, 6, 0},
        {"five attempts at most", 5, 5, 6, hrxtool::kExitFailed},
    };
    for (const Case &c : cases) {
        hrxdoubles::SdrRepository repo;
        repo.add(analogSdr(1, "Inlet", 5, -40, 1, -1, 1));
        repo.add(boardPsu());
        repo.add(boardWatchdog());
        repo.add(hrxdoubles::otherSdr(0x12, 0));
        if (c.cancelled)
            repo.failGetSdr(2, 0xC5, c.cancelled);
        bmc.start(repo.responder());
        bmc.clearRequests();
        ToolRun r = tool({"sdr", "list"});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        // Both counters cover the one run since clearRequests(): command 0x22 reserves the
        // repository, 0x23 reads a record.
        size_t reservations = 0, reads = 0;
        for (size_t i = 0; i < bmc.requestCount(); i++) {
            reservations += bmc.request(i).netFnLun == 0x28 && bmc.request(i).cmd == 0x22;
            reads += bmc.request(i).netFnLun == 0x28 && bmc.request(i).cmd == 0x23;
        }
        EXPECT_EQ(reservations, c.reservations) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
        if (c.status) {
            EXPECT_EQ(r.err,
                      "hrx: sdr list: reading SDR 0x0002 failed: completion code 0xc5 (reservation canceled or "
                      "invalid)\n");
        }
    }
}

// The board's repository with Get SDR Repository Info: its 4 records and
// the time of the last addition.
hrxdoubles::Responder withInfo(hrxdoubles::Responder inner, uint8_t addTime)
{
    // Answers the repository information and passes the rest to the wrapped responder. addTime is
    // the low byte of the last addition's time, so a test can make the repository look changed
    // while its records stay the same, and still compare whole listings.
    return [inner, addTime](const Request &req) -> Reply {
        if (req.netFnLun == 0x28 && req.cmd == 0x20)
            return {0x00, 0x51, 4, 0, 0x00, 0x40, addTime, 0, 0, 0, 0, 0, 0, 0, 0x2F};
        return inner(req);
    };
}

// The cache is judged by one Get SDR Repository Info. The steps build on each other: fill, reuse,
// go stale, rebuild, damage, distrust the directory, clear, refresh. Moving one changes how many
// reads the next must expect.
TEST_F(Tool, SdrCacheSparesTheWalkWhileTheRepositoryIsUnchanged)
{
    const std::string dir = "/tmp/hrx-cache";
    const std::string file = dir + "/sdr.cache";
    // Clears away what an earlier run may have left. The file goes first, since rmdir removes
    // empty directories only. If there was nothing, both calls fail without harm.
    unlink(file.c_str());
    rmdir(dir.c_str());
    setenv("HRX_CACHE_DIR", dir.c_str(), 1);
    // Runs the tool, checks how many records it read and how often it asked for the repository's
    // information, and returns the run for further checks. The counts are what tells a cached
    // answer from a walk, since the output is the same.
    auto run = [&](std::vector<std::string> args, size_t reads, size_t infos) {
        bmc.clearRequests();
        ToolRun r = tool(args);
        size_t getSdr = 0, info = 0;
        for (size_t i = 0; i < bmc.requestCount(); i++) {
            getSdr += bmc.request(i).netFnLun == 0x28 && bmc.request(i).cmd == 0x23;
            info += bmc.request(i).netFnLun == 0x28 && bmc.request(i).cmd == 0x20;
        }
        EXPECT_EQ(getSdr, reads) << args.back() << " " << r.err;
        EXPECT_EQ(info, infos) << args.back();
        return r;
    };
    bmc.start(withInfo(board(), 100));
    const ToolRun walked = run({"sensor", "list"}, 4, 1);
    ASSERT_EQ(walked.status, 0) << walked.err;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The directory is made by the tool itself during the first run, and nobody but its owner may
    // get in.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No record is read, yet the output is the walk's to the letter: names, conversions and
    // library names come from the cached records, while the readings are still asked of the
    // handler.
    EXPECT_EQ(run({"sensor", "list"}, 0, 1).out, walked.out);  // one Get SDR Repository Info
    EXPECT_NE(run({"sdr", "cache", "info"}, 0, 1).out.find("State   : current"), std::string::npos);
    // --no-cache walks and does not even ask for the repository's information, which has no use
    // without a cache to compare it with.
    EXPECT_EQ(run({"--no-cache", "sensor", "list"}, 4, 0).out, walked.out);
    // A record added since: the cache is stale and rebuilt.
    bmc.start(withInfo(board(), 101));
    // Asking for the state reports the stale cache but does not rebuild it, so the list that
    // follows still has to walk. The one after that is served from the new cache.
    EXPECT_NE(run({"sdr", "cache", "info"}, 0, 1).out.find("State   : stale"), std::string::npos);
    EXPECT_EQ(run({"sensor", "list"}, 4, 1).out, walked.out);
    EXPECT_EQ(run({"sensor", "list"}, 0, 1).out, walked.out);
    // A file that fails its checksum is not used.
    {
        // "r+b" changes one byte in place. The file's length stays the same, so the damage has to
        // be noticed from its contents.
        FILE *f = fopen(file.c_str(), "r+b");
        ASSERT_TRUE(f);
        fseek(f, 30, SEEK_SET);
        fputc(0x5A, f);
        fclose(f);
    }
    EXPECT_EQ(run({"sensor", "list"}, 4, 1).out, walked.out);
    // A directory that others may write is never used.
    chmod(dir.c_str(), 0777);
    // The repository's information is asked for, but the file is passed over although its contents
    // are good: four reads again, with the right output.
    EXPECT_EQ(run({"sensor", "list"}, 4, 1).out, walked.out);
    EXPECT_NE(run({"sdr", "cache", "info"}, 0, 1).out.find("may be written by another user"), std::string::npos);
    // The mode goes back before the clear and the refresh, which are to work on a directory that
    // the tool accepts.
    chmod(dir.c_str(), 0700);
    // Clearing concerns the file alone, so the BMC gets no request. The refresh afterwards has to
    // walk, since there is nothing left to compare.
    ToolRun r = run({"sdr", "cache", "clear"}, 0, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
    r = run({"sdr", "cache", "refresh"}, 4, 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Records : 4"), std::string::npos) << r.out;
    // With the cache switched off again there is none to describe: the command fails and asks the
    // BMC nothing.
    setenv("HRX_CACHE_DIR", "", 1);
    EXPECT_EQ(run({"sdr", "cache", "info"}, 0, 0).status, hrxtool::kExitFailed);
    // The refresh has made the file anew, so it is removed here, and then the directory, which is
    // empty by now.
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// Looking the sensor up succeeds and its reading is refused, which is a result and not an error:
// status 0, "status" null and the reason in "no_reading". The reason is the completion code's
// meaning without its number.
TEST_F(Tool, SensorWithoutReadingSaysWhyOnlyWhenAsked)
{
    bmc.start(board());
    ToolRun r = tool({"--json", "sensor", "get", "PSU 2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"sensor\": \"0x11\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"status\": null"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"no_reading\": \"requested sensor, data or record not present\""), std::string::npos)
        << r.out;
}

TEST_F(Tool, SelShowsSensorNamesEventTextsAndThresholdData)
{
    // Byte 0x59 of the first event says "upper critical, going high" and that the next two bytes
    // are reading and threshold. They are converted with Inlet's factors: 130 is 25 and 140 is 30
    // degrees. The last event has no record to take factors from, so its bytes stay in hex and the
    // type and number stand for the name.
    bmc.start(board({
        selEvent(1, 0x01, 0x01, 0x01, 0x59, 130, 140),    // Inlet: upper critical going high, 25 > 30 C
        selEvent(2, 0x08, 0x11, 0x6F, 0x01, 0xFF, 0xFF),  // PSU 2: failure detected
        selEvent(3, 0x23, 0x20, 0xEF, 0x00, 0xFF, 0xFF),  // watchdog: timer expired, deasserted
        selEvent(4, 0x01, 0x07, 0x01, 0x52, 0x05, 0x0A),  // a sensor with no record
    }));
    ToolRun r = tool({"sel", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines start at the sensor's column, so the record ID and the time before it are left
    // unchecked.
    const char *expected[] = {
        "| Inlet | Upper Critical - going high, reading 25 degrees C, threshold 30 degrees C | Asserted",
        "| PSU 2 | Power Supply Failure detected | Asserted",
        "| Watchdog | Timer expired, status only (no action, no interrupt) | Deasserted",
        "| Temperature #0x07 | Lower Critical - going low, reading 0x05, threshold 0x0a | Asserted",
    };
    for (const char *line : expected) {
        // The table pads its columns to the widest cell, which depends on the other rows. A space
        // followed by another space is dropped, so a run of them shrinks to one and each row can
        // be looked for by itself.
        std::string squeezed;
        for (size_t i = 0; i < r.out.size(); i++)
            if (!(r.out[i] == ' ' && i + 1 < r.out.size() && r.out[i + 1] == ' '))
                squeezed += r.out[i];
        EXPECT_NE(squeezed.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// The rows are those of the table, with two differences in kind: sizes are numbers, and what a
// record does not have, such as a sensor number in a locator, is null. The size counts the 5
// header bytes, so Inlet's full record is 48 + 5 = 53.
TEST_F(Tool, JsonCarriesTheSameRows)
{
    bmc.start(board());
    ToolRun r = tool({"--json", "sdr", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "[\n"
        " {\"id\": \"0x0001\", \"type\": \"full sensor\", \"sensor\": \"0x01\", \"name\": \"Inlet\", \"bytes\": 53},\n"
        " {\"id\": \"0x0002\", \"type\": \"compact sensor\", \"sensor\": \"0x10-0x11\", \"name\": \"PSU\", \"bytes\": 35},\n"
        " {\"id\": \"0x0003\", \"type\": \"event-only sensor\", \"sensor\": \"0x20\", \"name\": \"Watchdog\", \"bytes\": 25},\n"
        " {\"id\": \"0x0004\", \"type\": \"MC device locator\", \"sensor\": null, \"name\": \"\", \"bytes\": 17}\n"
        "]\n");
}

TEST_F(Tool, FailureIsOneLineWithTheCompletionCodesName)
{
    // status has a default because the failures but one exit with kExitFailed. The exception is
    // 0xC3, the handler's own timeout, which scripts can tell apart by kExitTimeout.
    struct Case {
        std::vector<std::string> args;
        Reply reply;
        std::string err;
        int status = hrxtool::kExitFailed;
    } cases[] = {
        {{"sel", "add", "04", "01", "01", "01", "59", "5a", "55"},
         {0xC4},
         "hrx: sel add: Add SEL Entry failed: completion code 0xc4 (out of space)\n"},
        {{"fru", "size", "3"},
         {0xCB},
         "hrx: fru size: Get FRU Inventory Area Info failed: completion code 0xcb (requested sensor, data or record "
         "not present)\n"},
        {{"chassis", "power", "off"},
         {0xD4},
         "hrx: chassis power: Chassis Control (power down) failed: completion code 0xd4 (insufficient privilege "
         "level)\n"},
        // The message handler's own limit ran out: no answer in time.
        {{"sel", "info"},
         {0xC3},
         "hrx: sel info: Get SEL Info failed: completion code 0xc3 (timeout): no answer in time\n",
         hrxtool::kExitTimeout},
    };
    for (const Case &c : cases) {
        // start() without a responder answers 0xC1 unless a reply was scripted, so a command that
        // sends more than the case foresees fails on that request. Scripting comes after the
        // start, once per case, so that replies do not carry over.
        bmc.start();
        bmc.script(c.reply);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The bracketed number in a message is the length that the reply should have had, completion code
// included. For an SDR it comes from the record's own header: 0x30 announces 48 bytes, plus 5 of
// header and 3 in front make 56. For a FRU read it is 2 plus the count of 4.
TEST_F(Tool, ShortRepliesAreFailuresThatNameWhatIsMissing)
{
    // The answer to a reservation. The walks of the SEL and the SDR repository reserve first, so
    // their cases need this reply ahead of the short one that is under test.
    const Reply reserved = {0x00, 0x11, 0x22};
    struct Case {
        std::vector<std::string> args;
        std::vector<Reply> replies;
        std::string err;
    } cases[] = {
        {{"fru", "size"},
         {{0x00}},
         "hrx: fru size: Get FRU Inventory Area Info failed: the reply has 1 bytes, too few for the area's size (3)\n"},
        {{"fru", "size"},
         {{}},
         "hrx: fru size: Get FRU Inventory Area Info failed: the reply is empty, without even a completion code\n"},
        {{"device", "info"},
         {{0x00}},
         "hrx: device info: Get Device ID failed: the reply has 1 bytes, too few for the device's identity (12)\n"},
        {{"device", "info"},
         {{}},
         "hrx: device info: Get Device ID failed: the reply is empty, without even a completion code\n"},
        {{"sdr", "info"},
         {{0x00, 0x51, 0x09}},
         "hrx: sdr info: Get SDR Repository Info failed: the reply has 3 bytes, too few for the repository's information (15)\n"},
        {{"sel", "info"},
         {{0x00}},
         "hrx: sel info: Get SEL Info failed: the reply has 1 bytes, too few for the SEL's information (15)\n"},
        {{"sel", "alloc"},
         {{0x00, 0x00, 0x08}},
         "hrx: sel alloc: Get SEL Allocation Info failed: the reply has 3 bytes, too few for the allocation information (10)\n"},
        {{"sel", "list"},
         {reserved, {0x00, 0xFF, 0xFF, 0x01, 0x00, 0x02}},
         "hrx: sel list: reading the first SEL entry failed: the reply has 6 bytes, too few for a whole entry (19)\n"},
        {{"sdr", "list"},
         {reserved, {0x00, 0xFF, 0xFF, 0x01, 0x00}},
         "hrx: sdr list: reading the first SDR failed: the reply has 5 bytes, too few for a record header (8)\n"},
        {{"sdr", "list"},
         {reserved, {0x00, 0xFF, 0xFF, 0x01, 0x00, 0x51, 0x01, 0x30}},
         "hrx: sdr list: reading the first SDR failed: the reply has 8 bytes, too few for the record "
         "that its header announces (56)\n"},
        {{"fru", "read", "0", "0", "4"},
         {{0x00, 0x04, 0xAA}},
         "hrx: fru read: Read FRU Data at 0x0000 failed: the reply has 3 bytes, too few for "
         "the bytes that its count announces (6)\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        for (const Reply &reply : c.replies)
            bmc.script(reply);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, hrxtool::kExitFailed) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // A reading without its status byte.
    hrxdoubles::Responder full = board();
    // Replaces the answer to Get Sensor Reading and leaves the rest to the board. The reply is
    // good but for the missing status byte, and the list fails as a whole instead of showing a row
    // from it.
    bmc.start([full](const Request &req) -> Reply {
        if (req.netFnLun == 0x10 && req.cmd == 0x2D)
            return {0x00, 0x82};
        return full(req);
    });
    ToolRun r = tool({"sensor", "list"});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_EQ(r.err,
              "hrx: sensor list: Get Sensor Reading of sensor 0x01 failed: the reply has 2 bytes, too few for the "
              "reading and its status (3)\n");
}

// A repository and a SEL whose next-record IDs go 1, 2, 1 ...
Reply cyclicChains(const Request &req)
{
    // In Get SDR and Get SEL Entry the record ID follows the two bytes of the reservation, low
    // byte first.
    const unsigned asked = req.payload[2] | unsigned(req.payload[3]) << 8;
    // Any ID but 2 gets record 1, so the 0 that starts a walk does too. Record 1 names 2 as its
    // successor and record 2 names 1, and the end mark 0xFFFF does not appear.
    const uint8_t id = asked == 2 ? 2 : 1, next = id == 1 ? 2 : 1;
    if (req.netFnLun == 0x28 && (req.cmd == 0x22 || req.cmd == 0x42))
        return {0x00, 0x11, 0x22};
    if (req.netFnLun == 0x28 && req.cmd == 0x23) {
        // Sensor number and record ID are the same here, and the two names differ, so the records
        // are distinct in all but the chain that joins them.
        std::vector<uint8_t> record = analogSdr(id, id == 1 ? "One" : "Two", 1, 0, 0, 0, 1);
        record[0] = id;
        record[1] = 0;
        Reply reply = {0x00, next, 0x00};
        reply.insert(reply.end(), record.begin(), record.end());
        return reply;
    }
    if (req.netFnLun == 0x28 && req.cmd == 0x43) {
        const hrxdoubles::SelEntry entry = selEvent(id, 0x01, 0x01, 0x01, 0x59, 130, 140);
        Reply reply = {0x00, next, 0x00};
        reply.insert(reply.end(), entry.begin(), entry.end());
        return reply;
    }
    if (req.netFnLun == 0x10 && req.cmd == 0x2D)
        return {0x00, 45, 0xC0, 0x00};
    return {0xC1};
}

// A walk has to remember the IDs it has read: after records 1 and 2 the next ID is 1 again. The
// message names both ends of the link, and nothing is printed of the records read until then.
TEST_F(Tool, ACyclicChainIsAFailureThatNamesTheCycle)
{
    bmc.start(cyclicChains);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"sdr", "list"},
         "hrx: sdr list: the SDR chain is a cycle: record 0x0002 leads back to record 0x0001, read "
         "before\n"},
        {{"sensor", "list"},
         "hrx: sensor list: the SDR chain is a cycle: record 0x0002 leads back to record 0x0001, "
         "read before\n"},
        {{"sel", "list"},
         "hrx: sel list: the SEL chain is a cycle: record 0x0002 leads back to record 0x0001, read "
         "before\n"},
    };
    for (const auto &[args, err] : cases) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitFailed) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Tool, EmptyResultsSaySo)
{
    bmc.start(board());
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"sel", "list"}, "SEL has no entries\n"},
        {{"sensor", "thresholds", "PSU 1"}, "sensor 0x10 (PSU 1) is a discrete sensor: it has no thresholds\n"},
    };
    for (const Case &c : cases) {
        // The check after the loop sees the requests since this call. The thresholds case
        // therefore has to stay last: its two runs, plain and with --json, are the ones being
        // searched for a threshold request.
        bmc.clearRequests();
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.text);
        // The same command under --json gives an empty array, so a program can read "none" without
        // knowing the sentence that a person gets.
        std::vector<std::string> json = c.args;
        json.insert(json.begin(), "--json");
        r = tool(json);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "[]\n");
    }
    // The discrete sensor was never asked for thresholds.
    for (size_t i = 0; i < bmc.requestCount(); i++)
        EXPECT_FALSE(bmc.request(i).netFnLun == 0x10 && bmc.request(i).cmd == 0x27);
    // A repository without records is a success with a sentence of its own, just as an empty SEL
    // is.
    bmc.start(hrxdoubles::SdrRepository().responder());
    ToolRun r = tool({"sdr", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SDR repository has no records\n");
}

TEST_F(Tool, ResultsOfSuccessfulCommands)
{
    // Replies and the text they become. The new entry's ID 07 01 is 0x0107, and the FRU size 00 01
    // is 256. In the device's reply 0x81 has its top bit set, which means not available, while the
    // other bits still give major revision 1.
    struct Case {
        std::vector<std::string> args;
        std::vector<Reply> replies;
        std::string out;
    } cases[] = {
        {{"sel", "add", "04", "01", "01", "01", "59", "5a", "55"}, {{0x00, 0x07, 0x01}}, "Added : 0x0107\n"},
        {{"fru", "size"}, {{0x00, 0x00, 0x01, 0x00}}, "Device : 0\nSize   : 256\n"},
        {{"device", "info"},
         {{0x00, 0x20, 0x01, 0x81, 0x23, 0x02, 0x9F, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
         "Firmware         : 1.23\nDevice Available : false\nAux Firmware     : 01 02 03 04\n"},
        {{"raw", "6", "1"}, {{0x00, 0xAB}}, "Completion Code : 0x00\nData            : ab\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        for (const Reply &reply : c.replies)
            bmc.script(reply);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// In 0x5F the low five bits are the power flags and bits 5 and 6 the restore policy: 2 is
// always-on, and 1, as in 0x21, is previous. In 0xA5 the low half says which buttons are disabled
// (5: power and diagnostic), the high half which may be (A: reset and sleep).
TEST_F(Tool, ChassisStatusIsDecodedAsIpmitoolShowsIt)
{
    // A reply of four bytes carries no button byte, so the eight button lines are missing. The
    // names are padded to the longest one shown, which is why the colon stands one column further
    // left than in the full case.
    const std::string idle =
        "System Power         : off\n"
        "Power Overload       : false\n"
        "Power Interlock      : inactive\n"
        "Main Power Fault     : false\n"
        "Power Control Fault  : false\n"
        "Power Restore Policy : always-off\n"
        "Last Power Event     : \n"
        "Chassis Intrusion    : inactive\n"
        "Front-Panel Lockout  : inactive\n"
        "Drive Fault          : false\n"
        "Cooling/Fan Fault    : false\n";
    struct Case {
        Reply reply;
        std::string out;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, idle},
        {{0x00, 0x5F, 0x1F, 0x0F, 0xA5},
         "System Power          : on\n"
         "Power Overload        : true\n"
         "Power Interlock       : active\n"
         "Main Power Fault      : true\n"
         "Power Control Fault   : true\n"
         "Power Restore Policy  : always-on\n"
         "Last Power Event      : ac-failed overload interlock fault command\n"
         "Chassis Intrusion     : active\n"
         "Front-Panel Lockout   : active\n"
         "Drive Fault           : true\n"
         "Cooling/Fan Fault     : true\n"
         "Sleep Button Disable  : allowed\n"
         "Diag Button Disable   : not allowed\n"
         "Reset Button Disable  : allowed\n"
         "Power Button Disable  : not allowed\n"
         "Sleep Button Disabled : false\n"
         "Diag Button Disabled  : true\n"
         "Reset Button Disabled : false\n"
         "Power Button Disabled : true\n"},
        {{0x00, 0x21, 0x10, 0x00}, "previous"},
    };
    for (const Case &c : cases) {
        bmc.start();
        bmc.script(c.reply);
        ToolRun r = tool({"chassis", "status"});
        EXPECT_EQ(r.status, 0) << r.err;
        // A case's text is either the whole output, known by its line breaks, or just the policy's
        // word, which is then looked for in its line. The last event in that case is 0x10, shown
        // as "command".
        if (c.out.find('\n') != std::string::npos)
            EXPECT_EQ(r.out, c.out);
        else
            EXPECT_NE(r.out.find("Power Restore Policy : " + c.out + "\nLast Power Event     : command\n"),
                      std::string::npos)
                << r.out;
        EXPECT_EQ(bmc.request(0).netFnLun, 0x00);
        EXPECT_EQ(bmc.request(0).cmd, 0x01);
    }
    // The short command takes bit 0 of the same reply and ignores the rest.
    for (const auto &[state, text] : {std::pair{0x01, "Chassis Power is on\n"}, {0x00, "Chassis Power is off\n"}}) {
        bmc.start();
        bmc.script({0x00, uint8_t(state), 0x00, 0x00});
        ToolRun r = tool({"chassis", "power", "status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, text);
    }
    // Two bytes do hold the power bit, but the tool demands the chassis state as well: a cut-off
    // reply is not trusted even for the part that arrived.
    bmc.start();
    bmc.script({0x00, 0x01});
    ToolRun r = tool({"chassis", "power", "status"});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_EQ(r.err,
              "hrx: chassis power: Get Chassis Status failed: the reply has 2 bytes, too few for the power "
              "state and the chassis state (4)\n");
}

// Two-byte numbers leave with the low byte first: offset 0x0110 goes out as 10 01, and record
// 0x0203 as 03 02 behind the reservation 11 22.
TEST_F(Tool, IdsAndOffsetsGoOutInIpmiOrder)
{
    bmc.start();
    bmc.script({0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(tool({"fru", "read", "0", "0x0110", "4"}).status, 0);
    EXPECT_EQ(bmc.request(0).data(), (std::vector<uint8_t>{0x00, 0x10, 0x01, 0x04}));
    bmc.script({0x00, 0x11, 0x22});
    bmc.script({0x00});
    ASSERT_EQ(tool({"sdr", "delete", "0x0203"}).status, 0);
    // Index 2, because the FRU read was request 0 and the reservation for the deletion was request
    // 1.
    EXPECT_EQ(bmc.request(2).data(), (std::vector<uint8_t>{0x11, 0x22, 0x03, 0x02}));
}

TEST_F(Tool, UsageErrorsExitWithTwo)
{
    // The handler is not started in this test: the arguments alone decide. The cases are an empty
    // command line, an unknown family, a byte that is no hex number, a device above 255, a time
    // limit that is no number and an indicator number that is out of range.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"nosuch", "thing"},
        {"sel", "add", "zz"},
        {"fru", "read", "300"},
        {"--timeout", "x", "sel", "list"},
        {"led", "set", "48", "1"},
    };
    for (const auto &args : cases) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(Tool, SaysWhyNothingExecuted)
{
    // The message handler's queue is gone: the post fails at once.
    unlink(HRX_MSGHNDLR_Q);
    // Run in the test process, without a child: with the queue missing the post fails and there is
    // nothing to wait for.
    ToolRun r = tool({"sel", "info"});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    // One line: the library's own report of the missing pipe stays quiet.
    EXPECT_EQ(r.err,
              "hrx: sel info: Get SEL Info failed: nothing executed: /var/MsgHndlrQ is missing (is the "
              "message handler running?)\n");
}

// ---- failures are failures ------------------------------------------------------

// The handler process goes away while it holds the request: nothing will
// answer. Children are reaped at once (SIGCHLD ignored), so that the dead
// handler is gone, not a zombie that the library would take for alive.
class HandlerDeath {
public:
    // Keeps the former handling so that it can be put back. While SIGCHLD is ignored, a plain
    // waitpid() for a child finds no status left to fetch, which is why toolInChild() switches to
    // the default for its own wait.
    HandlerDeath() { previous_ = signal(SIGCHLD, SIG_IGN); }
    // Scope ends the effect: later cases and tests that wait for children find SIGCHLD as it was.
    // Declare the object before starting the handler whose death it is meant for.
    ~HandlerDeath() { signal(SIGCHLD, previous_); }

private:
    sighandler_t previous_;
};

// The board's responder, whose handler dies at the first request that
// `dies` picks.
hrxdoubles::Responder dyingAt(hrxdoubles::Responder inner, bool (*dies)(const Request &))
{
    // The function runs in the handler's process, so _exit() takes down the handler and not the
    // test. It ends without a reply while the tool is waiting for one. _exit() also skips exit
    // handlers and buffers that the process may have copied from the test.
    return [inner, dies](const Request &req) -> Reply {
        if (dies(req))
            _exit(0);
        return inner(req);
    };
}

// HandlerHostPid as BmcSharedMem holds it.
pid_t publishedHandlerPid()
{
    // shmget with size 0 and no flags finds an existing segment and creates none. If there is none
    // it returns -1, shmat refuses that, and the test below turns it into -1.
    void *seg = shmat(shmget(BMC_SHM_KEY, 0, 0), nullptr, SHM_RDONLY);
    if (seg == reinterpret_cast<void *>(-1))
        return -1;
    uint32_t pid;
    // Copied byte by byte from the raw offset, which makes no demand on its alignment. The copy is
    // taken before the segment is detached, since the address is no longer valid afterwards.
    memcpy(&pid, static_cast<const uint8_t *>(seg) + BMC_SHM_HANDLER_HOST_PID, 4);
    shmdt(seg);
    return pid_t(pid);
}

// Passed to dyingAt() so that the handler lives through the reservation and the SDR reads and dies
// with the first reading. The error then names that reading and not the lookup before it.
bool isReading(const Request &req)
{
    return req.netFnLun == 0x10 && req.cmd == 0x2D;
}

// The tool notices that the handler's process is gone and reports it at once, with the pid that
// was published. It counts as no answer, so the status is kExitTimeout, and the JSON error has no
// completion code to give.
TEST_F(Tool, AHandlerThatDiesMidCommandFailsTheCommand)
{
    HandlerDeath reaped;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sensor", "list"},
         "hrx: sensor list: Get Sensor Reading of sensor 0x01 failed: no reply from the message "
         "handler: its host, pid PID, is gone\n"},
        {{"sensor", "get", "1"},
         "hrx: sensor get: Get Sensor Reading of sensor 0x01 failed: no reply from the "
         "message handler: its host, pid PID, is gone\n"},
        {{"sensor", "get", "Inlet"},
         "hrx: sensor get: Get Sensor Reading of sensor 0x01 failed: no reply from the "
         "message handler: its host, pid PID, is gone\n"},
    };
    for (const Case &c : cases) {
        for (bool json : {false, true}) {
            // Started anew for each run, since the handler of the run before has died. The pid is
            // put into the expected text after this and before the tool runs.
            bmc.start(dyingAt(board(), isReading));
            std::string err = c.err;
            err.replace(err.find("PID"), 3, std::to_string(bmc.handlerPid()));
            std::vector<std::string> args = c.args;
            if (json)
                args.insert(args.begin(), "--json");
            ToolRun r = tool(args);
            EXPECT_EQ(r.status, hrxtool::kExitTimeout) << c.args[1] << " " << r.out;
            EXPECT_EQ(r.err, err);
            // The JSON message is the error line without its first 5 characters, "hrx: ", and
            // without the line break at the end: 6 characters less in total.
            const std::string message = err.substr(5, err.size() - 6);
            EXPECT_EQ(r.out, json ? "{\"error\": {\"code\": null, \"message\": " + hrxtool::jsonString(message) +
                                        ", \"exit_status\": 3}}\n"
                                  : "");
        }
    }
}

TEST_F(Tool, AnEmptyReadingReplyIsAFailureAndARefusedOneANoReading)
{
    std::vector<uint8_t> inlet = analogSdr(1, "Inlet", 5, -40, 1, -1, 1);
    // A stored record begins with its ID, which analogSdr() leaves to the repository. Here no
    // repository is used, so it is set by hand. The FF FF in front of the record is the next ID
    // and says that this is the last one.
    inlet[0] = 1;
    Reply record = {0x00, 0xFF, 0xFF};
    record.insert(record.end(), inlet.begin(), inlet.end());
    struct Case {
        Reply reading;
        int status;
        std::string err, out;
    } cases[] = {
        {{},
         hrxtool::kExitFailed,
         "hrx: sensor get: Get Sensor Reading of sensor 0x01 failed: the reply is empty, without even a completion "
         "code\n",
         ""},
        {{0xCB}, 0, "", "\"no_reading\": \"requested sensor, data or record not present\""},
        {{0x00, 0x00, 0x20}, 0, "", "\"no_reading\": \"reading unavailable\""},
    };
    for (const Case &c : cases) {
        bmc.start();
        // The order of the script is the order in which the tool asks: reservation, record,
        // reading.
        bmc.script({0x00, 0x11, 0x22});
        bmc.script(record);
        bmc.script(c.reading);
        ToolRun r = tool({"--json", "sensor", "get", "1"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, c.err);
        // An empty `out` is found in any text, so the first case rests on the status and the error
        // line. In the last one the bit 0x20 in the status byte marks the reading as unavailable,
        // although the completion code is 0.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
}

// The read test goes through the repository, so a walk that breaks off must not end as PASS. The
// cases cover an answer of 0xC3, a refusal, a dead handler, a missing queue and a cyclic chain,
// and each keeps its own message and status.
TEST_F(Tool, ReadTestFailsWhenTheWalkFails)
{
    // The segment that the read test takes its readings from. Sensor 1 has the same raw 0x82 that
    // the board's handler answers.
    hrxbmc::SensorSegment monitor;
    monitor.addSensor(1, 0x82);
    struct Case {
        const char *what;
        void (*setUp)(SimBmc &bmc);
        int status;
        std::string err;  // PID: the handler's
    } cases[] = {
        {"the engine stopped: the handler's time limit runs out",
         [](SimBmc &bmc) { bmc.start([](const Request &) -> Reply { return {0xC3}; }); }, hrxtool::kExitTimeout,
         "hrx: sensor readtest: the read test's walk of the SDR repository failed: completion code 0xc3 (timeout): "
         "no answer in time\n"},
        {"the first record's fetch refused",
         [](SimBmc &bmc) {
             bmc.start([](const Request &req) -> Reply {
                 if (req.cmd == 0x22)
                     return {0x00, 0x11, 0x22};
                 return {0xC1};
             });
         },
         hrxtool::kExitFailed,
         "hrx: sensor readtest: the read test's walk of the SDR repository failed: completion code 0xc1 (invalid "
         "command)\n"},
        {"the handler died before the post: the tool's time limit ends the wait",
         [](SimBmc &bmc) {
             // Starting and stopping leaves the pid of a dead process published, which the later
             // start of another handler would replace. The library waits in that case, so the
             // tool's time limit has to end the run.
             bmc.start();
             bmc.stop();
         },
         hrxtool::kExitTimeout,
         "hrx: sensor readtest: no answer from the message handler on /var/MsgHndlrQ within 1 s\n"},
        {"the handler's queue is missing",
         [](SimBmc &bmc) {
             bmc.start(board());
             unlink(HRX_MSGHNDLR_Q);
         },
         hrxtool::kExitFailed,
         "hrx: sensor readtest: the read test's walk of the SDR repository failed: nothing executed: /var/MsgHndlrQ "
         "is missing (is the message handler running?)\n"},
        {"a cycle", [](SimBmc &bmc) { bmc.start(cyclicChains); }, hrxtool::kExitFailed,
         "hrx: sensor readtest: the read test's walk of the SDR repository stopped at record 0x0001, read before: "
         "the chain of next-record IDs is a cycle\n"},
    };
    for (const Case &c : cases) {
        pid_t pid = 0;
        {
            // In a scope of its own: the SIGCHLD handling is put back before the queues are made
            // anew and the next case begins. It has to come before setUp, which may stop the
            // handler.
            HandlerDeath reaped;
            c.setUp(bmc);
            pid = publishedHandlerPid();
            // The phrase in the case's name decides whether the tool runs in a child. Rewording it
            // would run the waiting case inside the test process, which the time limit would then
            // end.
            const bool waits = std::string(c.what).find("the tool's time limit") != std::string::npos;
            ToolRun r = waits ? toolInChild({"sensor", "readtest"}) : tool({"sensor", "readtest"});
            std::string err = c.err;
            if (err.find("PID") != std::string::npos)
                err.replace(err.find("PID"), 3, std::to_string(pid));
            EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
            EXPECT_EQ(r.err, err) << c.what;
            EXPECT_EQ(r.out.find("PASS"), std::string::npos) << c.what << "\n" << r.out;
        }
        // One of the cases removes the handler's queue. Making the pipes again lets the following
        // cases start from a complete set.
        hrxbmc::makeQueueFifos();
    }
    // An empty repository and one whose every sensor reads pass.
    bmc.start(hrxdoubles::SdrRepository().responder());
    // Counterpart to the failures: without records there is nothing to fail, and the walk that
    // finds nothing passes.
    ToolRun r = tool({"sensor", "readtest"});
    EXPECT_EQ(r.status, 0) << r.err;
    bmc.start(board());
    r = tool({"sensor", "readtest"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Result                  : PASS"), std::string::npos) << r.out;
}

TEST_F(Tool, TransportFailuresNameTheirCauseAndStatus)
{
    // The bridge in front of a stopped engine answers 0xc3.
    const auto silentEngine = [](SimBmc &bmc) { bmc.start([](const Request &) -> Reply { return {0xC3}; }); };
    // setUp brings the handler into the state under test; plain function pointers suffice, since
    // the lambdas capture nothing. code stays -1 where no completion code came back, which the
    // loop turns into null for JSON.
    struct Case {
        std::vector<std::string> args;
        void (*setUp)(SimBmc &bmc);
        int status;
        std::string err;
        int code = -1;  // JSON's error.code
    } cases[] = {
        {{"sensor", "get", "3"},
         silentEngine,
         hrxtool::kExitTimeout,
         "hrx: sensor get: looking up the record of sensor 0x03 failed: completion code 0xc3 (timeout): no answer in "
         "time\n",
         0xC3},
        {{"sensor", "thresholds", "3"},
         silentEngine,
         hrxtool::kExitTimeout,
         "hrx: sensor thresholds: looking up the record of sensor 0x03 failed: completion code 0xc3 (timeout): no "
         "answer in time\n",
         0xC3},
        {{"raw", "6", "1"},
         silentEngine,
         hrxtool::kExitTimeout,
         "hrx: raw: completion code 0xc3 (timeout): no answer in time\n",
         0xC3},
        {{"raw", "6", "1"},
         [](SimBmc &bmc) { bmc.start(); },
         hrxtool::kExitFailed,
         "hrx: raw: completion code 0xc1 (invalid command)\n",
         0xC1},
        // A sensor that the whole repository lacks is no transport failure.
        {{"sensor", "get", "3"},
         [](SimBmc &bmc) { bmc.start(board()); },
         hrxtool::kExitFailed,
         "hrx: sensor get: no sensor record for sensor 0x03\n"},
        // Published dead before the post: the library waits, for another
        // process may answer, and the tool's time limit ends it.
        {{"sel", "info"},
         [](SimBmc &bmc) {
             bmc.start();
             bmc.stop();
         },
         hrxtool::kExitTimeout,
         "hrx: sel info: no answer from the message handler on /var/MsgHndlrQ within 1 s\n"},
        {{"sel", "info"},
         [](SimBmc &bmc) {
             bmc.start();
             unlink(HRX_REPLY_Q);
         },
         hrxtool::kExitFailed,
         "hrx: sel info: Get SEL Info failed: nothing executed: the reply queue /var/HRXAPIQ is missing (the BMC's "
         "tasks make it)\n"},
        // A reply that the library refuses, named with what it carried.
        {{"sel", "add", "04", "01", "01", "01", "59", "5a", "55"},
         [](SimBmc &bmc) {
             // Two bytes are too few to hold the new entry's two-byte ID behind the completion
             // code. The library reports a failure without a code, and the tool adds the command
             // and the bytes received, which it has to have kept.
             bmc.start();
             bmc.script({0x00, 0x07});
         },
         hrxtool::kExitFailed,
         "hrx: sel add: Add SEL Entry failed: the library refused the reply to 0x0a 0x44 (2 bytes: 00 07)\n"},
    };
    for (const Case &c : cases) {
        for (bool json : {false, true}) {
            HandlerDeath reaped;
            c.setUp(bmc);
            const pid_t pid = publishedHandlerPid();
            std::vector<std::string> args = c.args;
            if (json)
                args.insert(args.begin(), "--json");
            // Read from the expected message: "within 1 s" can come only from the limit that
            // toolInChild() sets. Such a case must run in a child, because the limit ends the
            // process.
            const bool waits = c.err.find("within 1 s") != std::string::npos;
            ToolRun r = waits ? toolInChild(args) : tool(args);
            std::string err = c.err;
            if (err.find("PID") != std::string::npos)
                err.replace(err.find("PID"), 3, std::to_string(pid));
            EXPECT_EQ(r.status, c.status) << err;
            EXPECT_EQ(r.err, err);
            const std::string code = c.code < 0 ? "null" : std::to_string(c.code);
            // A run that the time limit ends is checked by its status and its line on standard
            // error; the JSON object is looked for in the other runs.
            if (json && !waits) {
                EXPECT_NE(r.out.find("\"error\": {\"code\": " + code + ", "), std::string::npos) << r.out;
            }
            // Puts back a queue that the case has unlinked, before the next run starts.
            hrxbmc::makeQueueFifos();
        }
    }
}

// Numbers are read by their prefix: 15, 0x0f and 017 are the same byte. The first argument is the
// network function without the logical unit, so 10 goes out as 10 * 4 = 0x28.
TEST_F(Tool, RawReadsEveryArgumentAsIpmitoolDoes)
{
    struct Case {
        std::vector<std::string> args;
        uint8_t netFnLun, cmd;
        std::vector<uint8_t> data;
    } right[] = {
        {{"0", "4", "15"}, 0x00, 0x04, {0x0F}},  // decimal, as ipmitool: 15 s of identification
        {{"0x00", "0x04", "0x0f"}, 0x00, 0x04, {0x0F}},
        {{"0", "4", "017"}, 0x00, 0x04, {0x0F}},  // a leading 0: octal
        {{"0x0a", "0X40"}, 0x28, 0x40, {}},
        {{"10", "64", "00", "255", "0xff"}, 0x28, 0x40, {0x00, 0xFF, 0xFF}},
    };
    for (const Case &c : right) {
        bmc.start();
        bmc.clearRequests();
        bmc.script({0x00});
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "raw");
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // ASSERT, because request(0) is read next. Exactly one request also shows that raw sends
        // nothing of its own around the one asked for.
        ASSERT_EQ(bmc.requestCount(), 1u);
        EXPECT_EQ(bmc.request(0).netFnLun, c.netFnLun);
        EXPECT_EQ(bmc.request(0).cmd, c.cmd);
        EXPECT_EQ(bmc.request(0).data(), c.data);
    }
    // The limits of that syntax: 64 does not fit the six bits of a network function, 08 is no
    // octal number, 0400 is octal for 256, and 0x has no digits. A space in front or letters
    // behind a number are refused as well.
    const std::vector<std::vector<std::string>> wrong = {
        {"64", "1"},         {"6", "256"},     {"6", "1", "08"},   {"6", "1", "0x"}, {"6", "1", "--", "-1"},
        {"6", "1", "0x100"}, {"6", "1", "1a"}, {"6", "1", "0400"}, {"6", "1", " 1"},
    };
    for (const auto &w : wrong) {
        std::vector<std::string> args = w;
        args.insert(args.begin(), "raw");
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << w.back();
        EXPECT_NE(r.err.find("as ipmitool reads it"), std::string::npos) << r.err;
    }
}

// --json takes effect wherever it stands, even when the words around it are wrong: "nosuch --json"
// has to find the option although the family is refused. The object goes to standard output, and
// standard error still gets its text.
TEST_F(Tool, AWrongCommandLineUnderJsonIsAnErrorObjectToo)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--json", "nosuch"}, "no family \"nosuch\"; hrx --help lists them"},
        {{"nosuch", "--json"}, "no family \"nosuch\"; hrx --help lists them"},
        {{"--json", "sensor", "nosuch"}, "sensor: no command \"nosuch\"; its commands:"},
        {{"--json", "sensor"}, "sensor: which command? Its commands:"},
        {{"--json", "--nosuch", "sdr", "info"}, "unknown option --nosuch; hrx --help lists them"},
        {{"--json", "--timeout", "x", "sdr", "info"},
         "--timeout takes seconds: 0.001 to 3600 (three decimals at most), or 0 for none, not \"x\""},
        {{"--json", "--force", "sdr", "info"}, "sdr info takes no --force"},
        {{"--json"}, "usage: hrx [OPTION]... FAMILY [COMMAND] [ARG]..."},
        {{"--json", "fru", "size", "256"},
         "fru size: \"256\" is not a number from 0 to 255\nusage: hrx fru size [DEVICE]"},
    };
    for (const auto &[args, message] : cases) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << message;
        EXPECT_EQ(r.out, "{\"error\": {\"code\": null, \"message\": " + hrxtool::jsonString(message) +
                             ", \"exit_status\": 2}}\n");
        EXPECT_FALSE(r.err.empty());
    }
    // Without --json nothing goes to standard output.
    EXPECT_EQ(tool({"nosuch"}).out, "");
}

TEST_F(Tool, ARecordThatClaimsMoreThanItCarriesIsRefused)
{
    // A short compact record whose length byte claims 0xFB bytes: a read of
    // 5 + 0xFB bytes would run past the library's record buffer.
    struct Case {
        // Byte 4 counts what follows the 5 header bytes. 0xFB is 251, so the record would have 256
        // bytes, one more than can be. 0x40 is 64: a possible record of 69 bytes, but with the 3
        // bytes in front the reply would need 72 and has 38.
        uint8_t claimed;
        std::string why;
    } cases[] = {
        {0xFB, "the record's length byte claims 256 bytes, more than the 255 that a record can have"},
        {0xFF, "the record's length byte claims 260 bytes, more than the 255 that a record can have"},
        {0x40, "the reply has 38 bytes, too few for the record that its header announces (72)"},
    };
    for (const Case &c : cases) {
        // Both commands look the record up by number first, so both must refuse it with the same
        // reason.
        for (const char *command : {"get", "thresholds"}) {
            std::vector<uint8_t> compact = hrxdoubles::compactSensorSdr(0x01, 1, "PSU");
            compact[4] = c.claimed;
            Reply reply = {0x00, 0xFF, 0xFF};
            reply.insert(reply.end(), compact.begin(), compact.end());
            // The last answer is a complete reading for whatever else is asked. A tool that
            // accepted the record would therefore get through to a result with status 0, and the
            // check would show it.
            bmc.start([reply](const Request &req) -> Reply {
                if (req.netFnLun == 0x28 && req.cmd == 0x22)
                    return {0x00, 0x11, 0x22};
                if (req.netFnLun == 0x28 && req.cmd == 0x23)
                    return reply;
                return {0x00, 0x10, 0xC0, 0x00};
            });
            ToolRun r = tool({"sensor", command, "1"});
            EXPECT_EQ(r.status, hrxtool::kExitFailed) << command << " " << r.out;
            EXPECT_EQ(r.err, std::string("hrx: sensor ") + command +
                                 ": looking up the record of sensor 0x01 failed: " + c.why + "\n");
        }
    }
}

// ---- the commands an operator reaches for ---------------------------------------

std::string fileText(const char *path);
// Both helpers are defined further down, in a second unnamed namespace. Within one source file
// that is the same namespace, so the tests in between can use them.
void writeFile(const char *path, const std::string &bytes);

TEST_F(Tool, OperatorCommandsShowWhatTheHandlerAnswers)
{
    // The auxiliary revision is optional: 12 bytes are the least that the tool takes as a device's
    // identity. The second case has to say "not given" and to show the rest unchanged.
    Reply withoutAux = deviceIdReply();
    withoutAux.resize(12);
    // Each case fixes the text and the exact requests. Stopping the watchdog reads it first and
    // writes it back: from 0xC4 the running bit 0x40 goes and 0x84 stays, with the countdown 58 02
    // kept and the action cleared. From a timer use of 0, which is reserved, it writes 0x04.
    struct Case {
        std::vector<std::string> args;
        std::vector<Reply> replies;
        std::string out;
        // The requests they make: NetFnLun, Cmd and data, in order.
        std::vector<std::tuple<uint8_t, uint8_t, std::vector<uint8_t>>> requests;
    } cases[] = {
        {{"device", "id"},
         {deviceIdReply()},
         "Device ID                 : 32\n"
         "Device Revision           : 3\n"
         "Firmware Revision         : 1.23\n"
         "IPMI Version              : 2.0\n"
         "Manufacturer ID           : 43981\n"
         "Product ID                : 258 (0x0102)\n"
         "Device Available          : true\n"
         "Provides Device SDRs      : true\n"
         "Additional Device Support : Sensor Device, SEL Device, FRU Inventory Device, Chassis Device\n"
         "Aux Firmware              : 01 02 03 04\n",
         {{0x18, 0x01, {}}}},
        {{"device", "id"},
         {withoutAux},
         "Device ID                 : 32\n"
         "Device Revision           : 3\n"
         "Firmware Revision         : 1.23\n"
         "IPMI Version              : 2.0\n"
         "Manufacturer ID           : 43981\n"
         "Product ID                : 258 (0x0102)\n"
         "Device Available          : true\n"
         "Provides Device SDRs      : true\n"
         "Additional Device Support : Sensor Device, SEL Device, FRU Inventory Device, Chassis Device\n"
         "Aux Firmware              : not given\n",
         {{0x18, 0x01, {}}}},
        // As ipmitool's "mc guid" shows it: the first three fields reversed.
        {{"device", "guid"},
         {guidReply(), {0xC1}},
         "System GUID       : 2d585248-4544-4f4d-2d42-4f4152442d31\n"
         "System GUID Bytes : 48 52 58 2d 44 45 4d 4f 2d 42 4f 41 52 44 2d 31\n"
         "Device GUID       : none (0xc1 (invalid command))\n"
         "Device GUID Bytes : na\n",
         {{0x18, 0x37, {}}, {0x18, 0x08, {}}}},
        {{"device", "reset", "warm"}, {{0x00}}, "BMC warm reset requested\n", {{0x18, 0x03, {}}}},
        {{"device", "reset", "cold"}, {{0x00}}, "BMC cold reset requested\n", {{0x18, 0x02, {}}}},
        {{"device", "watchdog", "get"},
         {{0x00, 0x44, 0x21, 0x0A, 0x10, 0x58, 0x02, 0x2C, 0x01}},
         "Timer Use                : SMS/OS (0x04)\n"
         "Timer Is                 : Started\n"
         "Logging                  : On\n"
         "Action                   : Hard Reset (0x01)\n"
         "Pre-timeout Interrupt    : NMI / Diagnostic Interrupt\n"
         "Pre-timeout Interval (s) : 10\n"
         "Timer Expiration Flags   : SMS/OS (0x10)\n"
         "Initial Countdown (s)    : 60\n"
         "Present Countdown (s)    : 30\n",
         {{0x18, 0x25, {}}}},
        // An engine that leaves the present countdown out.
        {{"device", "watchdog", "get"},
         {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
         "Timer Use                : Reserved (0x00)\n"
         "Timer Is                 : Stopped\n"
         "Logging                  : On\n"
         "Action                   : No action (0x00)\n"
         "Pre-timeout Interrupt    : None\n"
         "Pre-timeout Interval (s) : 0\n"
         "Timer Expiration Flags   : None (0x00)\n"
         "Initial Countdown (s)    : 0\n"
         "Present Countdown (s)    : not given\n",
         {{0x18, 0x25, {}}}},
        {{"device", "watchdog", "off"},
         {{0x00, 0xC4, 0x31, 0x0A, 0x10, 0x58, 0x02, 0x2C, 0x01}, {0x00}},
         "watchdog timer stopped\n",
         {{0x18, 0x25, {}}, {0x18, 0x24, {0x84, 0x00, 0x00, 0x00, 0x58, 0x02}}}},
        {{"device", "watchdog", "off"},
         {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00}},
         "watchdog timer stopped\n",
         {{0x18, 0x25, {}}, {0x18, 0x24, {0x04, 0x00, 0x00, 0x00, 0x00, 0x00}}}},
        {{"device", "watchdog", "reset"},
         {{0x00}},
         "watchdog timer restarted from its initial countdown\n",
         {{0x18, 0x22, {}}}},
        {{"sel", "delete", "0x0103"},
         {{0x00, 0x11, 0x22}, {0x00, 0x03, 0x01}},
         "SEL entry 0x0103 deleted\n",
         {{0x28, 0x42, {}}, {0x28, 0x46, {0x11, 0x22, 0x03, 0x01}}}},
        {{"sel", "time", "get"},
         {{0x00, 0x40, 0x38, 0x3A, 0x6B}},
         "SEL Time : 2027-01-03 12:00:00\nSeconds  : 1798977600\n",
         {{0x28, 0x48, {}}}},
        {{"sel", "time", "get"},
         {{0x00, 0x10, 0x00, 0x00, 0x00}},
         "SEL Time : pre-init +16 s\nSeconds  : 16\n",
         {{0x28, 0x48, {}}}},
        {{"sel", "time", "set", "2027-01-03 12:00:00"},
         {{0x00}},
         "SEL Time : 2027-01-03 12:00:00\nSeconds  : 1798977600\n",
         {{0x28, 0x49, {0x40, 0x38, 0x3A, 0x6B}}}},
        {{"sel", "time", "set", "0x20"},
         {{0x00}},
         "SEL Time : pre-init +32 s\nSeconds  : 32\n",
         {{0x28, 0x49, {0x20, 0x00, 0x00, 0x00}}}},
    };
    for (const Case &c : cases) {
        bmc.start();
        bmc.clearRequests();
        for (const Reply &reply : c.replies)
            bmc.script(reply);
        ToolRun r = tool(c.args);
        // A label for the messages: the first two words and the last argument tell apart cases of
        // the same command, such as the two settings of the SEL time.
        const std::string line = c.args[0] + " " + c.args[1] + " " + c.args.back();
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << line;
        // The number of requests is asserted before they are indexed. It also catches a command
        // that asks for more than the case lists.
        ASSERT_EQ(bmc.requestCount(), c.requests.size()) << line;
        for (size_t i = 0; i < c.requests.size(); i++) {
            EXPECT_EQ(bmc.request(i).netFnLun, std::get<0>(c.requests[i])) << line << " request " << i;
            EXPECT_EQ(bmc.request(i).cmd, std::get<1>(c.requests[i])) << line << " request " << i;
            EXPECT_EQ(bmc.request(i).data(), std::get<2>(c.requests[i])) << line << " request " << i;
        }
    }
}

TEST_F(Tool, OperatorCommandsFailAsTheOthersDo)
{
    // Failures of the same commands. In the second case the completion code is 0, but the reply
    // names entry 4 where 3 was asked for: the tool compares the two and does not report a
    // success. A code with a known reason in its command, such as 0x80, gets a hint added.
    struct Case {
        std::vector<std::string> args;
        std::vector<Reply> replies;
        int status;
        std::string err;
    } cases[] = {
        {{"sel", "delete", "3"},
         {{0x00, 0x11, 0x22}, {0xCB}},
         hrxtool::kExitFailed,
         "hrx: sel delete: Delete SEL Entry 0x0003 failed: completion code 0xcb (requested sensor, data or record not "
         "present)\n"},
        {{"sel", "delete", "3"},
         {{0x00, 0x11, 0x22}, {0x00, 0x04, 0x00}},
         hrxtool::kExitFailed,
         "hrx: sel delete: Delete SEL Entry 0x0003: the message handler reports entry 0x0004 deleted\n"},
        {{"sel", "delete", "3"},
         {{0xC3}},
         hrxtool::kExitTimeout,
         "hrx: sel delete: Reserve SEL failed: completion code 0xc3 (timeout): no answer in time\n"},
        {{"sel", "time", "get"},
         {{0x00, 0x01}},
         hrxtool::kExitFailed,
         "hrx: sel time: Get SEL Time failed: the reply has 2 bytes, too few for the time (5)\n"},
        {{"device", "id"},
         {{0x00, 0x20}},
         hrxtool::kExitFailed,
         "hrx: device id: Get Device ID failed: the reply has 2 bytes, too few for the device's identity (12)\n"},
        {{"device", "guid"},
         {{0x00, 0x01, 0x02}},
         hrxtool::kExitFailed,
         "hrx: device guid: Get System GUID failed: the reply has 3 bytes, too few for a GUID (17)\n"},
        {{"device", "watchdog", "reset"},
         {{0x80}},
         hrxtool::kExitFailed,
         "hrx: device watchdog: Reset Watchdog Timer failed: completion code 0x80 (command-specific): the timer was "
         "never set (hrx device watchdog off sets it, stopped)\n"},
        {{"device", "watchdog", "off"},
         {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0xCC}},
         hrxtool::kExitFailed,
         "hrx: device watchdog: Set Watchdog Timer failed: completion code 0xcc (invalid data field in request)\n"},
        {{"device", "reset", "cold"},
         {{0xD4}},
         hrxtool::kExitFailed,
         "hrx: device reset: Cold Reset failed: completion code 0xd4 (insufficient privilege level)\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        for (const Reply &reply : c.replies)
            bmc.script(reply);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Refused by their arguments alone: record IDs 0 and 0xFFFF, which mean the first and the last
    // in requests, an ID above 16 bits, a month 13, a missing or unknown word, an argument too
    // many and an unknown sensor type.
    const std::vector<std::vector<std::string>> wrong = {
        {"sel", "delete", "0"},
        {"sel", "delete", "0xffff"},
        {"sel", "delete", "0x10000"},
        {"sel", "time", "set", "yesterday"},
        {"sel", "time", "set", "2027-13-01 00:00:00"},
        {"sel", "time", "get", "1"},
        {"sel", "time"},
        {"device", "reset", "hot"},
        {"device", "watchdog", "on"},
        {"sdr", "type", "nosuch"},
        {"sensor", "type", "256"},
    };
    for (const auto &args : wrong) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << args[0] << " " << args[1] << " " << args.back();
    }
}

// A type may be given as a name, in either case and with an underscore for the space, or as a
// number in decimal or hex. Records and sensors are counted differently: the shared record is one
// line under sdr and two under sensor. No match is a sentence and status 0.
TEST_F(Tool, RecordsAndSensorsOfOneType)
{
    bmc.start(board());
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"sdr", "type", "Temperature"},
         "ID     | Type        | Sensor | Name  | Bytes\n0x0001 | full sensor | 0x01   | Inlet | 53\n"},
        {{"sdr", "type", "power_supply"},
         "ID     | Type           | Sensor    | Name | Bytes\n0x0002 | compact sensor | 0x10-0x11 | PSU  | 35\n"},
        {{"sdr", "type", "0x23"},  // the event-only watchdog
         "ID     | Type              | Sensor | Name     | Bytes\n0x0003 | event-only sensor | 0x20   | Watchdog | 25\n"},
        {{"sdr", "type", "fan"}, "no Fan records in the SDR repository\n"},
        {{"sensor", "type", "POWER SUPPLY"},
         "Sensor | Name  | Library Name | Type         | Raw  | Value | Units    | Status\n"
         "0x10   | PSU 1 | PSU          | Power Supply | 0x00 | na    | discrete | Presence detected\n"
         "0x11   | PSU 2 | none         | Power Supply | na   | na    | discrete | ns\n"},
        {{"sensor", "type", "1"},
         "Sensor | Name  | Library Name | Type        | Raw  | Value | Units     | Status\n"
         "0x01   | Inlet | Inlet        | Temperature | 0x82 | 25    | degrees C | ok\n"},
        {{"sensor", "type", "voltage"}, "no Voltage sensors in the SDR repository\n"},
    };
    for (const auto &[args, out] : cases) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, out);
    }
}

TEST_F(Tool, LibraryNamesAreThoseThatTheLookupFinds)
{
    // Two records of one name, a compact record's later instances, a
    // record over an earlier one of its number, an empty ID string.
    hrxdoubles::SdrRepository repo;
    // The order of adding is the point. For one name the first record wins, so "Temp" belongs to
    // sensor 2 and sensor 3 has no library name. For one number the later record wins, so both
    // rows of sensor 4 show "New" and "Old" is not found.
    repo.add(analogSdr(2, "Temp", 1, 0, 0, 0, 1));
    repo.add(analogSdr(3, "Temp", 1, 0, 0, 0, 1));
    repo.add(analogSdr(4, "Old", 1, 0, 0, 0, 1));
    repo.add(analogSdr(4, "New", 1, 0, 0, 0, 1));
    repo.add(analogSdr(5, "", 1, 0, 0, 0, 1));
    repo.add(boardPsu());
    // Answers whatever the repository does not with one and the same reading, since this test
    // looks at names alone.
    bmc.start(repo.responder([](const Request &) -> Reply { return {0x00, 0x01, 0xC0, 0x00}; }));
    ToolRun r = tool({"--json", "sensor", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::pair<const char *, const char *> expected[] = {
        {"0x02", "\"Temp\""}, {"0x03", "null"},    {"0x04", "\"New\""}, {"0x04", "\"New\""},
        {"0x05", "null"},     {"0x10", "\"PSU\""}, {"0x11", "null"},
    };
    // The search goes on from the end of the last row found. So the order of the rows is checked
    // too, and the two rows of sensor 0x04 are matched one after the other instead of the first
    // one twice.
    size_t at = 0;
    for (const auto &[sensor, name] : expected) {
        at = r.out.find(std::string("{\"sensor\": \"") + sensor + "\"", at);
        ASSERT_NE(at, std::string::npos) << sensor << "\n" << r.out;
        // Cuts the row out up to its closing brace, so that a library name in a later row cannot
        // satisfy the check.
        const size_t end = r.out.find('}', at);
        EXPECT_NE(r.out.substr(at, end - at).find(std::string("\"library_name\": ") + name), std::string::npos)
            << sensor << ": " << r.out.substr(at, end - at);
        at = end;
    }
    // The library's own lookup agrees.
    for (const auto &[name, number] : {std::pair{"Temp", 2}, {"New", 4}, {"PSU", 0x10}, {"Old", 0xFF}})
        EXPECT_EQ(API_GetSensorNum(name), number) << name;
}

TEST_F(Tool, ThresholdsShowTheHysteresisBeside)
{
    // Hysteresis is a difference, so the offset B has no part in it: 2 counts of 0.5 degrees are 1
    // degree. Converted like a reading, raw 2 would give (10 - 400) / 10 = -39. Thresholds that
    // the mask leaves out show as na.
    bmc.start(board());
    ToolRun r = tool({"sensor", "thresholds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Inlet: 5 per count, B -40 * 10, R -1: a count is 0.5 degrees.
    EXPECT_EQ(r.out,
              "Threshold             | Raw  | Value | Units\n"
              "lower non-critical    | na   | na    | \n"
              "lower critical        | na   | na    | \n"
              "lower non-recoverable | na   | na    | \n"
              "upper non-critical    | na   | na    | \n"
              "upper critical        | 0x8c | 30    | degrees C\n"
              "upper non-recoverable | na   | na    | \n"
              "positive hysteresis   | 0x02 | 1     | degrees C\n"
              "negative hysteresis   | 0x04 | 2     | degrees C\n");
    // A handler that keeps no hysteresis: the thresholds all the same.
    hrxdoubles::Responder full = board();
    // Refuses the hysteresis alone. The command still succeeds, with na in the last two rows: this
    // is an addition to the thresholds, and its absence does not spoil them.
    bmc.start([full](const Request &req) -> Reply {
        if (req.netFnLun == 0x10 && req.cmd == 0x25)
            return {0xC1};
        return full(req);
    });
    r = tool({"sensor", "thresholds", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("upper critical        | 0x8c | 30    | degrees C\n"
                         "upper non-recoverable | na   | na    | \n"
                         "positive hysteresis   | na   | na    | \n"
                         "negative hysteresis   | na   | na    | \n"),
              std::string::npos)
        << r.out;
}

TEST_F(Tool, SdrDumpWritesTheRecordsAndKeepsAFileThatIsThere)
{
    hrxdoubles::SdrRepository repo;
    std::vector<uint8_t> expected;
    // record is a copy, because the ID is written into it below.
    for (auto record : {analogSdr(1, "Inlet", 5, -40, 1, -1, 1), boardPsu(), hrxdoubles::otherSdr(0x12, 0)}) {
        // add() returns the ID that the repository gave the record. The dump holds the records as
        // they are read back, ID included, so the expected bytes need it in the first two places,
        // low byte first.
        const uint16_t id = repo.add(record);
        record[0] = uint8_t(id);
        record[1] = uint8_t(id >> 8);
        expected.insert(expected.end(), record.begin(), record.end());
    }
    bmc.start(repo.responder());
    const char *file = "/tmp/sdr.dump";
    // The tool refuses a file that is already there, so one left by an earlier run would make the
    // first dump fail.
    unlink(file);
    ToolRun r = tool({"sdr", "dump", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "File    : /tmp/sdr.dump\nRecords : 3\nBytes   : " + std::to_string(expected.size()) + "\n");
    EXPECT_EQ(fileText(file), std::string(expected.begin(), expected.end()));
    // A different content, so that the next checks can tell "left alone" from "written again".
    // Only with --force does the dump replace it.
    writeFile(file, "keep me");
    r = tool({"sdr", "dump", file});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_EQ(r.err, "hrx: sdr dump: /tmp/sdr.dump exists: not overwritten (--force replaces it)\n");
    EXPECT_EQ(fileText(file), "keep me");
    r = tool({"--force", "sdr", "dump", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileText(file), std::string(expected.begin(), expected.end()));
    // A walk that fails writes nothing.
    unlink(file);
    // Without a repository behind it the handler refuses the first request. The file was removed
    // just before, so its absence afterwards shows that the walk comes before the file is opened.
    bmc.start();
    r = tool({"sdr", "dump", file});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_EQ(access(file, F_OK), -1);
    unlink(file);
}

TEST_F(Tool, HandlerShowsWhoAnswersTheQueue)
{
    // Needed for the second half: once stopped, the handler must be gone and not a zombie, which
    // would still pass for a living process.
    HandlerDeath reaped;
    bmc.start();
    const pid_t pid = bmc.handlerPid();
    ToolRun r = tool({"--json", "handler"});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tests for a beginning: it looks nowhere else in the text. The
    // process's name that follows depends on the test program and is left open.
    EXPECT_EQ(r.out.rfind("{\"handler_pid\": " + std::to_string(pid) + ", \"alive\": true, \"process\": \"", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\"queue\": \"/var/MsgHndlrQ\", \"route\": \"named pipe\"}"), std::string::npos) << r.out;
    bmc.stop();
    // The table is printed and the command fails all the same, so a script can ask for the
    // handler's state by the exit status alone.
    r = tool({"handler"});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_NE(r.out.find("State        : gone\nProcess      : na\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "hrx: handler: the message handler's host, pid " + std::to_string(pid) +
                         ", is gone: nothing answers /var/MsgHndlrQ\n");
    // Pid 0 means that no host has been published. That is no proof of a dead handler, so the
    // status is 0 here, other than for a pid whose process is gone.
    bmc.setHandlerHostPid(0);
    r = tool({"handler"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Handler Host : none\nState        : none published\nProcess      : na\nQueue        : "
              "/var/MsgHndlrQ\nRoute        : named pipe\n");
}

TEST_F(Tool, TraceShowsEveryExchange)
{
    HandlerDeath reaped;
    bmc.start();
    bmc.script({0x00, 0x01, 0x02});
    // The request line gives direction, network function, command, length, both queues and the
    // bytes. Raw 6 is shown as NetFn 0x06, without the shift that it has in the request itself.
    ToolRun r = tool({"--trace", "raw", "6", "1", "0x10"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One request and its reply, each with its bytes; the time varies.
    const std::string request =
        "trace: request NetFn 0x06 Cmd 0x01, 1 bytes, named pipe /var/MsgHndlrQ, reply to /var/HRXAPIQ: 10\n";
    ASSERT_EQ(r.err.rfind(request, 0), 0u) << r.err;
    // The reply's line is checked in two pieces, around the measured time. The count of line
    // breaks then makes sure that there are these two lines and no more.
    const std::string reply = r.err.substr(request.size());
    EXPECT_EQ(reply.rfind("trace: reply   NetFn 0x06 Cmd 0x01, 3 bytes, in ", 0), 0u) << reply;
    EXPECT_NE(reply.find(" ms, completion code 0x00: 00 01 02\n"), std::string::npos) << reply;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    // Without --trace: nothing.
    bmc.script({0x00});
    EXPECT_EQ(tool({"raw", "6", "1"}).err, "");
    // A task's one-way message waits for no reply.
    r = tool({"--trace", "chassis", "restart-cause", "1", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "trace: message NetFn 0x00 Cmd 0x00, 2 bytes, named pipe /var/ChassisCtrlQ: 01 02\n");
    // A request that nothing answers: the handler dies with it.
    bmc.start([](const Request &) -> Reply { _exit(0); });
    {
        // A second object inside the first: on leaving, it puts back the handling that the outer
        // one had set.
        HandlerDeath reaped;
        r = tool({"--trace", "sel", "info"});
    }
    // The trace still says that no reply came and after how long, besides the error line that the
    // tool prints.
    EXPECT_EQ(r.status, hrxtool::kExitTimeout);
    EXPECT_NE(r.err.find("trace: request NetFn 0x0a Cmd 0x40, 0 bytes, named pipe /var/MsgHndlrQ, reply to "
                         "/var/HRXAPIQ\ntrace: no reply to NetFn 0x0a Cmd 0x40 after "),
              std::string::npos)
        << r.err;
}

// A plain TEST without the fixture: no simulated BMC exists here, and so no shared segment either.
// That is the state under test.
TEST(ToolWithoutBmcCore, IndicatorsFailSayingTheBmcIsMissing)
{
    setenv("HRX_DEBUG", "off", 1);
    // Checks the precondition first. A segment left over from elsewhere would let the commands
    // find a BMC, and the failures below would be misleading. Looking it up with size 0 and no
    // flags does not create it.
    ASSERT_EQ(shmget(BMC_SHM_KEY, 0, 0), -1) << "a BMC core's segment is left from before";
    const std::vector<std::string> cases[] = {
        {"led", "list"}, {"led", "get", "3"}, {"led", "set", "3", "1"}, {"beep", "1"}};
    for (const auto &args : cases) {
        ToolRun r = tool(args);
        // The error names family and command, but beep is a command without a second word, and its
        // "1" is an argument.
        const std::string name = args[0] == "beep" ? "beep" : args[0] + " " + args[1];
        EXPECT_EQ(r.status, hrxtool::kExitFailed) << name;
        EXPECT_EQ(r.err, "hrx: " + name + ": nothing done: BmcSharedMem is missing (is the BMC core running?)\n");
        EXPECT_EQ(r.out, "");
        // Looked up after each command: a segment made in passing would look like a running BMC to
        // whatever comes next.
        EXPECT_EQ(shmget(BMC_SHM_KEY, 0, 0), -1) << name << " made the segment";
    }
}

TEST_F(Tool, TimeLimitEndsAWaitForAHandlerThatNeverAnswers)
{
    bmc.start();
    // The handler takes the request and stays alive but sends nothing back, so the library has no
    // reason to stop waiting. The limit of 0.2 s is what ends the run.
    bmc.scriptNoReply();
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // The limit ends the process: run the tool in a child.
    hrxtest::Child child([&] {
        // The child does not read. The other end becomes the tool's standard error, and the
        // message has to be in the pipe before the limit ends the process, since nothing after the
        // call would run.
        close(err[0]);
        return runTool({"--timeout", "0.2", "sel", "info"}, tmpfile(), fdopen(err[1], "w"));
    });
    ASSERT_TRUE(child.started());
    // The parent gives up its copy of the writing end. Otherwise the read below would not see the
    // end of the pipe if the child had written nothing, and would wait for good.
    close(err[1]);
    const int status = child.wait();
    // Zeroed, and read with one byte less than its size, so the text is terminated for the
    // comparison as a C string.
    char buf[256] = {};
    ASSERT_GT(read(err[0], buf, sizeof buf - 1), 0);
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), hrxtool::kExitTimeout);
    EXPECT_STREQ(buf, "hrx: sel info: no answer from the message handler on /var/MsgHndlrQ within 0.2 s\n");
}

}  // namespace

// ---- what must not destroy or misreport the BMC's data -------------------------

namespace {

// A missing file gives a text of its own instead of a failure, so a comparison with expected
// contents fails with a readable difference. slurp() closes the stream.
std::string fileText(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return "(missing)";
    return slurp(f);
}

// Replaces the file's former contents. It returns void because ASSERT_TRUE leaves a function by a
// plain return: when the file cannot be opened the failure is recorded, and the caller goes on.
void writeFile(const char *path, const std::string &bytes)
{
    FILE *f = fopen(path, "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Without a segment this does nothing, so it serves both before a test as a clean start and after
// it as a clean-up. Once removed, the key is no longer found, even though processes still attached
// keep the memory until they detach.
void removeNvrSegment()
{
    const int id = shmget(NVR_SHM_KEY, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

// A PM configuration with the checksum that CalChksum stamps.
std::string stampedPmConfig(uint8_t fill)
{
    // The sum runs over halfwords, high byte first, and leaves out numbers 3 and 4. Those are
    // bytes 6 to 9, where the checksum itself goes; counting them would make the result depend on
    // what stood there.
    std::string image(NVR_PM_CONFIG_SIZE, char(fill));
    uint32_t sum = 0;
    for (unsigned i = 0; i < NVR_PM_CONFIG_SIZE / 2; i++)
        if (i != 3 && i != 4)
            sum += uint32_t(uint8_t(image[2 * i])) << 8 | uint8_t(image[2 * i + 1]);
    // The checksum is what brings the sum to 0 modulo 2^32. It is stored high byte first: the
    // shifts are 24, 16, 8 and 0 for bytes 6, 7, 8 and 9.
    const uint32_t checksum = 0u - sum;
    for (int k = 0; k < 4; k++)
        image[6 + k] = char(checksum >> (24 - 8 * k));
    return image;
}

}  // namespace

TEST_F(Tool, FlushRefusesAnImageThatNobodyLoaded)
{
    // Written before the first flush, so that the checks can see whether the tool has touched it.
    // The expected string stays here in the test for comparison.
    const std::string config = stampedPmConfig(0x5A);
    writeFile(NVR_PM_CONFIG_FILE, config);
    // No segment: the tool must neither create it nor write the file.
    hrxtest::inFreshProcess([&] {
        // Makes sure that there is no segment at the start. The flush then has to fail without
        // creating one, since a fresh segment would hold zeros that a later flush could write over
        // the good file.
        removeNvrSegment();
        ToolRun r = tool({"nvr", "flush"});
        EXPECT_EQ(r.status, hrxtool::kExitFailed);
        EXPECT_NE(r.err.find("NvrSharedMem does not exist"), std::string::npos) << r.err;
        EXPECT_EQ(shmget(NVR_SHM_KEY, 0, 0), -1);
        EXPECT_EQ(fileText(NVR_PM_CONFIG_FILE), config);
        // --force cannot make an image out of nothing either.
        EXPECT_EQ(tool({"--force", "nvr", "flush"}).status, hrxtool::kExitFailed);
        EXPECT_EQ(shmget(NVR_SHM_KEY, 0, 0), -1);
    });
    // A segment whose PM configuration is all zeros: refused unless --force.
    hrxtest::inFreshProcess([&] {
        removeNvrSegment();
        // Creates the segment without loading the file into it, so the configuration is all zeros.
        // That is what the tool must recognize before it overwrites the stored one.
        InitSharedMemNVR();
        ToolRun r = tool({"nvr", "flush"});
        EXPECT_EQ(r.status, hrxtool::kExitFailed);
        EXPECT_NE(r.err.find("all zeros"), std::string::npos) << r.err;
        EXPECT_EQ(fileText(NVR_PM_CONFIG_FILE), config);
        r = tool({"--force", "nvr", "flush"});
        EXPECT_EQ(r.status, 0) << r.err;
        // With --force the zeros do go out, over the full size. The file is then no longer the
        // good one, so it is written again before the next step.
        EXPECT_EQ(fileText(NVR_PM_CONFIG_FILE).size(), size_t(NVR_PM_CONFIG_SIZE));
        EXPECT_NE(fileText(NVR_PM_CONFIG_FILE), config);
    });
    // A loaded image flushes, and the file then verifies.
    writeFile(NVR_PM_CONFIG_FILE, config);
    hrxtest::inFreshProcess([&] {
        removeNvrSegment();
        // Loads the file into the segment, unlike the call in the step before. Byte 100 is then
        // changed in memory alone, and finding 0x11 in the file shows that the flush wrote the
        // image.
        InitNVR();
        API_GetPMConfig()[100] = 0x11;
        ToolRun r = tool({"nvr", "flush"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(uint8_t(fileText(NVR_PM_CONFIG_FILE)[100]), 0x11);
        // Passing after a changed byte means that the flush has stamped a new checksum: the one
        // loaded with the file would no longer fit.
        r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        removeNvrSegment();
    });
}

TEST_F(Tool, VerifyChecksTheChecksumThatThePmConfigurationCarries)
{
    std::string config = stampedPmConfig(0x33);
    writeFile(NVR_PM_CONFIG_FILE, config);
    ToolRun r = tool({"--json", "nvr", "verify", NVR_PM_CONFIG_FILE});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"valid\": true"), std::string::npos) << r.out;
    // A torn file: one page of the new bytes, the rest old.
    config[5000] ^= 0x40;
    writeFile(NVR_PM_CONFIG_FILE, config);
    // The file was changed after the checksum was computed, so the sum no longer comes to 0. The
    // length is right, and the message therefore speaks of the checksum.
    r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_NE(r.err.find("checksum does not match"), std::string::npos) << r.err;
    // Cut short.
    writeFile(NVR_PM_CONFIG_FILE, stampedPmConfig(0x33).substr(0, 8192));
    r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_NE(r.err.find("short"), std::string::npos) << r.err;
    // Other files get the word sum.
    writeFile("/conf/other.dat", std::string("\x00\x00\x00\x01\xff\xff\xff\xff", 8));
    // Files without a known layout are added up as 32-bit words, high byte first. 00000001 +
    // FFFFFFFF is 0 modulo 2^32 and passes; the single word 00000001 leaves 1 and fails. The
    // strings are built with a length because they begin with zero bytes.
    r = tool({"nvr", "verify", "/conf/other.dat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("32-bit word sum"), std::string::npos) << r.out;
    writeFile("/conf/other.dat", std::string("\x00\x00\x00\x01", 4));
    EXPECT_EQ(tool({"nvr", "verify", "/conf/other.dat"}).status, hrxtool::kExitFailed);
}

// What the file holds after a whole flush and a flush of bytes 100 to 103
// alone: the new data beside the checksum of the data before.
void flushTwice()
{
    // Loads the image from the configuration file, so the caller writes that file first. The whole
    // flush gives image and file a matching checksum; the changed byte then makes the file's
    // checksum out of date.
    InitNVR();
    uint8_t *pm = API_GetPMConfig();
    API_FlushPMConfig(pm, NVR_PM_CONFIG_SIZE);
    pm[100] ^= 0xFF;
    // Covers bytes 100 to 103 alone. The checksum at bytes 6 to 9 is outside the range and stays
    // in the file as the first flush left it.
    API_FlushPMConfig(pm + 100, 4);
}

TEST_F(Tool, VerifyTellsAStaleChecksumFromATornFile)
{
    // damage is null for the cases that keep the stale checksum of flushTwice(). image says
    // whether the tool can compare with the segment: without it the same file can only be called
    // torn or stale, with status kExitFailed instead of kExitStale.
    struct Case {
        const char *what;
        bool image;  // the NVR image stays loaded
        void (*damage)(std::string &file);
        int status;
        std::string err;
    } cases[] = {
        {"stale checksum, image loaded", true, nullptr, hrxtool::kExitStale,
         "hrx: nvr verify: /conf/PMConfig.dat: the data is the NVR image's, but the checksum is stale: the last "
         "flush did not cover bytes 6 to 9\n"},
        {"stale checksum, no image", false, nullptr, hrxtool::kExitFailed,
         "hrx: nvr verify: /conf/PMConfig.dat: the checksum does not match (torn, or stale after a flush of another "
         "range: with the NVR image loaded, hrx nvr verify tells which)\n"},
        // Two halfwords swapped: the sum, and so the checksum, is the same.
        {"torn, checksum matches", true,
         [](std::string &f) {
             // Two whole halfwords change places, so the sum stays the same. flushTwice() has
             // turned byte 100 from 0x33 into 0xCC, and the other three bytes are 0x33. The swap
             // therefore shows at bytes 100 and 4000 alone, as the message lists them.
             std::swap(f[100], f[4000]);
             std::swap(f[101], f[4001]);
         },
         hrxtool::kExitFailed,
         "hrx: nvr verify: /conf/PMConfig.dat: differs from the NVR image at bytes 100, 4000, though its checksum "
         "matches\n"},
        {"torn", true, [](std::string &f) { f[5000] ^= 0x40; }, hrxtool::kExitFailed,
         "hrx: nvr verify: /conf/PMConfig.dat: differs from the NVR image at bytes 5000\n"},
    };
    for (const Case &c : cases) {
        // Written anew for each case, since the one before has left its damaged file.
        writeFile(NVR_PM_CONFIG_FILE, stampedPmConfig(0x33));
        hrxtest::inFreshProcess([&] {
            removeNvrSegment();
            flushTwice();
            // The whole flush that follows brings the checksum up to date first, so that the
            // damage done here is the one thing wrong with the file.
            if (c.damage) {
                // A file whose checksum is current, then damaged.
                API_FlushPMConfig(API_GetPMConfig(), NVR_PM_CONFIG_SIZE);
                std::string file = fileText(NVR_PM_CONFIG_FILE);
                c.damage(file);
                writeFile(NVR_PM_CONFIG_FILE, file);
            }
            if (!c.image)
                removeNvrSegment();
            ToolRun r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
            EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
            EXPECT_EQ(r.err, c.err) << c.what;
            removeNvrSegment();
        });
    }
    // The board writes no checksum into its SDR file: not a damaged file.
    writeFile(GetSDRFileName(), std::string("\x00\x01\x51\x12\x0b", 5));
    // "valid" has three values: null means that the file carries no checksum to judge by. That is
    // no failure, so the status is 0.
    ToolRun r = tool({"--json", "nvr", "verify", GetSDRFileName()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"valid\": null"), std::string::npos) << r.out;
}

TEST_F(Tool, ReadingAMissingFileLeavesNoFileBehind)
{
    for (const char *command : {"read", "verify"}) {
        // Both commands must open the file for reading without creating it. It is removed before
        // each of them, so a file made by the first could not hide behind the second.
        unlink("/conf/nothing.dat");
        ToolRun r = command == std::string("read") ? tool({"nvr", "read", "/conf/nothing.dat", "0", "16"})
                                                   : tool({"nvr", "verify", "/conf/nothing.dat"});
        EXPECT_EQ(r.status, hrxtool::kExitFailed) << command;
        EXPECT_NE(r.err.find("/conf/nothing.dat: No such file or directory"), std::string::npos) << r.err;
        EXPECT_EQ(access("/conf/nothing.dat", F_OK), -1) << command << " created the file";
    }
}

TEST_F(Tool, ShortFruWriteIsAFailureThatSaysHowMuch)
{
    bmc.start();
    bmc.script({0x00, 0xFF});  // 255 of the 300 bytes
    std::vector<std::string> args = {"fru", "write", "0", "0"};
    // More data than one count byte can report. The reply's 255 against the 300 sent is what makes
    // this a short write, although the completion code is 0.
    for (int i = 0; i < 300; i++)
        args.push_back("aa");
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_EQ(r.err, "hrx: fru write: short write: 255 of 300 bytes written\n");
    // The count equals what was sent, so the same comparison gives success.
    bmc.script({0x00, 0x03});
    r = tool({"fru", "write", "0", "0", "01", "02", "03"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Completed with records left is a contradiction and fails, while the same 9 records are normal
// when the erasure is still in progress. Both lines are printed in the failing case too, ahead of
// the error.
TEST_F(Tool, SdrClearReportsWhatTheHandlerAnsweredAndWhatIsLeft)
{
    struct Case {
        uint8_t progress;
        uint8_t recordsLeft;
        int status;
        std::string out;
    } cases[] = {
        {0x00, 9, 0, "Erasure : in progress\nRecords : 9\n"},
        {0x01, 0, 0, "Erasure : completed\nRecords : 0\n"},
        {0x01, 9, hrxtool::kExitFailed, "Erasure : completed\nRecords : 9\n"},
    };
    for (const Case &c : cases) {
        // Three requests in this order: the reservation, the clear that needs it, then the
        // repository's information for the number of records left.
        bmc.start();
        bmc.script({0x00, 0x11, 0x22});                                                           // reservation
        bmc.script({0x00, c.progress});                                                           // clear
        bmc.script({0x00, 0x51, c.recordsLeft, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F});  // info
        ToolRun r = tool({"sdr", "clear"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// ---- the command line -----------------------------------------------------------

namespace {

// Collects the commands from the tool's own tables, so the tests that loop over them cover a new
// command without being changed.
std::vector<hrxtool::Subcommand> everyCommand()
{
    std::vector<hrxtool::Subcommand> all;
    for (auto family : hrxtool::kFamilies)
        for (const hrxtool::Subcommand &c : family())
            all.push_back(c);
    return all;
}

// Some families are commands themselves, such as beep, and have an empty name. The test of the
// first character leaves out the space then, so that the result is "beep" and not "beep ".
std::string commandName(const hrxtool::Subcommand &c)
{
    return std::string(c.family) + (*c.name ? " " : "") + c.name;
}

// One line break at the end is dropped first, otherwise the last line would be the empty text
// behind it. Text without a line break is returned whole.
std::string lastLine(const std::string &text)
{
    std::string t = text;
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

}  // namespace

TEST_F(Tool, EveryUsageLineNamesItsCommandOnce)
{
    for (const hrxtool::Subcommand &c : everyCommand()) {
        // Built from the same tables: command, then the arguments if there are any. A command that
        // spelled its own name in the usage text would show it twice here.
        const std::string expected = "usage: hrx " + commandName(c) + (*c.usage ? " " : "") + c.usage;
        // Too many arguments, or ones that don't parse: exit 2 and the usage line.
        std::vector<std::string> args = {c.family};
        if (*c.name)
            args.push_back(c.name);
        // 300 words that are neither hex nor decimal numbers. Whatever a command takes, either the
        // count or the syntax is wrong, so nothing is executed.
        for (int i = 0; i < 300; i++)
            args.push_back("zz");
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << expected;
        EXPECT_EQ(lastLine(r.err), expected);
        // And asked for.
        args.resize(*c.name ? 2 : 1);
        // The wrong arguments have been cut off, leaving family and name. With --help the usage
        // line comes first and on standard output, where a usage error has it last and on standard
        // error.
        args.push_back("--help");
        r = tool(args);
        EXPECT_EQ(r.status, 0) << expected;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), expected);
    }
    EXPECT_EQ(lastLine(tool({"beep"}).err), "usage: hrx beep PATTERN [PARAM]");
}

TEST_F(Tool, AFamilyAloneListsItsCommands)
{
    // True when the text lists the sensor commands completely and no command of another family, so
    // a list that is too long fails as well as one that is too short.
    auto listsSensorCommands = [](const std::string &text) {
        for (const hrxtool::Subcommand &c : everyCommand()) {
            // A name counts when a space or a line end follows. Without that, "sensor readtest"
            // would be found inside "sensor readtest-ioxm" and pass even when its own line was
            // missing.
            const bool listed = text.find("hrx " + commandName(c) + " ") != std::string::npos ||
                                text.find("hrx " + commandName(c) + "\n") != std::string::npos;
            if (listed != (std::string(c.family) == "sensor"))
                return false;
        }
        return true;
    };
    ToolRun r = tool({"sensor"});
    EXPECT_EQ(r.status, hrxtool::kExitUsage);
    EXPECT_TRUE(listsSensorCommands(r.err)) << r.err;
    // Asked for, the list is a result: status 0 and standard output. The family alone or with an
    // unknown command is an error, with the same list on standard error.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"help", "sensor"}, {"sensor", "--help"}}) {
        r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(listsSensorCommands(r.out)) << r.out;
    }
    r = tool({"sensor", "nosuch"});
    EXPECT_EQ(r.status, hrxtool::kExitUsage);
    EXPECT_TRUE(listsSensorCommands(r.err)) << r.err;
    r = tool({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("can leave its late"), std::string::npos) << "the --timeout caveat";
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
}

// The tool's version and the library's are separate numbers in this line, and the comparison is
// exact, so a new version of either has to be entered here.
TEST_F(Tool, VersionNamesTheToolAndTheLibrary)
{
    ToolRun r = tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hrx 1.0.0 (libHRXAPI 1.0.0)\n");
}

TEST_F(Tool, OptionsGoBeforeOrAfterTheCommand)
{
    bmc.start(board());
    // The reference for the orders below. They must give the same bytes, whatever the place of
    // --json and --timeout.
    const ToolRun before = tool({"--json", "sdr", "list"});
    ASSERT_EQ(before.status, 0) << before.err;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"sdr", "--json", "list"},
                                                 {"sdr", "list", "--json"},
                                                 {"sdr", "list", "--timeout", "2", "--json"},
                                                 {"--timeout=2", "sdr", "list", "--json"}}) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, before.out);
    }
    // "--" ends the options.
    EXPECT_EQ(tool({"sdr", "list", "--", "--json"}).status, hrxtool::kExitUsage);
    // Whole option names only; the order holds whatever the environment asks of getopt.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--js", "sdr", "list"}, {"sdr", "list", "--time=2"}, {"sdr", "-x", "list"}}) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << args[0] << " " << args[1];
        EXPECT_EQ(r.err.rfind("hrx: unknown option ", 0), 0u) << r.err;
    }
    // With this variable set, getopt stops at the first word that is no option, and a --json
    // behind the command would be taken for an argument. The tool has to accept it nevertheless.
    setenv("POSIXLY_CORRECT", "1", 1);
    const ToolRun after = tool({"sdr", "list", "--json"});
    // Taken out of the environment before the result is compared, so a failure does not leave it
    // set for other tests.
    unsetenv("POSIXLY_CORRECT");
    EXPECT_EQ(after.out, before.out);
}

TEST_F(Tool, TimeoutAndNumbersTakeTheirStrictSyntaxOnly)
{
    bmc.start(board());
    // Forms that the C library's number functions would accept or cut short: signs, spaces in
    // front, exponents, hex for the time limit, digits followed by something else. 0.0001 has too
    // many decimals and 3600.001 is above the limit. sel add takes bytes of two hex digits at
    // most, so 123 is refused.
    const std::vector<std::vector<std::string>> wrong = {
        {"sdr", "info", "--timeout"},
        {"--timeout", "", "sdr", "info"},
        {"--timeout", "0.0001", "sdr", "info"},
        {"--timeout", "+5", "sdr", "info"},
        {"--timeout", " 5", "sdr", "info"},
        {"--timeout", "0x5", "sdr", "info"},
        {"--timeout", "1e3", "sdr", "info"},
        {"--timeout", "-1", "sdr", "info"},
        {"--timeout", "3600.001", "sdr", "info"},
        {"--timeout", "5.", "sdr", "info"},
        {"--timeout", ".5", "sdr", "info"},
        {"--timeout=", "sdr", "info"},
        {"fru", "size", "+5"},
        {"fru", "size", " 5"},
        {"fru", "size", "0x+5"},
        {"fru", "size", "5 "},
        {"fru", "size", "0x"},
        {"fru", "size", ""},
        {"fru", "size", "-0"},
        {"fru", "size", "256"},
        {"sel", "add", "-1", "01", "01", "01", "59", "5a", "55"},
        {"sel", "add", "-f", "01", "01", "01", "59", "5a", "55"},
        {"sel", "add", "+1", "01", "01", "01", "59", "5a", "55"},
        {"sel", "add", "0x", "01", "01", "01", "59", "5a", "55"},
        {"sel", "add", "123", "01", "01", "01", "59", "5a", "55"},
        {"sel", "add", "0x+f", "01", "01", "01", "59", "5a", "55"},
        {"--nosuch", "sdr", "info"},
        {"sdr", "info", "--force"},
    };
    for (const auto &args : wrong) {
        ToolRun r = tool(args);
        // Brackets around each argument make empty ones and spaces visible in a failure's message.
        std::string line;
        for (auto &a : args)
            line += "[" + a + "]";
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << line;
        EXPECT_FALSE(r.err.empty()) << line;
    }
    // The accepted ends of the ranges: 0 for no limit, 3600 as the longest, 0X in capitals, and
    // device 255.
    const std::vector<std::vector<std::string>> right = {
        {"--timeout", "0", "fru", "size"},
        {"--timeout", "3600", "fru", "size"},
        {"--timeout", "2.5", "fru", "size", "0x00"},
        {"fru", "size", "0X0"},
        {"fru", "size", "255"},
    };
    for (const auto &args : right) {
        // Scripted before each run, and used ahead of the board's own answers: the board knows
        // device 0 alone and would refuse 255.
        bmc.script({0x00, 0x00, 0x01, 0x00});
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
    // The shortest limit is accepted; nothing runs under it here, since a
    // loaded machine can outlast a millisecond and the alarm ends the process.
    ToolRun shortest = tool({"--timeout", "0.001", "help", "fru"});
    EXPECT_EQ(shortest.status, 0) << shortest.err;
}

// Sensor 0x10 is in the segment without a reading. The count, the result and the sensors concerned
// are printed, and the error is added to the same JSON object, so the output stays one value.
TEST_F(Tool, ReadTestWithSensorsWithoutReadingExitsWithOne)
{
    bmc.start(board());
    hrxbmc::SensorSegment monitor;
    monitor.addSensor(1, 0x82);
    monitor.addSensor(0x10, SENSOR_READING_NONE);
    ToolRun r = tool({"--json", "sensor", "readtest"});
    EXPECT_EQ(r.status, hrxtool::kExitFailed) << r.err;
    EXPECT_EQ(r.err, "hrx: sensor readtest: 1 sensor has no reading\n");
    EXPECT_EQ(r.out,
              "{\"without_reading\": 1, \"result\": \"FAIL\", \"sensors\": [\n"
              " {\"sensor\": \"0x10\", \"name\": \"PSU\"}\n], \"error\": {\"code\": null, \"message\": "
              "\"sensor readtest: 1 sensor has no reading\", \"exit_status\": 1}}\n");
    // Changes the reading in the segment directly. The next run must see it without a new start of
    // the handler, and passes since no sensor lacks a reading any more.
    monitor.info(0x10).Reading = 0x01;
    r = tool({"sensor", "readtest"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- JSON ----------------------------------------------------------------------

namespace {

// A strict JSON reader for the tool's output: one value and nothing
// after it, strings of valid UTF-8, and the type of every member by its
// key (null aside), so that a key that changes type is seen.
class JsonCheck {
public:
    // types: the keys' types so far, shared by the outputs that must agree.
    explicit JsonCheck(const std::string &text, std::map<std::string, char> *types = nullptr)
        : s_(text), types_(types ? *types : own_)
    {
    }

    // "" when the text is one valid JSON value, else what is wrong.
    std::string check()
    {
        // The outermost value has an empty key, so its own type is not recorded. Double keys and
        // changed types are noted in error_ while reading goes on; broken syntax stops at once,
        // and an error noted before it takes precedence over the position.
        skip();
        if (!value(""))
            return error_.empty() ? "not JSON at byte " + std::to_string(i_) : error_;
        skip();
        // What stands after the value is an error, which catches a command that prints its result
        // and then a separate error object.
        if (i_ != s_.size())
            return "more after the value at byte " + std::to_string(i_);
        return error_;
    }

private:
    void skip()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            i_++;
    }

    // Moves on when the word is there and otherwise leaves the position alone, so that value() can
    // try one word after another.
    bool literal(const char *word)
    {
        const size_t n = strlen(word);
        if (s_.compare(i_, n, word) != 0)
            return false;
        i_ += n;
        return true;
    }

    // Types are single letters: o object, a array, s string, b boolean, n number, z null. Null is
    // not recorded, because a key may be null in one place and hold a value in another.
    void typed(const std::string &key, char type)
    {
        if (key.empty() || type == 'z')
            return;
        // emplace keeps an entry that exists and returns it, so the first type seen for a key is
        // what later ones are measured by.
        auto [it, added] = types_.emplace(key, type);
        if (!added && it->second != type)
            error_ = "key \"" + key + "\" holds two types, " + std::string(1, it->second) + " and " + type;
    }

    // Checks a string from its opening to its closing quote and leaves the position behind it.
    // out, when given, receives the plain characters; escapes are checked but not decoded into it.
    // At the end of the text s_[i_] is a zero character, which the first test refuses.
    bool string(std::string *out)
    {
        if (s_[i_] != '"')
            return false;
        for (i_++; i_ < s_.size();) {
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                i_++;
                return true;
            }
            // Control characters have to be escaped in JSON, so a raw line break or tab inside a
            // string is refused.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                // A backslash at the very end gives e the value 0. strchr would find that in the
                // terminator of its list, which is why the test below asks for e as well.
                const char e = i_ + 1 < s_.size() ? s_[i_ + 1] : 0;
                if (e == 'u') {
                    // The backslash, the u and four hex digits are 6 bytes, and they must lie
                    // within the text before the digits are looked at.
                    if (i_ + 6 > s_.size() ||
                        !std::all_of(s_.begin() + long(i_) + 2, s_.begin() + long(i_) + 6, ::isxdigit))
                        return false;
                    i_ += 6;
                } else if (strchr("\"\\/bfnrt", e) && e) {
                    i_ += 2;
                } else {
                    return false;
                }
                continue;
            }
            // The lead byte gives the length of a UTF-8 sequence: C3 A9 is one character of 2
            // bytes. Continuation bytes, C0, C1 and those above F4 cannot begin one and give 0,
            // which is refused below.
            size_t n = c < 0x80                 ? 1
                       : c >= 0xC2 && c <= 0xDF ? 2
                       : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4
                                                : 0;
            if (n == 0 || i_ + n > s_.size())
                return false;
            // The bytes after the lead must have the form 10xxxxxx. A lone Latin-1 letter such as
            // E9 followed by a space fails here.
            for (size_t k = 1; k < n; k++)
                if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80)
                    return false;
            if (out)
                out->append(s_, i_, n);
            i_ += n;
        }
        return false;
    }

    // Reads one value and calls itself for members and elements. key is the name that the value's
    // type is recorded under, without the path to it, so a key such as "value" must keep its type
    // wherever it occurs.
    bool value(const std::string &key)
    {
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '{') {
            typed(key, 'o');
            i_++;
            skip();
            if (s_[i_] == '}')
                return ++i_, true;
            // One set per object: the same key may occur in different objects, but not twice in
            // one.
            std::set<std::string> seen;
            for (;;) {
                skip();
                std::string member;
                if (!string(&member))
                    return false;
                // Noted and not returned, so that reading continues and check() can report the key
                // by name.
                if (!seen.insert(member).second)
                    error_ = "key \"" + member + "\" twice in one object";
                skip();
                if (s_[i_++] != ':')
                    return false;
                skip();
                if (!value(member))
                    return false;
                skip();
                if (s_[i_] == ',') {
                    i_++;
                    continue;
                }
                return s_[i_++] == '}';
            }
        }
        if (c == '[') {
            typed(key, 'a');
            i_++;
            skip();
            if (s_[i_] == ']')
                return ++i_, true;
            for (;;) {
                skip();
                // Elements are recorded under the key with "[]" added. The array itself and its
                // elements then have separate types, and the elements have to agree among
                // themselves, except for nulls.
                if (!value(key + "[]"))
                    return false;
                skip();
                if (s_[i_] == ',') {
                    i_++;
                    continue;
                }
                return s_[i_++] == ']';
            }
        }
        if (c == '"') {
            typed(key, 's');
            return string(nullptr);
        }
        if (literal("true") || literal("false")) {
            typed(key, 'b');
            return true;
        }
        if (literal("null")) {
            typed(key, 'z');
            return true;
        }
        // Numbers are an optional minus, digits without a leading zero, and an optional fraction
        // with at least one digit. Exponents are not read: in 1e3 the number ends at the e, and
        // the caller then finds a character that it does not expect.
        const size_t start = i_;
        if (s_[i_] == '-')
            i_++;
        if (i_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[i_])))
            return false;
        if (s_[i_] == '0' && i_ + 1 < s_.size() && isdigit(static_cast<unsigned char>(s_[i_ + 1])))
            return false;
        while (i_ < s_.size() && isdigit(static_cast<unsigned char>(s_[i_])))
            i_++;
        if (i_ < s_.size() && s_[i_] == '.') {
            i_++;
            if (i_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[i_])))
                return false;
            while (i_ < s_.size() && isdigit(static_cast<unsigned char>(s_[i_])))
                i_++;
        }
        typed(key, 'n');
        return i_ > start;
    }

    // A reference, not a copy: the text has to live as long as the object. A temporary passed to
    // the constructor does so when check() is called in the same expression, as the tests do it.
    const std::string &s_;
    size_t i_ = 0;
    std::map<std::string, char> own_;
    // Refers either to the caller's map, which gathers keys over several outputs, or to own_. own_
    // is declared first, so it exists when the reference is bound.
    std::map<std::string, char> &types_;
    std::string error_;
};

}  // namespace

// Bytes that are no valid UTF-8 are taken as Latin-1, one at a time: E9 becomes C3 A9, and the
// three bytes ED A0 80, which would encode a surrogate, become three characters. Whatever bytes a
// FRU or a file holds, the output remains readable JSON.
TEST(ToolJson, TextIsValidUtf8)
{
    EXPECT_EQ(hrxtool::jsonString("Caf\xc3\xa9"), "\"Caf\xc3\xa9\"");                // UTF-8 stays as it is
    EXPECT_EQ(hrxtool::jsonString("Caf\xe9"), "\"Caf\xc3\xa9\"");                    // Latin-1 becomes UTF-8
    EXPECT_EQ(hrxtool::jsonString("\xc3("), "\"\xc3\x83(\"");                        // a cut-off sequence too
    EXPECT_EQ(hrxtool::jsonString("\xed\xa0\x80"), "\"\xc3\xad\xc2\xa0\xc2\x80\"");  // no surrogates
    EXPECT_EQ(hrxtool::jsonString("a\"b\\c\x01\x7f"), "\"a\\\"b\\\\c\\u0001\\u007f\"");
    // The checker is tested too, since the tests below are worth no more than it: a good text, two
    // values in a row, and a key that is a number first and a string later.
    EXPECT_EQ(JsonCheck("{\"a\": 1, \"b\": [\"x\", null]}").check(), "");
    EXPECT_NE(JsonCheck("[1] [2]").check(), "");
    EXPECT_NE(JsonCheck("[{\"a\": 1}, {\"a\": \"1\"}]").check(), "");
}

TEST_F(Tool, AFailureUnderJsonIsOneErrorObject)
{
    // error.code is the completion code in decimal, 0xC4 as 196, or null when none explains the
    // failure. A reply that is too short has a code of 0, which did not cause it, so it gives
    // null.
    struct Case {
        std::vector<std::string> args;
        std::vector<Reply> replies;
        std::string out;
    } cases[] = {
        {{"sel", "add", "04", "01", "01", "01", "59", "5a", "55"},
         {{0xC4}},
         "{\"error\": {\"code\": 196, \"message\": \"sel add: Add SEL Entry failed: completion code 0xc4 (out of "
         "space)\", \"exit_status\": 1}}\n"},
        {{"sel", "info"},
         {{0xC3}},
         "{\"error\": {\"code\": 195, \"message\": \"sel info: Get SEL Info failed: completion code 0xc3 (timeout): "
         "no answer in time\", \"exit_status\": 3}}\n"},
        {{"fru", "size"},
         {{0x00}},
         "{\"error\": {\"code\": null, \"message\": \"fru size: Get FRU Inventory Area Info failed: the reply has 1 "
         "bytes, too few for the area's size (3)\", \"exit_status\": 1}}\n"},
        // What was shown before the failure stays in the one object.
        {{"sdr", "clear"},
         {{0x00, 0x11, 0x22}, {0x00, 0x01}, {0x00, 0x51, 9, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F}},
         "{\"erasure\": \"completed\", \"records\": 9, \"error\": {\"code\": null, \"message\": \"sdr clear: the "
         "message handler reports the erasure completed, but the repository still holds 9 records\", "
         "\"exit_status\": 1}}\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        for (const Reply &reply : c.replies)
            bmc.script(reply);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        ToolRun r = tool(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        // The texts are compared above; this also makes sure that the expected ones are themselves
        // one valid JSON value.
        EXPECT_EQ(JsonCheck(r.out).check(), "") << r.out;
        EXPECT_FALSE(r.err.empty()) << "standard error still has the line";
    }
}

// Runs the command list in one process against one BMC, so later lines find what earlier ones did:
// nvr init loads the image that nvr flush needs, for example. A failure with status 1 is accepted,
// since its error object is JSON as well.
TEST_F(Tool, EveryCommandPrintsOneJsonValue)
{
    bmc.start(board({selEvent(1, 0x01, 0x01, 0x01, 0x59, 130, 140), selEvent(2, 0x08, 0x11, 0x6F, 0x01, 0xFF, 0xFF)}));
    hrxbmc::SensorSegment monitor;
    monitor.addSensor(1, 0x82);
    monitor.addSensor(0x10, SENSOR_READING_NONE);
    writeFile(NVR_PM_CONFIG_FILE, stampedPmConfig(0x20));
    // One byte of Latin-1 and one proper UTF-8 sequence in the same file: nvr read prints the
    // contents, and both must come out as valid text.
    writeFile("/conf/other.dat", "Caf\xe9 and caf\xc3\xa9");
    const std::vector<std::vector<std::string>> lines = {
        {"device", "info"},
        {"device", "selftest"},
        {"device", "restore-thresholds"},
        {"device", "id"},
        {"device", "guid"},
        {"device", "reset", "warm"},
        {"device", "watchdog", "get"},
        {"handler"},
        {"sel", "delete", "1"},
        {"sel", "time", "get"},
        {"sdr", "type", "temperature"},
        {"sdr", "dump", "/tmp/json.dump"},
        {"sensor", "type", "temperature"},
        {"nvr", "regions"},
        {"chassis", "power", "on"},
        {"chassis", "power", "status"},
        {"chassis", "status"},
        {"chassis", "diag"},
        {"chassis", "smi"},
        {"chassis", "control", "2"},
        {"chassis", "identify", "1"},
        {"chassis", "restart-cause", "1", "2"},
        {"event", "send", "20", "04", "01", "01", "01", "59", "5a", "55"},
        {"alert", "send", "1", "aa"},
        {"alert", "test", "1", "1"},
        {"sel", "info"},
        {"sel", "alloc"},
        {"sel", "list"},
        {"sel", "add", "04", "01", "01", "01", "59", "5a", "55"},
        {"sel", "clear"},
        {"sel", "reverse", "1", "2", "3", "4", "5", "6"},
        {"sdr", "info"},
        {"sdr", "alloc"},
        {"sdr", "list"},
        {"sdr", "cache", "info"},
        {"sdr", "add", "00", "00", "51", "12", "00"},
        {"sdr", "delete", "1"},
        {"sdr", "clear"},
        {"fru", "size"},
        {"fru", "read", "0", "0", "4"},
        {"fru", "print"},
        {"fru", "write", "0", "0", "01"},
        {"sensor", "list"},
        {"sensor", "get", "1"},
        {"sensor", "get", "PSU 2"},
        {"sensor", "thresholds", "1"},
        {"sensor", "rearm"},
        {"sensor", "scan", "1", "on"},
        {"sensor", "internal-scan", "1", "off"},
        {"sensor", "global-scan"},
        {"sensor", "global-scan", "on"},
        {"sensor", "info", "1"},
        {"sensor", "state", "1", "0x40"},
        {"sensor", "reinit", "1"},
        {"sensor", "callback", "1", "0x1234", "0"},
        {"sensor", "average", "1", "5"},
        {"sensor", "readtest"},
        {"sensor", "readtest-ioxm", "1"},
        {"nvr", "init"},
        {"nvr", "read", "/conf/other.dat", "0", "64"},
        {"nvr", "write", "/conf/new.dat", "0", "41"},
        {"nvr", "flush", "0", "16"},
        {"nvr", "verify", NVR_PM_CONFIG_FILE},
        {"nvr", "verify", "/conf/other.dat"},
        {"nvr", "sdr-file"},
        {"led", "set", "3", "0xff"},
        {"led", "get", "3"},
        {"led", "list"},
        {"beep", "1"},
        {"delay", "0", "0", "0"},
        {"raw", "6", "1"},
    };
    // Holds the family alone and the family with the word behind it. The first form is what
    // matches commands without a name: "beep 1" enters "beep" and "beep 1".
    std::set<std::string> covered;
    // Each key holds one type in every command.
    std::map<std::string, char> types;
    // By value, since --json is put in front of the copy.
    for (std::vector<std::string> args : lines) {
        covered.insert(args[0]);
        covered.insert(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        args.insert(args.begin(), "--json");
        ToolRun r = tool(args);
        std::string line;
        for (auto &a : args)
            line += a + " ";
        // A command that fails prints its error object: JSON all the same.
        EXPECT_TRUE(r.status == 0 || r.status == hrxtool::kExitFailed) << line << r.err;
        // The map is shared by the runs, so a key that is a number in one command and a string in
        // another is reported at the second of them.
        EXPECT_EQ(JsonCheck(r.out, &types).check(), "") << line << "\n" << r.out;
    }
    // Compares with the tool's own tables: a new command without a line above fails here, which
    // keeps the list complete.
    for (const hrxtool::Subcommand &c : everyCommand())
        EXPECT_TRUE(covered.count(commandName(c))) << commandName(c) << " has no JSON case";
    // The board's FRU, SEL and sensors answered: the keys above met their
    // values, not error objects.
    for (const auto &[args, shown] :
         {std::pair<std::vector<std::string>, std::string>{{"--json", "fru", "print"}, "\"text\": \"HRX Systems\""},
          {{"--json", "sel", "list"}, "\"sensor\": \"PSU 2\""},
          {{"--json", "sensor", "list"}, "\"value\": 25"}}) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0) << args[1] << " " << r.err;
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    }
    // nvr init has made the segment, and it would outlive this process. Other tests start from
    // whether it exists, so it is removed.
    removeNvrSegment();
}
