// sel, sdr and fru: the storage repositories.
#include <time.h>

#include <cstring>
#include <vector>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/fru.h"
#include "hrxapi/sdr.h"
#include "hrxapi/sel.h"

namespace hrxtool {

namespace {

// Reads and changes the three storage repositories through the library and prints what they hold.
// Handlers judge a call by its return value or, where that value can't tell failure from data, by
// the last exchange kept in c.reply(). Record IDs, FRU sizes and FRU offsets pass through swapped
// on their way between the library and people, while multi-byte fields inside records are read
// with le16 and le32. walkSdrs stands outside the unnamed namespaces so that other code can visit
// the SDR records too; sdrList is its user here.
constexpr uint16_t kLastRecord = 0xFFFF;
// IPMI's completion code for a requested record that is not present, which is how an empty
// repository answers the first read.
constexpr uint8_t kCcNotPresent = 0xCB;
// Compared with the command of the last exchange, so that the answer to some other command isn't
// taken for the record read.
constexpr uint8_t kCmdGetSdr = 0x23, kCmdGetSelEntry = 0x43;

// The library hands 16-bit IPMI fields over in wire order (first wire
// byte high); people and ipmitool use IPMI's numbers. The same exchange
// goes both ways.
uint16_t swapped(uint16_t v)
{
    // 0x1234 becomes 0x3412; the cast drops what the shift pushes above 16 bits. 0 and 0xFFFF are
    // the same in both orders, so they can be compared without swapping.
    return uint16_t(v << 8 | v >> 8);
}

unsigned le16(const uint8_t *p)
{
    // Low byte first: 0x34, 0x12 gives 0x1234.
    return p[0] | unsigned(p[1]) << 8;
}

unsigned long le32(const uint8_t *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 | (unsigned long)p[3] << 24;
}

// SEL timestamps: seconds since 1970, or since the BMC started while its
// clock isn't set (values up to 0x20000000).
Value timestamp(unsigned long t)
{
    // All ones is IPMI's mark for an unspecified time. It is tested first, or it would be printed
    // as a date.
    if (t == 0xFFFFFFFF)
        return Value::none();
    if (t <= 0x20000000)
        return Value("pre-init +" + std::to_string(t) + " s");
    time_t when = time_t(t);
    struct tm tm;
    // The date is in UTC, whatever time zone the BMC is set to.
    gmtime_r(&when, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return Value(b);
}

Value version(uint8_t v)
{
    // The version is BCD with the major digit in the low half: 0x51 is printed as "1.5".
    return Value(std::to_string(v & 0x0F) + "." + std::to_string(v >> 4));
}

// The SEL and the SDR repository report their allocation alike.
template <class AllocInfo>
void showAllocation(Command &c, const AllocInfo &a)
{
    // A template because the two structures are different types with the same field names. The
    // first four fields are byte pairs, low byte first; the record size is a single byte.
    c.out().record({{"Allocation Units", Value::integer(le16(a.NumAllocUnits))},
                    {"Unit Size", Value::integer(le16(a.AllocUnitSize))},
                    {"Free Units", Value::integer(le16(a.NumFreeAllocUnits))},
                    {"Largest Free Block", Value::integer(le16(a.LargestFreeBlock))},
                    {"Max Record Size", Value::integer(a.MaxRecordSize)}});
}

// Did the last exchange bring a record (completion code 0 to the read)?
bool readRecord(const Command &c, uint8_t cmd)
{
    // The read functions return the next record's ID, which says nothing about success, so the
    // reply has to tell. It must be asked before another call replaces the last exchange.
    return c.reply().seen && c.reply().cmd == cmd && c.reply().bytes[0] == 0;
}

bool emptyRepository(const Command &c, uint8_t cmd)
{
    return c.reply().seen && c.reply().cmd == cmd && c.reply().bytes[0] == kCcNotPresent;
}

// ---- sel ----------------------------------------------------------------------

Row selRow(const SELRecord &r)
{
    // The record is addressed by its 16 wire bytes, since what follows the type in byte 2 depends
    // on that type.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
    const Value id = Value::hex(le16(b), 4);
    // OEM records: 0xC0 to 0xDF keep a timestamp, 0xE0 and up don't.
    if (b[2] >= 0xE0)
        return {id, Value::none(), Value::none(), Value("OEM record"), Value::none(), Value::none(),
                Value(hexBytes(b + 3, 13))};
    // Tested after 0xE0, so this catches 0xC0 to 0xDF only. Seven bytes of ID, type and time leave
    // nine of OEM data; without the time it is thirteen.
    if (b[2] >= 0xC0)
        return {id, timestamp(le32(b + 3)), Value::none(), Value("OEM record"), Value::none(), Value::none(),
                Value(hexBytes(b + 7, 9))};
    char sensor[64];
    snprintf(sensor, sizeof sensor, "%s #0x%02x", sensorTypeName(b[10]).c_str(), b[11]);
    // Byte 12 holds two things: bit 7 is the direction and the lower seven bits are the event
    // type. 0x81 is thus a deasserted event of type 0x01, the threshold class.
    return {id,
            timestamp(le32(b + 3)),
            Value::hex(le16(b + 7), 4),
            Value(sensor),
            Value(eventText(b[12] & 0x7F, b[10], b[13])),
            Value(b[12] & 0x80 ? "Deasserted" : "Asserted"),
            Value(hexBytes(b + 13, 3))};
}

void selInfo(Command &c)
{
    c.needArgs(0, 0, "info");
    SELRepositoryInfo info;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSELRepositoryInfo(&info); }) != 0)
        c.failed("Get SEL Info");
    const uint8_t ops = info.OpSupport;
    std::string support;
    // Only the low four bits name operations; bit 7 of the same byte is the overflow flag, shown
    // in its own field.
    for (auto [bit, name] : {std::pair{0x08, "delete"}, {0x04, "partial add"}, {0x02, "reserve"},
                             {0x01, "allocation info"}})
        if (ops & bit)
            support += std::string(support.empty() ? "" : ", ") + name;
    c.out().record({{"Version", version(info.Version)},
                    {"Entries", Value::integer(le16(info.RecordCount))},
                    {"Free Space", Value::integer(le16(info.FreeSpace))},
                    {"Last Add Time", timestamp(le32(info.AddTimeStamp))},
                    {"Last Erase Time", timestamp(le32(info.EraseTimeStamp))},
                    {"Overflow", Value::flag(ops & 0x80)},
                    {"Supports", Value(support)}});
}

