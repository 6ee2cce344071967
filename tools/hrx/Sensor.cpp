// sensor: lookup through the SDR repository, readings converted with
// the records' factors, the sensor monitor's control table, the read test.
#include <cstring>

#include "Families.h"
#include "Ipmi.h"
#include "SensorRecords.h"
#include "hrxapi/sdr.h"
#include "hrxapi/sensor.h"
#include "hrxipmi/bytes.h"

namespace hrxtool {

namespace {

// Shows and controls sensors through the library's API_ calls. Readings and thresholds come from
// the message handler and are interpreted with the sensor's SDR record, so those handlers carry
// number and record together. The scanning flags, state byte and callbacks belong to the sensor
// monitor's control table, and the handlers for them need the number alone. Arguments are resolved
// before the library is asked to do anything with the sensor. A sensor without a reading is a
// result with a reason (readSensor), whereas a failed control-table change ends the command.
constexpr uint8_t kThresholdType = 0x01;
// Get Sensor Reading: completion code, reading, status; the states after
// them are optional.
constexpr size_t kReadingReply = 3;

Record sdrOf(Command &c, uint8_t n)
{
    const uint8_t *r = c.call(Waits::kMessageHandler, [&] { return API_GetSensorSDR(n); });
    const std::string request = "looking up the record of sensor " + Value::hex(n, 2).text;
    if (!r) {
        // The walk reached the repository's end (its last record read, or
        // none there) without the sensor; anything else stopped it.
        const SeenReply &last = c.reply();
        if (!(last.cmd == hrxipmi::numberOf(hrxipmi::kCmdGetSdr) &&
              (last.carries(hrxipmi::kCcRecordNotPresent) || last.carries(0))))
            c.failed(request);
        c.fail("no sensor record for sensor " + Value::hex(n, 2).text);
    }
    // The record is the last one read: the reply must hold all that its
    // length byte claims, within the library's buffer.
    if (hrxipmi::sdrRecordSize(r) > kLibraryRecordBuffer)
        c.fail(request + " failed: the record's length byte claims " + std::to_string(hrxipmi::sdrRecordSize(r)) +
               " bytes, more than the " + std::to_string(kLibraryRecordBuffer) + " that a record can have");
    needWholeRecord(c, r, request);
    return copyRecord(r);
}

}  // namespace

uint8_t sensorTypeArg(Command &c, size_t i)
{
    unsigned long n = 0;
    if (parseNumber(c.arg(i), ~0ul, n))
        return uint8_t(c.number(i, 0xFF));
    const auto type = sensorTypeNamed(c.arg(i));
    if (!type)
        c.usage("no sensor type is named \"" + c.arg(i) + "\"");
    return *type;
}

namespace {

// Number and record travel together because a shared record covers several sensors: the record
// alone can't say which of them was asked for.
struct NamedSensor {
    uint8_t number;
    Record record;
};

// A sensor named by number (decimal or 0x hex) or by its name, with its
// record: by number, the library's record lookup; by name, one walk of
// the repository for the instance name of a shared record ("PSU 2") or
// a record's ID string.
NamedSensor sensorWithRecord(Command &c, size_t i)
{
    const std::string &s = c.arg(i);
    unsigned long n = 0;
    // The widest limit makes this a test of "is it a number" only; c.number then applies the real
    // limit of 0xFF. So "300" is handled as a number out of range and is not looked up as a name,
    // and a sensor whose name is all digits can't be reached by that name.
    if (parseNumber(s, ~0ul, n)) {
        const uint8_t number = uint8_t(c.number(i, 0xFF));
        return {number, sdrOf(c, number)};
    }
    const std::vector<SensorRecord> sensors = sensorRecords(c, false);
    // Instance names go first, over all entries, so that "PSU 2" finds that very instance before
    // any ID string is compared. Where two entries have the same name, the earlier one in the
    // repository wins.
    for (const SensorRecord &r : sensors)
        if (r.name() == s)
            return {r.number, r.record};
    // The entries of a shared record all hold the same ID string, so the bare string selects the
    // first instance.
    for (const SensorRecord &r : sensors)
        if (sdrIdString(r.record.data(), r.record.size()) == s)
            return {r.number, r.record};
    c.fail("no sensor is named \"" + s + "\"");
}

// The sensor number alone: a number costs no lookup.
uint8_t sensorArg(Command &c, size_t i)
{
    unsigned long n = 0;
    // A number is passed on without a check that such a sensor exists; only a name needs the
    // repository.
    if (parseNumber(c.arg(i), ~0ul, n))
        return uint8_t(c.number(i, 0xFF));
    return sensorWithRecord(c, i).number;
}

// The name from the record in hand: its ID string, or a shared record's
// instance name. (The library's name lookup would walk the repository
// again for what the record already says.)
std::string nameOf(uint8_t n, const Record &record)
{
    const unsigned count = sdrShareCount(record.data(), record.size());
    const unsigned base = sdrSensorNumber(record.data(), record.size()).value_or(0);
    const unsigned instance = count > 1 && n >= base && n < base + count ? n - base : 0;
    return sdrInstanceName(record.data(), record.size(), instance);
}

// One sensor's cells, ready to print. Either why is set and raw, value, status and states keep
// their empty values, or raw and status are filled and why stays empty. The units are set in both
// cases.
struct Reading {
    Value raw, value, units, status;
    Value states;  // discrete: the state bits
    Value why;     // no reading: why not
};

// Reads a sensor and shows it as its record says: converted with a full
// record's factors, or the discrete states asserted.
Reading readSensor(Command &c, uint8_t n, const Record &record)
{
    SensorReadingRes r;
    const int rc = c.call(Waits::kMessageHandler, [&] { return API_GetSensorReading(n, &r); });
    const auto conversion = Conversion::of(record.data(), record.size());
    const uint8_t eventType = sdrEventType(record.data(), record.size());
    const bool threshold = eventType == kThresholdType;
    Reading out{Value::none(),     Value::none(), Value(threshold && conversion ? conversion->units() : "discrete"),
                Value::none("ns"), Value::none(), Value::none()};
    const std::string request = "Get Sensor Reading of sensor " + Value::hex(n, 2).text;
    // No reply, an empty one, or the handler's time limit is no "no
    // reading": nothing said whether the sensor has one.
    const SeenReply &seen = c.reply();
    if (!seen.seen || seen.length == 0 || seen.carries(hrxipmi::kCcTimeout) || seen.carries(0))
        c.needReply(request, kReadingReply, "the reading and its status");
    if (rc != 0) {
        if (seen.bytes[0] != 0)
            out.why = Value(completionCodeName(seen.bytes[0]));
        else if (seen.bytes[2] & hrxipmi::kReadingUnavailable)
            out.why = Value("reading unavailable");
        else
            out.why = Value("scanning disabled");
        return out;
    }
    out.raw = Value::hex(r.Reading, 2);
    if (threshold) {
        auto v = conversion ? conversion->convert(r.Reading) : std::nullopt;
        out.value = v ? Value::number(*v) : Value::none();
        out.status = Value(thresholdStatus(r.States0To7));
    } else {
        const uint16_t bits = uint16_t(r.States0To7 | (r.States8To14 & 0x7F) << 8);
        out.states = Value::hex(bits, 4);
        out.status = Value(assertedStates(eventType, sdrSensorType(record.data(), record.size()), bits));
    }
    return out;
}

// The names by which API_GetSensorNum finds the sensors: the library
// names each full and compact record's base sensor (0 to 254) by its ID
// string, a later record over an earlier one, and the lookup gives the
// lowest number of a name. So a sensor has its library name when its
// number is a record's base and no lower number has the same name; the
// other sensors of a shared record ("PSU 2") have none.
class LibraryNames {
public:
    explicit LibraryNames(const std::vector<SensorRecord> &sensors)
    {
        for (const SensorRecord &s : sensors)
            if (s.instance == 0 && s.number < names_.size())
                names_[s.number] = sdrIdString(s.record.data(), s.record.size());
    }
    Value of(uint8_t n) const
    {
        if (n >= names_.size() || names_[n].empty())
            return Value::none("none");
        for (size_t lower = 0; lower < n; lower++)
            if (names_[lower] == names_[n])
                return Value::none("none");
        return Value(names_[n]);
    }

private:
    std::vector<std::string> names_ = std::vector<std::string>(255);
};

// The sensor list's rows: every sensor, or those of one sensor type.
void listSensors(Command &c, const int type)
{
    std::vector<Row> rows;
    const std::vector<SensorRecord> sensors = sensorRecords(c, false);
    const LibraryNames library(sensors);
    for (const SensorRecord &s : sensors) {
        const uint8_t sensorType = sdrSensorType(s.record.data(), s.record.size());
        if (type >= 0 && sensorType != type)
            continue;
        Reading r = readSensor(c, s.number, s.record);
        rows.push_back({Value::hex(s.number, 2), Value(nameOf(s.number, s.record)), library.of(s.number),
                        Value(sensorTypeName(sensorType)), r.raw, r.value, r.units, r.status});
    }
    c.out().table({{"sensor", "Sensor"},
                   {"name", "Name"},
                   {"library_name", "Library Name"},
                   {"type", "Type"},
                   {"raw", "Raw"},
                   {"value", "Value"},
                   {"units", "Units"},
                   {"status", "Status"}},
                  std::move(rows), "rows",
                  type < 0 ? "no sensors in the SDR repository"
                           : "no " + sensorTypeName(uint8_t(type)) + " sensors in the SDR repository");
}

void list(Command &c)
{
    c.needArgs(0, 0);
    listSensors(c, -1);
}

void ofType(Command &c)
{
    c.needArgs(1, 1);
    listSensors(c, sensorTypeArg(c, 0));
}

// SENSOR_READING_NONE is a marker and not a measurement, so it must not be printed as a number.
Value monitorReading(const SensorInfo &info)
{
    return info.Reading == SENSOR_READING_NONE ? Value::none("none yet") : Value::hex(info.Reading, 4);
}

// "0x41 (scanning, re-initialisation requested)": the bits that the
// library gives a meaning; the monitor's own bits stay in the number.
Value monitorState(uint8_t state)
{
    std::string meaning;
    for (auto [bit, name] :
         {std::pair{SENSOR_STATE_SCANNING, "scanning"}, {SENSOR_STATE_REINIT, "re-initialisation requested"}})
        if (state & bit)
            meaning += std::string(meaning.empty() ? "" : ", ") + name;
    return Value(Value::hex(state, 2).text + " (" + (meaning.empty() ? "not scanning" : meaning) + ")");
}

void get(Command &c)
{
    c.needArgs(1, 1);
    const NamedSensor sensor = sensorWithRecord(c, 0);
    const uint8_t n = sensor.number;
    const Record &record = sensor.record;
    Reading r = readSensor(c, n, record);
    std::vector<Field> fields = {
        {"sensor", "Sensor", Value::hex(n, 2)},
        {"name", "Name", Value(nameOf(n, record))},
        {"record", "Record", Value::hex(hrxipmi::loadLe16(record.data()), 4)},
        {"record_type", "Record Type", Value(sdrTypeName(record.data(), record.size()))},
        {"sensor_type", "Sensor Type", Value(sensorTypeName(sdrSensorType(record.data(), record.size())))},
        {"raw", "Raw", r.raw},
        {"value", "Value", r.value},
        {"units", "Units", r.units},
        {"status", "Status", r.status},
        {"states", "State Bits", r.states},
        {"no_reading", "No Reading", r.why}};
    const SensorInfo *info = c.call(Waits::kNothing, [&] { return API_GetSensorInfo(n); });
    fields.push_back({"monitor_reading", "Monitor Reading", info ? monitorReading(*info) : Value::none()});
    fields.push_back({"monitor_state", "Monitor State", info ? monitorState(info->State) : Value::none()});
    c.out().record(std::move(fields));
}

constexpr uint8_t kNetFnSensor = 0x04, kCmdGetSensorHysteresis = 0x25;

// A hysteresis count in units: what the count adds to a reading of a
// linear sensor (an unsigned count, whatever the readings' format).
std::optional<double> hysteresisValue(const Conversion &conversion, uint8_t count)
{
    const std::vector<uint8_t> &r = conversion.record;
    if (sdrField(r.data(), r.size(), HRXDECODE_SDR_LINEARIZATION) != 0u)
        return std::nullopt;  // not linear: no step of its own
    const unsigned format = sdrField(r.data(), r.size(), HRXDECODE_SDR_ANALOG_FORMAT).value_or(3);
    std::vector<uint8_t> unsignedRecord = r;
    // counts are unsigned
    hrxipmi::writeSdrField(unsignedRecord.data(), unsignedRecord.size(), hrxipmi::SdrField::kAnalogFormat, 0);
    const auto unsignedConversion = Conversion::of(unsignedRecord.data(), unsignedRecord.size());
    if (format == 3 || !unsignedConversion)
        return std::nullopt;
    const auto at = unsignedConversion->convert(count), zero = unsignedConversion->convert(0);
    if (!at || !zero)
        return std::nullopt;
    return *at - *zero;
}

void thresholds(Command &c)
{
    c.needArgs(1, 1);
    const NamedSensor sensor = sensorWithRecord(c, 0);
    const uint8_t n = sensor.number;
    const Record &record = sensor.record;
    const std::vector<Column> columns = {
        {"threshold", "Threshold"}, {"raw", "Raw"}, {"value", "Value"}, {"units", "Units"}};
    if (sdrEventType(record.data(), record.size()) != kThresholdType)
        return c.out().table(columns, {}, "rows",
                             "sensor " + Value::hex(n, 2).text + " (" + nameOf(n, record) +
                                 ") is a discrete sensor: it has no thresholds");
    SensorThresholdsRes t;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSensorThresholds(n, &t); }) != 0)
        c.failed("Get Sensor Thresholds");
    c.needReply("Get Sensor Thresholds", 8, "the readable mask and the six thresholds");
    const auto conversion = Conversion::of(record.data(), record.size());
    const std::pair<const char *, uint8_t> levels[] = {{"lower non-critical", t.LowerNonCritical},
                                                       {"lower critical", t.LowerCritical},
                                                       {"lower non-recoverable", t.LowerNonRecoverable},
                                                       {"upper non-critical", t.UpperNonCritical},
                                                       {"upper critical", t.UpperCritical},
                                                       {"upper non-recoverable", t.UpperNonRecoverable}};
    std::vector<Row> rows;
    for (unsigned i = 0; i < 6; i++) {
        if (!(t.ReadableMask & (1u << i))) {
            rows.push_back({Value(levels[i].first), Value::none(), Value::none(), Value("")});
            continue;
        }
        auto v = conversion ? conversion->convert(levels[i].second) : std::nullopt;
        rows.push_back({Value(levels[i].first), Value::hex(levels[i].second, 2), v ? Value::number(*v) : Value::none(),
                        Value(conversion ? conversion->units() : "")});
    }
    // The hysteresis beside them: Get Sensor Hysteresis, whose counts
    // are a linear sensor's steps (M and its exponent, no offset). A
    // handler that keeps none refuses it: rows without values.
    const std::vector<uint8_t> h = execute(c, kNetFnSensor, kCmdGetSensorHysteresis, {n, 0xFF},
                                           "Get Sensor Hysteresis");
    if (h[0] == hrxipmi::kCcTimeout)
        c.failed("Get Sensor Hysteresis");
    if (h[0] == 0)
        c.needReply("Get Sensor Hysteresis", 3, "the positive and negative hysteresis");
    const char *const kHysteresis[] = {"positive hysteresis", "negative hysteresis"};
    for (unsigned i = 0; i < 2; i++) {
        if (h[0] != 0) {
            rows.push_back({Value(kHysteresis[i]), Value::none(), Value::none(), Value("")});
            continue;
        }
        const uint8_t raw = h[1 + i];
        const auto v = conversion ? hysteresisValue(*conversion, raw) : std::nullopt;
        rows.push_back({Value(kHysteresis[i]), Value::hex(raw, 2), v ? Value::number(*v) : Value::none(),
                        Value(conversion ? conversion->units() : "")});
    }
    c.out().table(columns, std::move(rows));
}

