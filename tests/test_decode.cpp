// libhrxdecode against images and records from a hostile or broken
// board: each FRU image gives exactly its fields and faults, in order,
// and nothing is read outside it (each image lies in a block of its own
// size, for the sanitizer build to catch a read past it); each reading
// is converted by its record's format, factors and linearisation, and a
// record that can't convert one is refused.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "hrxdecode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- FRU images ------------------------------------------------------------

// What the decoder reports, in order: "name=value" for a field, "!where:
// what" for a fault.
std::vector<std::string> decode(const Bytes &image)
{
    // Exactly the image's bytes, in a block of their own (a copy holds
    // no more than it needs).
    const Bytes exact(image);
    std::vector<std::string> events;
    hrxdecode_fru_visitor v = {
        [](void *c, const char *name, const char *value) {
            static_cast<std::vector<std::string> *>(c)->push_back(std::string(name) + "=" + value);
        },
        [](void *c, const char *where, const char *what) {
            static_cast<std::vector<std::string> *>(c)->push_back("!" + std::string(where) + ": " + what);
        },
        &events};
    const unsigned faults = hrxdecode_fru(exact.data(), exact.size(), &v);
    size_t named = 0;
    for (const std::string &e : events)
        named += e[0] == '!';
    EXPECT_EQ(faults, named);
    return events;
}

uint8_t negatedSum(const Bytes &bytes, size_t from, size_t to)
{
    uint8_t sum = 0;
    for (size_t i = from; i < to; i++)
        sum = uint8_t(sum + bytes[i]);
    return uint8_t(-sum);
}

// An info area: version 1, its length in 8-byte units, the fixed bytes,
// the fields, the end marker, padding and the checksum.
Bytes area(const Bytes &fixed, const std::vector<Bytes> &fields, bool endMarker = true)
{
    Bytes a = {0x01, 0x00};
    a.insert(a.end(), fixed.begin(), fixed.end());
    for (const Bytes &f : fields)
        a.insert(a.end(), f.begin(), f.end());
    if (endMarker)
        a.push_back(0xC1);
    while ((a.size() + 1) % 8)
        a.push_back(0);
    a.push_back(0);
    a[1] = uint8_t(a.size() / 8);
    a.back() = negatedSum(a, 0, a.size() - 1);
    return a;
}

Bytes ascii(const std::string &s)
{
    Bytes f(1 + s.size(), uint8_t(0xC0 | s.size()));
    std::copy(s.begin(), s.end(), f.begin() + 1);
    return f;
}

// 6-bit packed ASCII: four characters in three bytes, the low bits first.
Bytes sixBit(const std::string &s)
{
    const size_t n = (s.size() * 6 + 7) / 8;
    Bytes f(1 + n);
    f[0] = uint8_t(0x80 | n);
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned c = unsigned(s[i] - 0x20) & 0x3F, bit = unsigned(i) * 6;
        f[1 + bit / 8] = uint8_t(f[1 + bit / 8] | c << (bit % 8));
        if (bit % 8 > 2)
            f[2 + bit / 8] = uint8_t(f[2 + bit / 8] | c >> (8 - bit % 8));
    }
    return f;
}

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
    Bytes r = {type, uint8_t(0x02 | (last ? 0x80 : 0)), uint8_t(data.size()), negatedSum(data, 0, data.size()), 0};
    r[4] = negatedSum(r, 0, 4);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// The common header and the areas after it, each where the header says;
// the multirecords (8-byte aligned) last.
Bytes image(const Bytes &chassis, const Bytes &board, const Bytes &product, const Bytes &multirecords = {})
{
    Bytes img(8);
    img[0] = 0x01;
    const Bytes *parts[] = {&chassis, &board, &product, &multirecords};
    for (int i = 0; i < 4; i++) {
        if (parts[i]->empty())
            continue;
        while (img.size() % 8)
            img.push_back(0);
        img[2 + i] = uint8_t(img.size() / 8);
        img.insert(img.end(), parts[i]->begin(), parts[i]->end());
    }
    img[7] = negatedSum(img, 0, 7);
    return img;
}

// The header alone, its checksum made good after the bytes given.
Bytes header(uint8_t version, uint8_t chassis, uint8_t board, uint8_t product, uint8_t multi)
{
    Bytes h = {version, 0, chassis, board, product, multi, 0, 0};
    h[7] = negatedSum(h, 0, 7);
    return h;
}

// A power supply record's 24 bytes: 500 W (flags above), 600 VA, 30 A
// for 5 ms, 90-140 V and 180-264 V, 47-63 Hz, 20 ms, power factor
// correction and hot swap, 600 W peak for 3 s, 16 RPS.
const Bytes kPowerSupply = {0xF4, 0x51, 0x58, 0x02, 30,   5,    0x28, 0x23, 0xB0, 0x36, 0x50, 0x46,
                            0x20, 0x67, 47,   63,   20,   0x0A, 0x58, 0x32, 0,    0,    0,    16};