void selAlloc(Command &c)
{
    c.needArgs(0, 0, "alloc");
    SELAllocInfo a;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSELAllocInfo(&a); }) != 0)
        c.failed("Get SEL Allocation Info");
    showAllocation(c, a);
}

void selList(Command &c)
{
    c.needArgs(0, 0, "list");
    std::vector<Row> rows;
    SELRecord r;
    // The call fills r with the first entry and returns the ID of the one after it, so each pass
    // of the loop below asks for the ID it was last given.
    uint16_t next = c.call(Waits::kMessageHandler, [&] { return API_GetFirstSEL(&r); });
    if (!readRecord(c, kCmdGetSelEntry)) {
        // An empty SEL is no failure: next becomes the end mark, the loop is skipped and a table
        // without rows is printed.
        if (!emptyRepository(c, kCmdGetSelEntry))
            c.failed("reading the first SEL entry");
        next = kLastRecord;
    } else {
        rows.push_back(selRow(r));
    }
    // A SEL that loops back on itself must not keep the walk going.
    for (size_t guard = 0; next != kLastRecord && guard < 0x10000; guard++) {
        next = c.call(Waits::kMessageHandler, [&] { return API_GetNextSEL(next, &r); });
        // Checked on every pass, because after a failed read r may still hold the previous entry.
        if (!readRecord(c, kCmdGetSelEntry))
            c.failed("reading SEL entry " + Value::hex(swapped(next), 4).text);
        rows.push_back(selRow(r));
    }
    c.out().table({"ID", "Time", "Generator", "Sensor", "Event", "Direction", "Data"}, std::move(rows));
}

void selAdd(Command &c)
{
    c.needArgs(7, 16, "add EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3 | add BYTES(16)");
    std::vector<uint8_t> b = c.bytes(0);
    SELRecord r = {};
    uint8_t *p = reinterpret_cast<uint8_t *>(&r);
    // The number of bytes chooses the form. needArgs also lets counts between 7 and 16 through,
    // and those end in the usage message below.
    if (b.size() == 7) {
        // A system event record from system management software (0x41);
        // the BMC gives it its ID and time.
        p[2] = 0x02;
        p[7] = 0x41;
        // The seven bytes fill 9 to 15, from the event message revision to the third data byte. ID
        // and time stay 0 from the initialisation of r.
        memcpy(p + 9, b.data(), 7);
    } else if (b.size() == 16) {
        memcpy(p, b.data(), 16);
    } else {
        c.usage("add EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3 | add BYTES(16)");
    }
    const uint16_t id = c.call(Waits::kMessageHandler, [&] { return API_AddSELRecord(&r); });
    // 0xFFFF is the failure value here; adding an SDR reports failure with 0 instead.
    if (id == 0xFFFF)
        c.failed("Add SEL Entry");
    c.out().record({{"Added", Value::hex(swapped(id), 4)}});
}

