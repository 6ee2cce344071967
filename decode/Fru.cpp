// FRU inventory images decoded field by field, within the image's bytes.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "hrxdecode.h"
#include "hrxipmi/bytes.h"

namespace {

// Walks a FRU inventory image and hands each decoded field, and each fault found, to a visitor's
// callbacks as text. The common header is checked first, since its offsets lead to the chassis,
// board and product areas and to the chain of multirecords. Each area is bounded and checksummed
// before its fixed bytes and its type/length fields are read; records are checked one at a time as
// the chain is followed. One Report passes through all steps and counts the faults, and that count
// is the result. A fault in one area doesn't stop the others, but a bad common header ends the
// decoding.
constexpr size_t kHeaderSize = 8;
constexpr size_t kFieldMax = 63;            // a type/length byte's length
constexpr size_t kTextMax = kFieldMax * 3;  // binary as hex, the longest
// Read as an ordinary type/length byte this would be a one-byte text field, so it has to be
// recognised before the length is taken from it.
constexpr uint8_t kEndOfFields = 0xC1;
// By position: type, flags, data length, data checksum, and a last byte that brings the sum of all
// five to zero.
constexpr size_t kRecordHeader = 5;
constexpr uint8_t kEndOfList = 0x80;
// Bounds the output for a chain that never sets its end flag.
constexpr unsigned kRecordsMax = 256;
constexpr long kEpoch1996 = 820454400;  // 1996-01-01 00:00 UTC

// Wraps the visitor so that decoders needn't care whether it, or either callback, is null.
class Report {
public:
    explicit Report(const hrxdecode_fru_visitor *v) : v_(v) {}
    void field(const char *name, const char *value) const
    {
        if (v_ && v_->field)
            v_->field(v_->context, name, value);
    }
    void fault(const char *where, const char *what)
    {
        // Counted before the visitor is looked at, so a caller that passes none still learns how
        // many faults there are.
        faults_++;
        if (v_ && v_->fault)
            v_->fault(v_->context, where, what);
    }
    unsigned faults() const { return faults_; }

private:
    // Borrowed from the caller and must stay valid for the whole decoding.
    const hrxdecode_fru_visitor *v_;
    unsigned faults_ = 0;
};

// Sum modulo 256. Stored checksums are chosen to make the covered bytes add up to 0, as 0x01 and
// 0xFF do, so callers compare with zero instead of looking for the checksum byte.
uint8_t sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = uint8_t(s + p[i]);
    return s;
}

// The text of a field's bytes in the encoding that its type/length byte
// names: binary (hex), BCD plus, 6-bit packed ASCII, or 8-bit ASCII and
// Latin-1.
void fieldText(uint8_t typeLength, const uint8_t *p, size_t n, char (&out)[kTextMax + 1])
{
    // The caller keeps n at 63 or less, and the writes below rely on it: hex and BCD then give at
    // most 126 characters and 6-bit text 84, which leaves room for the final zero.
    size_t at = 0;
    switch (typeLength >> 6) {
    case 0:
        for (size_t i = 0; i < n; i++)
            at += size_t(snprintf(out + at, sizeof out - at, "%02x", p[i]));
        break;
    case 1:
        for (size_t i = 0; i < 2 * n; i++) {
            // The high half of each byte comes first, so 0x12 reads "12".
            const unsigned digit = i % 2 ? p[i / 2] & 0x0F : p[i / 2] >> 4;
            // Half-bytes 10, 11 and 12 are space, dash and dot; 13 to 15 have no character and
            // show as "?".
            out[at++] = "0123456789 -.???"[digit];
        }
        break;
    case 2:
        // Four characters in each three bytes, the low bits first.
        for (size_t bit = 0; bit + 6 <= 8 * n; bit += 6) {
            // A character may straddle two bytes, so two are joined, with zero in place of a byte
            // past the end. Bytes 29 DC A6 give "IPMI": at bit 6 the word is 0xDC29, shifted by 6
            // and masked it is 0x30, and adding 0x20 makes "P".
            const unsigned word = p[bit / 8] | (bit / 8 + 1 < n ? unsigned(p[bit / 8 + 1]) << 8 : 0u);
            out[at++] = char(0x20 + (word >> (bit % 8) & 0x3F));
        }
        break;
    default:
        // Copied unchanged, so bytes above 0x7F reach the visitor as Latin-1 and not as UTF-8.
        memcpy(out, p, n);
        at = n;
        break;
    }
    out[at] = 0;
}

