// sdr: the SDR repository; the walk and the sensor records that the
// sensor and SEL commands read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Families.h"
#include "Ipmi.h"
#include "Repository.h"
#include "SdrCache.h"
#include "SensorRecords.h"
#include "hrxapi/sdr.h"

namespace hrxtool {

namespace {

// One byte of completion code and two of next-record ID come before the record in the reply, so
// this is added to a record's size to get the reply length it needs.
constexpr size_t kGetSdrReplyHeader = 3;  // completion code, next record ID
// Bits 6..5 of the repository's operation support.
const char *const kUpdateModes[] = {"unspecified", "non-modal", "modal", "modal and non-modal"};

}  // namespace

void needWholeRecord(const Command &c, const uint8_t *record, const std::string &request)
{
    c.needReply(request, kGetSdrReplyHeader + hrxipmi::kSdrHeaderSize, "a record header");
    c.needReply(request, kGetSdrReplyHeader + hrxipmi::sdrRecordSize(record), "the record that its header announces");
}

namespace {

constexpr uint8_t kNetFnStorage = 0x0A;
// Attempts at one record while the repository cancels the reservation
// (a record added or deleted meanwhile), as the library's fetch makes.
constexpr int kGetSdrAttempts = 5;

uint16_t reserveRepository(Command &c)
{
    const std::string request = "Reserve SDR Repository";
    const std::vector<uint8_t> r = execute(c, kNetFnStorage, hrxipmi::numberOf(hrxipmi::kCmdReserveSdrRepository), {},
                                           request);
    if (r[0] != 0)
        c.failed(request);
    c.needReply(request, 3, "a reservation ID");
    return uint16_t(r[1] | r[2] << 8);
}

}  // namespace

// The repository itself, record by record: Get SDR of each whole record
// under one reservation, taken afresh only when the repository cancels
// it. (The library's API_GetNextSDR reserves before every record: a
// walk of n records would cost 2n exchanges instead of n + 1.) The
// record ID 0x0000 is the first; the last record's next ID is 0xFFFF.
void walkRepository(Command &c, const std::function<void(const uint8_t *record)> &visit)
{
    std::string request = "reading the first SDR";
    uint16_t reservation = reserveRepository(c);
    ChainGuard chain("SDR");
    uint16_t id = 0x0000, read = 0;
    for (bool first = true;; first = false) {
        std::vector<uint8_t> r;
        for (int attempt = 1;; attempt++) {
            r = execute(c, kNetFnStorage, hrxipmi::numberOf(hrxipmi::kCmdGetSdr),
                        {uint8_t(reservation), uint8_t(reservation >> 8), uint8_t(id), uint8_t(id >> 8), 0x00, 0xFF},
                        request);
            if (r[0] != hrxipmi::kCcReservationCancelled || attempt == kGetSdrAttempts)
                break;
            reservation = reserveRepository(c);
        }
        if (first && r[0] == hrxipmi::kCcRecordNotPresent)
            return;  // an empty repository
        if (r[0] != 0)
            c.failed(request);
        c.needReply(request, kGetSdrReplyHeader + hrxipmi::kSdrHeaderSize, "a record header");
        const uint8_t *record = r.data() + kGetSdrReplyHeader;
        needWholeRecord(c, record, request);
        if (first) {
            read = uint16_t(hrxipmi::loadLe16(record));
            chain.next(c, read, read);
        }
        visit(record);
        const uint16_t next = uint16_t(r[1] | r[2] << 8);
        if (next == 0 || next == kLastRecord)
            return;
        chain.next(c, next, read);
        id = read = next;
        request = "reading SDR " + Value::hex(id, 4).text;
    }
}

namespace {

// The completion code and the 14 data bytes that SdrSnapshot::info holds.
constexpr size_t kInfoReply = 15;

// The repository's information now; false when the reply can't tell.
bool repositoryInfo(Command &c, SDRRepositoryInfo &info)
{
    // The call has to stand left of the &&: the reply whose length is tested is that of the last
    // exchange.
    return c.call(Waits::kMessageHandler, [&] { return API_GetSDRRepositoryInfo(&info); }) == 0 &&
           c.reply().length >= kInfoReply;
}

// Walks the repository and keeps what it read in the cache; a cache that
// can't be written costs the next run a walk, nothing more.
SdrSnapshot walkIntoCache(Command &c, const SdrCache &cache, const SDRRepositoryInfo &info,
                          const std::function<void(const uint8_t *record)> &visit, std::string &why)
{
    SdrSnapshot fresh;
    // Copies 14 bytes from Version onwards, so it relies on the fields lying there in the reply's
    // order, the layout that SdrCache::current compares. The information was read before the walk:
    // a record added meanwhile makes the count differ, and the next run walks again.
    memcpy(fresh.info, &info.Version, sizeof fresh.info);
    // Each record is copied out of the walk's buffer before the visitor sees it. A failed read
    // leaves this function before the store, so half a repository isn't kept.
    walkRepository(c, [&](const uint8_t *r) {
        fresh.records.push_back(copyRecord(r));
        visit(r);
    });
    // The result is dropped on purpose: store fills why when it fails and leaves it alone when it
    // succeeds, which is how the refresh command tells.
    cache.store(fresh, why);
    return fresh;
}

}  // namespace

// Visits the cached records when one information request shows them to be current, otherwise walks
// the repository and renews the cache. The pointer given to visit holds good during that call
// alone.
void walkSdrs(Command &c, const std::function<void(const uint8_t *record)> &visit)
{
    const SdrCache cache(c.cacheDir());
    SDRRepositoryInfo info;
    // Without the repository's information a cached copy can't be judged, so the walk goes
    // straight to the repository and stores nothing.
    if (!cache.enabled() || !repositoryInfo(c, info))
        return walkRepository(c, visit);
    SdrSnapshot kept;
    std::string why;
    // load has to succeed before current looks at the snapshot. Its reason for refusing a file is
    // not shown here; the walk simply takes over.
    if (cache.load(kept, why) && SdrCache::current(kept, &info.Version)) {
        for (const Record &r : kept.records)
            visit(r.data());
        return;
    }
    walkIntoCache(c, cache, info, visit, why);
}

uint8_t SensorRecord::owner() const
{
    return uint8_t(sdrField(record.data(), record.size(), HRXDECODE_SDR_OWNER_ID).value_or(0));
}

std::string SensorRecord::name() const
{
    return sdrInstanceName(record.data(), record.size(), instance);
}

std::vector<SensorRecord> sensorRecords(Command &c, bool eventOnly)
{
    std::vector<SensorRecord> sensors;
    walkSdrs(c, [&](const uint8_t *r) {
        const unsigned type = hrxipmi::sdrFieldOf<hrxipmi::SdrField::kRecordType>(r);
        if (type != hrxipmi::kSdrFullSensor && type != hrxipmi::kSdrCompactSensor &&
            !(eventOnly && type == hrxipmi::kSdrEventOnly))
            return;
        const Record record = copyRecord(r);
        if (record.size() < 16)
            return;
        const unsigned count = sdrShareCount(r, record.size());
        const uint8_t first = *sdrSensorNumber(r, record.size());
        for (unsigned i = 0; i < count && first + i <= 0xFF; i++)
            sensors.push_back({uint8_t(first + i), i, record});
    });
    return sensors;
}

SelEvent SelEvent::of(const uint8_t *b)
{
    return {uint16_t(hrxipmi::loadLe16(b + 7)),
            b[10],
            b[11],
            uint8_t(b[12] & 0x7F),
            (b[12] & 0x80) != 0,
            {b[13], b[14], b[15]}};
}

// The first match wins. The pointer leads into sensors_, so it lasts no longer than this object's
// list stays as it is.
const SensorRecord *SensorNames::find(uint8_t owner, uint8_t number) const
{
    for (const SensorRecord &s : sensors_)
        if (s.owner() == owner && s.number == number)
            return &s;
    return nullptr;
}

std::string SensorNames::describe(const SelEvent &e) const
{
    // The generator's low byte serves as the sensor owner: generator 0x0020 looks for owner 0x20.
    // Without a match, or with an empty name, the text falls back to the sensor type and number.
    const SensorRecord *s = find(uint8_t(e.generator), e.sensorNumber);
    if (s && !s->name().empty())
        return s->name();
    char b[64];
    snprintf(b, sizeof b, "%s #0x%02x", sensorTypeName(e.sensorType).c_str(), e.sensorNumber);
    return b;
}

std::string SensorNames::eventText(const SelEvent &e) const
{
    // The namespace is spelled out because this method's own name hides the free function. The low
    // four bits of data 1 are the event's offset.
    std::string text = hrxtool::eventText(e.eventType, e.sensorType, e.data[0] & 0x0F);
    if (e.eventType != 0x01)
        return text;
    // Event data 1 bits 7..6 = 01: data 2 is the trigger reading; bits
    // 5..4 = 01: data 3 is the trigger threshold.
    const SensorRecord *s = find(uint8_t(e.generator), e.sensorNumber);
    // No sensor, or a record that yields no conversion, leaves this empty, and the raw byte is
    // then shown in hex. The same happens when a single value can't be converted.
    const auto conversion = s ? Conversion::of(s->record.data(), s->record.size()) : std::nullopt;
    auto shown = [&](uint8_t raw) {
        const auto v = conversion ? conversion->convert(raw) : std::nullopt;
        return v ? Value::number(*v).text + " " + conversion->units() : Value::hex(raw, 2).text;
    };
    // Data 1 of 0x59 has 01 in both bit pairs and offset 9, so both the reading and the threshold
    // are appended.
    if ((e.data[0] >> 6) == 1)
        text += ", reading " + shown(e.data[1]);
    if ((e.data[0] >> 4 & 3) == 1)
        text += ", threshold " + shown(e.data[2]);
    return text;
}

// Names are an extra to the SEL list, so a Failure must not end it. One halfway through the walk
// drops the names already gathered as well.
SensorNames sensorNames(Command &c)
{
    try {
        return SensorNames(sensorRecords(c, true));
    } catch (const Failure &) {
        return SensorNames();  // the entries show without names
    }
}

namespace {

Row sdrRow(const uint8_t *r)
{
    const size_t size = hrxipmi::sdrRecordSize(r);
    auto sensor = sdrSensorNumber(r, size);
    Value number = sensor ? Value::hex(*sensor, 2) : Value::none();
    if (sensor && sdrShareCount(r, size) > 1)
        number = Value(number.text + "-" + Value::hex(*sensor + sdrShareCount(r, size) - 1, 2).text);
    return {Value::hex(hrxipmi::loadLe16(r), 4), Value(sdrTypeName(r, size)), number, Value(sdrIdString(r, size)),
            Value::integer(long(size))};
}

void sdrInfo(Command &c)
{
    c.needArgs(0, 0);
    SDRRepositoryInfo info;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSDRRepositoryInfo(&info); }) != 0)
        c.failed("Get SDR Repository Info");
    c.needReply("Get SDR Repository Info", 15, "the repository's information");
    c.out().record({{"version", "Version", version(info.Version)},
                    {"records", "Records", Value::integer(hrxipmi::loadLe16(info.RecordCount))},
                    {"free_space", "Free Space", Value::integer(hrxipmi::loadLe16(info.FreeSpace))},
                    {"last_add_time", "Last Add Time", timestamp(hrxipmi::loadLe32(info.AddTimeStamp))},
                    {"last_erase_time", "Last Erase Time", timestamp(hrxipmi::loadLe32(info.EraseTimeStamp))},
                    {"overflow", "Overflow", Value::flag(info.OpSupport & 0x80)},
                    {"update_modes", "Update Modes", Value(kUpdateModes[info.OpSupport >> 5 & 3])},
                    {"supports", "Supports", Value(supportedOperations(info.OpSupport))}});
}