// A DC output: output 3, not standby, -12 V nominal, -0.60 V and
// +0.60 V deviation, 100 mV ripple, 0 to 2000 mA.
const Bytes kDcOutput = {0x03, 0x50, 0xFB, 0xC4, 0xFF, 0x3C, 0x00, 0x64, 0x00, 0x00, 0x00, 0xD0, 0x07};

Bytes cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

Bytes with(Bytes bytes, size_t at, uint8_t value)
{
    bytes[at] = value;
    return bytes;
}

const Bytes kChassis = area({0x17}, {ascii("CH-1"), ascii("C0042"), ascii("X1")});
// Language 25, made a minute after 1996 began; binary, 6-bit packed and
// BCD plus fields, an empty FRU file ID, a custom field after them.
const Bytes kBoard = area({25, 1, 0, 0}, {{0x02, 0xDE, 0xAD},
                                          sixBit("IPMI"),
                                          {0x47, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD},
                                          ascii("P-1"),
                                          {0xC0},
                                          ascii("E1")});
const Bytes kProduct = area({3}, {ascii("MF"), ascii("NM"), ascii("PN"), ascii("V1"), ascii("S1"), ascii("AT"),
                                  ascii("F.bin"), ascii("PX")});

const std::vector<std::string> kChassisFields = {"Chassis Type=Rack Mount Chassis", "Chassis Part Number=CH-1",
                                                 "Chassis Serial=C0042", "Chassis Extra=X1"};
const std::vector<std::string> kBoardFields = {
    "Board Language=English",   "Board Mfg Date=1996-01-01 00:01", "Board Mfg=dead", "Board Product=IPMI",
    "Board Serial=0123456789 -.?", "Board Part Number=P-1",      "Board Extra=E1"};
