// device: self test, release information, threshold defaults.
#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/device.h"

namespace hrxtool {

namespace {

// Get Device ID: completion code and 11 bytes, then 4 optional ones.
constexpr size_t kDeviceIdReply = 12;

void selfTest(Command &c)
{
    c.needArgs(0, 0);
    if (c.call(Waits::kMessageHandler, [] { return API_IPMISelfTest(); }) != 0) {
        // A nonzero return can mean a failed exchange as well as a failed test. needReply ends the
        // command in the first case, so the two result bytes are read only from a reply that holds
        // them.
        c.needReply("Get Self Test Results", 3, "the result");
        const SeenReply &r = c.reply();
        c.fail("self test failed: result " + Value::hex(r.bytes[1], 2).text + " " + Value::hex(r.bytes[2], 2).text);
        c.failed("Get Self Test Results");
    }
    c.out().message("self test passed");
}

void info(Command &c)
{
    c.needArgs(0, 0);
    // Bytes 1 and 2 take the firmware revision and bytes 3 to 6 the auxiliary one; byte 0 is not
    // used here.
    uint8_t release[7];
    // Success is a return of exactly 6, not 0 as with the other library calls in this family.
    if (c.call(Waits::kMessageHandler, [&] { return API_ReleaseInfo(release); }) != 6)
        c.failed("Get Device ID");
    // The auxiliary revision is optional; the fields before it are not.
    c.needReply("Get Device ID", kDeviceIdReply, "the device's identity");
    // The length of the reply, not the content of release, tells whether the auxiliary bytes were
    // sent; without them release + 3 must not be shown.
    const bool aux = c.reply().length >= kDeviceIdReply + 4;
    char firmware[16];
    // Bit 7 of the major byte is the availability flag and is masked off. The minor byte is BCD,
    // so hex digits print it correctly: 0x82 and 0x15 give "2.15".
    snprintf(firmware, sizeof firmware, "%u.%02x", release[1] & 0x7F, release[2]);
    c.out().record(
        {{"firmware", "Firmware", Value(firmware)},
         {"device_available", "Device Available", Value::flag(!(release[1] & 0x80))},
         {"aux_firmware", "Aux Firmware", aux ? Value(hexBytes(release + 3, 4)) : Value::none("not given")}});
}

// The App commands that the library has no function for.
constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kCmdGetDeviceId = 0x01, kCmdColdReset = 0x02, kCmdWarmReset = 0x03, kCmdGetDeviceGuid = 0x08,
                  kCmdResetWatchdog = 0x22, kCmdSetWatchdog = 0x24, kCmdGetWatchdog = 0x25, kCmdGetSystemGuid = 0x37;

// An App request whose reply must carry completion code 0 and `bytes`
// bytes (the completion code among them).
std::vector<uint8_t> app(Command &c, uint8_t cmd, const std::vector<uint8_t> &data, const std::string &request,
                         size_t bytes, const std::string &what)
{
    // execute never returns an empty reply, so reply[0] exists. Once needReply has passed, callers
    // may index the reply up to `bytes` without further checks.
    std::vector<uint8_t> reply = execute(c, kNetFnApp, cmd, data, request);
    if (reply[0] != 0)
        c.failed(request);
    c.needReply(request, bytes, what);
    return reply;
}

// What Get Device ID's additional device support byte says, bit 0 first.
std::string deviceSupport(uint8_t bits)
{
    // The index is the bit number: 0x85 has bits 0, 2 and 7 set and reads "Sensor Device, SEL
    // Device, Chassis Device".
    static const char *const kNames[] = {
        "Sensor Device",       "SDR Repository Device", "SEL Device", "FRU Inventory Device",
        "IPMB Event Receiver", "IPMB Event Generator",  "Bridge",     "Chassis Device"};
    std::string out;
    for (unsigned i = 0; i < 8; i++)
        if (bits & (1u << i))
            out += std::string(out.empty() ? "" : ", ") + kNames[i];
    return out.empty() ? "none" : out;
}

void deviceId(Command &c)
{
    c.needArgs(0, 0);
    // The completion code stays at r[0], so r[n] is the reply's nth data byte counted from 1. The
    // 12 bytes required here cover every index up to r[11]; the auxiliary bytes need their own
    // length check.
    const std::vector<uint8_t> r = app(c, kCmdGetDeviceId, {}, "Get Device ID", kDeviceIdReply,
                                       "the device's identity");
    char firmware[16];
    snprintf(firmware, sizeof firmware, "%u.%02x", r[3] & 0x7F, r[4]);
    // A 20-bit number, least significant byte first; the top four bits of r[9] are reserved and
    // dropped. Bytes 0x34, 0x12, 0xF5 give 0x51234, which is 332340.
    const unsigned manufacturer = r[7] | r[8] << 8 | (r[9] & 0x0F) << 16;
    const unsigned product = r[10] | r[11] << 8;
    const bool aux = r.size() >= kDeviceIdReply + 4;
    // The IPMI version has its major digit in the low half of the byte and its minor in the high
    // half, so 0x51 reads "1.5". Bit 7 of r[3] set means the device is not available, hence the
    // negation.
    c.out().record(
        {{"device_id", "Device ID", Value::integer(r[1])},
         {"device_revision", "Device Revision", Value::integer(r[2] & 0x0F)},
         {"firmware", "Firmware Revision", Value(firmware)},
         {"ipmi_version", "IPMI Version", Value(std::to_string(r[5] & 0x0F) + "." + std::to_string(r[5] >> 4))},
         {"manufacturer_id", "Manufacturer ID", Value::integer(manufacturer)},
         {"product_id", "Product ID",
          Value::numberShownAs(product, std::to_string(product) + " (" + Value::hex(product, 4).text + ")")},
         {"device_available", "Device Available", Value::flag(!(r[3] & 0x80))},
         {"provides_device_sdrs", "Provides Device SDRs", Value::flag(r[2] & 0x80)},
         {"device_support", "Additional Device Support", Value(deviceSupport(r[6]))},
         {"aux_firmware", "Aux Firmware", aux ? Value(hexBytes(r.data() + 12, 4)) : Value::none("not given")}});
}

// A GUID as ipmitool and dmidecode print it: the first three fields
// least significant byte first (SMBIOS's order), then the rest as sent.
std::string guidText(const uint8_t *g)
{
    // The text takes 36 characters and a terminating zero. A GUID that starts with bytes 33 22 11
    // 00 prints as 00112233, while the last eight bytes keep their order.
    char b[40];
    snprintf(b, sizeof b, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1],
             g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return b;
}

void guid(Command &c)
{
    c.needArgs(0, 0);
    struct Guid {
        uint8_t cmd;
        const char *key, *bytesKey, *label, *request;
    };
    // Both GUIDs are gathered before anything is printed, so a failure on either one leaves no
    // partial record.
    std::vector<Field> fields;
    for (const Guid &g :
         {Guid{kCmdGetSystemGuid, "system_guid", "system_guid_bytes", "System GUID", "Get System GUID"},
          Guid{kCmdGetDeviceGuid, "device_guid", "device_guid_bytes", "Device GUID", "Get Device GUID"}}) {
        const std::vector<uint8_t> r = execute(c, kNetFnApp, g.cmd, {}, g.request);
        // A BMC that keeps no device GUID refuses its request: no GUID,
        // and the system's still shows.
        if (r[0] != 0 && r[0] != hrxipmi::kCcTimeout && g.cmd == kCmdGetDeviceGuid) {
            // The text carries the completion code, so the reader can tell why there is no GUID. A
            // timeout does not come here: it says nothing about whether the GUID exists, and ends
            // the command below.
            Value none = Value::none();
            none.text = "none (" + describeCompletionCode(r[0]) + ")";
            fields.push_back({g.key, g.label, none});
            fields.push_back({g.bytesKey, std::string(g.label) + " Bytes", Value::none()});
            continue;
        }
        if (r[0] != 0)
            c.failed(g.request);
        // The completion code and the 16 bytes of the GUID, which guidText reads without a length
        // of its own.
        c.needReply(g.request, 17, "a GUID");
        fields.push_back({g.key, g.label, Value(guidText(r.data() + 1))});
        fields.push_back({g.bytesKey, std::string(g.label) + " Bytes", Value(hexBytes(r.data() + 1, 16))});
    }
    c.out().record(std::move(fields));
}

void reset(Command &c)
{
    c.needArgs(1, 1);
    const bool cold = c.arg(0) == "cold";
    // Any other word ends the command before a request goes out, so below this point not cold
    // means warm.
    if (!cold && c.arg(0) != "warm")
        c.usage("\"" + c.arg(0) + "\" is neither warm nor cold");
    const std::string request = cold ? "Cold Reset" : "Warm Reset";
    // Only the acceptance of the request is checked; the command does not wait for the BMC to
    // restart.
    app(c, cold ? kCmdColdReset : kCmdWarmReset, {}, request, 1, "the completion code");
    c.out().message(std::string("BMC ") + (cold ? "cold" : "warm") + " reset requested");
}

// Get Watchdog Timer: completion code, use, actions, pre-timeout
// interval, expiration flags, initial countdown, then the present
// countdown (100 ms units), which some engines leave out.
constexpr size_t kWatchdogReply = 7, kWatchdogPresentCountdown = 7;

// Only the low three bits are the use. The flags above them are masked off, so 0x44, a running
// timer, still reads "SMS/OS".
std::string timerUse(uint8_t use)
{
    static const char *const kUses[] = {"Reserved", "BIOS FRB2", "BIOS/POST", "OS Load",
                                        "SMS/OS",   "OEM",       "Reserved",  "Reserved"};
    return std::string(kUses[use & 7]) + " (" + Value::hex(use & 7, 2).text + ")";
}

// Bit n stands for timer use n, and the empty first name keeps index and bit equal: 0x12 reads
// "BIOS FRB2, SMS/OS". Bits 0, 6 and 7 have no name and show only in the hex value.
std::string expirationFlags(uint8_t flags)
{
    static const char *const kUses[] = {"", "BIOS FRB2", "BIOS/POST", "OS Load", "SMS/OS", "OEM"};
    std::string out;
    for (unsigned i = 1; i <= 5; i++)
        if (flags & (1u << i))
            out += std::string(out.empty() ? "" : ", ") + kUses[i];
    return (out.empty() ? "None" : out) + " (" + Value::hex(flags, 2).text + ")";
}

// The word is checked before any request is sent. "reset" needs no settings and returns early;
// "get" and "off" both start from the timer's present settings, because setting the timer replaces
// all of them at once.
void watchdog(Command &c)
{
    c.needArgs(1, 1);
    const std::string &what = c.arg(0);
    if (what != "get" && what != "reset" && what != "off")
        c.usage();
    if (what == "reset") {
        // execute is called directly, not through app, because completion code 0x80 needs its own
        // explanation before the general failure.
        const std::vector<uint8_t> r = execute(c, kNetFnApp, kCmdResetWatchdog, {}, "Reset Watchdog Timer");
        if (r[0] == 0x80)
            c.refused(0x80, "Reset Watchdog Timer failed: completion code " + describeCompletionCode(0x80) +
                                ": the timer was never set (hrx device watchdog off sets it, stopped)");
        if (r[0] != 0)
            c.failed("Reset Watchdog Timer");
        return c.out().message("watchdog timer restarted from its initial countdown");
    }
    const std::vector<uint8_t> r = app(c, kCmdGetWatchdog, {}, "Get Watchdog Timer", kWatchdogReply,
                                       "the timer's settings and initial countdown");
    if (what == "off") {
        // Stopped, with no action and no pre-timeout interrupt armed; the
        // same use (SMS/OS where the use is a reserved one, as ipmitool's
        // "mc watchdog off" sets it: a BMC refuses those), logging and
        // initial countdown; no expiration flag cleared.
        const uint8_t use = (r[1] & 7) >= 1 && (r[1] & 7) <= 5 ? (r[1] & 7) : 4;
        // The bytes are use, actions, pre-timeout interval, expiration flags to clear and the
        // initial countdown, low byte first. Leaving out bit 6 is what stops the timer, while bit
        // 7 keeps the logging choice: 0xC4 is sent back as 0x84.
        app(c, kCmdSetWatchdog, {uint8_t((r[1] & 0x80) | use), 0x00, 0x00, 0x00, r[5], r[6]}, "Set Watchdog Timer", 1,
            "the completion code");
        return c.out().message("watchdog timer stopped");
    }
    static const char *const kActions[] = {"No action", "Hard Reset", "Power Down", "Power Cycle"};
    static const char *const kInterrupts[] = {"None", "SMI", "NMI / Diagnostic Interrupt", "Messaging Interrupt"};
    // The action is in bits 0 to 2 and the interrupt in bits 4 to 6: 0x21 means Hard Reset with an
    // NMI before it. Both can reach 7 but the tables have four names, hence the bounds checks
    // below.
    const uint8_t action = r[2] & 7, interrupt = r[2] >> 4 & 7;
    // Bit 7 of r[1] means "don't log", so logging shows inverted. Countdowns count 100 ms units,
    // low byte first: 0xB8, 0x0B is 3000, or 300 s. The present countdown needs a reply of at
    // least 9 bytes, more than the 7 that app has assured.
    c.out().record(
        {{"timer_use", "Timer Use", Value(timerUse(r[1]))},
         {"running", "Timer Is", Value::flag(r[1] & 0x40, "Started", "Stopped")},
         {"logging", "Logging", Value::flag(!(r[1] & 0x80), "On", "Off")},
         {"action", "Action",
          Value(std::string(action < 4 ? kActions[action] : "Reserved") + " (" + Value::hex(action, 2).text + ")")},
         {"pretimeout_interrupt", "Pre-timeout Interrupt", Value(interrupt < 4 ? kInterrupts[interrupt] : "Reserved")},
         {"pretimeout_interval", "Pre-timeout Interval (s)", Value::integer(r[3])},
         {"expiration_flags", "Timer Expiration Flags", Value(expirationFlags(r[4]))},
         {"initial_countdown", "Initial Countdown (s)", Value::number((r[5] | r[6] << 8) / 10.0)},
         {"present_countdown", "Present Countdown (s)",
          r.size() >= kWatchdogPresentCountdown + 2 ? Value::number((r[7] | r[8] << 8) / 10.0)
                                                    : Value::none("not given")}});
}

void restoreThresholds(Command &c)
{
    c.needArgs(0, 0);
    // The success message depends on the return value alone; the reply is not examined further.
    if (c.call(Waits::kMessageHandler, [] { return API_RestoreThresholdsHysteresis(); }) != 0)
        c.failed("restoring thresholds and hysteresis (OEM 0xEE)");
    c.out().message("thresholds and hysteresis restored");
}

}  // namespace

// The words in a usage text must match those its function compares, as with "get|reset|off" and
// watchdog: the functions check their own arguments, and this text is what a wrong one brings up.
std::vector<Subcommand> deviceCommands()
{
    return {
        {"device", "selftest", "", "Get Self Test Results", selfTest},
        {"device", "info", "", "Get Device ID: firmware revision", info},
        {"device", "id", "",
         "the whole Get Device ID: device, revisions, IPMI version, manufacturer, product, "
         "device support (ipmitool's mc info)",
         deviceId},
        {"device", "guid", "", "Get System GUID and Get Device GUID", guid},
        {"device", "reset", "warm|cold", "BMC warm or cold reset", reset},
        {"device", "watchdog", "get|reset|off", "the watchdog timer: its settings, a restart, or stopped", watchdog},
        {"device", "restore-thresholds", "", "restores threshold and hysteresis defaults (OEM 0xEE)",
         restoreThresholds},
    };
}

}  // namespace hrxtool