struct AreaLayout {
    const char *where;
    // Where the type/length fields begin, after the area's fixed bytes.
    size_t firstField;
    // Names by position: the format carries none, so the order here must be that of the fields in
    // the area.
    const char *const *names;
    size_t count;
    const char *extra;  // custom fields after the named ones
};

// The type/length fields of an area, up to its end marker; the last
// byte of the area is its checksum.
void areaFields(Report &report, const uint8_t *area, size_t size, const AreaLayout &layout)
{
    size_t at = layout.firstField;
    for (size_t i = 0;; i++) {
        // area() has ensured at least three bytes, so size - 1 can't wrap below zero. It is the
        // checksum's index, where no field may start.
        if (at >= size - 1) {
            report.fault(layout.where, "no end-of-fields marker");
            return;
        }
        const uint8_t typeLength = area[at];
        if (typeLength == kEndOfFields)
            return;
        const size_t n = typeLength & 0x3F;
        // In a 16-byte area a field at 10 may hold 4 bytes, ending before the checksum at 15; with
        // 5 it would take the checksum in.
        if (at + 1 + n > size - 1) {
            report.fault(layout.where, "a field runs past the area");
            return;
        }
        char text[kTextMax + 1];
        fieldText(typeLength, area + at + 1, n, text);
        // The FRU file ID, the last named field, shows only when it is given.
        if (n > 0 || i + 1 != layout.count)
            report.field(i < layout.count ? layout.names[i] : layout.extra, text);
        // An empty field still takes its one type/length byte and its name, which keeps later
        // fields matched to theirs.
        at += 1 + n;
    }
}

// Where an area lies and whether it holds: in the image, its length,
// its checksum. Null when it can't be decoded.
const uint8_t *area(Report &report, const uint8_t *image, size_t size, uint8_t offset8, const char *where,
                    size_t *areaSize)
{
    // Offsets count units of 8 bytes: 5 means byte 40.
    const size_t at = size_t(offset8) * 8;
    // Both the version byte and the length byte must be in the image before either is read.
    if (at + 2 > size) {
        report.fault(where, "starts past the device");
        return nullptr;
    }
    const size_t n = size_t(image[at + 1]) * 8;
    // Decoders read byte 2 without a check of their own and rely on this.
    if (n < 3) {
        report.fault(where, "has no length");
        return nullptr;
    }
    if (at + n > size) {
        report.fault(where, "runs past the device");
        return nullptr;
    }
    // A wrong version or checksum is reported, but the area is still decoded: unlike the faults
    // above, it doesn't put reads outside the image.
    if ((image[at] & 0x0F) != 1)
        report.fault(where, "format version is not 1");
    if (sum(image + at, n) != 0)
        report.fault(where, "checksum");
    *areaSize = n;
    return image + at;
}

// clang-format off
const char *const kChassisTypes[] = {
    nullptr, "Other", "Unknown", "Desktop", "Low Profile Desktop", "Pizza Box", "Mini Tower", "Tower",
    "Portable", "LapTop", "Notebook", "Hand Held", "Docking Station", "All in One", "Sub Notebook",
    "Space-saving", "Lunch Box", "Main Server Chassis", "Expansion Chassis", "SubChassis",
    "Bus Expansion Chassis", "Peripheral Chassis", "RAID Chassis", "Rack Mount Chassis", "Sealed-case PC",
    "Multi-system Chassis", "CompactPCI", "AdvancedTCA", "Blade", "Blade Enclosure", "Tablet", "Convertible",
    "Detachable", "IoT Gateway", "Embedded PC", "Mini PC", "Stick PC",
};
// clang-format on

void chassisArea(Report &report, const uint8_t *a, size_t n)
{
    static const char *const names[] = {"Chassis Part Number", "Chassis Serial"};
    const uint8_t type = a[2];
    char text[48];
    if (type < sizeof kChassisTypes / sizeof kChassisTypes[0] && kChassisTypes[type])
        snprintf(text, sizeof text, "%s", kChassisTypes[type]);
    else
        snprintf(text, sizeof text, "type 0x%02x", type);
    report.field("Chassis Type", text);
    areaFields(report, a, n, {"chassis info area", 3, names, 2, "Chassis Extra"});
}

