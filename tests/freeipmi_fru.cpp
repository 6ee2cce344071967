// libhrxdecode's FRU decoder against libfreeipmi's FRU parser, on the
// build machine: the demo board's FRU and crafted images (each encoding,
// bad checksums, areas cut short or pointing past the device, a missing
// end marker) give the same fields, and what libfreeipmi can't parse is
// what the decoder names as a fault.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <freeipmi/freeipmi.h>
#include <gtest/gtest.h>

#include "FruImage.h"
#include "hrxdecode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hrxtest::fru::area;
using hrxtest::fru::ascii;
using hrxtest::fru::sixBit;

struct Decoded {
    // A multimap, because an image may give the same field name more than once.
    std::multimap<std::string, std::string> fields;
    std::vector<std::string> faults;  // "where: what"
};

Decoded decode(const Bytes &image)
{
    Decoded d;
    // The visitor is a C interface, so the lambdas capture nothing and reach the result through
    // the context pointer. Inserting copies the strings, so the decoder's pointers needn't outlive
    // the call.
    hrxdecode_fru_visitor v = {[](void *c, const char *name, const char *value) {
                                   static_cast<Decoded *>(c)->fields.insert({name, value});
                               },
                               [](void *c, const char *where, const char *what) {
                                   static_cast<Decoded *>(c)->faults.push_back(std::string(where) + ": " + what);
                               },
                               &d};
    const unsigned faults = hrxdecode_fru(image.data(), image.size(), &v);
    // The returned count must equal the number of faults reported through the visitor.
    EXPECT_EQ(faults, d.faults.size());
    return d;
}

// Searching backwards from position 0 can match only at the start, so this tests whether a fault's
// place begins with the given name.
bool hasFault(const Decoded &d, const std::string &where)
{
    for (const std::string &f : d.faults)
        if (f.rfind(where, 0) == 0)
            return true;
    return false;
}

// The common header and the areas one after the other.
Bytes image(const Bytes &chassis, const Bytes &board, const Bytes &product, size_t deviceSize = 256)
{
    // Bytes left at zero mean that an area is absent, which is how the multirecord area and a
    // skipped empty area are marked.
    Bytes img(8);
    img[0] = 0x01;
    size_t at = 8;
    const Bytes *areas[] = {&chassis, &board, &product};
    Bytes body;
    for (int i = 0; i < 3; i++) {
        if (areas[i]->empty())
            continue;
        // Offsets count units of 8 bytes, so each area's size must be a multiple of 8. After a
        // board area of 64 bytes, the product area would start at 72 and be stored as 9.
        img[2 + i] = uint8_t(at / 8);
        body.insert(body.end(), areas[i]->begin(), areas[i]->end());
        at += areas[i]->size();
    }
    uint8_t sum = 0;
    for (int i = 0; i < 7; i++)
        sum = uint8_t(sum + img[i]);
    // Makes the eight header bytes sum to 0 modulo 256. With a single area at offset 1 the sum is
    // 2 and the checksum 0xFE.
    img[7] = uint8_t(-sum);
    img.insert(img.end(), body.begin(), body.end());
    img.resize(deviceSize);  // the device: what lies past it is lost
    return img;
}

// After the language byte comes the date, low byte first: 0xE2595A is 14834010 minutes after the
// start of 1996, or 10301 days and 570 minutes, which is 2024-03-15 09:30. The last field, 0xC0,
// has length 0: an empty file ID.
const Bytes kBoard = area({0x00, 0x5a, 0x59, 0xe2}, {ascii("HRX Systems"), ascii("HRX Demo Board"), ascii("HDB-000123"),
                                                     ascii("HDB-1"), Bytes(1, 0xC0)});
const Bytes kProduct = area({0x00}, {ascii("HRX Systems"), ascii("HRX Demo"), ascii("HD-100"), ascii("1.0"),
                                     ascii("HD-000042"), ascii("ASSET-7"), Bytes(1, 0xC0)});

