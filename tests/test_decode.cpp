// libhrxdecode against images and records from a hostile or broken
// board: each FRU image gives exactly its fields and faults, in order,
// and nothing is read outside it (each image lies in a block of its own
// size, for the sanitizer build to catch a read past it); each reading
// is converted by its record's format, factors and linearisation, and a
// record that can't convert one is refused; each SDR field is read where
// its record's type keeps it, and not from a record that ends before it,
// and the records' texts fit or report what they would need.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FruImage.h"
#include "TestSupport.h"
#include "hrxdecode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hrxtest::fru::area;
using hrxtest::fru::ascii;
using hrxtest::fru::negatedSum;
using hrxtest::fru::sixBit;

// ---- FRU images ------------------------------------------------------------

// What the decoder reports, in order: "name=value" for a field, "!where:
// what" for a fault.
std::vector<std::string> decode(const Bytes &image)
{
    // Exactly the image's bytes, in a block of their own (a copy holds
    // no more than it needs).
    const Bytes exact(image);
    // The visitor's context pointer carries this list, so both callbacks append to the same vector
    // and the order of fields against faults is kept. That order is part of what the cases
    // compare.
    std::vector<std::string> events;
    // The lambdas capture nothing, which is what lets them convert to the visitor's plain function
    // pointers; whatever they need has to come through the context in the last member.
    hrxdecode_fru_visitor v = {
        [](void *c, const char *name, const char *value) {
            // The strings are copied here, so the events stay valid after the decoder returns,
            // whatever it does with its own buffers.
            static_cast<std::vector<std::string> *>(c)->push_back(std::string(name) + "=" + value);
        },
        [](void *c, const char *where, const char *what) {
            static_cast<std::vector<std::string> *>(c)->push_back("!" + std::string(where) + ": " + what);
        },
        &events};
    // For the "no image" case the size is 0 and data() may be null, so the decoder has to check
    // the size before it touches a byte.
    const unsigned faults = hrxdecode_fru(exact.data(), exact.size(), &v);
    size_t named = 0;
    // A fault is known by its leading '!', so this count relies on no field name starting with
    // that character.
    for (const std::string &e : events)
        named += e[0] == '!';
    // The number returned has to match the faults that reached the callback. Because the check
    // sits in this helper, it holds for every image decoded through it, not just for one test.
    EXPECT_EQ(faults, named);
    return events;
}

