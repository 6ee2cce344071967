// fru: FRU inventory devices.
#include <algorithm>
#include <vector>

#include "Families.h"
#include "Ipmi.h"
#include "Repository.h"
#include "hrxapi/fru.h"
#include "hrxdecode.h"

namespace hrxtool {

namespace {

constexpr size_t kFruChunk = 255;  // a read's count is one byte
// What one request record carries after the device and the offset.
constexpr size_t kFruWriteMax = IPMI_MSG_PAYLOAD_MAX - 3;

// The library's value goes through swapped before it is used, as offsets do on their way in. The 3
// bytes required are the completion code and the two size bytes. needReply looks at the last reply
// seen, so no other exchange may come between the call and the check.
uint16_t fruSize(Command &c, uint8_t device)
{
    const uint16_t size = c.call(Waits::kMessageHandler, [&] { return API_GetFRUDeviceSize(device); });
    // 0xFFFF is also a size (of an area of 0xFFFF bytes): the reply tells.
    c.needReply("Get FRU Inventory Area Info", 3, "the area's size");
    return swapped(size);
}

void fruSizeCommand(Command &c)
{
    c.needArgs(0, 1);
    const uint8_t device = c.argCount() ? uint8_t(c.number(0, 0xFF)) : 0;
    // The size is fetched while the record is being built, so a failed request prints no record.
    c.out().record(
        {{"device", "Device", Value::integer(device)}, {"size", "Size", Value::integer(fruSize(c, device))}});
}

// Sixteen bytes make a row and the last row may be shorter: 20 bytes from offset 0x20 give rows at
// 0x20 and 0x30, the second with 4 bytes. No data gives a table without rows.
void showBytes(Command &c, unsigned offset, const std::vector<uint8_t> &data)
{
    std::vector<Row> rows;
    for (size_t at = 0; at < data.size(); at += 16) {
        const size_t n = std::min<size_t>(16, data.size() - at);
        std::string text;
        // Bytes 0x20 to 0x7E show as themselves, others as a dot, so control codes never reach the
        // terminal.
        for (size_t i = 0; i < n; i++)
            text += data[at + i] >= 0x20 && data[at + i] < 0x7F ? char(data[at + i]) : '.';
        rows.push_back({Value::numberShownAs(offset + at, Value::hex(unsigned(offset + at), 4).text),
                        Value(hexBytes(&data[at], n)), Value(text)});
    }
    c.out().table({{"offset", "Offset"}, {"data", "Bytes"}, {"text", "Text"}}, std::move(rows));
}

// Reads count bytes from offset on, fewer where the area ends.
std::vector<uint8_t> readFru(Command &c, uint8_t device, unsigned offset, unsigned long count)
{
    // A count of 600 is read as 255, 255 and 90 bytes; a count of 0 sends nothing.
    std::vector<uint8_t> data;
    uint8_t chunk[kFruChunk];
    while (data.size() < count) {
        // Callers keep offset + count within 0x10000, so this position still fits the 16-bit
        // offset passed below.
        const unsigned at = offset + unsigned(data.size());
        const uint8_t want = uint8_t(std::min<unsigned long>(kFruChunk, count - data.size()));
        const uint16_t got = c.call(Waits::kMessageHandler,
                                    [&] { return API_ReadFRUDevice(device, swapped(uint16_t(at)), want, chunk); });
        if (got == 0xFFFF)
            c.failed("Read FRU Data at " + Value::hex(at, 4).text);
        // Byte 1 of the reply is its own count, capped at what was asked: an announced 16 needs 18
        // bytes, with the completion code and the count. A reply cut off before the count reads as
        // 0 there and still fails the minimum of 2.
        c.needReply("Read FRU Data at " + Value::hex(at, 4).text, 2u + std::min<unsigned>(c.reply().bytes[1], want),
                    "the bytes that its count announces");
        data.insert(data.end(), chunk, chunk + std::min<unsigned>(got, want));
        // A count of 0 ends the loop here too, so a device that returns nothing cannot keep it
        // running.
        if (got < want)
            break;  // the area ends here
    }
    return data;
}

void fruRead(Command &c)
{
    c.needArgs(1, 3);
    const uint8_t device = uint8_t(c.number(0, 0xFF));
    const unsigned offset = c.argCount() > 1 ? unsigned(c.number(1, 0xFFFF)) : 0;
    // The limit shrinks with the offset: from 0xFFF0 at most 16 bytes may be asked for. Without
    // COUNT the rest of the area is read; the comparison yields 0 for an offset at or past the
    // end, where the unsigned subtraction would wrap.
    const unsigned long count = c.argCount() > 2 ? c.number(2, 0x10000 - offset)
                                                 : (fruSize(c, device) > offset ? fruSize(c, device) - offset : 0);
    showBytes(c, offset, readFru(c, device, offset, count));
}

// Collects what the decoder reports, with faults kept apart because they form a second table and
// decide the exit status.
struct DecodedFru {
    std::vector<Row> fields, faults;
};

void fruPrint(Command &c)
{
    c.needArgs(0, 1);
    const uint8_t device = c.argCount() ? uint8_t(c.number(0, 0xFF)) : 0;
    const std::vector<uint8_t> image = readFru(c, device, 0, fruSize(c, device));
    DecodedFru decoded;
    // The callbacks capture nothing, so that they convert to plain function pointers; they reach
    // decoded through the context pointer given last.
    hrxdecode_fru_visitor visitor = {
        [](void *context, const char *name, const char *value) {
            static_cast<DecodedFru *>(context)->fields.push_back({Value(name), Value(value)});
        },
        [](void *context, const char *where, const char *what) {
            static_cast<DecodedFru *>(context)->faults.push_back({Value(where), Value(what)});
        },
        &decoded};
    hrxdecode_fru(image.data(), image.size(), &visitor);
    // "value" is a number in the sensor commands: a field's text is "text".
    c.out().table({{"field", "Field"}, {"text", "Value"}}, std::move(decoded.fields), "fields");
    if (decoded.faults.empty())
        return;
    // The summary is built before the rows are moved into the table below, which leaves
    // decoded.faults unusable.
    std::string named;
    for (const Row &f : decoded.faults)
        named += (named.empty() ? "" : "; ") + f[0].text + ": " + f[1].text;
    c.out().table({{"area", "Area"}, {"fault", "Fault"}}, std::move(decoded.faults), "faults");
    c.fail("FRU " + std::to_string(device) + " fails its checks: " + named);
}

void fruWrite(Command &c)
{
    c.needArgs(3, 0x10000);
    const uint8_t device = uint8_t(c.number(0, 0xFF));
    const uint16_t offset = uint16_t(c.number(1, 0xFFFF));
    std::vector<uint8_t> data = c.bytes(2);
    // The argument count above is only a loose bound; this is the limit of one request, checked
    // before anything is sent.
    if (data.size() > kFruWriteMax)
        c.usage("one write carries " + std::to_string(kFruWriteMax) + " bytes at most");
    const uint16_t written = c.call(Waits::kMessageHandler, [&] {
        return API_WriteFRUDevice(device, swapped(offset), uint16_t(data.size()), data.data());
    });
    if (written == 0xFFFF)
        c.failed("Write FRU Data");
    c.needReply("Write FRU Data", 2, "the count written");
    // The record comes before the short-write check, so the user sees how far a partial write got:
    // with 8 of 16 bytes written it shows 8, then the command fails.
    c.out().record({{"device", "Device", Value::integer(device)},
                    {"offset", "Offset", Value::numberShownAs(offset, Value::hex(offset, 4).text)},
                    {"written", "Written", Value::integer(written)}});
    if (written != data.size())
        c.fail("short write: " + std::to_string(written) + " of " + std::to_string(data.size()) + " bytes written");
}

}  // namespace

// Each usage text must agree with its function's needArgs: "DEVICE [OFFSET [COUNT]]" goes with 1
// to 3 arguments.
std::vector<Subcommand> fruCommands()
{
    return {
        {"fru", "size", "[DEVICE]", "Get FRU Inventory Area Info (device 0 by default)", fruSizeCommand},
        {"fru", "read", "DEVICE [OFFSET [COUNT]]", "reads the area (all of it by default)", fruRead},
        {"fru", "print", "[DEVICE]",
         "the area decoded: header, chassis, board and product fields, multirecords; names the areas that fail "
         "their checks (device 0 by default)",
         fruPrint},
        {"fru", "write", "DEVICE OFFSET BYTES", "writes bytes; fewer written than given is a failure", fruWrite},
    };
}

}  // namespace hrxtool