void sdrAlloc(Command &c)
{
    c.needArgs(0, 0);
    SDRAllocInfo a;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSDRAllocInfo(&a); }) != 0)
        c.failed("Get SDR Repository Allocation Info");
    // The completion code, four 16-bit fields and the one-byte record size: 1 + 8 + 1.
    c.needReply("Get SDR Repository Allocation Info", 10, "the allocation information");
    showAllocation(c, a);
}

void sdrList(Command &c)
{
    c.needArgs(0, 0);
    std::vector<Row> rows;
    // Rows are built during the visit, while the record's bytes are still there, and printed after
    // the walk, so a failed walk shows no partial table.
    walkSdrs(c, [&](const uint8_t *r) { rows.push_back(sdrRow(r)); });
    c.out().table({{"id", "ID"}, {"type", "Type"}, {"sensor", "Sensor"}, {"name", "Name"}, {"bytes", "Bytes"}},
                  std::move(rows), "rows", "SDR repository has no records");
}

void sdrType(Command &c)
{
    c.needArgs(1, 1);
    const uint8_t type = sensorTypeArg(c, 0);
    std::vector<Row> rows;
    walkSdrs(c, [&](const uint8_t *r) {
        const size_t size = hrxipmi::sdrRecordSize(r);
        if (sdrSensorNumber(r, size) && sdrSensorType(r, size) == type)
            rows.push_back(sdrRow(r));
    });
    c.out().table({{"id", "ID"}, {"type", "Type"}, {"sensor", "Sensor"}, {"name", "Name"}, {"bytes", "Bytes"}},
                  std::move(rows), "rows", "no " + sensorTypeName(type) + " records in the SDR repository");
}