void selClear(Command &c)
{
    c.needArgs(0, 0, "clear");
    if (c.call(Waits::kMessageHandler, [] { return API_ClearSELRepository(); }) != 0)
        c.failed("Clear SEL");
    c.out().message("SEL cleared");
}

void selReverse(Command &c)
{
    c.needArgs(6, 6, "reverse BYTES(6)");
    std::vector<uint8_t> rq = c.bytes(0);
    // The answer's length isn't known beforehand, so the buffer has room for the largest payload.
    std::vector<uint8_t> rs(IPMI_MSG_PAYLOAD_MAX);
    const int32_t n = c.call(Waits::kMessageHandler, [&] { return API_ReadSELReverse(rq.data(), rs.data()); });
    if (n < 0)
        c.failed("SEL reverse read (OEM 0x72)");
    // n counts the completion code in rs[0] as well, so the data is one byte shorter; the test
    // keeps a length of 0 from wrapping around to a huge size.
    c.out().record({{"Completion Code", Value(describeCompletionCode(rs[0]))},
                    {"Data", Value(hexBytes(rs.data() + 1, size_t(n > 1 ? n - 1 : 0)))}});
}

// ---- sdr ----------------------------------------------------------------------

size_t recordSize(const uint8_t *r)
{
    // The length byte r[4] counts only what follows the 5-byte header: a value of 0x2B (43) makes
    // a record of 48 bytes.
    return 5 + size_t(r[4]);
}

Row sdrRow(const uint8_t *r)
{
    const size_t size = recordSize(r);
    auto sensor = sdrSensorNumber(r, size);
    Value number = sensor ? Value::hex(*sensor, 2) : Value::none();
    // A shared record is shown as the range it covers: first sensor 0x30 with a count of 4 gives
    // "0x30-0x33".
    if (sensor && sdrShareCount(r, size) > 1)
        number = Value(number.text + "-" + Value::hex(*sensor + sdrShareCount(r, size) - 1, 2).text);
    return {Value::hex(le16(r), 4), Value(sdrTypeName(r[3])), number, Value(sdrIdString(r, size)),
            Value::integer(long(size))};
}

void sdrInfo(Command &c)
{
    c.needArgs(0, 0, "info");
    SDRRepositoryInfo info;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSDRRepositoryInfo(&info); }) != 0)
        c.failed("Get SDR Repository Info");
    c.out().record({{"Version", version(info.Version)},
                    {"Records", Value::integer(le16(info.RecordCount))},
                    {"Free Space", Value::integer(le16(info.FreeSpace))},
                    {"Last Add Time", timestamp(le32(info.AddTimeStamp))},
                    {"Last Erase Time", timestamp(le32(info.EraseTimeStamp))},
                    {"Operation Support", Value::hex(info.OpSupport, 2)}});
}

void sdrAlloc(Command &c)
{
    c.needArgs(0, 0, "alloc");
    SDRAllocInfo a;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSDRAllocInfo(&a); }) != 0)
        c.failed("Get SDR Repository Allocation Info");
    showAllocation(c, a);
}

}  // namespace

// Calls visit once per record, in the order of the repository's links. The same buffer is used for
// every record, so a visitor must copy whatever it wants to keep. An empty repository means no
// calls and no error; a failed read ends the command after the earlier records have been visited.
void walkSdrs(Command &c, const std::function<void(const uint8_t *record)> &visit)
{
    // Room for whatever a reply can hold, not just a well-formed record.
    std::vector<uint8_t> buffer(IPMI_MSG_PAYLOAD_MAX);
    uint16_t cursor = c.call(Waits::kMessageHandler, [&] { return API_GetFirstSDR(buffer.data()); });
    if (!readRecord(c, kCmdGetSdr)) {
        if (!emptyRepository(c, kCmdGetSdr))
            c.failed("reading the first SDR");
        return;
    }
    visit(buffer.data());
    // A cursor of 0 ends the walk as well, since in IPMI the ID 0 asks for the first record again.
    // The guard bounds a chain that links back to itself by the number of possible 16-bit IDs.
    for (size_t guard = 0; cursor != 0 && cursor != kLastRecord && guard < 0x10000; guard++) {
        // The call below is given the cursor's address and may change it, so the ID being read is
        // kept for the error message.
        const uint16_t reading = cursor;
        if (c.call(Waits::kMessageHandler, [&] { return API_GetNextSDR(&cursor, buffer.data()); }) < 0)
            c.failed("reading SDR " + Value::hex(swapped(reading), 4).text);
        visit(buffer.data());
    }
}