const std::vector<std::string> kProductFields = {
    "Product Language=code 3",   "Product Manufacturer=MF", "Product Name=NM",
    "Product Part Number=PN",    "Product Version=V1",      "Product Serial=S1",
    "Product Asset Tag=AT",      "Product FRU File ID=F.bin", "Product Extra=PX"};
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
const std::vector<std::string> kDcOutputFields = {"Multirecord=type 0x01 (DC output), 13 bytes",
                                                  "DC Output Number=3",
                                                  "DC Standby=no",
                                                  "DC Nominal Voltage=-12.00 V",
                                                  "DC Max Negative Deviation=-0.60 V",
                                                  "DC Max Positive Deviation=0.60 V",
                                                  "DC Ripple and Noise=100 mV",
                                                  "DC Min Current=0 mA",
                                                  "DC Max Current=2000 mA"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const std::vector<std::string> &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string repeated(const std::string &s, size_t times)
{
    std::string all;
    for (size_t i = 0; i < times; i++)
        all += s;
    return all;
}

struct FruCase {
    std::string name;
    Bytes image;
    std::vector<std::string> events;
};

const std::vector<FruCase> &fruCases()
{
    static const Bytes whole =
        image(kChassis, kBoard, kProduct, joinedBytes({record(0x00, kPowerSupply, false), record(0x01, kDcOutput, true)}));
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
        {"area offset at the last byte", cut(header(0x01, 0, 2, 0, 0), 17),
         {"!board info area: starts past the device"}},
        {"area length at the last byte", with(cut(header(0x01, 0, 2, 0, 0), 18), 17, 1),
         {"!board info area: runs past the device"}},
        {"area past the device", cut(image({}, kBoard, {}), 8 + kBoard.size() - 1),
         {"!board info area: runs past the device"}},
        {"area checksum", image({}, with(kBoard, 2, 0), {}),
         joined({{"!board info area: checksum", "Board Language=English"},
                 {kBoardFields.begin() + 1, kBoardFields.end()}})},
        {"area version 2", image({}, {}, with(with(kProduct, 0, 0x02), kProduct.size() - 1, uint8_t(kProduct.back() - 1))),
         joined({{"!product info area: format version is not 1"}, kProductFields})},
        // The padding before the checksum reads as empty binary fields.
        {"no end of fields", image({}, area({0, 0, 0, 0}, {ascii("AB")}, false), {}),
         {"Board Language=English", "Board Mfg Date=unspecified", "Board Mfg=AB", "Board Product=",
          "Board Serial=", "Board Part Number=", "Board Extra=", "Board Extra=",
          "!board info area: no end-of-fields marker"}},
        {"field past the area", image({}, with(area({0, 0, 0, 0}, {ascii("AB")}), 6, 0xC0 | 9), {}),
         {"!board info area: checksum", "Board Language=English", "Board Mfg Date=unspecified",
          "!board info area: a field runs past the area"}},
        {"field up to the checksum", image({}, with(area({0, 0, 0, 0}, {ascii("AB")}), 6, 0xC0 | 8), {}),
         {"!board info area: checksum", "Board Language=English", "Board Mfg Date=unspecified",
          "Board Mfg=AB\xC1", "!board info area: no end-of-fields marker"}},
        {"chassis type 0x25", image(area({0x25}, {}), {}, {}), {"Chassis Type=type 0x25"}},
        {"chassis type 0x24", image(area({0x24}, {}), {}, {}), {"Chassis Type=Stick PC"}},
        {"chassis type 0x01", image(area({0x01}, {}), {}, {}), {"Chassis Type=Other"}},
        {"chassis type 0", image(area({0x00}, {}), {}, {}), {"Chassis Type=type 0x00"}},
        {"language 0 and a given file ID",
         image({}, area({0, 0, 0, 0}, {ascii("AA"), ascii("BB"), ascii("CC"), ascii("DD"), ascii("EE"), ascii("XX")}),
               {}),
         {"Board Language=English", "Board Mfg Date=unspecified", "Board Mfg=AA", "Board Product=BB",
          "Board Serial=CC", "Board Part Number=DD", "Board FRU File ID=EE", "Board Extra=XX"}},
        {"empty named fields", image({}, {}, area({1}, {{0xC0}, {0x00}, {0x40}, {0x80}})),
         {"Product Language=code 1", "Product Manufacturer=", "Product Name=", "Product Part Number=",
          "Product Version="}},
        {"6-bit packed, 5 characters", image({}, {}, area({0}, {sixBit("ABCDE")})),
         {"Product Language=English", "Product Manufacturer=ABCDE"}},
        // Multirecords.
        {"multirecord header past the device", cut(image({}, {}, {}, record(0xC0, {1}, true)), 12),
         {"!multirecord area: runs past the device"}},
        {"multirecord past the device", cut(image({}, {}, {}, record(0xC0, {1, 2, 3}, true)), 15),
         {"!multirecord area: a record runs past the device"}},
        {"multirecord header checksum", image({}, {}, {}, with(record(0xC0, {1}, true), 4, 0)),
         {"!multirecord area: record header checksum"}},
        {"multirecord checksum", image({}, {}, {}, with(record(0x00, kPowerSupply, true), 5, 0)),
         {"Multirecord=type 0x00 (power supply), 24 bytes", "!multirecord area: record checksum"}},
        {"power supply a byte short", image({}, {}, {}, record(0x00, cut(kPowerSupply, 23), true)),
         {"Multirecord=type 0x00 (power supply), 23 bytes", "!power supply record: too short"}},
        {"DC output a byte short", image({}, {}, {}, record(0x01, cut(kDcOutput, 12), true)),
         {"Multirecord=type 0x01 (DC output), 12 bytes", "!DC output record: too short"}},
        {"DC standby, +3.3 V", image({}, {}, {}, record(0x01, with(with(with(kDcOutput, 0, 0x81), 1, 0x4A), 2, 0x01), true)),
         {"Multirecord=type 0x01 (DC output), 13 bytes", "DC Output Number=1", "DC Standby=yes",
          "DC Nominal Voltage=3.30 V", "DC Max Negative Deviation=-0.60 V", "DC Max Positive Deviation=0.60 V",
          "DC Ripple and Noise=100 mV", "DC Min Current=0 mA", "DC Max Current=2000 mA"}},
        {"other record types", image({}, {}, {}, joinedBytes({record(0xC0, {1, 2, 3}, false), record(0x02, {}, true)})),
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
         image({}, {}, {}, joinedBytes({with(with(record(0xC0, {1}, false), 1, 0x01), 4, uint8_t(-(0xC0 + 0x01 + 1 + 0xFF))),
                                        record(0xC1, {}, true)})),
         {"Multirecord=type 0xc0, 1 bytes", "Multirecord=type 0xc1, 0 bytes"}},
        // The longest fields of each encoding, and 6-bit packing past its
        // first groups.
        {"longest fields",
         image({}, {}, area({0}, {joinedBytes({{0x3F}, Bytes(63, 0xAB)}), joinedBytes({{0x7F}, Bytes(63, 0x19)}),
                                  sixBit("A1B2C3D4E5F6G7H8"), ascii(std::string(63, 'z'))})),
         {"Product Language=English", "Product Manufacturer=" + repeated("ab", 63),
          "Product Name=" + repeated("19", 63), "Product Part Number=A1B2C3D4E5F6G7H8",
          "Product Version=" + std::string(63, 'z')}},
        // A file ID of one byte shows; the board's date in all three bytes.
        {"one-byte file ID and a date",
         image({}, area({0, 0x5A, 0x59, 0xE2}, {ascii("AA"), ascii("BB"), ascii("CC"), ascii("DD"), {0x01, 0x07}}),
               {}),
         {"Board Language=English", "Board Mfg Date=2024-03-15 09:30", "Board Mfg=AA", "Board Product=BB",
          "Board Serial=CC", "Board Part Number=DD", "Board FRU File ID=07"}},
    };
    return cases;
}

