// sel: the system event log.
#include <cstring>
#include <vector>

#include "Families.h"
#include "Ipmi.h"
#include "Repository.h"
#include "SensorRecords.h"
#include "hrxapi/sel.h"

namespace hrxtool {

namespace {

// Get SEL Entry: completion code, next record ID, the 16-byte entry.
constexpr size_t kEntryReply = 3 + 16;

// selRow fills its cells by position, so a change to the order or number here has to be made in
// each of its three returns too.
const std::vector<Column> kSelColumns = {{"id", "ID"},         {"time", "Time"},
                                         {"generator", "Generator"}, {"sensor", "Sensor"},
                                         {"event", "Event"},   {"direction", "Direction"},
                                         {"data", "Data"}};

// Works on the entry's raw bytes and picks the layout by the record type in byte 2. The tests run
// from the top down: 0xE5 shows 13 bytes from offset 3, 0xD0 a timestamp and 9 bytes from offset
// 7, and types below 0xC0 are read as system events.
Row selRow(const SELRecord &r, const SensorNames &names)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
    const Value id = Value::hex(hrx::loadLe16(b), 4);
    // OEM records: 0xC0 to 0xDF keep a timestamp, 0xE0 and up don't.
    if (b[2] >= 0xE0)
        return {id, Value::none(), Value::none(), Value("OEM record"), Value::none(), Value::none(),
                Value(hexBytes(b + 3, 13))};
    if (b[2] >= 0xC0)
        return {id, timestamp(hrx::loadLe32(b + 3)), Value::none(), Value("OEM record"), Value::none(), Value::none(),
                Value(hexBytes(b + 7, 9))};
    const SelEvent e = SelEvent::of(b);
    return {id,
            timestamp(hrx::loadLe32(b + 3)),
            Value::hex(hrx::loadLe16(b + 7), 4),
            Value(names.describe(e)),
            Value(names.eventText(e)),
            Value(e.deasserted ? "Deasserted" : "Asserted"),
            Value(hexBytes(b + 13, 3))};
}

void selInfo(Command &c)
{
    c.needArgs(0, 0);
    SELRepositoryInfo info;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSELRepositoryInfo(&info); }) != 0)
        c.failed("Get SEL Info");
    // A completion code of 0 doesn't prove the length: the code and 14 data bytes must have come
    // before the fields are shown.
    c.needReply("Get SEL Info", 15, "the SEL's information");
    const uint8_t ops = info.OpSupport;
    c.out().record({{"version", "Version", version(info.Version)},
                    {"entries", "Entries", Value::integer(hrx::loadLe16(info.RecordCount))},
                    {"free_space", "Free Space", Value::integer(hrx::loadLe16(info.FreeSpace))},
                    {"last_add_time", "Last Add Time", timestamp(hrx::loadLe32(info.AddTimeStamp))},
                    {"last_erase_time", "Last Erase Time", timestamp(hrx::loadLe32(info.EraseTimeStamp))},
                    {"overflow", "Overflow", Value::flag(ops & 0x80)},
                    {"supports", "Supports", Value(supportedOperations(ops))}});
}

void selAlloc(Command &c)
{
    c.needArgs(0, 0);
    SELAllocInfo a;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSELAllocInfo(&a); }) != 0)
        c.failed("Get SEL Allocation Info");
    c.needReply("Get SEL Allocation Info", 10, "the allocation information");
    showAllocation(c, a);
}