void language(Report &report, const char *name, uint8_t code)
{
    char text[24];
    // The English format uses no argument; the surplus code is then ignored, as printf allows.
    snprintf(text, sizeof text, code == 0 || code == 25 ? "English" : "code %u", code);
    report.field(name, text);
}

void boardArea(Report &report, const uint8_t *a, size_t n)
{
    static const char *const names[] = {"Board Mfg", "Board Product", "Board Serial", "Board Part Number",
                                        "Board FRU File ID"};
    if (n < 7) {
        report.fault("board info area", "too short for its fixed fields");
        return;
    }
    language(report, "Board Language", a[2]);
    // Three bytes, low one first, counting minutes since 1996. Even the largest value, 16777215,
    // gives 1827087300 seconds once the epoch is added, which fits a 32-bit long.
    const long minutes = a[3] | long(a[4]) << 8 | long(a[5]) << 16;
    char when[32] = "unspecified";
    // Zero means that no date was set and must not show as 1996-01-01. A value of 1440 shows as
    // 1996-01-02 00:00.
    if (minutes) {
        const time_t t = time_t(kEpoch1996 + minutes * 60);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    }
    report.field("Board Mfg Date", when);
    areaFields(report, a, n, {"board info area", 6, names, 5, "Board Extra"});
}

void productArea(Report &report, const uint8_t *a, size_t n)
{
    static const char *const names[] = {"Product Manufacturer", "Product Name",   "Product Part Number",
                                        "Product Version",      "Product Serial", "Product Asset Tag",
                                        "Product FRU File ID"};
    language(report, "Product Language", a[2]);
    areaFields(report, a, n, {"product info area", 3, names, 7, "Product Extra"});
}

int signed16(const uint8_t *p)
{
    return int16_t(hrxipmi::loadLe16(p));
}

// The format must take one or two doubles and nothing else; with one, b is ignored. Integer
// arguments are converted to double on the way in, so "%.0f" serves for them too.
void numberField(Report &report, const char *name, const char *format, double a, double b = 0)
{
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    report.field(name, text);
}

void powerSupply(Report &report, const uint8_t *d, size_t n)
{
    // The last byte read below is d[23].
    if (n < 24) {
        report.fault("power supply record", "too short");
        return;
    }
    // Only the low 12 bits are the capacity.
    numberField(report, "PS Overall Capacity", "%.0f W", hrxipmi::loadLe16(d) & 0x0FFF);
    numberField(report, "PS Peak VA", "%.0f VA", hrxipmi::loadLe16(d + 2));
    numberField(report, "PS Inrush Current", "%.0f A", d[4]);
    numberField(report, "PS Inrush Interval", "%.0f ms", d[5]);
    // Stored in hundredths of a volt: 9000 shows as 90.00 V.
    numberField(report, "PS Input Voltage Range 1", "%.2f-%.2f V", hrxipmi::loadLe16(d + 6) / 100.0,
                hrxipmi::loadLe16(d + 8) / 100.0);
    numberField(report, "PS Input Voltage Range 2", "%.2f-%.2f V", hrxipmi::loadLe16(d + 10) / 100.0,
                hrxipmi::loadLe16(d + 12) / 100.0);
    numberField(report, "PS Input Frequency Range", "%.0f-%.0f Hz", d[14], d[15]);
    numberField(report, "PS AC Dropout Tolerance", "%.0f ms", d[16]);
    char flags[96];
    snprintf(flags, sizeof flags, "0x%02x%s%s%s%s", d[17], d[17] & 0x01 ? " predictive failure" : "",
             d[17] & 0x02 ? " power factor correction" : "", d[17] & 0x04 ? " autoswitch" : "",
             d[17] & 0x08 ? " hot swap" : "");
    report.field("PS Flags", flags);
    // One word holds both values: 0x5258 is 0x258, or 600 W, in the low 12 bits and 5 s in the
    // high 4.
    numberField(report, "PS Peak Wattage", "%.0f W for %.0f s", hrxipmi::loadLe16(d + 18) & 0x0FFF,
                hrxipmi::loadLe16(d + 18) >> 12);
    numberField(report, "PS Predictive Fail Tach", "%.0f RPS", d[23]);
}