using FruImage = hrxtest::Cases<FruCase>;
INSTANTIATE_TEST_SUITE_P(Decode, FruImage, hrxtest::rows(fruCases()), hrxtest::CaseName());

TEST_P(FruImage, GivesExactlyItsFieldsAndFaults)
{
    EXPECT_EQ(decode(row().image), row().events);
}

TEST(FruImageNoVisitor, CountsTheFaultsAlone)
{
    const Bytes bad = image({}, with(kBoard, 2, 0), with(with(kProduct, 0, 0x02), kProduct.size() - 1,
                                                         uint8_t(kProduct.back() - 1)));
    EXPECT_EQ(hrxdecode_fru(bad.data(), bad.size(), nullptr), 2u);
    const hrxdecode_fru_visitor empty = {nullptr, nullptr, nullptr};
    EXPECT_EQ(hrxdecode_fru(bad.data(), bad.size(), &empty), 2u);
    EXPECT_EQ(hrxdecode_fru(nullptr, 8, nullptr), 1u);
}

// A list that never ends stops after 256 records, saying so.
TEST(FruImageEndless, StopsAfterTheLastRecordItReads)
{
    Bytes records;
    for (int i = 0; i < 257; i++) {
        const Bytes r = record(0xC0, {}, false);
        records.insert(records.end(), r.begin(), r.end());
    }
    const std::vector<std::string> events = decode(image({}, {}, {}, records));
    ASSERT_EQ(events.size(), 257u);
    EXPECT_EQ(events[255], "Multirecord=type 0xc0, 0 bytes");
    EXPECT_EQ(events[256], "!multirecord area: no end-of-list record");
}

// ---- Readings ---------------------------------------------------------------

// A full sensor record of size bytes (30: up to the factors) with the
// analog format, linearisation, M, B, and the exponents given; M and B
// are 10-bit two's complement, the exponents 4-bit.
Bytes fullRecord(unsigned format, uint8_t linearisation, int m, int b, int rExp, int bExp, size_t size = 30)
{
    Bytes r(size < 30 ? 30 : size);
    r[3] = 0x01;
    r[4] = uint8_t(size - 5);
    r[20] = uint8_t(format << 6);
    r[23] = linearisation;
    r[24] = uint8_t(m);
    r[25] = uint8_t((m >> 8 & 0x03) << 6 | 0x15);  // the tolerance's bits below
    r[26] = uint8_t(b);
    r[27] = uint8_t((b >> 8 & 0x03) << 6 | 0x2A);  // the accuracy's bits below
    r[29] = uint8_t((rExp & 0x0F) << 4 | (bExp & 0x0F));
    r.resize(size);
    return r;
}

// Converts raw with exactly the record's bytes, in a block of their own.
int convert(const Bytes &record, uint8_t raw, double *value)
{
    const Bytes exact(record);
    return hrxdecode_reading(exact.data(), exact.size(), raw, value);
}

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
INSTANTIATE_TEST_SUITE_P(Decode, Reading, hrxtest::rows(kReadings), hrxtest::CaseName());

TEST_P(Reading, IsConvertedByTheRecordsFactors)
{
    const ReadingCase &c = row();
    double value = -99;
    ASSERT_EQ(convert(fullRecord(c.format, c.linearisation, c.m, c.b, c.rExp, c.bExp), c.raw, &value), 0);
    EXPECT_NEAR(value, c.value, std::fabs(c.value) * 1e-12 + 1e-15);
}

TEST(ReadingRefused, WhereTheRecordCannotConvertIt)
{
    double value = -99;
    const Bytes good = fullRecord(0, 0, 1, 0, 0, 0);
    ASSERT_EQ(convert(good, 1, &value), 0);
    EXPECT_EQ(convert(fullRecord(0, 0, 1, 0, 0, 0, 31), 1, &value), 0);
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
        value = -99;
        EXPECT_EQ(convert(r.record, 1, &value), -1) << r.name;
        EXPECT_EQ(value, -99) << r.name;
    }
    EXPECT_EQ(hrxdecode_reading(good.data(), good.size(), 1, nullptr), -1);
    EXPECT_EQ(hrxdecode_reading(nullptr, 30, 1, &value), -1);
}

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

}  // namespace
