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
    // A nonzero return covers both a failed request and a failed test. needReply() ends the
    // command for the former, and also guarantees that the result bytes at 1 and 2 were in the
    // reply.
    if (c.call(Waits::kMessageHandler, [] { return API_IPMISelfTest(); }) != 0) {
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
    uint8_t release[7];
    // Success is 6 here, not 0 as with the other library calls in this family.
    if (c.call(Waits::kMessageHandler, [&] { return API_ReleaseInfo(release); }) != 6)
        c.failed("Get Device ID");
    // The auxiliary revision is optional; the fields before it are not.
    c.needReply("Get Device ID", kDeviceIdReply, "the device's identity");
    // Sixteen bytes or more mean that the four auxiliary bytes came; release + 3 is read only
    // then.
    const bool aux = c.reply().length >= kDeviceIdReply + 4;
    char firmware[16];
    // The top bit of release[1] is the availability flag, not part of the first number: 0x82 and
    // 0x05 print "2.05" and show the device as not available. The second number is printed in hex.
    snprintf(firmware, sizeof firmware, "%u.%02x", release[1] & 0x7F, release[2]);
    c.out().record({{"firmware", "Firmware", Value(firmware)},
                    {"device_available", "Device Available", Value::flag(!(release[1] & 0x80))},
                    {"aux_firmware", "Aux Firmware", aux ? Value(hexBytes(release + 3, 4)) : Value::none("not given")}});
}

void restoreThresholds(Command &c)
{
    c.needArgs(0, 0);
    if (c.call(Waits::kMessageHandler, [] { return API_RestoreThresholdsHysteresis(); }) != 0)
        c.failed("restoring thresholds and hysteresis (OEM 0xEE)");
    c.out().message("thresholds and hysteresis restored");
}

}  // namespace

std::vector<Subcommand> deviceCommands()
{
    return {
        {"device", "selftest", "", "Get Self Test Results", selfTest},
        {"device", "info", "", "Get Device ID: firmware revision", info},
        {"device", "restore-thresholds", "", "restores threshold and hysteresis defaults (OEM 0xEE)",
         restoreThresholds},
    };
}

}  // namespace hrxtool