// The records one after the other, each whole (header first), as
// ipmitool's "sdr dump" writes them. An existing file is kept unless
// --force; the new one is written aside and renamed over it, so that a
// failed dump leaves what was there.
void sdrDump(Command &c)
{
    c.needArgs(1, 1);
    const std::string &file = c.arg(0);
    struct stat st;
    if (!c.force() && lstat(file.c_str(), &st) == 0)
        c.fail(file + " exists: not overwritten (--force replaces it)");
    std::vector<uint8_t> bytes;
    size_t records = 0;
    walkSdrs(c, [&](const uint8_t *r) {
        bytes.insert(bytes.end(), r, r + hrxipmi::sdrRecordSize(r));
        records++;
    });
    const std::string aside = file + ".hrx-" + std::to_string(getpid());
    const int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    const int writeErrno = errno;
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    if (ok && !c.force() && link(aside.c_str(), file.c_str()) != 0)
        ok = false;  // made meanwhile: still not overwritten
    else if (ok && c.force() && rename(aside.c_str(), file.c_str()) != 0)
        ok = false;
    const int failedErrno = ok ? 0 : (fd < 0 ? writeErrno : errno);
    unlink(aside.c_str());
    if (!ok)
        c.fail(file + ": " + strerror(failedErrno) + "; nothing dumped");
    c.out().record({{"file", "File", Value(file)},
                    {"records", "Records", Value::integer(long(records))},
                    {"bytes", "Bytes", Value::integer(long(bytes.size()))}});
}

