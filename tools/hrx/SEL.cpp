// sel: the system event log.
#include <time.h>

#include <cctype>
#include <cstdio>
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

const std::vector<Column> kSelColumns = {{"id", "ID"},         {"time", "Time"},   {"generator", "Generator"},
                                         {"sensor", "Sensor"}, {"event", "Event"}, {"direction", "Direction"},
                                         {"data", "Data"}};

Row selRow(const SELRecord &r, const SensorNames &names)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&r);
    const Value id = Value::hex(hrxipmi::loadLe16(b), 4);
    // OEM records: 0xC0 to 0xDF keep a timestamp, 0xE0 and up don't.
    if (b[2] >= 0xE0)
        return {id,
                Value::none(),
                Value::none(),
                Value("OEM record"),
                Value::none(),
                Value::none(),
                Value(hexBytes(b + 3, 13))};
    if (b[2] >= 0xC0)
        return {id,
                timestamp(hrxipmi::loadLe32(b + 3)),
                Value::none(),
                Value("OEM record"),
                Value::none(),
                Value::none(),
                Value(hexBytes(b + 7, 9))};
    const SelEvent e = SelEvent::of(b);
    return {id,
            timestamp(hrxipmi::loadLe32(b + 3)),
            Value::hex(hrxipmi::loadLe16(b + 7), 4),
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
    c.needReply("Get SEL Info", 15, "the SEL's information");
    const uint8_t ops = info.OpSupport;
    c.out().record({{"version", "Version", version(info.Version)},
                    {"entries", "Entries", Value::integer(hrxipmi::loadLe16(info.RecordCount))},
                    {"free_space", "Free Space", Value::integer(hrxipmi::loadLe16(info.FreeSpace))},
                    {"last_add_time", "Last Add Time", timestamp(hrxipmi::loadLe32(info.AddTimeStamp))},
                    {"last_erase_time", "Last Erase Time", timestamp(hrxipmi::loadLe32(info.EraseTimeStamp))},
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
    uint16_t next = c.call(Waits::kMessageHandler, [&] { return API_GetFirstSEL(&r); });
    ChainGuard chain("SEL");
    uint16_t read = 0;
    if (!readRecord(c, hrxipmi::kCmdGetSelEntry)) {
        if (!emptyRepository(c, hrxipmi::kCmdGetSelEntry))
            c.failed("reading the first SEL entry");
        next = kLastRecord;
    } else {
        c.needReply("reading the first SEL entry", kEntryReply, "a whole entry");
        read = uint16_t(hrxipmi::loadLe16(reinterpret_cast<const uint8_t *>(&r)));
        chain.next(c, read, read);
        records.push_back(r);
    }
    while (next != kLastRecord) {
        const uint16_t id = swapped(next);
        chain.next(c, id, read);
        next = c.call(Waits::kMessageHandler, [&] { return API_GetNextSEL(next, &r); });
        if (!readRecord(c, hrxipmi::kCmdGetSelEntry))
            c.failed("reading SEL entry " + Value::hex(id, 4).text);
        c.needReply("reading SEL entry " + Value::hex(id, 4).text, kEntryReply, "a whole entry");
        read = id;
        records.push_back(r);
    }
    // The sensors' names and factors come from the SDR repository.
    SensorNames names;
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

// The storage commands that the library has no function for.
constexpr uint8_t kNetFnStorage = 0x0A;
constexpr uint8_t kCmdReserveSel = 0x42, kCmdDeleteSelEntry = 0x46, kCmdGetSelTime = 0x48, kCmdSetSelTime = 0x49;

std::vector<uint8_t> storage(Command &c, uint8_t cmd, const std::vector<uint8_t> &data, const std::string &request,
                             size_t bytes, const std::string &what)
{
    std::vector<uint8_t> reply = execute(c, kNetFnStorage, cmd, data, request);
    if (reply[0] != 0)
        c.failed(request);
    c.needReply(request, bytes, what);
    return reply;
}

void selDelete(Command &c)
{
    c.needArgs(1, 1);
    const uint16_t id = uint16_t(c.number(0, 0xFFFF));
    if (id == 0x0000 || id == 0xFFFF)
        c.usage("0x0000 and 0xffff name the first and the last entry, not one to delete");
    const std::vector<uint8_t> reservation = storage(c, kCmdReserveSel, {}, "Reserve SEL", 3, "a reservation ID");
    const std::string request = "Delete SEL Entry " + Value::hex(id, 4).text;
    const std::vector<uint8_t> r = storage(c, kCmdDeleteSelEntry,
                                           {reservation[1], reservation[2], uint8_t(id), uint8_t(id >> 8)}, request, 3,
                                           "the deleted entry's ID");
    const unsigned deleted = r[1] | r[2] << 8;
    if (deleted != id)
        c.fail(request + ": the message handler reports entry " + Value::hex(deleted, 4).text + " deleted");
    c.out().message("SEL entry " + Value::hex(id, 4).text + " deleted");
}

void showSelTime(Command &c, uint32_t t)
{
    c.out().record({{"time", "SEL Time", timestamp(t)}, {"seconds", "Seconds", Value::integer(t)}});
}

// "now", seconds since 1970, or "YYYY-MM-DD HH:MM:SS" in UTC.
uint32_t selTimeArg(Command &c, size_t i)
{
    const std::string &s = c.arg(i);
    if (s == "now")
        return uint32_t(time(nullptr));
    unsigned long seconds = 0;
    if (parseNumber(s, 0xFFFFFFFF, seconds))
        return uint32_t(seconds);
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    int used = -1;
    sscanf(s.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &sec, &used);
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (used != int(s.size()) || !isdigit(static_cast<unsigned char>(s[0])) || y < 1970 || mo < 1 || mo > 12 || d < 1 ||
        d > kDays[mo - 1] - (mo == 2 && !leap) || h > 23 || mi > 59 || sec > 59)
        c.usage("\"" + s + "\" is neither now, seconds since 1970, nor YYYY-MM-DD HH:MM:SS (UTC)");
    // Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
    const long long ys = mo <= 2 ? y - 1 : y, era = ys / 400, yoe = ys - era * 400;
    const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    const long long t = days * 86400 + h * 3600 + mi * 60 + sec;
    if (t > 0xFFFFFFFELL)
        c.usage("\"" + s + "\" is past what the SEL's clock holds (2106-02-07)");
    return uint32_t(t);
}

void selTime(Command &c)
{
    c.needArgs(1, 2);
    if (c.arg(0) == "get" && c.argCount() == 1) {
        const std::vector<uint8_t> r = storage(c, kCmdGetSelTime, {}, "Get SEL Time", 5, "the time");
        return showSelTime(c, uint32_t(hrxipmi::loadLe32(r.data() + 1)));
    }
    if (c.arg(0) != "set" || c.argCount() != 2)
        c.usage();
    const uint32_t t = selTimeArg(c, 1);
    storage(c, kCmdSetSelTime, {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)}, "Set SEL Time", 1,
            "the completion code");
    showSelTime(c, t);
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
        {"sel", "delete", "ID", "deletes one entry (Reserve SEL, Delete SEL Entry)", selDelete},
        {"sel", "time", "get | set now|SECONDS|'YYYY-MM-DD HH:MM:SS'", "Get SEL Time; Set SEL Time (UTC)", selTime},
        {"sel", "clear", "", "Clear SEL", selClear},
        {"sel", "reverse", "BYTES(6)", "OEM 0x72 reverse read; shows the response", selReverse},
    };
}

}  // namespace hrxtool