namespace {

void sdrList(Command &c)
{
    c.needArgs(0, 0, "list");
    std::vector<Row> rows;
    walkSdrs(c, [&](const uint8_t *r) { rows.push_back(sdrRow(r)); });
    c.out().table({"ID", "Type", "Sensor", "Name", "Bytes"}, std::move(rows));
}

void sdrAdd(Command &c)
{
    // Five bytes are the header alone; 255 is the most that the one-byte size parameter can carry.
    c.needArgs(5, 255, "add BYTES (the whole record, header first)");
    std::vector<uint8_t> record = c.bytes(0);
    const uint16_t id = c.call(Waits::kMessageHandler,
                               [&] { return API_AddSDRRecord(record.data(), uint8_t(record.size())); });
    if (id == 0)
        c.failed("Add SDR");
    c.out().record({{"Added", Value::hex(swapped(id), 4)}});
}

void sdrDelete(Command &c)
{
    c.needArgs(1, 1, "delete ID");
    const uint16_t id = uint16_t(c.number(0, 0xFFFF));
    // The ID is typed as IPMI writes it and swapped only for the library: 0x0012 is passed as
    // 0x1200. The message shows it as typed.
    if (c.call(Waits::kMessageHandler, [&] { return API_DeleteSDRRecord(swapped(id)); }) != 0)
        c.failed("Delete SDR");
    c.out().message("SDR " + Value::hex(id, 4).text + " deleted");
}

void sdrClear(Command &c)
{
    c.needArgs(0, 0, "clear");
    if (c.call(Waits::kMessageHandler, [] { return API_ClearSDRRepository(); }) != 0)
        c.failed("Clear SDR Repository");
    // What the handler answered (erasure progress in bits 3..0), and what
    // the repository holds now: an engine may accept the erase and keep
    // its records.
    const SeenReply answer = c.reply();
    // The length test covers an answer with nothing after the completion code; that counts as
    // still in progress.
    const bool completed = answer.length > 1 && (answer.bytes[1] & 0x0F) == 1;
    SDRRepositoryInfo info;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSDRRepositoryInfo(&info); }) != 0)
        c.failed("Get SDR Repository Info after the erase");
    const unsigned records = le16(info.RecordCount);
    c.out().record({{"Erasure", Value(completed ? "completed" : "in progress")},
                    {"Records", Value::integer(records)}});
    // Records left during an unfinished erasure are normal; only "completed" together with records
    // is a contradiction. It is raised after the output, so both facts have been shown.
    if (completed && records != 0)
        throw Failure{kExitFailed, c.name() + ": the message handler reports the erasure completed, but the "
                                              "repository still holds " + std::to_string(records) + " records"};
}

// ---- fru ----------------------------------------------------------------------

constexpr size_t kFruChunk = 255;  // a read's count is one byte

// Returns the size as an ordinary number: the library's 0x0001 means 0x0100, 256 bytes.
uint16_t fruSize(Command &c, uint8_t device)
{
    const uint16_t size = c.call(Waits::kMessageHandler, [&] { return API_GetFRUDeviceSize(device); });
    // 0xFFFF is also a size (of an area of 0xFFFF bytes): the reply tells.
    if (size == 0xFFFF && !(c.reply().seen && c.reply().bytes[0] == 0))
        c.failed("Get FRU Inventory Area Info");
    return swapped(size);
}

void fruSizeCommand(Command &c)
{
    c.needArgs(0, 1, "size [DEVICE]");
    const uint8_t device = c.argCount() ? uint8_t(c.number(0, 0xFF)) : 0;
    c.out().record({{"Device", Value::integer(device)}, {"Size", Value::integer(fruSize(c, device))}});
}