class Freeipmi : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a context.
    void SetUp() override { ASSERT_TRUE(ctx_); }
    void TearDown() override { ipmi_fru_ctx_destroy(ctx_); }

    std::string text(const ipmi_fru_field_t &f, uint8_t language)
    {
        char s[IPMI_FRU_AREA_STRING_MAX + 1] = {};
        // Holds the buffer's room on the way in and the text's length on return.
        unsigned int n = IPMI_FRU_AREA_STRING_MAX;
        if (ipmi_fru_type_length_field_to_string(ctx_, f.type_length_field, f.type_length_field_length, language, s,
                                                 &n) < 0)
            return "(unreadable)";
        return std::string(s, n);
    }

    // libfreeipmi's reading of each text field that the image holds,
    // by the names the decoder gives them; false for an area it can't
    // parse.
    std::map<std::string, bool> theirs(const Bytes &img, std::multimap<std::string, std::string> &fields)
    {
        // Keys are the decoder's own names for the areas, so the caller can look each one up among
        // the faults.
        std::map<std::string, bool> parsed;
        for (int kind = 0; kind < 3; kind++) {
            const size_t at = size_t(img[2 + kind]) * 8;
            // An absent area, or one whose first two bytes lie past the device, is left out of the
            // result altogether, so the caller draws no conclusion from it.
            if (!img[2 + kind] || at + 2 > img.size())
                continue;
            // The area's length byte also counts units of 8. An area that runs past the device is
            // handed over cut short, for libfreeipmi to judge.
            const size_t len = std::min(img.size() - at, size_t(img[at + 1]) * 8);
            if (len < 2)
                continue;
            // The parsers take the area without its version and length bytes. The area's checksum
            // covers those too, so a bad checksum isn't judged here and the test lists that fault
            // itself.
            const uint8_t *buf = img.data() + at + 2;
            const unsigned n = unsigned(len - 2);
            // Zeroed, so that a field which the parser leaves alone has length 0 and is skipped
            // below.
            ipmi_fru_field_t f[8] = {};
            ipmi_fru_field_t custom[4] = {};
            uint8_t language = 0, chassisType = 0;
            uint32_t when = 0;
            int rc;
            std::vector<std::string> names;
            if (kind == 0) {
                rc = ipmi_fru_chassis_info_area(ctx_, buf, n, &chassisType, &f[0], &f[1], custom, 4);
                names = {"Chassis Part Number", "Chassis Serial"};
                parsed["chassis info area"] = rc == 0;
            } else if (kind == 1) {
                rc = ipmi_fru_board_info_area(ctx_, buf, n, &language, &when, &f[0], &f[1], &f[2], &f[3], &f[4], custom,
                                              4);
                // The names follow the order of the arguments above. The file ID, f[4] here and
                // f[6] for a product, has no name and so isn't compared.
                names = {"Board Mfg", "Board Product", "Board Serial", "Board Part Number"};
                parsed["board info area"] = rc == 0;
            } else {
                rc = ipmi_fru_product_info_area(ctx_, buf, n, &language, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                                                &f[6], custom, 4);
                names = {"Product Manufacturer", "Product Name",   "Product Part Number",
                         "Product Version",      "Product Serial", "Product Asset Tag"};
                parsed["product info area"] = rc == 0;
            }
            // Fields read before a failure are dropped, as the area as a whole didn't parse.
            if (rc != 0)
                continue;
            for (size_t i = 0; i < names.size(); i++)
                if (f[i].type_length_field_length)
                    fields.insert({names[i], text(f[i], language)});
        }
        return parsed;
    }

    ipmi_fru_ctx_t ctx_ = ipmi_fru_ctx_create(nullptr);
};

TEST_F(Freeipmi, SameFieldsAndTheFaultsWhereItCannotParse)
{
    Bytes badChecksum = kBoard;
    // Changes one character of the manufacturer and leaves the stored checksum alone. The field
    // stays readable, so both sides must still agree on the changed text.
    badChecksum[10] ^= 0x01;
    Bytes noEnd = area({0x00, 0, 0, 0}, {ascii("Mfg"), ascii("Name")}, false);
    Bytes longField = area({0x00, 0, 0, 0}, {ascii("Mfg")});
    // Byte 6 is the first field's type and length, after two area bytes and four of language and
    // date. The new value 0xE8 keeps the text type but claims 40 bytes.
    longField[6] = 0xC0 | 40;  // a field longer than the area
    const struct Case {
        const char *what;
        Bytes img;
        // An empty list means that the decoder must report no fault at all.
        std::vector<std::string> faults;  // areas the decoder must name
    } cases[] = {
        {"the demo board's FRU", image({}, kBoard, kProduct), {}},
        {"a chassis area", image(area({0x17}, {ascii("CH-1"), ascii("C0042")}), {}, {}), {}},
        {"6-bit packed ASCII",
         image({}, area({0x00, 0, 0, 0}, {sixBit("IPMI"), sixBit("BOARD 7"), ascii("S1")}), {}),
         {}},
        {"a bad checksum", image({}, badChecksum, kProduct), {"board info area"}},
        {"no end marker", image({}, noEnd, {}), {"board info area"}},
        {"a field past its area", image({}, longField, {}), {"board info area"}},
        {"an area past the device", image({}, kBoard, kProduct, 80), {"product info area"}},
    };
    for (const Case &c : cases) {
        const Decoded ours = decode(c.img);
        std::multimap<std::string, std::string> fields;
        const std::map<std::string, bool> parsed = theirs(c.img, fields);
        // The comparison runs one way: the decoder may give more, such as the board's date, but
        // must have each field that libfreeipmi read.
        for (const auto &[name, value] : fields) {
            auto range = ours.fields.equal_range(name);
            ASSERT_NE(range.first, range.second) << c.what << ": no " << name;
            EXPECT_EQ(range.first->second, value) << c.what << ": " << name;
        }
        for (const std::string &where : c.faults)
            EXPECT_TRUE(hasFault(ours, where)) << c.what << ": " << where << " not named";
        if (c.faults.empty()) {
            EXPECT_TRUE(ours.faults.empty()) << c.what << ": " << (ours.faults.empty() ? "" : ours.faults[0]);
        }
        // What libfreeipmi can't parse, the decoder names.
        for (const auto &[where, ok] : parsed) {
            // The reverse isn't required: the decoder may name a fault in an area that libfreeipmi
            // parses, as with the bad checksum.
            if (!ok) {
                EXPECT_TRUE(hasFault(ours, where)) << c.what << ": libfreeipmi fails on the " << where;
            }
        }
    }
}

