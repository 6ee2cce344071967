// sensor: lookup through the SDR repository, readings converted with
// the records' factors, the sensor monitor's control table, the read test.
#include <cctype>
#include <cstring>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/sdr.h"
#include "hrxapi/sensor.h"

namespace hrxtool {

namespace {

constexpr uint8_t kNoSensor = 0xFF;
constexpr uint8_t kStatusUnavailable = 0x20;
constexpr uint8_t kThresholdType = 0x01;

using Record = std::vector<uint8_t>;

Record copyRecord(const uint8_t *r)
{
    return Record(r, r + 5 + r[4]);
}

// A sensor named by number (decimal or 0x hex) or by its SDR's ID string.
uint8_t sensorArg(Command &c, size_t i)
{
    const std::string &s = c.arg(i);
    bool numeric = !s.empty();
    const bool isHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    for (size_t k = isHex ? 2 : 0; k < s.size(); k++)
        numeric = numeric && (isHex ? isxdigit(static_cast<unsigned char>(s[k])) : isdigit(static_cast<unsigned char>(s[k])));
    if (numeric)
        return uint8_t(c.number(i, 0xFF));
    const uint8_t n = c.call(Waits::kMessageHandler, [&] { return API_GetSensorNum(s.c_str()); });
    if (n == kNoSensor)
        throw Failure{kExitFailed, c.name() + ": no sensor is named \"" + s + "\""};
    return n;
}

std::string nameOf(Command &c, uint8_t n, const Record &record)
{
    const char *name = c.call(Waits::kMessageHandler, [&] { return API_GetSensorName(n); });
    if (name)
        return name;
    // Only a shared record's first sensor has a name of its own.
    const std::string id = sdrIdString(record.data(), record.size());
    return id.empty() ? "" : id + " (shared)";
}

struct Reading {
    Value raw, value, units, status;
};

// Reads a sensor and shows it as its record says: converted with a full
// record's factors, or the discrete states.
Reading readSensor(Command &c, uint8_t n, const Record &record)
{
    SensorReadingRes r;
    const int rc = c.call(Waits::kMessageHandler, [&] { return API_GetSensorReading(n, &r); });
    const auto conversion = Conversion::of(record.data(), record.size());
    const bool threshold = conversion && conversion->eventType == kThresholdType;
    Reading out{Value::none(), Value::none(), Value(threshold ? conversion->units() : "discrete"), Value()};
    if (rc != 0) {
        const SeenReply &seen = c.reply();
        if (!seen.seen)
            out.status = Value("no reply");
        else if (seen.bytes[0] != 0)
            out.status = Value(completionCodeName(seen.bytes[0]));
        else if (seen.bytes[2] & kStatusUnavailable)
            out.status = Value("unavailable");
        else
            out.status = Value("not scanning");
        return out;
    }
    out.raw = Value::hex(r.Reading, 2);
    if (threshold) {
        auto v = conversion->convert(r.Reading);
        out.value = v ? Value::number(*v) : Value::none();
        out.status = Value(thresholdStatus(r.States0To7));
    } else {
        out.value = Value::hex(unsigned(r.States0To7) | unsigned(r.States8To14 & 0x7F) << 8, 4);
        out.status = Value("ok");
    }
    return out;
}

std::vector<std::pair<uint8_t, Record>> sensorRecords(Command &c)
{
    std::vector<std::pair<uint8_t, Record>> sensors;
    walkSdrs(c, [&](const uint8_t *r) {
        if (r[3] != kSdrFull && r[3] != kSdrCompact)
            return;
        const Record record = copyRecord(r);
        const unsigned count = sdrShareCount(r, record.size());
        for (unsigned i = 0; i < count && r[7] + i <= 0xFF; i++)
            sensors.push_back({uint8_t(r[7] + i), record});
    });
    return sensors;
}

void list(Command &c)
{
    c.needArgs(0, 0, "list");
    std::vector<Row> rows;
    for (auto &[n, record] : sensorRecords(c)) {
        Reading r = readSensor(c, n, record);
        rows.push_back({Value::hex(n, 2), Value(nameOf(c, n, record)), Value(sensorTypeName(record[12])), r.raw,
                        r.value, r.units, r.status});
    }
    c.out().table({"Sensor", "Name", "Type", "Raw", "Value", "Units", "Status"}, std::move(rows));
}

Record sdrOf(Command &c, uint8_t n)
{
    const uint8_t *r = c.call(Waits::kMessageHandler, [&] { return API_GetSensorSDR(n); });
    if (!r)
        throw Failure{kExitFailed, c.name() + ": no sensor record for sensor " + Value::hex(n, 2).text};
    return copyRecord(r);
}

void get(Command &c)
{
    c.needArgs(1, 1, "get NUMBER|NAME");
    const uint8_t n = sensorArg(c, 0);
    const Record record = sdrOf(c, n);
    Reading r = readSensor(c, n, record);
    std::vector<Field> fields = {{"Sensor", Value::hex(n, 2)},
                                 {"Name", Value(nameOf(c, n, record))},
                                 {"Record", Value::hex(record[0] | unsigned(record[1]) << 8, 4)},
                                 {"Record Type", Value(sdrTypeName(record[3]))},
                                 {"Sensor Type", Value(sensorTypeName(record[12]))},
                                 {"Raw", r.raw},
                                 {"Value", r.value},
                                 {"Units", r.units},
                                 {"Status", r.status}};
    const SensorInfo *info = c.call(Waits::kNothing, [&] { return API_GetSensorInfo(n); });
    if (info) {
        fields.push_back({"Monitor Reading", info->Reading == SENSOR_READING_NONE ? Value("none yet")
                                                                                : Value::hex(info->Reading, 4)});
        fields.push_back({"Monitor State", Value::hex(info->State, 2)});
    }
    c.out().record(std::move(fields));
}

void thresholds(Command &c)
{
    c.needArgs(1, 1, "thresholds NUMBER|NAME");
    const uint8_t n = sensorArg(c, 0);
    const Record record = sdrOf(c, n);
    SensorThresholdsRes t;
    if (c.call(Waits::kMessageHandler, [&] { return API_GetSensorThresholds(n, &t); }) != 0)
        c.failed("Get Sensor Thresholds");
    const auto conversion = Conversion::of(record.data(), record.size());
    const std::pair<const char *, uint8_t> levels[] = {
        {"lower non-critical", t.LowerNonCritical}, {"lower critical", t.LowerCritical},
        {"lower non-recoverable", t.LowerNonRecoverable}, {"upper non-critical", t.UpperNonCritical},
        {"upper critical", t.UpperCritical}, {"upper non-recoverable", t.UpperNonRecoverable}};
    std::vector<Row> rows;
    for (unsigned i = 0; i < 6; i++) {
        if (!(t.ReadableMask & (1u << i))) {
            rows.push_back({Value(levels[i].first), Value::none(), Value::none(), Value("")});
            continue;
        }
        auto v = conversion ? conversion->convert(levels[i].second) : std::nullopt;
        rows.push_back({Value(levels[i].first), Value::hex(levels[i].second, 2),
                        v ? Value::number(*v) : Value::none(), Value(conversion ? conversion->units() : "")});
    }
    c.out().table({"Threshold", "Raw", "Value", "Units"}, std::move(rows));
}

void rearm(Command &c)
{
    c.needArgs(0, 0, "rearm");
    uint8_t result = 0xFF;
    if (c.call(Waits::kMessageHandler, [&] { return API_ReArmSensor(&result); }) != 0)
        c.failed("Re-arm Sensor Events");
    c.out().message("sensor events re-armed");
}

bool onOff(Command &c, size_t i)
{
    if (c.arg(i) == "on")
        return true;
    if (c.arg(i) != "off")
        c.usage("... on|off");
    return false;
}

// The control-table functions fail only when the segment is missing or
// the sensor isn't present.
void tableFailed(Command &c, uint8_t n)
{
    throw Failure{kExitFailed, c.name() + ": sensor " + Value::hex(n, 2).text +
                                   " is not present, or SensorSharedMem is missing (is the sensor monitor running?)"};
}

void scan(Command &c)
{
    c.needArgs(2, 2, "scan NUMBER|NAME on|off");
    const uint8_t n = sensorArg(c, 0);
    const bool on = onOff(c, 1);
    if (c.call(Waits::kNothing, [&] { return API_SetSensorScanning(n, on); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " scanning " + (on ? "on" : "off"));
}

void internalScan(Command &c)
{
    c.needArgs(2, 2, "internal-scan NUMBER|NAME on|off");
    const uint8_t n = sensorArg(c, 0);
    const bool on = onOff(c, 1);
    if (c.call(Waits::kNothing, [&] { return API_SetSensorInternalScanning(n, on); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " internal scanning " + (on ? "on" : "off"));
}

void globalScan(Command &c)
{
    c.needArgs(0, 1, "global-scan [on|off]");
    if (c.argCount()) {
        const bool on = onOff(c, 0);
        if (c.call(Waits::kNothing, [&] { return API_GlobalSensorScanningEnable(on); }) != 0)
            tableFailed(c, 0);
    }
    const int v = c.call(Waits::kNothing, [] { return API_GetGlobalSensorScanningEnable(); });
    if (v < 0)
        tableFailed(c, 0);
    c.out().record({{"Global Scanning", Value::flag(v != 0)}, {"Flag", Value::hex(unsigned(v), 2)}});
}

void info(Command &c)
{
    c.needArgs(1, 1, "info NUMBER|NAME");
    const uint8_t n = sensorArg(c, 0);
    const SensorInfo *i = c.call(Waits::kNothing, [&] { return API_GetSensorInfo(n); });
    if (!i)
        tableFailed(c, n);
    std::string callbacks;
    const std::pair<const uint32_t *, uint8_t> lists[] = {
        {i->Callbacks0, i->CallbackCount0}, {i->Callbacks1, i->CallbackCount1}, {i->Callbacks2, i->CallbackCount2}};
    for (unsigned kind = 0; kind < 3; kind++) {
        callbacks += (kind ? "; " : "") + std::to_string(kind) + ":";
        for (unsigned k = 0; k < lists[kind].second && k < SENSOR_CALLBACK_MAX; k++) {
            uint32_t v;
            memcpy(&v, lists[kind].first + k, 4);
            callbacks += " " + Value::hex(v, 8).text;
        }
    }
    c.out().record({{"Sensor", Value::hex(n, 2)},
                    {"Present", Value::integer(i->Present)},
                    {"State", Value::hex(i->State, 2)},
                    {"Scanning", Value::flag(i->State & SENSOR_STATE_SCANNING)},
                    {"Re-init Pending", Value::flag(i->State & SENSOR_STATE_REINIT)},
                    {"Internal Scanning", Value::flag(!(i->InternalScan & SENSOR_INTERNAL_SCAN_OFF))},
                    {"Reading", i->Reading == SENSOR_READING_NONE ? Value("none yet") : Value::hex(i->Reading, 4)},
                    {"Callbacks", Value(callbacks)}});
}

void state(Command &c)
{
    c.needArgs(2, 2, "state NUMBER|NAME VALUE");
    const uint8_t n = sensorArg(c, 0);
    const uint8_t v = uint8_t(c.number(1, 0xFF));
    if (c.call(Waits::kNothing, [&] { return API_SetSensorState(n, v); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " state " + Value::hex(v, 2).text);
}

void reinit(Command &c)
{
    c.needArgs(1, 1, "reinit NUMBER|NAME");
    const uint8_t n = sensorArg(c, 0);
    if (c.call(Waits::kNothing, [&] { return API_ReInitSensor(n); }) != 0)
        tableFailed(c, n);
    c.out().message("sensor " + Value::hex(n, 2).text + " re-initialisation requested");
}

void callback(Command &c)
{
    c.needArgs(3, 3, "callback NUMBER|NAME VALUE KIND");
    const uint8_t n = sensorArg(c, 0);
    const uint32_t v = uint32_t(c.number(1, 0xFFFFFFFF));
    const int kind = int(c.number(2, 0xFF));
    if (c.call(Waits::kNothing, [&] { return API_RegSensorCB(n, v, kind); }) != 0)
        throw Failure{kExitFailed, c.name() + ": the list is full, the sensor is not present, or SensorSharedMem is missing"};
    c.out().message("callback " + Value::hex(v, 8).text + " registered");
}

void average(Command &c)
{
    c.needArgs(2, 2, "average NUMBER|NAME VALUE");
    const uint8_t n = sensorArg(c, 0);
    const int v = int(c.number(1, 0x7FFFFFFF));
    const int result = c.call(Waits::kNothing, [&] { return API_SensorAverage(n, v); });
    c.out().record({{"Sensor", Value::hex(n, 2)}, {"Average", Value::integer(result)}});
}

void readTest(Command &c)
{
    c.needArgs(0, 0, "readtest");
    // One entry per sensor record at most: a byte per record ID.
    std::vector<uint8_t> missing(0x10000);
    const int count = c.call(Waits::kMessageHandler, [&] { return API_SensorReadTest(1, missing.data()); });
    // The count 0xFF is also what a missing segment gives.
    if (count == 0xFF && API_GetGlobalSensorScanningEnable() < 0)
        tableFailed(c, 0);
    std::vector<Row> rows;
    for (int i = 0; i < count; i++) {
        const uint8_t n = missing[size_t(i)];
        const char *name = c.call(Waits::kMessageHandler, [&] { return API_GetSensorName(n); });
        rows.push_back({Value::hex(n, 2), Value(name ? name : "")});
    }
    c.out().record({{"Sensors Without Reading", Value::integer(count)},
                    {"Result", Value(count ? "FAIL" : "PASS")}});
    if (count)
        c.out().table({"Sensor", "Name"}, std::move(rows));
}

void readTestIoxm(Command &c)
{
    c.needArgs(1, 1, "readtest-ioxm LIMIT");
    const int limit = int(c.number(0, 0x7FFFFFFF));
    const int r = c.call(Waits::kMessageHandler, [&] { return API_SensorReadTestIOXM(limit); });
    c.out().record({{"Result", Value::hex(unsigned(r), 2)}, {"Verdict", Value(r ? "FAIL" : "PASS")}});
}

}  // namespace

std::vector<Subcommand> sensorCommands()
{
    return {
        {"sensor", "list", "", list},
        {"sensor", "get", "NUMBER|NAME", get},
        {"sensor", "thresholds", "NUMBER|NAME", thresholds},
        {"sensor", "rearm", "", rearm},
        {"sensor", "scan", "NUMBER|NAME on|off", scan},
        {"sensor", "internal-scan", "NUMBER|NAME on|off", internalScan},
        {"sensor", "global-scan", "[on|off]", globalScan},
        {"sensor", "info", "NUMBER|NAME", info},
        {"sensor", "state", "NUMBER|NAME VALUE", state},
        {"sensor", "reinit", "NUMBER|NAME", reinit},
        {"sensor", "callback", "NUMBER|NAME VALUE KIND", callback},
        {"sensor", "average", "NUMBER|NAME VALUE", average},
        {"sensor", "readtest", "", readTest},
        {"sensor", "readtest-ioxm", "LIMIT", readTestIoxm},
    };
}

}  // namespace hrxtool
