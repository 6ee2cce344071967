// IPMI's names of sensor types and completion codes.
#include "hrxdecode.h"

namespace {

// clang-format off
const char *const kSensorTypes[] = {
    "reserved", "Temperature", "Voltage", "Current", "Fan", "Physical Security", "Platform Security",
    "Processor", "Power Supply", "Power Unit", "Cooling Device", "Other Units", "Memory", "Drive Slot",
    "POST Memory Resize", "System Firmware", "Event Logging Disabled", "Watchdog 1", "System Event",
    "Critical Interrupt", "Button", "Module/Board", "Microcontroller", "Add-in Card", "Chassis",
    "Chip Set", "Other FRU", "Cable", "Terminator", "System Boot", "Boot Error", "OS Boot",
    "OS Stop", "Slot/Connector", "System ACPI Power State", "Watchdog 2", "Platform Alert",
    "Entity Presence", "Monitor ASIC", "LAN", "Management Subsystem Health", "Battery", "Session Audit",
    "Version Change", "FRU State",
};
// clang-format on

// clang-format off
const char *const kCompletionCodes[] = {
    "node busy", "invalid command", "invalid command for LUN", "timeout", "out of space",
    "reservation canceled or invalid", "request data truncated", "request data length invalid",
    "request data field length limit exceeded", "parameter out of range",
    "cannot return number of requested data bytes", "requested sensor, data or record not present",
    "invalid data field in request", "command illegal for sensor or record type",
    "command response could not be provided", "cannot execute duplicated request",
    "SDR repository in update mode", "device in firmware update mode", "BMC initialization in progress",
    "destination unavailable", "insufficient privilege level", "not supported in present state",
    "sub-function disabled or unavailable",
};
// clang-format on

template <unsigned N>
const char *entry(const char *const (&names)[N], unsigned i)
{
    // N is deduced from the table, so the bound follows when names are added. A null or empty
    // entry would also count as no name.
    return i < N && names[i] && *names[i] ? names[i] : nullptr;
}

constexpr uint8_t kFirstGenericCode = 0xC0;

}  // namespace

extern "C" const char *hrxdecode_sensor_type_name(uint8_t type)
{
    // Type 0 has a table entry only to keep the index aligned; it is reported as having no name.
    return type ? entry(kSensorTypes, type) : nullptr;
}

extern "C" const char *hrxdecode_completion_code_name(uint8_t cc)
{
    // The comparison comes first so that the subtraction can't go negative; 0x00 and other codes
    // below 0xC0 give null.
    return cc >= kFirstGenericCode ? entry(kCompletionCodes, cc - kFirstGenericCode) : nullptr;
}