void sdrCacheCommand(Command &c)
{
    c.needArgs(1, 1);
    const SdrCache cache(c.cacheDir());
    const std::string &what = c.arg(0);
    if (what != "refresh" && what != "clear" && what != "info")
        c.usage();
    if (!cache.enabled())
        c.fail("the cache is off (--no-cache, or HRX_CACHE_DIR set empty)");
    std::string why;
    if (what == "clear") {
        if (!cache.clear(why))
            c.fail(why);
        return c.out().message("SDR cache " + cache.path() + " cleared");
    }
    SDRRepositoryInfo info;
    if (!repositoryInfo(c, info))
        c.failed("Get SDR Repository Info");
    SdrSnapshot kept;
    std::string state;
    if (what == "refresh") {
        kept = walkIntoCache(
            c, cache, info, [](const uint8_t *) {}, why);
        if (!why.empty())
            c.fail("the records were read, but not kept: " + why);
        state = "current";
    } else if (!cache.load(kept, why)) {
        state = why;
    } else {
        state = SdrCache::current(kept, &info.Version) ? "current" : "stale: the repository changed since";
    }
    const bool have = state == "current" || state.rfind("stale", 0) == 0;
    c.out().record({{"path", "Path", Value(cache.path())},
                    {"state", "State", Value(state)},
                    {"records", "Records", have ? Value::integer(long(kept.records.size())) : Value::none()}});
}