// Takes no sensor argument, as the library call is given nothing but a place for a result byte.
// Success is judged by the return value.
void rearm(Command &c)
{
    c.needArgs(0, 0);
    uint8_t result = 0xFF;
    if (c.call(Waits::kMessageHandler, [&] { return API_ReArmSensor(&result); }) != 0)
        c.failed("Re-arm Sensor Events");
    c.out().message("sensor events re-armed");
}

// Accepts exactly "on" and "off" in lower case. Callers use it before they touch the control
// table, so a mistyped word changes nothing.
bool onOff(Command &c, size_t i)
{
    if (c.arg(i) == "on")
        return true;
    if (c.arg(i) != "off")
        c.usage("\"" + c.arg(i) + "\" is neither on nor off");
    return false;
}

// The control-table functions fail only when the segment is missing or
// the sensor isn't present.
[[noreturn]] void tableFailed(Command &c, uint8_t n)
{
    c.fail("sensor " + Value::hex(n, 2).text +
           " is not present, or SensorSharedMem is missing (is the sensor monitor running?)");
}

void scan(Command &c)
{
    c.needArgs(2, 2);
    const uint8_t n = sensorArg(c, 0);
    const bool on = onOff(c, 1);
    if (c.call(Waits::kNothing, [&] { return API_SetSensorScanning(n, on); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " scanning " + (on ? "on" : "off"));
}

// Works like scan but on a flag of its own: the two are set independently and info shows them as
// separate fields.
void internalScan(Command &c)
{
    c.needArgs(2, 2);
    const uint8_t n = sensorArg(c, 0);
    const bool on = onOff(c, 1);
    if (c.call(Waits::kNothing, [&] { return API_SetSensorInternalScanning(n, on); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " internal scanning " + (on ? "on" : "off"));
}

void globalScan(Command &c)
{
    c.needArgs(0, 1);
    if (c.argCount()) {
        const bool on = onOff(c, 0);
        if (c.call(Waits::kNothing, [&] { return API_GlobalSensorScanningEnable(on); }) != 0)
            tableFailed(c, 0);
    }
    const int v = c.call(Waits::kNothing, [] { return API_GetGlobalSensorScanningEnable(); });
    if (v < 0)
        tableFailed(c, 0);
    c.out().record(
        {{"global_scanning", "Global Scanning", Value::flag(v != 0)}, {"flag", "Flag", Value::hex(unsigned(v), 2)}});
}

void info(Command &c)
{
    c.needArgs(1, 1);
    const uint8_t n = sensorArg(c, 0);
    const SensorInfo *i = c.call(Waits::kNothing, [&] { return API_GetSensorInfo(n); });
    if (!i)
        tableFailed(c, n);
    std::string callbacks;
    const std::pair<const uint32_t *, uint8_t> lists[] = {
        {i->Callbacks0, i->CallbackCount0}, {i->Callbacks1, i->CallbackCount1}, {i->Callbacks2, i->CallbackCount2}};
    for (unsigned kind = 0; kind < 3; kind++) {
        callbacks += (kind ? "; kind " : "kind ") + std::to_string(kind) + ":";
        const unsigned count = lists[kind].second;
        for (unsigned k = 0; k < count && k < SENSOR_CALLBACK_MAX; k++) {
            uint32_t v;
            memcpy(&v, lists[kind].first + k, 4);
            callbacks += " " + Value::hex(v, 8).text;
        }
        if (count == 0)
            callbacks += " none";
        else if (count > SENSOR_CALLBACK_MAX)
            callbacks += " (the count says " + std::to_string(count) + ", the list holds " +
                         std::to_string(SENSOR_CALLBACK_MAX) + ")";
    }
    c.out().record(
        {{"sensor", "Sensor", Value::hex(n, 2)},
         {"present", "Present", Value::integer(i->Present)},
         {"state", "State", monitorState(i->State)},
         {"scanning", "Scanning", Value::flag(i->State & SENSOR_STATE_SCANNING)},
         {"reinit_pending", "Re-init Pending", Value::flag(i->State & SENSOR_STATE_REINIT)},
         {"internal_scanning", "Internal Scanning", Value::flag(!(i->InternalScan & SENSOR_INTERNAL_SCAN_OFF))},
         {"reading", "Reading", monitorReading(*i)},
         {"callbacks", "Callbacks", Value(callbacks)}});
}

// The byte goes to the library as typed. Nothing is read first or merged here, so VALUE stands for
// the whole state byte and not for single bits.
void state(Command &c)
{
    c.needArgs(2, 2);
    const uint8_t n = sensorArg(c, 0);
    const uint8_t v = uint8_t(c.number(1, 0xFF));
    if (c.call(Waits::kNothing, [&] { return API_SetSensorState(n, v); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " state " + Value::hex(v, 2).text);
}

// Only places the request. The command doesn't wait for the monitor to act on it; info shows a
// pending one as "Re-init Pending".
void reinit(Command &c)
{
    c.needArgs(1, 1);
    const uint8_t n = sensorArg(c, 0);
    if (c.call(Waits::kNothing, [&] { return API_ReInitSensor(n); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " re-initialisation requested");
}

void callback(Command &c)
{
    c.needArgs(3, 3);
    const uint8_t n = sensorArg(c, 0);
    const uint32_t v = uint32_t(c.number(1, 0xFFFFFFFF));
    const int kind = int(c.number(2, 0xFF));
    // tableFailed would be incomplete here, because a full list is a further cause of failure.
    if (c.call(Waits::kNothing, [&] { return API_RegSensorCB(n, v, kind); }) != 0)
        c.fail("the list is full, the sensor is not present, or SensorSharedMem is missing");
    c.out().message("callback " + Value::hex(v, 8).text + " registered");
}

// The library's result is printed as it is; no value of it is treated as an error.
void average(Command &c)
{
    c.needArgs(2, 2);
    const uint8_t n = sensorArg(c, 0);
    const int v = int(c.number(1, 0x7FFFFFFF));
    const int result = c.call(Waits::kNothing, [&] { return API_SensorAverage(n, v); });
    c.out().record({{"sensor", "Sensor", Value::hex(n, 2)}, {"average", "Average", Value::integer(result)}});
}

void readTest(Command &c)
{
    c.needArgs(0, 0);
    // One entry per sensor record at most: a byte per record ID.
    std::vector<uint8_t> missing(0x10000);
    const int count = c.call(Waits::kMessageHandler, [&] { return API_SensorReadTest(1, missing.data()); });
    // The count 0xFF is also what a missing segment gives.
    if (count == 0xFF && API_GetGlobalSensorScanningEnable() < 0)
        tableFailed(c, 0);
    // A failed fetch ends the library's walk with the count so far: only
    // a walk that reached the repository's end (the last record's next ID
    // 0xFFFF or 0, or no first record) has looked at every sensor.
    const SeenReply last = c.reply();
    const std::string walk = "the read test's walk of the SDR repository";
    if (!last.seen || last.cmd != hrxipmi::numberOf(hrxipmi::kCmdGetSdr) ||
        !(last.carries(0) || last.carries(hrxipmi::kCcRecordNotPresent)))
        c.failed(walk);
    if (last.carries(0)) {
        if (last.length < 3)
            c.needReply(walk, 3, "the next record ID");
        const uint16_t next = uint16_t(last.bytes[1] | last.bytes[2] << 8);
        if (next != 0xFFFF && next != 0)
            c.fail(walk + " stopped at record " + Value::hex(next, 4).text +
                   ", read before: the chain of next-record IDs is a cycle");
    }
    std::vector<Row> rows;
    for (int i = 0; i < count; i++) {
        const uint8_t n = missing[size_t(i)];
        const char *name = c.call(Waits::kMessageHandler, [&] { return API_GetSensorName(n); });
        rows.push_back({Value::hex(n, 2), Value(name ? name : "")});
    }
    c.out().record({{"without_reading", "Sensors Without Reading", Value::integer(count)},
                    {"result", "Result", Value(count ? "FAIL" : "PASS")}});
    if (count) {
        c.out().table({{"sensor", "Sensor"}, {"name", "Name"}}, std::move(rows), "sensors");
        c.fail(std::to_string(count) + (count == 1 ? " sensor has" : " sensors have") + " no reading");
    }
}

void readTestIoxm(Command &c)
{
    c.needArgs(1, 1);
    const int limit = int(c.number(0, 0x7FFFFFFF));
    const int r = c.call(Waits::kMessageHandler, [&] { return API_SensorReadTestIOXM(limit); });
    c.out().record(
        {{"result", "Result", Value::hex(unsigned(r), 2)}, {"verdict", "Verdict", Value(r ? "FAIL" : "PASS")}});
    if (r)
        c.fail("the read test failed (" + Value::hex(unsigned(r), 2).text + ")");
}

}  // namespace

std::vector<Subcommand> sensorCommands()
{
    return {
        {"sensor", "list", "", "every sensor: reading converted, or the discrete states asserted", list},
        {"sensor", "type", "TYPE", "the sensors of one sensor type (a number, or a name: Temperature, power_supply...)",
         ofType},
        {"sensor", "get", "NUMBER|NAME", "one sensor, with what the sensor monitor holds for it", get},
        {"sensor", "thresholds", "NUMBER|NAME", "Get Sensor Thresholds and Get Sensor Hysteresis, converted",
         thresholds},
        {"sensor", "rearm", "", "Re-arm Sensor Events", rearm},
        {"sensor", "scan", "NUMBER|NAME on|off", "the sensor monitor's scanning flag of a sensor", scan},
        {"sensor", "internal-scan", "NUMBER|NAME on|off", "the internal scanning flag of a sensor", internalScan},
        {"sensor", "global-scan", "[on|off]", "the global scanning flag", globalScan},
        {"sensor", "info", "NUMBER|NAME", "the sensor monitor's control record", info},
        {"sensor", "state", "NUMBER|NAME VALUE", "sets the control record's state byte", state},
        {"sensor", "reinit", "NUMBER|NAME", "asks the sensor monitor to re-initialise a sensor", reinit},
        {"sensor", "callback", "NUMBER|NAME VALUE KIND", "registers a callback value (kind 0 to 2)", callback},
        {"sensor", "average", "NUMBER|NAME VALUE", "the board's averaging hook", average},
        {"sensor", "readtest", "", "which sensors have no reading (exit 1 when any)", readTest},
        {"sensor", "readtest-ioxm", "LIMIT", "the IOXM read test (exit 1 when it fails)", readTestIoxm},
    };
}

}  // namespace hrxtool