// Joins the pieces in the order given with nothing between them. Multirecords need that, since the
// next record starts straight after the data of the one before.
Bytes joinedBytes(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A multirecord: type, flags (version 2, end of list), length, the
// record's checksum, the header's checksum, the data.
Bytes record(uint8_t type, const Bytes &data, bool last)
{
    // The data's checksum goes in byte 3 and byte 4 is held at 0 until the four bytes before it
    // are known. The length is one byte, so data must stay within 255 bytes. For type 0xC0 with
    // data {1} as the last record this gives C0 82 01 FF 00.
    Bytes r = {type, uint8_t(0x02 | (last ? 0x80 : 0)), uint8_t(data.size()), negatedSum(data, 0, data.size()), 0};
    // Must come after the first four bytes are final, because it makes the five header bytes sum
    // to 0 modulo 256. For C0 82 01 FF the sum is 0x242, so the byte becomes 0xBE.
    r[4] = negatedSum(r, 0, 4);
    // The data is appended after both checksums are made; changing it later with with() leaves
    // byte 3 stale, which is how the record checksum case is built.
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// The common header and the areas after it, each where the header says;
// the multirecords (8-byte aligned) last.
Bytes image(const Bytes &chassis, const Bytes &board, const Bytes &product, const Bytes &multirecords = {})
{
    // Starts with eight zero bytes. An offset byte left at 0 means the area is absent, and byte 1,
    // the internal use area, stays that way in every image built here.
    Bytes img(8);
    img[0] = 0x01;
    // The order must match header bytes 2 to 5, because the loop index below picks both the area
    // and the offset byte that points to it.
    const Bytes *parts[] = {&chassis, &board, &product, &multirecords};
    for (int i = 0; i < 4; i++) {
        // An empty area takes no space and keeps its offset of 0, so the decoder is expected to
        // report nothing about it.
        if (parts[i]->empty())
            continue;
        // Offsets count in units of 8 bytes, so an area can start only on such a boundary. Without
        // the padding the division below would round down and point into the previous area.
        while (img.size() % 8)
            img.push_back(0);
        // One byte of offset reaches at most 255 * 8 = 2040, so the areas before the last one must
        // fit below that. The last area itself may run on further, as the endless record list
        // does.
        img[2 + i] = uint8_t(img.size() / 8);
        img.insert(img.end(), parts[i]->begin(), parts[i]->end());
    }
    // Computed last, once the offsets are in place, so that the eight bytes sum to 0 modulo 256.
    // An offset changed afterwards would show up as a header checksum fault instead of the fault a
    // case is after.
    img[7] = negatedSum(img, 0, 7);
    return img;
}

// The header alone, its checksum made good after the bytes given.
Bytes header(uint8_t version, uint8_t chassis, uint8_t board, uint8_t product, uint8_t multi)
{
    // Offsets are taken as given, without an area having to exist behind them, which lets a case
    // point past the end of the device. Byte 1 and the padding byte 6 stay 0.
    Bytes h = {version, 0, chassis, board, product, multi, 0, 0};
    h[7] = negatedSum(h, 0, 7);
    return h;
}

// A power supply record's 24 bytes: 500 W (flags above), 600 VA, 30 A
// for 5 ms, 90-140 V and 180-264 V, 47-63 Hz, 20 ms, power factor
// correction and hot swap, 600 W peak for 3 s, 16 RPS.
const Bytes kPowerSupply = {0xF4, 0x51, 0x58, 0x02, 30, 5,    0x28, 0x23, 0xB0, 0x36, 0x50, 0x46,
                            0x20, 0x67, 47,   63,   20, 0x0A, 0x58, 0x32, 0,    0,    0,    16};
// A DC output: output 3, not standby, -12 V nominal, -0.60 V and
// +0.60 V deviation, 100 mV ripple, 0 to 2000 mA.
const Bytes kDcOutput = {0x03, 0x50, 0xFB, 0xC4, 0xFF, 0x3C, 0x00, 0x64, 0x00, 0x00, 0x00, 0xD0, 0x07};

// Works on its own copy, so the shared constants are untouched. A size above the current one grows
// the bytes with zeros instead: an 8-byte header cut to 17 gets nine zero bytes, which puts an
// area at offset 2 * 8 = 16 on the very last byte.
Bytes cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Changes one byte of a copy and leaves every checksum as it was, so a case that wants a different
// fault has to adjust the checksum byte as well. The index is not checked and must lie inside the
// bytes.
Bytes with(Bytes bytes, size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

// The area helper takes the bytes between the length and the first field, then the fields. A
// chassis area has one such byte, its type, here 0x17; the third field comes after the two named
// ones and so is reported as an extra.
const Bytes kChassis = area({0x17}, {ascii("CH-1"), ascii("C0042"), ascii("X1")});
// Language 25, made a minute after 1996 began; binary, 6-bit packed and
// BCD plus fields, an empty FRU file ID, a custom field after them.
const Bytes kBoard = area({25, 1, 0, 0}, {{0x02, 0xDE, 0xAD},
                                          sixBit("IPMI"),
                                          {0x47, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD},
                                          ascii("P-1"),
                                          {0xC0},
                                          ascii("E1")});
// Seven named fields and one custom field, in the order the names are given out, so a field that
// is skipped or shifted changes every line after it. Language 3 has no name in the expected output
// and shows as its code.
const Bytes kProduct = area(
    {3}, {ascii("MF"), ascii("NM"), ascii("PN"), ascii("V1"), ascii("S1"), ascii("AT"), ascii("F.bin"), ascii("PX")});

// The type byte 0x17 is 23, the rack mount chassis. These lists hold what one area gives on its
// own, and cases join them in the order the decoder walks the image.
const std::vector<std::string> kChassisFields = {"Chassis Type=Rack Mount Chassis", "Chassis Part Number=CH-1",
                                                 "Chassis Serial=C0042", "Chassis Extra=X1"};
// Language 25 reads as English, just as 0 does. The binary field shows as hex digits. The serial's
// 0x47 is type 1 with 7 bytes, so 14 characters, where the nibbles A, B, C and D give a space,
// '-', '.' and '?'. The empty file ID has no line at all, although other named fields show even
// when empty.
const std::vector<std::string> kBoardFields = {
    "Board Language=English",      "Board Mfg Date=1996-01-01 00:01", "Board Mfg=dead", "Board Product=IPMI",
    "Board Serial=0123456789 -.?", "Board Part Number=P-1",           "Board Extra=E1"};
const std::vector<std::string> kProductFields = {
    "Product Language=code 3", "Product Manufacturer=MF",   "Product Name=NM",
    "Product Part Number=PN",  "Product Version=V1",        "Product Serial=S1",
    "Product Asset Tag=AT",    "Product FRU File ID=F.bin", "Product Extra=PX"};
// Positions matter: the flags are entry 9, and the flag cases replace it by index, so a line added
// above it must move those indices too. Values are little endian: F4 51 is 0x51F4, whose low 12
// bits are 500; 28 23 is 9000 hundredths, or 90.00 V; 58 32 is 0x3258, 3 s in the top four bits
// and 600 W below.
const std::vector<std::string> kPowerSupplyFields = {"Multirecord=type 0x00 (power supply), 24 bytes",
                                                     "PS Overall Capacity=500 W",
                                                     "PS Peak VA=600 VA",
                                                     "PS Inrush Current=30 A",
                                                     "PS Inrush Interval=5 ms",
                                                     "PS Input Voltage Range 1=90.00-140.00 V",
                                                     "PS Input Voltage Range 2=180.00-264.00 V",
                                                     "PS Input Frequency Range=47-63 Hz",
                                                     "PS AC Dropout Tolerance=20 ms",
                                                     "PS Flags=0x0a power factor correction hot swap",
                                                     "PS Peak Wattage=600 W for 3 s",
                                                     "PS Predictive Fail Tach=16 RPS"};
// Voltages are signed 16-bit counts of 10 mV: 50 FB is 0xFB50, or -1200, which gives -12.00 V, and
// C4 FF is -60, or -0.60 V. The first byte packs the output number with the standby flag in its
// top bit, so 0x81 means output 1 on standby.
const std::vector<std::string> kDcOutputFields = {"Multirecord=type 0x01 (DC output), 13 bytes",
                                                  "DC Output Number=3",
                                                  "DC Standby=no",
                                                  "DC Nominal Voltage=-12.00 V",
                                                  "DC Max Negative Deviation=-0.60 V",
                                                  "DC Max Positive Deviation=0.60 V",
                                                  "DC Ripple and Noise=100 mV",
                                                  "DC Min Current=0 mA",
                                                  "DC Max Current=2000 mA"};

// Also takes iterator ranges as parts, so a case can reuse a slice of an expected list, such as
// everything but its first line.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const std::vector<std::string> &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Used for fields of 63 bytes, where two characters per byte give an expected text of 126.
std::string repeated(const std::string &s, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; i++)
        all += s;
    return all;
}

// One image and the exact list it must give. An empty list is a real expectation: the header alone
// is valid and has nothing to report.
struct FruCase {
    std::string name;
    Bytes image;
    std::vector<std::string> events;
};

const std::vector<FruCase> &fruCases()
{
    // The image that most truncation and header cases derive from. It must be built before the
    // table, whose initialiser cuts and alters it.
    static const Bytes whole = image(kChassis, kBoard, kProduct,
                                     joinedBytes({record(0x00, kPowerSupply, false), record(0x01, kDcOutput, true)}));
    // Each case changes as little as it can, so that one cause explains the events. In "area
    // version 2" the version goes up by 1 and the checksum down by 1, so only the version is at
    // fault and the fields still show. In "field past the area" the type/length is at byte 6 of a
    // 16-byte area: 8 bytes end at byte 14, just before the checksum, while 9 would take the
    // checksum in. The text of those 8 bytes stops at the first NUL.
    static const std::vector<FruCase> cases = {
        {"every area and record", whole,
         joined({kChassisFields, kBoardFields, kProductFields, kPowerSupplyFields, kDcOutputFields})},
        {"no image", {}, {"!common header: truncated"}},
        {"a 7-byte image", cut(whole, 7), {"!common header: truncated"}},
        {"header checksum", with(whole, 7, uint8_t(whole[7] + 1)), {"!common header: checksum"}},
        {"header version 2", header(0x02, 0, 0, 0, 0), {"!common header: format version is not 1"}},
        {"header alone", header(0x01, 0, 0, 0, 0), {}},
        // An area's length byte of 0.
        {"area without length", image({}, with(kBoard, 1, 0), {}), {"!board info area: has no length"}},
        // An area that starts at the last byte, or whose length byte is
        // the last byte.
        {"area offset at the last byte",
         cut(header(0x01, 0, 2, 0, 0), 17),
         {"!board info area: starts past the device"}},
        {"area length at the last byte",
         with(cut(header(0x01, 0, 2, 0, 0), 18), 17, 1),
         {"!board info area: runs past the device"}},
        {"area past the device",
         cut(image({}, kBoard, {}), 8 + kBoard.size() - 1),
         {"!board info area: runs past the device"}},
        {"area checksum", image({}, with(kBoard, 2, 0), {}),
         joined({{"!board info area: checksum", "Board Language=English"},
                 {kBoardFields.begin() + 1, kBoardFields.end()}})},
        {"area version 2",
         image({}, {}, with(with(kProduct, 0, 0x02), kProduct.size() - 1, uint8_t(kProduct.back() - 1))),
         joined({{"!product info area: format version is not 1"}, kProductFields})},
        // The padding before the checksum reads as empty binary fields.
        {"no end of fields",
         image({}, area({0, 0, 0, 0}, {ascii("AB")}, false), {}),
         {"Board Language=English", "Board Mfg Date=unspecified", "Board Mfg=AB", "Board Product=", "Board Serial=",
          "Board Part Number=", "Board Extra=", "Board Extra=", "!board info area: no end-of-fields marker"}},
        {"field past the area",
         image({}, with(area({0, 0, 0, 0}, {ascii("AB")}), 6, 0xC0 | 9), {}),
         {"!board info area: checksum", "Board Language=English", "Board Mfg Date=unspecified",
          "!board info area: a field runs past the area"}},
        {"field up to the checksum",
         image({}, with(area({0, 0, 0, 0}, {ascii("AB")}), 6, 0xC0 | 8), {}),
         {"!board info area: checksum", "Board Language=English", "Board Mfg Date=unspecified", "Board Mfg=AB\xC1",
          "!board info area: no end-of-fields marker"}},
        {"chassis type 0x25", image(area({0x25}, {}), {}, {}), {"Chassis Type=type 0x25"}},
        {"chassis type 0x24", image(area({0x24}, {}), {}, {}), {"Chassis Type=Stick PC"}},
        {"chassis type 0x01", image(area({0x01}, {}), {}, {}), {"Chassis Type=Other"}},
        {"chassis type 0", image(area({0x00}, {}), {}, {}), {"Chassis Type=type 0x00"}},
        {"language 0 and a given file ID",
         image({}, area({0, 0, 0, 0}, {ascii("AA"), ascii("BB"), ascii("CC"), ascii("DD"), ascii("EE"), ascii("XX")}),
               {}),
         {"Board Language=English", "Board Mfg Date=unspecified", "Board Mfg=AA", "Board Product=BB", "Board Serial=CC",
          "Board Part Number=DD", "Board FRU File ID=EE", "Board Extra=XX"}},
        {"empty named fields",
         image({}, {}, area({1}, {{0xC0}, {0x00}, {0x40}, {0x80}})),
         {"Product Language=code 1",
          "Product Manufacturer=", "Product Name=", "Product Part Number=", "Product Version="}},
        {"6-bit packed, 5 characters",
         image({}, {}, area({0}, {sixBit("ABCDE")})),
         {"Product Language=English", "Product Manufacturer=ABCDE"}},
        // Multirecords.
        {"multirecord header past the device",
         cut(image({}, {}, {}, record(0xC0, {1}, true)), 12),
         {"!multirecord area: runs past the device"}},
        {"multirecord past the device",
         cut(image({}, {}, {}, record(0xC0, {1, 2, 3}, true)), 15),
         {"!multirecord area: a record runs past the device"}},
        {"multirecord header checksum",
         image({}, {}, {}, with(record(0xC0, {1}, true), 4, 0)),
         {"!multirecord area: record header checksum"}},
        {"multirecord checksum",
         image({}, {}, {}, with(record(0x00, kPowerSupply, true), 5, 0)),
         {"Multirecord=type 0x00 (power supply), 24 bytes", "!multirecord area: record checksum"}},
        {"power supply a byte short",
         image({}, {}, {}, record(0x00, cut(kPowerSupply, 23), true)),
         {"Multirecord=type 0x00 (power supply), 23 bytes", "!power supply record: too short"}},
        {"DC output a byte short",
         image({}, {}, {}, record(0x01, cut(kDcOutput, 12), true)),
         {"Multirecord=type 0x01 (DC output), 12 bytes", "!DC output record: too short"}},
        {"DC standby, +3.3 V",
         image({}, {}, {}, record(0x01, with(with(with(kDcOutput, 0, 0x81), 1, 0x4A), 2, 0x01), true)),
         {"Multirecord=type 0x01 (DC output), 13 bytes", "DC Output Number=1", "DC Standby=yes",
          "DC Nominal Voltage=3.30 V", "DC Max Negative Deviation=-0.60 V", "DC Max Positive Deviation=0.60 V",
          "DC Ripple and Noise=100 mV", "DC Min Current=0 mA", "DC Max Current=2000 mA"}},
        {"other record types",
         image({}, {}, {}, joinedBytes({record(0xC0, {1, 2, 3}, false), record(0x02, {}, true)})),
         {"Multirecord=type 0xc0, 3 bytes", "Multirecord=type 0x02, 0 bytes"}},
        {"power supply flags", image({}, {}, {}, record(0x00, with(kPowerSupply, 17, 0x05), true)),
         joined({{kPowerSupplyFields.begin(), kPowerSupplyFields.begin() + 9},
                 {"PS Flags=0x05 predictive failure autoswitch"},
                 {kPowerSupplyFields.begin() + 10, kPowerSupplyFields.end()}})},
        {"power supply flags, others", image({}, {}, {}, record(0x00, with(kPowerSupply, 17, 0x09), true)),
         joined({{kPowerSupplyFields.begin(), kPowerSupplyFields.begin() + 9},
                 {"PS Flags=0x09 predictive failure hot swap"},
                 {kPowerSupplyFields.begin() + 10, kPowerSupplyFields.end()}})},
        // The end of the list is its flag's top bit alone, whatever the
        // record's format version below it.
        {"records of format version 1",
         image({}, {}, {},
               joinedBytes({with(with(record(0xC0, {1}, false), 1, 0x01), 4, uint8_t(-(0xC0 + 0x01 + 1 + 0xFF))),
                            record(0xC1, {}, true)})),
         {"Multirecord=type 0xc0, 1 bytes", "Multirecord=type 0xc1, 0 bytes"}},
        // The longest fields of each encoding, and 6-bit packing past its
        // first groups.
        {"longest fields",
         image({}, {},
               area({0}, {joinedBytes({{0x3F}, Bytes(63, 0xAB)}), joinedBytes({{0x7F}, Bytes(63, 0x19)}),
                          sixBit("A1B2C3D4E5F6G7H8"), ascii(std::string(63, 'z'))})),
         {"Product Language=English", "Product Manufacturer=" + repeated("ab", 63),
          "Product Name=" + repeated("19", 63), "Product Part Number=A1B2C3D4E5F6G7H8",
          "Product Version=" + std::string(63, 'z')}},
        // A file ID of one byte shows; the board's date in all three bytes.
        {"one-byte file ID and a date",
         image({}, area({0, 0x5A, 0x59, 0xE2}, {ascii("AA"), ascii("BB"), ascii("CC"), ascii("DD"), {0x01, 0x07}}), {}),
         {"Board Language=English", "Board Mfg Date=2024-03-15 09:30", "Board Mfg=AA", "Board Product=BB",
          "Board Serial=CC", "Board Part Number=DD", "Board FRU File ID=07"}},
    };
    // A reference to a static, so the rows stay valid for as long as the parameterised tests run.
    return cases;
}

using FruImage = hrxtest::Cases<FruCase>;
// The table is read while tests are being registered, before main runs any of them, so building it
// must not depend on test set-up.
INSTANTIATE_TEST_SUITE_P(Decode, FruImage, hrxtest::rows(fruCases()), hrxtest::CaseName());

// Compares whole lists, so a missing, extra or reordered event fails as much as a wrong one. The
// helper adds its own check that the returned count agrees with the faults seen.
TEST_P(FruImage, GivesExactlyItsFieldsAndFaults)
{
    EXPECT_EQ(decode(row().image), row().events);
}

TEST(FruImageNoVisitor, CountsTheFaultsAlone)
{
    // Two independent faults in two areas: the board's language byte changed without its checksum,
    // and the product's version changed with its checksum made good. Decoding has to go on after
    // the first to find the second.
    const Bytes bad = image({}, with(kBoard, 2, 0),
                            with(with(kProduct, 0, 0x02), kProduct.size() - 1, uint8_t(kProduct.back() - 1)));
    // With no visitor the return value is the whole result, so the count must not depend on
    // callbacks being there.
    EXPECT_EQ(hrxdecode_fru(bad.data(), bad.size(), nullptr), 2u);
    // A visitor whose callbacks are both null is a different path from no visitor: each pointer
    // has to be tested before it is called.
    const hrxdecode_fru_visitor empty = {nullptr, nullptr, nullptr};
    EXPECT_EQ(hrxdecode_fru(bad.data(), bad.size(), &empty), 2u);
    // A null image with a plausible size counts as one fault, the same number as a truncated
    // header gives, and must not be read.
    EXPECT_EQ(hrxdecode_fru(nullptr, 8, nullptr), 1u);
}

// A list that never ends stops after 256 records, saying so.
TEST(FruImageEndless, StopsAfterTheLastRecordItReads)
{
    // Each record is a 5-byte header without data and without the end flag, so the 257 records
    // take 1285 bytes and one more than the limit is really present. The decoder therefore stops
    // because of its limit and not because the image ran out.
    Bytes records;
    for (int i = 0; i < 257; i++) {
        const Bytes r = record(0xC0, {}, false);
        records.insert(records.end(), r.begin(), r.end());
    }
    const std::vector<std::string> events = decode(image({}, {}, {}, records));
    // 256 record lines plus one fault. This has to be an ASSERT, because the indices below would
    // be outside a shorter list.
    ASSERT_EQ(events.size(), 257u);
    // The last record within the limit is still reported, and the fault follows it, so neither
    // replaces the other.
    EXPECT_EQ(events[255], "Multirecord=type 0xc0, 0 bytes");
    EXPECT_EQ(events[256], "!multirecord area: no end-of-list record");
}

// ---- Readings ---------------------------------------------------------------

// A full sensor record of size bytes (30: up to the factors) with the
// analog format, linearisation, M, B, and the exponents given; M and B
// are 10-bit two's complement, the exponents 4-bit.
Bytes fullRecord(unsigned format, uint8_t linearisation, int m, int b, int rExp, int bExp, size_t size = 30)
{
    // At least 30 bytes whatever size is asked for, so the writes up to byte 29 stay inside the
    // vector; the last step cuts a shorter record down.
    Bytes r(size < 30 ? 30 : size);
    r[3] = 0x01;
    // The length byte counts what follows the 5-byte header: a 30-byte record says 25. It is
    // derived from the requested size, so a shortened record is consistent with itself and is
    // refused for lacking the factors.
    r[4] = uint8_t(size - 5);
    // The format takes the top two bits, where 3 means that there is no analog reading. The units
    // bits below stay 0.
    r[20] = uint8_t(format << 6);
    r[23] = linearisation;
    // The low eight bits of a 10-bit number; the top two go in the next byte. M = -512 is 0x200 in
    // 10 bits, so this byte is 0 and the next one is 0x80 | 0x15 = 0x95.
    r[24] = uint8_t(m);
    // The low six bits are deliberately not 0: a decoder that fails to mask them would get a wrong
    // M, which zeros there would hide.
    r[25] = uint8_t((m >> 8 & 0x03) << 6 | 0x15);  // the tolerance's bits below
    r[26] = uint8_t(b);
    // For B = -3, which is 0x3FD in 10 bits, this gives 0xC0 | 0x2A = 0xEA after a low byte of
    // 0xFD.
    r[27] = uint8_t((b >> 8 & 0x03) << 6 | 0x2A);  // the accuracy's bits below
    // Masking keeps the two's complement nibble of a negative exponent: -2 becomes 0xE, so
    // exponents of -2 and 0 give 0xE0. The range is -8 to 7.
    r[29] = uint8_t((rExp & 0x0F) << 4 | (bExp & 0x0F));
    // Comes last so that a size of 29 drops just the exponents byte and leaves every other factor
    // in place.
    r.resize(size);
    return r;
}

// Converts raw with exactly the record's bytes, in a block of their own.
int convert(const Bytes &record, uint8_t raw, double *value)
{
    // Copied even though the caller already has a vector, because a vector that was cut keeps its
    // larger allocation and a read past its end would go unnoticed.
    const Bytes exact(record);
    return hrxdecode_reading(exact.data(), exact.size(), raw, value);
}

// The members from format to bExp follow the order of fullRecord's parameters, so a row can be
// read as the call it makes.
struct ReadingCase {
    const char *name;
    unsigned format;
    uint8_t linearisation;
    int m, b, rExp, bExp;
    uint8_t raw;
    double value;
};

// y = M x + B 10^Bexp, times 10^Rexp, then linearised: x = 4, M = 2 give
// y = 8 before each formula.
const ReadingCase kReadings[] = {
    {"linear", 0, 0, 2, 0, 0, 0, 4, 8.0},
    {"ln", 0, 1, 2, 0, 0, 0, 4, std::log(8.0)},
    {"log10", 0, 2, 2, 0, 0, 0, 4, std::log10(8.0)},
    {"log2", 0, 3, 2, 0, 0, 0, 4, 3.0},
    {"e", 0, 4, 2, 0, 0, 0, 4, std::exp(8.0)},
    {"exp10", 0, 5, 2, 0, 0, 0, 4, 1e8},
    {"exp2", 0, 6, 2, 0, 0, 0, 4, 256.0},
    {"1 over x", 0, 7, 2, 0, 0, 0, 4, 0.125},
    {"sqr", 0, 8, 2, 0, 0, 0, 4, 64.0},
    {"cube", 0, 9, 2, 0, 0, 0, 4, 512.0},
    {"sqrt", 0, 10, 2, 0, 0, 0, 4, std::sqrt(8.0)},
    {"cube root", 0, 11, 2, 0, 0, 0, 4, 2.0},
    {"linearisation's top bit ignored", 0, 0x83, 2, 0, 0, 0, 4, 3.0},
    // The factors and exponents.
    {"B with a negative exponent", 0, 0, 1, 5, 0, -1, 10, 10.5},
    {"B with a positive exponent", 0, 0, 1, 3, 0, 2, 10, 310.0},
    {"negative B", 0, 0, 1, -3, 0, 0, 10, 7.0},
    {"B at its least", 0, 0, 0, -512, 0, 0, 10, -512.0},
    {"B at its most", 0, 0, 0, 511, 0, 0, 10, 511.0},
    {"negative M", 0, 0, -1, 0, 0, 0, 10, -10.0},
    {"M at its least", 0, 0, -512, 0, 0, 0, 1, -512.0},
    {"M at its most", 0, 0, 511, 0, 0, 0, 1, 511.0},
    {"R exponent minus 2", 0, 0, 5, 0, -2, 0, 200, 10.0},
    {"R exponent 7", 0, 0, 1, 0, 7, 0, 3, 3e7},
    {"R exponent minus 8", 0, 0, 1, 0, -8, 0, 100, 1e-6},
    {"B exponent minus 8", 0, 0, 0, 100, 0, -8, 0, 1e-6},
    {"R and B exponents", 0, 0, 3, 7, -1, 1, 10, 10.0},
    // The analog formats.
    {"unsigned 255", 0, 0, 1, 0, 0, 0, 0xFF, 255.0},
    {"1s complement minus 1", 1, 0, 1, 0, 0, 0, 0xFE, -1.0},
    {"1s complement minus 127", 1, 0, 1, 0, 0, 0, 0x80, -127.0},
    {"1's complement 127", 1, 0, 1, 0, 0, 0, 0x7F, 127.0},
    {"1s complement minus 0", 1, 0, 1, 0, 0, 0, 0xFF, 0.0},
    {"2s complement minus 2", 2, 0, 1, 0, 0, 0, 0xFE, -2.0},
    {"2s complement minus 128", 2, 0, 1, 0, 0, 0, 0x80, -128.0},
    {"2's complement 127", 2, 0, 1, 0, 0, 0, 0x7F, 127.0},
};

using Reading = hrxtest::Cases<ReadingCase>;
// The factor rows isolate one step each, and "R and B exponents" joins them: (3 * 10 + 7 * 10^1) *
// 10^-1 = 10. The format rows separate the two signed readings of a byte: 0xFE is -1 in 1s
// complement and -2 in 2s complement, and 0xFF is a minus zero that must come out as 0.
INSTANTIATE_TEST_SUITE_P(Decode, Reading, hrxtest::rows(kReadings), hrxtest::CaseName());

TEST_P(Reading, IsConvertedByTheRecordsFactors)
{
    const ReadingCase &c = row();
    // A value that no row expects, so a call that reports success without storing anything fails
    // the comparison.
    double value = -99;
    // Stops here if the record is refused, since the value would then say nothing about the
    // conversion.
    ASSERT_EQ(convert(fullRecord(c.format, c.linearisation, c.m, c.b, c.rExp, c.bExp), c.raw, &value), 0);
    // The relative part covers the rounding of logarithms and powers over a wide range: 3e7 gets a
    // margin of about 3e-5. The absolute part is there for an expected value of 0, where the
    // relative part vanishes, and is still tiny beside the smallest expected value, 1e-6.
    EXPECT_NEAR(value, c.value, std::fabs(c.value) * 1e-12 + 1e-15);
}

TEST(ReadingRefused, WhereTheRecordCannotConvertIt)
{
    double value = -99;
    // The control: each refused record below differs from it in one respect, so its success shows
    // that this one respect is the reason for the refusal.
    const Bytes good = fullRecord(0, 0, 1, 0, 0, 0);
    ASSERT_EQ(convert(good, 1, &value), 0);
    // One byte more than the factors need is accepted as well, so the size is a lower bound and
    // not an exact match.
    EXPECT_EQ(convert(fullRecord(0, 0, 1, 0, 0, 0, 31), 1, &value), 0);
    // The reasons differ in kind: a format or linearisation that gives no formula, a record that
    // ends at byte 28 while the exponents are at 29, and record types whose same offsets hold
    // something other than factors.
    struct {
        const char *name;
        Bytes record;
    } refused[] = {
        {"no analog reading", fullRecord(3, 0, 1, 0, 0, 0)},
        {"non-linear", fullRecord(0, 0x70, 1, 0, 0, 0)},
        {"a linearisation of no formula", fullRecord(0, 12, 1, 0, 0, 0)},
        {"one byte short of the factors", fullRecord(0, 0, 1, 0, 0, 0, 29)},
        {"a compact record", with(fullRecord(0, 0, 1, 0, 0, 0), 3, 0x02)},
        {"an event-only record", with(fullRecord(0, 0, 1, 0, 0, 0), 3, 0x03)},
    };
    for (const auto &r : refused) {
        // Reset on each pass, so that a value written by one record cannot be blamed on the next.
        value = -99;
        EXPECT_EQ(convert(r.record, 1, &value), -1) << r.name;
        // A refusal must leave the caller's value alone, not just return -1.
        EXPECT_EQ(value, -99) << r.name;
    }
    // A good record and no place for the result: the null check has to come before the store.
    EXPECT_EQ(hrxdecode_reading(good.data(), good.size(), 1, nullptr), -1);
    EXPECT_EQ(hrxdecode_reading(nullptr, 30, 1, &value), -1);
}

// The names run from 0 to 92 without a terminator that a caller could see, so 93 checks the first
// code past the end and 255 the largest one that a record's byte can hold.
TEST(UnitName, IsIpmisNameOrNone)
{
    EXPECT_STREQ(hrxdecode_unit_name(0), "unspecified");
    EXPECT_STREQ(hrxdecode_unit_name(1), "degrees C");
    EXPECT_STREQ(hrxdecode_unit_name(4), "Volts");
    EXPECT_STREQ(hrxdecode_unit_name(18), "RPM");
    EXPECT_STREQ(hrxdecode_unit_name(92), "grams");
    EXPECT_EQ(hrxdecode_unit_name(93), nullptr);
    EXPECT_EQ(hrxdecode_unit_name(255), nullptr);
}

// ---- Sensor data records ----------------------------------------------------

// A record of the type given, size bytes, its length byte set, with the
// bytes given at their offsets (IPMI's, counted from 0).
Bytes sdr(uint8_t type, size_t size, std::initializer_list<std::pair<size_t, uint8_t>> bytes = {})
{
    // Zero-filled, so each byte not listed reads as 0, which for a share count or a unit is itself
    // a meaningful value.
    Bytes r(size);
    // The size guards allow records shorter than the header, which some cases need; without them a
    // small record would be written past its end.
    if (size > 3)
        r[3] = type;
    // Written before the listed bytes, so a case could override the type or length by naming
    // offset 3 or 4.
    if (size > 4)
        r[4] = uint8_t(size - 5);
    // Offsets are not checked here, so each must be smaller than the size given.
    for (const auto &b : bytes)
        r[b.first] = b.second;
    return r;
}

// A record with an ID string at the offset of its type/length byte.
Bytes named(uint8_t type, size_t typeLengthAt, const std::string &id,
            std::initializer_list<std::pair<size_t, uint8_t>> bytes = {})
{
    // Sized so that the record ends with the last character of the ID, with no terminator after
    // it. A decoder that looks for a NUL instead of using the length would run off the block.
    Bytes r = sdr(type, typeLengthAt + 1 + id.size(), bytes);
    // The top bits 11 mark 8-bit text and the length sits below them, so the ID must be short
    // enough not to spill into the bits above; the longest one here has 9 characters, giving 0xC9.
    r[typeLengthAt] = uint8_t(0xC0 | id.size());
    // The cast keeps the iterator arithmetic in a signed type, since typeLengthAt is unsigned.
    std::copy(id.begin(), id.end(), r.begin() + long(typeLengthAt) + 1);
    return r;
}

// Holds a record of its own for each row, so a row can use a shared record, a cut copy of one, or
// a small record made for that row alone.
struct FieldCase {
    const char *name;
    Bytes record;
    hrxdecode_sdr_field_id field;
    int value;  // -1: no such field
};

// Packed bytes are chosen so that neighbouring subfields differ, which exposes a wrong shift or
// mask. Byte 20, 0xAB, splits into 2, 5, 1 and 1. The length byte is 64 - 5 = 59. Byte 9 has its
// top bit set to show that it is dropped from the instance number.
const Bytes kFull = sdr(0x01, 64, {{0, 0x34},  {1, 0x12},  {2, 0x51},  {5, 0x20},  {6, 0x03},  {7, 0x41},  {8, 0x07},
                                   {9, 0x85},  {12, 0x02}, {13, 0x01}, {20, 0xAB}, {21, 0x04}, {22, 0x16}, {23, 0x83},
                                   {24, 0x9C}, {25, 0xC5}, {26, 0x11}, {27, 0x4A}, {28, 0xB8}, {29, 0xE3}, {47, 0x48}});
// Shares the sensor number and type offsets with a full record but has its sharing bytes at 23 and
// 24, where a full record keeps linearisation and M. Byte 24, 0x85, has its top bit set, so the
// offset must come out as 5.
const Bytes kCompact = sdr(
    0x02, 48, {{7, 0x30}, {12, 0x08}, {13, 0x6F}, {20, 0x01}, {21, 0x12}, {23, 0x1C}, {24, 0x85}, {31, 0xC4}});
// The sensor type is at byte 10 here and not at 12, and the share count takes byte 12, so using a
// full record's layout would give plausible but wrong numbers.
const Bytes kEventOnly = sdr(0x03, 24, {{7, 0x50}, {10, 0x23}, {11, 0x6F}, {12, 0x13}, {13, 0x02}, {16, 0xC3}});

const FieldCase kFields[] = {
    {"record ID", kFull, HRXDECODE_SDR_RECORD_ID, 0x1234},
    {"version", kFull, HRXDECODE_SDR_VERSION, 0x51},
    {"record type", kFull, HRXDECODE_SDR_RECORD_TYPE, 0x01},
    {"record length", kFull, HRXDECODE_SDR_RECORD_LENGTH, 59},
    {"owner ID", kFull, HRXDECODE_SDR_OWNER_ID, 0x20},
    {"owner LUN", kFull, HRXDECODE_SDR_OWNER_LUN, 3},
    {"full sensor number", kFull, HRXDECODE_SDR_SENSOR_NUMBER, 0x41},
    {"entity ID", kFull, HRXDECODE_SDR_ENTITY_ID, 7},
    {"entity instance without its top bit", kFull, HRXDECODE_SDR_ENTITY_INSTANCE, 5},
    {"full sensor type", kFull, HRXDECODE_SDR_SENSOR_TYPE, 0x02},
    {"full event type", kFull, HRXDECODE_SDR_EVENT_TYPE, 0x01},
    {"analog format", kFull, HRXDECODE_SDR_ANALOG_FORMAT, 2},  // 0xAB: 10 101 01 1
    {"rate unit", kFull, HRXDECODE_SDR_RATE_UNIT, 5},
    {"modifier use", kFull, HRXDECODE_SDR_MODIFIER_USE, 1},
    {"percentage", kFull, HRXDECODE_SDR_PERCENTAGE, 1},
    {"base unit", kFull, HRXDECODE_SDR_BASE_UNIT, 4},
    {"modifier unit", kFull, HRXDECODE_SDR_MODIFIER_UNIT, 22},
    {"linearisation without its top bit", kFull, HRXDECODE_SDR_LINEARIZATION, 3},
    {"M", kFull, HRXDECODE_SDR_M, 0x9C},
    {"M's bits 9..8", kFull, HRXDECODE_SDR_M_HIGH, 3},  // 0xC5: 11 000101
    {"tolerance", kFull, HRXDECODE_SDR_TOLERANCE, 5},
    {"B", kFull, HRXDECODE_SDR_B, 0x11},
    {"B's bits 9..8", kFull, HRXDECODE_SDR_B_HIGH, 1},  // 0x4A: 01 001010
    {"accuracy", kFull, HRXDECODE_SDR_ACCURACY, 10},
    {"accuracy's bits 9..6", kFull, HRXDECODE_SDR_ACCURACY_HIGH, 0xB},  // 0xB8: 1011 10 00
    {"accuracy exponent", kFull, HRXDECODE_SDR_ACCURACY_EXPONENT, 2},
    {"R exponent", kFull, HRXDECODE_SDR_R_EXPONENT, 0xE},
    {"B exponent", kFull, HRXDECODE_SDR_B_EXPONENT, 3},
    {"full ID type", kFull, HRXDECODE_SDR_ID_TYPE, 1},  // 0x48: 01 0 01000
    {"full ID length", kFull, HRXDECODE_SDR_ID_LENGTH, 8},
    {"no share count in a full record", kFull, HRXDECODE_SDR_SHARE_COUNT, -1},
    {"compact sensor number", kCompact, HRXDECODE_SDR_SENSOR_NUMBER, 0x30},
    {"compact sensor type", kCompact, HRXDECODE_SDR_SENSOR_TYPE, 0x08},
    {"compact share count", kCompact, HRXDECODE_SDR_SHARE_COUNT, 0xC},  // 0x1C: 00 01 1100
    {"compact modifier type", kCompact, HRXDECODE_SDR_MODIFIER_TYPE, 1},
    {"compact modifier offset", kCompact, HRXDECODE_SDR_MODIFIER_OFFSET, 5},
    {"compact base unit", kCompact, HRXDECODE_SDR_BASE_UNIT, 0x12},
    {"compact ID length", kCompact, HRXDECODE_SDR_ID_LENGTH, 4},
    {"no analog format in a compact record", kCompact, HRXDECODE_SDR_ANALOG_FORMAT, -1},
    {"no M in a compact record", kCompact, HRXDECODE_SDR_M, -1},
    {"event-only sensor type", kEventOnly, HRXDECODE_SDR_SENSOR_TYPE, 0x23},
    {"event-only event type", kEventOnly, HRXDECODE_SDR_EVENT_TYPE, 0x6F},
    {"event-only share count", kEventOnly, HRXDECODE_SDR_SHARE_COUNT, 3},
    {"event-only modifier offset", kEventOnly, HRXDECODE_SDR_MODIFIER_OFFSET, 2},
    {"event-only ID length", kEventOnly, HRXDECODE_SDR_ID_LENGTH, 3},
    {"no units in an event-only record", kEventOnly, HRXDECODE_SDR_BASE_UNIT, -1},
    {"generic locator entity", sdr(0x10, 20, {{12, 0x1E}}), HRXDECODE_SDR_ENTITY_ID, 0x1E},
    {"generic locator ID length", sdr(0x10, 20, {{15, 0xC2}}), HRXDECODE_SDR_ID_LENGTH, 2},
    {"FRU locator ID length", sdr(0x11, 20, {{15, 0xC5}}), HRXDECODE_SDR_ID_LENGTH, 5},
    {"MC locator entity instance", sdr(0x12, 20, {{13, 0x61}}), HRXDECODE_SDR_ENTITY_INSTANCE, 0x61},
    {"MC locator ID length", sdr(0x12, 20, {{15, 0xC7}}), HRXDECODE_SDR_ID_LENGTH, 7},
    {"no sensor number in a locator", sdr(0x12, 20, {{7, 0x41}}), HRXDECODE_SDR_SENSOR_NUMBER, -1},
    {"an OEM record's header", sdr(0xC0, 9), HRXDECODE_SDR_RECORD_LENGTH, 4},
    {"nothing else of an OEM record", sdr(0xC0, 40, {{7, 0x41}}), HRXDECODE_SDR_SENSOR_NUMBER, -1},
    // The record's own size bounds every field.
    {"a field in the last byte", cut(kFull, 14), HRXDECODE_SDR_EVENT_TYPE, 0x01},
    {"a record that ends before the field", cut(kFull, 13), HRXDECODE_SDR_EVENT_TYPE, -1},
    {"one byte short of the ID type/length", cut(kFull, 47), HRXDECODE_SDR_ID_LENGTH, -1},
    {"a record ID's second byte missing", cut(kFull, 1), HRXDECODE_SDR_RECORD_ID, -1},
    {"a header field of a record too short for its type", cut(kFull, 3), HRXDECODE_SDR_VERSION, 0x51},
    {"a record too short for its type", cut(kFull, 3), HRXDECODE_SDR_SENSOR_NUMBER, -1},
    {"a field of no name", kFull, hrxdecode_sdr_field_id(33), -1},
};

using SdrField = hrxtest::Cases<FieldCase>;
// Fields come back as raw unsigned bits: the R exponent is 0xE and not -2, and M is in two parts
// that the caller joins. The cut rows keep a length byte of 59 while the buffer is shorter, so the
// size passed in decides. A 3-byte record still gives its version at byte 2, but without a type
// byte nothing specific to a type can be found.
INSTANTIATE_TEST_SUITE_P(Decode, SdrField, hrxtest::rows(kFields), hrxtest::CaseName());

// The table's -1 stands for a refusal and is no possible field value, since fields are unsigned.
TEST_P(SdrField, IsReadWhereTheRecordsTypeKeepsIt)
{
    const Bytes exact(row().record);
    // A marker that no row expects, used both ways: it must survive a refusal and be replaced on
    // success.
    unsigned value = 0xDEAD;
    const int rc = hrxdecode_sdr_field(exact.data(), exact.size(), row().field, &value);
    // Tested before the cast to unsigned below, which would turn -1 into a large number that looks
    // like a value.
    if (row().value < 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(value, 0xDEADu);
    } else {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(value, unsigned(row().value));
    }
}

// The sizes passed are long enough for the field asked for, so the refusal can come only from the
// null pointer.
TEST(SdrFieldRefused, WithoutARecordOrAPlaceForTheValue)
{
    unsigned value;
    EXPECT_EQ(hrxdecode_sdr_field(nullptr, 64, HRXDECODE_SDR_RECORD_TYPE, &value), -1);
    EXPECT_EQ(hrxdecode_sdr_field(kFull.data(), kFull.size(), HRXDECODE_SDR_RECORD_TYPE, nullptr), -1);
}

// A text call's result (its length, or -1) and what it wrote.
struct Written {
    // The full length of the text without its NUL, even when the buffer was too small, in the way
    // snprintf reports it.
    int length;
    std::string text;
    // Lets one EXPECT_EQ check both parts, so a right length with a wrong text fails too.
    bool operator==(const Written &o) const { return length == o.length && text == o.text; }
};

// Makes a failed comparison print the length and the text instead of raw bytes. It stands in the
// same namespace as the type so that the test library can find it.
std::ostream &operator<<(std::ostream &os, const Written &w)
{
    return os << w.length << " \"" << w.text << "\"";
}

// Calls decode with exactly the record's bytes and a buffer of capacity
// bytes that lies in a block of its own size (filled, to show that the
// text is terminated whatever the result).
template <typename Decode>
Written written(const Bytes &record, size_t capacity, Decode decode)
{
    // The ID strings have no terminator, so a read past the last character falls outside this
    // block.
    const Bytes exact(record);
    // Filled with 'x' because a zeroed buffer would look terminated even if the call wrote no NUL.
    std::vector<char> buffer(capacity, 'x');
    // A capacity of 0 goes with a null buffer, so that case also shows that a caller can ask for
    // the length alone.
    const int n = decode(exact.data(), exact.size(), capacity ? buffer.data() : nullptr, capacity);
    // The string is read up to its NUL, so a missing terminator either leaves the filler in the
    // text or runs off the buffer. With no capacity there is nothing to read and the text counts
    // as empty.
    return {n, capacity ? std::string(buffer.data()) : std::string()};
}

// One record and capacity serve two calls, since the instance name is built from the ID string and
// the two should be cut and refused consistently.
struct TextCase {
    const char *name;
    Bytes record;
    // Counted from 0 within the record's share count, not the number that appears in the name:
    // that is this value plus the modifier offset.
    unsigned instance;  // hrxdecode_sdr_instance_name's
    size_t capacity;
    Written id, instanceName;
};

// A refusal must also leave an empty string in the buffer. Comparing the text makes that part of
// each row that expects it, and not just the -1.
const Written kNone = {-1, ""};

const TextCase kTexts[] = {
    {"full", named(0x01, 47, "CPU Temp"), 0, 64, {8, "CPU Temp"}, {8, "CPU Temp"}},
    {"compact, not shared", named(0x02, 31, "PSU", {{23, 0x01}}), 0, 64, {3, "PSU"}, {3, "PSU"}},
    {"compact, numeric from 1", named(0x02, 31, "PSU", {{23, 0x02}, {24, 0x01}}), 1, 64, {3, "PSU"}, {5, "PSU 2"}},
    {"an ID string that ends in a space", named(0x02, 31, "Fan ", {{23, 0x03}}), 2, 64, {4, "Fan "}, {5, "Fan 2"}},
    {"an empty ID string", named(0x02, 31, "", {{23, 0x04}, {24, 0x02}}), 1, 64, {0, ""}, {1, "3"}},
    {"alphabetic, the first", named(0x02, 31, "DIMM", {{23, 0x12}}), 0, 64, {4, "DIMM"}, {6, "DIMM A"}},
    {"alphabetic past Z", named(0x02, 31, "Bank", {{23, 0x12}, {24, 25}}), 1, 64, {4, "Bank"}, {7, "Bank AA"}},
    {"alphabetic past AZ", named(0x02, 31, "Bank", {{23, 0x12}, {24, 51}}), 1, 64, {4, "Bank"}, {7, "Bank BA"}},
    {"the modifier offset's top bit ignored",
     named(0x02, 31, "C", {{23, 0x02}, {24, 0x81}}),
     0,
     64,
     {1, "C"},
     {3, "C 1"}},
    {"numeric, three digits", named(0x02, 31, "S", {{23, 0x0F}, {24, 127}}), 14, 64, {1, "S"}, {5, "S 141"}},
    {"event-only", named(0x03, 16, "CPU", {{12, 0x02}, {13, 0x03}}), 1, 64, {3, "CPU"}, {5, "CPU 4"}},
    {"an instance past the share count", named(0x02, 31, "PSU", {{23, 0x02}}), 2, 64, {3, "PSU"}, kNone},
    {"generic locator", named(0x10, 15, "Bus"), 0, 64, {3, "Bus"}, kNone},
    {"FRU locator", named(0x11, 15, "Board FRU"), 0, 64, {9, "Board FRU"}, kNone},
    {"MC locator", named(0x12, 15, "BMC"), 0, 64, {3, "BMC"}, kNone},
    {"entity association", sdr(0x08, 20), 0, 64, kNone, kNone},
    {"a record that ends before its ID string", cut(named(0x02, 31, "PSU", {{23, 0x02}}), 31), 0, 64, kNone, {1, "0"}},
    {"an ID string cut by the record's end", cut(named(0x01, 47, "Watchdog"), 51), 0, 64, {3, "Wat"}, {3, "Wat"}},
    {"an ID string up to its NUL", with(named(0x01, 47, "Watchdog"), 50, 0), 0, 64, {2, "Wa"}, {2, "Wa"}},
    // Cut to the caller's buffer, the whole length reported.
    {"cut into 3 bytes", named(0x02, 31, "PSU", {{23, 0x02}, {24, 10}}), 1, 3, {3, "PS"}, {6, "PS"}},
    {"cut into 1 byte", named(0x01, 47, "CPU"), 0, 1, {3, ""}, {3, ""}},
    {"no buffer", named(0x01, 47, "CPU"), 0, 0, {3, ""}, {3, ""}},
    {"exactly its size", named(0x01, 47, "CPU"), 0, 4, {3, "CPU"}, {3, "CPU"}},
};

using SdrText = hrxtest::Cases<TextCase>;
// The suffix appears only when the sensor is shared. Numeric: offset 127 plus instance 14 gives "S
// 141". Alphabetic counts like spreadsheet columns: 25 + 1 = 26 gives AA and 51 + 1 = 52 gives BA.
// A space is put in unless the ID is empty or already ends in one. With offset 10 and instance 1
// the name is "PSU 11", so 3 bytes hold "PS" while the length is still 6.
INSTANTIATE_TEST_SUITE_P(Decode, SdrText, hrxtest::rows(kTexts), hrxtest::CaseName());

TEST_P(SdrText, IdStringAndInstanceName)
{
    const TextCase &c = row();
    // Fits the helper directly, as this call takes just a record and a buffer.
    EXPECT_EQ(written(c.record, c.capacity, hrxdecode_sdr_id_string), c.id);
    // The instance name takes one more argument than the helper passes, so the lambda binds the
    // row's instance and hands the rest on.
    EXPECT_EQ(written(c.record, c.capacity,
                      [&](const uint8_t *r, size_t n, char *b, size_t cap) {
                          return hrxdecode_sdr_instance_name(r, n, c.instance, b, cap);
                      }),
              c.instanceName);
}

// The count is how many instance numbers are usable, which is what a caller would loop over before
// asking for names.
struct ShareCase {
    const char *name;
    Bytes record;
    unsigned count;
};

const ShareCase kShares[] = {
    {"full", sdr(0x01, 48), 1},
    {"compact of 4", sdr(0x02, 32, {{23, 0x04}}), 4},
    {"compact of 15, alphabetic", sdr(0x02, 32, {{23, 0x1F}}), 15},
    {"compact of 0", sdr(0x02, 32), 1},
    {"compact cut before its modifier offset", sdr(0x02, 24, {{23, 0x04}}), 1},
    {"event-only of 3", sdr(0x03, 17, {{12, 0x03}}), 3},
    {"event-only cut before its modifier offset", sdr(0x03, 13, {{12, 0x03}}), 1},
    {"a locator", sdr(0x11, 20), 0},
    {"a record that ends before its sensor number", sdr(0x02, 7), 0},
};

using SdrShare = hrxtest::Cases<ShareCase>;
// A share count of 0 still means one sensor, and so does a record that ends before its modifier
// offset, even when its count says 4. A record that is no sensor gives 0, and so does one of 7
// bytes, whose sensor number would be at byte 7. In 0x1F the low four bits give 15 and the bits
// above choose letters.
INSTANTIATE_TEST_SUITE_P(Decode, SdrShare, hrxtest::rows(kShares), hrxtest::CaseName());

// Calls through an exact copy, because several rows end right before the byte that the count
// depends on.
TEST_P(SdrShare, CountsTheSensorsOfTheRecord)
{
    const Bytes exact(row().record);
    EXPECT_EQ(hrxdecode_sdr_share_count(exact.data(), exact.size()), row().count);
}

// The expected length is stored beside the text, so the one cut row can state both what fits and
// what would have been needed.
struct UnitsCase {
    const char *name;
    Bytes record;
    size_t capacity;
    Written units;
};

// Units 1 at byte 20: rate in bits 5..3, modifier use in 2..1, percentage
// in 0; the base unit at 21, the modifier unit at 22.
const UnitsCase kUnitsCases[] = {
    {"base alone", sdr(0x01, 48, {{21, 4}}), 64, {5, "Volts"}},
    {"a percentage", sdr(0x01, 48, {{20, 0x01}}), 64, {1, "%"}},
    {"a percentage of a unit", sdr(0x01, 48, {{20, 0x01}, {21, 18}}), 64, {5, "% RPM"}},
    {"base over modifier", sdr(0x01, 48, {{20, 0x02}, {21, 7}, {22, 22}}), 64, {13, "Joules/second"}},
    {"base times modifier", sdr(0x01, 48, {{20, 0x04}, {21, 6}, {22, 24}}), 64, {10, "Watts*hour"}},
    {"per second", sdr(0x01, 48, {{20, 0x18}, {21, 18}}), 64, {14, "RPM per second"}},
    {"per day", sdr(0x01, 48, {{20, 0x30}, {21, 5}}), 64, {12, "Amps per day"}},
    {"rate 7 shows none", sdr(0x01, 48, {{20, 0x38}, {21, 5}}), 64, {4, "Amps"}},
    {"modifier use 3 shows none", sdr(0x01, 48, {{20, 0x06}, {21, 5}, {22, 4}}), 64, {4, "Amps"}},
    {"the analog format apart", sdr(0x01, 48, {{20, 0xC0}, {21, 1}}), 64, {9, "degrees C"}},
    {"everything", sdr(0x01, 48, {{20, 0x13}, {21, 1}, {22, 22}}), 64, {25, "% degrees C/second per ms"}},
    {"a unit IPMI does not name", sdr(0x01, 48, {{20, 0x02}, {21, 93}, {22, 0xFF}}), 64, {19, "unit 0x5d/unit 0xff"}},
    {"the longest",
     sdr(0x01, 48, {{20, 0x23}, {21, 90}, {22, 90}}),
     64,
     {52, "% uncorrectable error/uncorrectable error per minute"}},
    {"compact", sdr(0x02, 32, {{20, 0x01}, {21, 18}}), 64, {5, "% RPM"}},
    {"event-only", sdr(0x03, 24), 64, kNone},
    {"a record that ends before its modifier unit", sdr(0x01, 22, {{21, 4}}), 64, kNone},
    {"cut into 6 bytes", sdr(0x01, 48, {{20, 0x18}, {21, 18}}), 6, {14, "RPM p"}},
};

using SdrUnits = hrxtest::Cases<UnitsCase>;
// 0x13 is 00 010 01 1: rate 2, modifier use 1 and a percentage, hence "% degrees C/second per ms".
// A base unit of 0 after a percentage adds nothing, so "%" stands alone. Codes without a name show
// as hex, and rate 7 or modifier use 3 leaves its part out. The 22-byte record ends before byte 22
// and is refused even though its modifier would not be used.
INSTANTIATE_TEST_SUITE_P(Decode, SdrUnits, hrxtest::rows(kUnitsCases), hrxtest::CaseName());

// No wrapper is needed, since the units call has the signature that the helper expects, and the
// helper checks termination on the way.
TEST_P(SdrUnits, AsTheRecordGivesThem)
{
    EXPECT_EQ(written(row().record, row().capacity, hrxdecode_sdr_units), row().units);
}

TEST(SdrTypeName, IsIpmisNameOrNone)
{
    // Null marks a type without a name: 0x00 lies below the named ones and 0x13 directly after the
    // last locator.
    const std::pair<uint8_t, const char *> names[] = {{0x01, "full sensor"},
                                                      {0x02, "compact sensor"},
                                                      {0x03, "event-only sensor"},
                                                      {0x08, "entity association"},
                                                      {0x10, "generic device locator"},
                                                      {0x11, "FRU device locator"},
                                                      {0x12, "MC device locator"},
                                                      {0xC0, "OEM"},
                                                      {0x00, nullptr},
                                                      {0x13, nullptr}};
    // Each name is fetched once and compared as text, so the library may return any storage it
    // likes.
    for (const auto &n : names) {
        const char *name = hrxdecode_sdr_type_name(n.first);
        // A null from either side becomes "(none)", because building a std::string from a null
        // pointer is undefined. The type is printed as an int, as a uint8_t would come out as a
        // character.
        EXPECT_EQ(name ? std::string(name) : "(none)", n.second ? n.second : "(none)") << int(n.first);
    }
}

}  // namespace