void sdrAdd(Command &c)
{
    // At least a record header, and at most what the one-byte size passed below can express.
    c.needArgs(5, 255);
    std::vector<uint8_t> record = c.bytes(0);
    const uint16_t id = c.call(Waits::kMessageHandler,
                               [&] { return API_AddSDRRecord(record.data(), uint8_t(record.size())); });
    if (id == 0)
        c.failed("Add SDR");
    c.out().record({{"added", "Added", Value::hex(swapped(id), 4)}});
}

void sdrDelete(Command &c)
{
    c.needArgs(1, 1);
    const uint16_t id = uint16_t(c.number(0, 0xFFFF));
    // The user types IPMI's number and the library takes wire order: 0x0012 is passed as 0x1200.
    if (c.call(Waits::kMessageHandler, [&] { return API_DeleteSDRRecord(swapped(id)); }) != 0)
        c.failed("Delete SDR");
    c.out().message("SDR " + Value::hex(id, 4).text + " deleted");
}

void sdrClear(Command &c)
{
    c.needArgs(0, 0);
    if (c.call(Waits::kMessageHandler, [] { return API_ClearSDRRepository(); }) != 0)
        c.failed("Clear SDR Repository");
    // What the handler answered (erasure progress in bits 3..0), and what
    // the repository holds now: an engine may accept the erase and keep
    // its records.
    const SeenReply answer = c.reply();
    const bool completed = answer.length > 1 && (answer.bytes[1] & 0x0F) == 1;
    SDRRepositoryInfo info;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSDRRepositoryInfo(&info); }) != 0)
        c.failed("Get SDR Repository Info after the erase");
    c.needReply("Get SDR Repository Info after the erase", 15, "the record count");
    const unsigned records = hrxipmi::loadLe16(info.RecordCount);
    c.out().record({{"erasure", "Erasure", Value(completed ? "completed" : "in progress")},
                    {"records", "Records", Value::integer(records)}});
    if (completed && records != 0)
        c.fail("the message handler reports the erasure completed, but the repository still holds " +
               std::to_string(records) + " records");
}

}  // namespace

std::vector<Subcommand> sdrCommands()
{
    return {
        {"sdr", "info", "", "Get SDR Repository Info", sdrInfo},
        {"sdr", "alloc", "", "Get SDR Repository Allocation Info", sdrAlloc},
        {"sdr", "list", "", "every record: type, sensor numbers, name, size", sdrList},
        {"sdr", "type", "TYPE",
         "the sensor records of one sensor type (a number, or a name: Temperature, "
         "power_supply...)",
         sdrType},
        {"sdr", "dump", "FILE",
         "writes every record, whole, one after the other (ipmitool's sdr dump; an existing "
         "FILE only with --force)",
         sdrDump, true},
        {"sdr", "cache", "refresh|clear|info",
         "the SDR cache that the walks use while the repository is unchanged (HRX_CACHE_DIR)", sdrCacheCommand},
        {"sdr", "add", "BYTES", "adds a record (the whole record, header first)", sdrAdd},
        {"sdr", "delete", "ID", "deletes a record", sdrDelete},
        {"sdr", "clear", "", "initiates an erase; shows its progress and what is left", sdrClear},
    };
}

}  // namespace hrxtool