TEST(FruDecoder, BoardDateTypesAndMultirecords)
{
    Decoded d = decode(image({}, kBoard, kProduct));
    EXPECT_EQ(d.fields.find("Board Mfg Date")->second, "2024-03-15 09:30");
    EXPECT_EQ(d.fields.find("Product Asset Tag")->second, "ASSET-7");
    // BCD plus and binary.
    d = decode(image({}, area({0x00, 0, 0, 0}, {{0x42, 0x12, 0xAB}, {0x02, 0xDE, 0xAD}}), {}));
    // 0x42 means BCD plus in two bytes. The digits of 0x12 0xAB are 1, 2, A for a space and B for
    // a dash.
    EXPECT_EQ(d.fields.find("Board Mfg")->second, "12 -");
    // 0x02 means binary in two bytes, which the decoder writes as hex digits.
    EXPECT_EQ(d.fields.find("Board Product")->second, "dead");
    // A date of zero minutes stands for no date, not for the start of 1996.
    EXPECT_EQ(d.fields.find("Board Mfg Date")->second, "unspecified");
    // A DC output record (12 V, standby, output 2) ending the list.
    Bytes img(8 + 5 + 13);
    img[0] = 0x01;
    // The multirecord area starts at 1 * 8, right after the header.
    img[5] = 1;
    img[7] = uint8_t(-(0x01 + 1));
    // 0x82 is the standby bit with output number 2. Values are low byte first: 0x04B0 is 1200
    // steps of 10 mV, and the closing 0x03E8 is 1000 mA.
    const Bytes dc = {0x82, 0xB0, 0x04, 0x32, 0x00, 0x32, 0x00, 0x0A, 0x00, 0x00, 0x00, 0xE8, 0x03};
    uint8_t sum = 0;
    for (uint8_t b : dc)
        sum = uint8_t(sum + b);
    // The record header holds the type, 0x82 for the end-of-list bit with format version 2, the
    // length, the data's checksum and its own checksum.
    Bytes header = {0x01, 0x82, 13, uint8_t(-sum), 0};
    // Computed last, because it covers the four bytes before it, including the data's checksum.
    header[4] = uint8_t(-(header[0] + header[1] + header[2] + header[3]));
    std::copy(header.begin(), header.end(), img.begin() + 8);
    std::copy(dc.begin(), dc.end(), img.begin() + 13);
    d = decode(img);
    EXPECT_TRUE(d.faults.empty()) << (d.faults.empty() ? "" : d.faults[0]);
    EXPECT_EQ(d.fields.find("Multirecord")->second, "type 0x01 (DC output), 13 bytes");
    EXPECT_EQ(d.fields.find("DC Nominal Voltage")->second, "12.00 V");
    EXPECT_EQ(d.fields.find("DC Standby")->second, "yes");
    EXPECT_EQ(d.fields.find("DC Max Current")->second, "1000 mA");
    // The same record with its list never ended, then cut off.
    img[9] = 0x02;
    // Clearing the end bit lowered the header's sum by 0x80, so its checksum rises by as much. The
    // header stays valid, and the fault comes from the list running on at byte 26, where the image
    // ends.
    img[12] = uint8_t(img[12] + 0x80);
    d = decode(img);
    EXPECT_TRUE(hasFault(d, "multirecord area")) << "an unended list past the device";
    // Nothing at all, or a header alone.
    EXPECT_EQ(hrxdecode_fru(nullptr, 0, nullptr), 1u);
    // Seven bytes are one short of the common header, which counts as a single fault. The visitor
    // may be null when just the count is wanted.
    EXPECT_EQ(hrxdecode_fru(img.data(), 7, nullptr), 1u);
}

}  // namespace