void dcOutput(Report &report, const uint8_t *d, size_t n)
{
    // The last word read starts at d[11], so 13 bytes are needed.
    if (n < 13) {
        report.fault("DC output record", "too short");
        return;
    }
    // One byte carries the output's number in its low half and the standby flag in bit 7.
    numberField(report, "DC Output Number", "%.0f", d[0] & 0x0F);
    report.field("DC Standby", d[0] & 0x80 ? "yes" : "no");
    numberField(report, "DC Nominal Voltage", "%.2f V", signed16(d + 1) / 100.0);
    numberField(report, "DC Max Negative Deviation", "%.2f V", signed16(d + 3) / 100.0);
    numberField(report, "DC Max Positive Deviation", "%.2f V", signed16(d + 5) / 100.0);
    numberField(report, "DC Ripple and Noise", "%.0f mV", hrxipmi::loadLe16(d + 7));
    numberField(report, "DC Min Current", "%.0f mA", hrxipmi::loadLe16(d + 9));
    numberField(report, "DC Max Current", "%.0f mA", hrxipmi::loadLe16(d + 11));
}

void multirecords(Report &report, const uint8_t *image, size_t size, size_t at)
{
    for (unsigned i = 0; i < kRecordsMax; i++) {
        if (at + kRecordHeader > size) {
            report.fault("multirecord area", "runs past the device");
            return;
        }
        const uint8_t *h = image + at;
        // The length that leads to the next record lies in this header, so a bad sum ends the
        // walk: nothing after it could be located.
        if (sum(h, kRecordHeader) != 0) {
            report.fault("multirecord area", "record header checksum");
            return;
        }
        const size_t n = h[2];
        if (at + kRecordHeader + n > size) {
            report.fault("multirecord area", "a record runs past the device");
            return;
        }
        const uint8_t *d = h + kRecordHeader;
        const char *kind = h[0] == 0x00 ? "power supply" : h[0] == 0x01 ? "DC output" : "";
        char text[64];
        snprintf(text, sizeof text, "type 0x%02x%s%s%s, %zu bytes", h[0], *kind ? " (" : "", kind, *kind ? ")" : "", n);
        report.field("Multirecord", text);
        // The data's checksum is kept in the header, not after the data. If it fails, only this
        // record's fields are skipped; the walk goes on, since the header with the length has
        // passed its own check.
        if (uint8_t(sum(d, n) + h[3]) != 0)
            report.fault("multirecord area", "record checksum");
        else if (h[0] == 0x00)
            powerSupply(report, d, n);
        else if (h[0] == 0x01)
            dcOutput(report, d, n);
        if (h[1] & kEndOfList)
            return;
        at += kRecordHeader + n;
    }
    // Reached only when kRecordsMax records have gone by without an end flag.
    report.fault("multirecord area", "no end-of-list record");
}

}  // namespace

// Returns the number of faults, 0 for an image that decoded without complaint. The visitor may be
// null when only that number is wanted.
extern "C" unsigned hrxdecode_fru(const uint8_t *image, size_t size, const hrxdecode_fru_visitor *visitor)
{
    Report report(visitor);
    if (!image || size < kHeaderSize) {
        report.fault("common header", "truncated");
        return report.faults();
    }
    if ((image[0] & 0x0F) != 1)
        report.fault("common header", "format version is not 1");
    // The offsets below come from these bytes, so decoding stops here when they don't add up.
    if (sum(image, kHeaderSize) != 0) {
        report.fault("common header", "checksum");
        return report.faults();
    }
    size_t n = 0;
    const uint8_t *a;
    // An offset of 0 means that the image has no such area, which is not a fault. A null from
    // area() has already been reported there.
    if (image[2] && (a = area(report, image, size, image[2], "chassis info area", &n)))
        chassisArea(report, a, n);
    if (image[3] && (a = area(report, image, size, image[3], "board info area", &n)))
        boardArea(report, a, n);
    if (image[4] && (a = area(report, image, size, image[4], "product info area", &n)))
        productArea(report, a, n);
    // The multirecords have no area header with a length, so they bypass area() and check their
    // own bounds record by record.
    if (image[5])
        multirecords(report, image, size, size_t(image[5]) * 8);
    return report.faults();
}