// Sixteen bytes to a row, the last one shorter if need be: 20 bytes from offset 0x0100 give rows
// 0x0100 and 0x0110, the second with four bytes. Bytes outside 0x20 to 0x7E appear as a dot in the
// text.
void showBytes(Command &c, unsigned offset, const std::vector<uint8_t> &data)
{
    std::vector<Row> rows;
    for (size_t at = 0; at < data.size(); at += 16) {
        const size_t n = std::min<size_t>(16, data.size() - at);
        std::string text;
        for (size_t i = 0; i < n; i++)
            text += data[at + i] >= 0x20 && data[at + i] < 0x7F ? char(data[at + i]) : '.';
        rows.push_back({Value::hex(unsigned(offset + at), 4), Value(hexBytes(&data[at], n)), Value(text)});
    }
    c.out().table({"Offset", "Bytes", "Text"}, std::move(rows));
}

void fruRead(Command &c)
{
    c.needArgs(1, 3, "read DEVICE [OFFSET [COUNT]] (all of the area by default)");
    const uint8_t device = uint8_t(c.number(0, 0xFF));
    const unsigned offset = c.argCount() > 1 ? unsigned(c.number(1, 0xFFFF)) : 0;
    // The limit keeps the last address at 0xFFFF or below, so the 16-bit offset sent later can't
    // wrap; at offset 0xFFFF one byte may be asked for. Without a COUNT the rest of the area is
    // read: size 0x0200 and offset 0x0100 give 0x0100 bytes, and an offset at or past the end
    // gives none.
    const unsigned long count = c.argCount() > 2 ? c.number(2, 0x10000 - offset)
                                                 : (fruSize(c, device) > offset ? fruSize(c, device) - offset : 0);
    std::vector<uint8_t> data;
    uint8_t chunk[kFruChunk];
    while (data.size() < count) {
        const unsigned at = offset + unsigned(data.size());
        // A count of 600 is read as 255, 255 and 90 bytes.
        const uint8_t want = uint8_t(std::min<unsigned long>(kFruChunk, count - data.size()));
        const uint16_t got = c.call(Waits::kMessageHandler,
                                    [&] { return API_ReadFRUDevice(device, swapped(uint16_t(at)), want, chunk); });
        if (got == 0xFFFF)
            c.failed("Read FRU Data at " + Value::hex(at, 4).text);
        // A short read also ends the loop, which matters for a read of 0 bytes: data wouldn't grow
        // and the same request would repeat forever.
        data.insert(data.end(), chunk, chunk + got);
        if (got < want)
            break;  // the area ends here
    }
    showBytes(c, offset, data);
}

void fruWrite(Command &c)
{
    c.needArgs(3, 0x10000, "write DEVICE OFFSET BYTES");
    const uint8_t device = uint8_t(c.number(0, 0xFF));
    const uint16_t offset = uint16_t(c.number(1, 0xFFFF));
    std::vector<uint8_t> data = c.bytes(2);
    const uint16_t written = c.call(Waits::kMessageHandler, [&] {
        // Only the offset is in wire order; the byte count is passed as an ordinary number.
        return API_WriteFRUDevice(device, swapped(offset), uint16_t(data.size()), data.data());
    });
    if (written == 0xFFFF)
        c.failed("Write FRU Data");
    c.out().record({{"Device", Value::integer(device)}, {"Offset", Value::hex(offset, 4)},
                    {"Written", Value::integer(written)}});
    // A short write is reported after the record, so the output shows how much was written before
    // the command fails.
    if (written != data.size())
        throw Failure{kExitFailed, c.name() + ": short write: " + std::to_string(written) + " of " +
                                       std::to_string(data.size()) + " bytes written"};
}

}  // namespace

// Ties each family and subcommand name to its handler. The argument text here is separate from the
// one a handler gives to needArgs, so both have to be kept in step.
std::vector<Subcommand> storageCommands()
{
    return {
        {"sel", "info", "", selInfo},
        {"sel", "alloc", "", selAlloc},
        {"sel", "list", "", selList},
        {"sel", "add", "EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3 | BYTES(16)", selAdd},
        {"sel", "clear", "", selClear},
        {"sel", "reverse", "BYTES(6)", selReverse},
        {"sdr", "info", "", sdrInfo},
        {"sdr", "alloc", "", sdrAlloc},
        {"sdr", "list", "", sdrList},
        {"sdr", "add", "BYTES", sdrAdd},
        {"sdr", "delete", "ID", sdrDelete},
        {"sdr", "clear", "", sdrClear},
        {"fru", "size", "[DEVICE]", fruSizeCommand},
        {"fru", "read", "DEVICE [OFFSET [COUNT]]", fruRead},
        {"fru", "write", "DEVICE OFFSET BYTES", fruWrite},
    };
}

}  // namespace hrxtool