void selList(Command &c)
{
    c.needArgs(0, 0);
    std::vector<SELRecord> records;
    SELRecord r;
    // next stays in wire order, since it goes back to the library as it came.
    uint16_t next = c.call(Waits::kMessageHandler, [&] { return API_GetFirstSEL(&r); });
    ChainGuard chain("SEL");
    uint16_t read = 0;
    if (!readRecord(c, hrx::kCmdGetSelEntry)) {
        if (!emptyRepository(c, hrx::kCmdGetSelEntry))
            c.failed("reading the first SEL entry");
        // An empty SEL skips the loop below and ends in the table's message for no entries.
        next = kLastRecord;
    } else {
        // Checked before the ID is taken from the entry, which a short reply may not have filled.
        c.needReply("reading the first SEL entry", kEntryReply, "a whole entry");
        read = uint16_t(hrx::loadLe16(reinterpret_cast<const uint8_t *>(&r)));
        chain.next(c, read, read);
        records.push_back(r);
    }
    while (next != kLastRecord) {
        // Taken before the call, which overwrites next with the link to the entry after. The guard
        // and the messages use this swapped number.
        const uint16_t id = swapped(next);
        chain.next(c, id, read);
        next = c.call(Waits::kMessageHandler, [&] { return API_GetNextSEL(next, &r); });
        // The reply decides, not next: an 0xFFFF returned from a failed read would otherwise end
        // the loop like a complete list.
        if (!readRecord(c, hrx::kCmdGetSelEntry))
            c.failed("reading SEL entry " + Value::hex(id, 4).text);
        c.needReply("reading SEL entry " + Value::hex(id, 4).text, kEntryReply, "a whole entry");
        read = id;
        records.push_back(r);
    }
    // The sensors' names and factors come from the SDR repository.
    SensorNames names;
    // An empty SEL needs no names and so spares the SDR walk. If that walk fails, the entries are
    // listed with sensor types and numbers instead.
    if (!records.empty())
        names = sensorNames(c);
    std::vector<Row> rows;
    for (const SELRecord &record : records)
        rows.push_back(selRow(record, names));
    c.out().table(kSelColumns, std::move(rows), "rows", "SEL has no entries");
}

void selAdd(Command &c)
{
    // The range lets 8 to 15 bytes through as well; the size tests below turn those away with the
    // usage text.
    c.needArgs(7, 16);
    std::vector<uint8_t> b = c.bytes(0);
    SELRecord r = {};
    uint8_t *p = reinterpret_cast<uint8_t *>(&r);
    if (b.size() == 7) {
        // A system event record from system management software (0x41);
        // the BMC gives it its ID and time.
        p[2] = 0x02;
        // The generator's low byte; its high byte stays 0 from the initialization. The seven bytes
        // then fill offsets 9 to 15, so the event message revision lands in p[9] and DATA3 in
        // p[15].
        p[7] = 0x41;
        memcpy(p + 9, b.data(), 7);
    } else if (b.size() == 16) {
        // A whole record goes out as typed, its ID and timestamp fields included.
        memcpy(p, b.data(), 16);
    } else {
        c.usage("7 bytes of an event or 16 of a whole record");
    }
    const uint16_t id = c.call(Waits::kMessageHandler, [&] { return API_AddSELRecord(&r); });
    // Failure is 0xFFFF here, whereas adding an SDR reports it as 0.
    if (id == 0xFFFF)
        c.failed("Add SEL Entry");
    c.out().record({{"added", "Added", Value::hex(swapped(id), 4)}});
}

void selClear(Command &c)
{
    c.needArgs(0, 0);
    if (c.call(Waits::kMessageHandler, [] { return API_ClearSELRepository(); }) != 0)
        c.failed("Clear SEL");
    c.out().message("SEL cleared");
}

void selReverse(Command &c)
{
    c.needArgs(6, 6);
    std::vector<uint8_t> rq = c.bytes(0);
    std::vector<uint8_t> rs(IPMI_MSG_PAYLOAD_MAX);
    const int32_t n = c.call(Waits::kMessageHandler, [&] { return API_ReadSELReverse(rq.data(), rs.data()); });
    if (n < 0)
        c.failed("SEL reverse read (OEM 0x72)");
    // n counts the completion code, so 17 means 16 data bytes. The test for n > 1 keeps n = 0 from
    // turning into a huge size.
    c.out().record({{"completion_code", "Completion Code", Value::numberShownAs(rs[0], describeCompletionCode(rs[0]))},
                    {"data", "Data", Value(hexBytes(rs.data() + 1, size_t(n > 1 ? n - 1 : 0)))}});
}

}  // namespace

std::vector<Subcommand> selCommands()
{
    return {
        {"sel", "info", "", "Get SEL Info", selInfo},
        {"sel", "alloc", "", "Get SEL Allocation Info", selAlloc},
        {"sel", "list", "", "every entry, with the sensor's name and the event's text", selList},
        {"sel", "add", "EVMREV SENSORTYPE SENSORNUM DIRTYPE DATA1 DATA2 DATA3 | BYTES(16)",
         "adds a system event record (or any 16-byte record)", selAdd},
        {"sel", "clear", "", "Clear SEL", selClear},
        {"sel", "reverse", "BYTES(6)", "OEM 0x72 reverse read; shows the response", selReverse},
    };
}

}  // namespace hrxtool
