// Event texts: the generic event/reading types 0x01 to 0x0C and the
// sensor-specific offsets of sensor types 0x00 to 0x2C, as IPMI 2.0's
// event tables word them (tests/freeipmi_tables.cpp holds them against
// libfreeipmi's on the build machine).
#include "hrxdecode.h"

namespace {

// Turns an event's type codes and offset into its English text by two table lookups. The entry
// point picks one of two tables of rows: event type 0x6F selects the sensor-specific rows, indexed
// by sensor type, and other event types index the generic rows directly. Each row points to an
// array of texts whose position is the event offset, so the order of rows and of strings is the
// data itself. A shared helper checks both indexes and gives null where no text exists. Everything
// is constant static data, so lookups need no set-up and change no state.
struct EventTable {
    // Null in the rows that only hold a place; it is never followed there, because their count is
    // 0.
    const char *const *texts;
    // The offsets with a text run from 0 to count - 1. The rows below take it from the array's
    // size, so a text added to an array is picked up without another edit.
    size_t count;
};

// The position is the offset, in low/high pairs: even offsets are "going low", odd ones "going
// high". Offset 7 is thus "Upper Non-critical - going high". Dropping or inserting a string would
// shift the meaning of those after it.
const char *const kGeneric01[] = {
    "Lower Non-critical - going low", "Lower Non-critical - going high",   "Lower Critical - going low",
    "Lower Critical - going high",    "Lower Non-recoverable - going low", "Lower Non-recoverable - going high",
    "Upper Non-critical - going low", "Upper Non-critical - going high",   "Upper Critical - going low",
    "Upper Critical - going high",    "Upper Non-recoverable - going low", "Upper Non-recoverable - going high",
};
// Offsets 0 to 2; offset 3 is already past the end and gives null.
const char *const kGeneric02[] = {
    "Transition to Idle",
    "Transition to Active",
    "Transition to Busy",
};
// The deasserted state has to come first: offset 0 means deasserted and 1 asserted. The next
// arrays of two texts keep the same order, with the state that has not occurred at 0.
const char *const kGeneric03[] = {
    "State Deasserted",
    "State Asserted",
};
const char *const kGeneric04[] = {
    "Predictive Failure deasserted",
    "Predictive Failure asserted",
};
const char *const kGeneric05[] = {
    "Limit Not Exceeded",
    "Limit Exceeded",
};
// Offset 0 is the good state here, 1 the bad one.
const char *const kGeneric06[] = {
    "Performance Met",
    "Performance Lags",
};
// The wording separates offsets that lead to the same state: 1 and 4 both reach Non-Critical, but
// from OK and from a more severe state. Capitals differ from the arrays above, and such details
// count where the texts are compared with another library's.
const char *const kGeneric07[] = {
    "transition to OK",
    "transition to Non-Critical from OK",
    "transition to Critical from less severe",
    "transition to Non-recoverable from less severe",
    "transition to Non-Critical from more severe",
    "transition to Critical from Non-recoverable",
    "transition to Non-recoverable",
    "Monitor",
    "Informational",
};
// Absent is 0 and present is 1, so the offset reads as a presence flag.
const char *const kGeneric08[] = {
    "Device Removed/Device Absent",
    "Device Inserted/Device Present",
};
const char *const kGeneric09[] = {
    "Device Disabled",
    "Device Enabled",
};
// Laid out three to a line, but still counted one by one: "transition to Degraded" is offset 6 and
// "Install Error" is offset 8.
const char *const kGeneric0A[] = {
    "transition to Running",  "transition to In Test",    "transition to Power Off",
    "transition to On Line",  "transition to Off Line",   "transition to Off Duty",
    "transition to Degraded", "transition to Power Save", "Install Error",
};
// Offsets 6 and 7 are both degraded states and differ only in where the unit came from; offset 2
// is the one that doesn't say. The inner quotes are part of the text.
const char *const kGeneric0B[] = {
    "Fully Redundant (formerly \"Redundancy Regained\")",
    "Redundancy Lost",
    "Redundancy Degraded",
    "Non-redundant:Sufficient Resources from Redundant",
    "Non-redundant:Sufficient Resources from Insufficient Resources",
    "Non-redundant:Insufficient Resources",
    "Redundancy Degraded from Fully Redundant",
    "Redundancy Degraded from Non-redundant",
};
// The offset equals the number in the D state, 0 to 3.
const char *const kGeneric0C[] = {
    "D0 Power State",
    "D1 Power State",
    "D2 Power State",
    "D3 Power State",
};
// From here on the suffix is the sensor type in hexadecimal, and must match the row that the array
// gets in kSensorSpecific.
const char *const kSensorSpecific05[] = {
    "General Chassis Intrusion",
    "Drive Bay intrusion",
    "I/O Card area intrusion",
    "Processor area intrusion",
    "LAN Leash Lost (system is unplugged from LAN)",
    "Unauthorized dock",
    "FAN area intrusion (supports detection of hot plug fan tampering)",
};
const char *const kSensorSpecific06[] = {
    "Secure Mode (Front Panel Lockout) Violation attempt",
    "Pre-boot Password Violation - user password",
    "Pre-boot Password Violation attempt - setup password",
    "Pre-boot Password Violation - network boot password",
    "Other pre-boot Password Violation",
    "Out-of-band Access Password Violation",
};
// Thirteen texts, offsets 0 to 12. Those at 3 and 10 are whole explanations in one literal, so a
// caller that copies texts into a fixed buffer must allow for far more than a short label.
const char *const kSensorSpecific07[] = {
    "IERR",
    "Thermal Trip",
    "FRB1/BIST failure",
    "FRB2/Hang in POST failure (used hang is believed to be due or related to a processor failure. Use System Firmware Progress sensor for other BIOS hangs.)",
    "FRB3/Processor Startup/Initialization failure (CPU didn't start)",
    "Configuration Error",
    "SM BIOS `Uncorrectable CPU-complex Error'",
    "Processor Presence detected",
    "Processor disabled",
    "Terminator Presence Detected",
    "Processor Automatically Throttled (processor throttling triggered by a hardware-based mechanism operating independent from system software, such as automatic thermal throttling or throttling to limit power consumption.)",
    "Machine Check Exception (Uncorrectable)",
    "Correctable Machine Check Error",
};
const char *const kSensorSpecific08[] = {
    "Presence detected",
    "Power Supply Failure detected",
    "Predictive Failure",
    "Power Supply input lost (AC/DC)",
    "Power Supply input lost or out-of-range",
    "Power Supply input out-of-range, but present",
    "Configuration error",
    "Power Supply Inactive (in standby state)",
};
// The remarks in parentheses belong to the returned text. Offset 5 opens with the same words as
// offset 0 of sensor type 0x19 but names a different cause, so a text can't be shared between the
// two.
const char *const kSensorSpecific09[] = {
    "Power Off/Power Down",
    "Power Cycle",
    "240VA Power Down",
    "Interlock Power Down",
    "AC lost/Power input lost (The power source for the power unit was lost)",
    "Soft Power Control Failure (unit did not respond to request to turn on)",
    "Power Unit Failure detected",
    "Predictive Failure",
};
// Offset 0 is a single correctable error, while offset 5 says that the logging limit for them was
// reached. The double spaces in the last text, offset 10, are part of it.
const char *const kSensorSpecific0C[] = {
    "Correctable ECC/other correctable memory error",
    "Uncorrectable ECC/other uncorrectable memory error",
    "Parity",
    "Memory Scrub Failed (stuck bit)",
    "Memory Device Disabled",
    "Correctable ECC/other correctable memory error logging limit reached",
    "Presence detected",
    "Configuration error",
    "Spare",
    "Memory Automatically Throttled",
    "Critical Overtemperature.  Memory device has entered a critical overtemperature state, exceeding specified operating conditions.  Memory devices in this state may produce errors or become inaccessible",
};
// Offsets 7 and 8 tell a rebuild that is running from one that was aborted.
const char *const kSensorSpecific0D[] = {
    "Drive Presence",
    "Drive Fault",
    "Predictive Failure",
    "Hot Spare",
    "Consistency Check / Parity Check in progress",
    "In Critical Array",
    "In Failed Array",
    "Rebuild/Remap in progress",
    "Rebuild/Remap Aborted (was not completed normally)",
};
// Only three offsets: error, hang and progress. What the firmware was doing is not in the offset,
// so the text can't tell it.
const char *const kSensorSpecific0F[] = {
    "System Firmware Error (POST Error)",
    "System Firmware Hang",
    "System Firmware Progress",
};
// Offsets 4 and 5 are the full and the almost full log, in that order.
const char *const kSensorSpecific10[] = {
    "Correctable Memory Error Logging Disabled",
    "Event `Type' Logging Disabled",
    "Log Area Reset/Cleared",
    "All Event Logging Disabled",
    "SEL Full",
    "SEL Almost Full",
    "Correctable Machine Check Error Logging Disabled",
};
// Sensor type 0x23 also reports a watchdog timer but numbers its events differently: power down is
// offset 3 here and offset 2 there. The two arrays can't stand in for each other.
const char *const kSensorSpecific11[] = {
    "BIOS Watchdog Reset",
    "OS Watchdog Reset",
    "OS Watchdog Shut Down",
    "OS Watchdog Power Down",
    "OS Watchdog Power Cycle",
    "OS Watchdog NMI/Diagnostic Interrupt",
    "OS Watchdog Expired, status only",
    "OS Watchdog pre-timeout Interrupt, non-NMI",
};
const char *const kSensorSpecific12[] = {
    "System Reconfigured",
    "OEM System Boot Event",
    "Undetermined system hardware failure",
    "Entry added to Auxiliary Log",
    "PEF Action",
    "Timestamp Clock Synch",
};
// Twelve texts, offsets 0 to 11. Correctable, uncorrectable and fatal bus errors are offsets 7, 8
// and 10, with the fatal NMI between them at 9.
const char *const kSensorSpecific13[] = {
    "Front Panel NMI/Diagnostic Interrupt",
    "Bus Timeout",
    "I/O channel check NMI",
    "Software NMI",
    "PCI PERR",
    "PCI SERR",
    "EISA Fail Safe Timeout",
    "Bus Correctable Error",
    "Bus Uncorrectable Error",
    "Fatal NMI (port 61h, bit 7)",
    "Bus Fatal Error",
    "Bus Degraded (bus operating in a degraded performance state)",
};
const char *const kSensorSpecific14[] = {
    "Power Button pressed",
    "Sleep Button pressed",
    "Reset Button pressed",
    "FRU latch open (Switch indicating FRU latch is in `unlatched' position and FRU is mechanically removable)",
    "FRU service request button (pressed, service, e.g. removal/replacement, requested)",
};
// "Thermal Trip" is offset 1 here and also in sensor type 0x07, so the text alone doesn't say
// which kind of sensor sent the event.
const char *const kSensorSpecific19[] = {
    "Soft Power Control Failure (chipset did not respond to BMC request to change system power state)",
    "Thermal Trip",
};
const char *const kSensorSpecific1B[] = {
    "Cable/Interconnect is connected",
    "Configuration Error - Incorrect cable connected / Incorrect interconnection",
};
// The cause of a hard reset shows in the offset: 1 is a plain hard reset, 5 one started by
// software. Warm resets are split likewise into 2 and 6.
const char *const kSensorSpecific1D[] = {
    "Initiated by power up",
    "Initiated by hard reset",
    "Initiated by warm reset",
    "User requested PXE boot",
    "Automatic boot to diagnostic",
    "OS / run-time software initiated hard reset",
    "OS / run-time software initiated warm reset",
    "System Restart",
};
const char *const kSensorSpecific1E[] = {
    "No bootable media",
    "Non-bootable diskette left in drive",
    "PXE Server not found",
    "Invalid boot sector",
    "Timeout waiting for user selection of boot source",
};
// Offsets 0 to 6 are completed boots, told apart by their source; 7 to 10 follow an installation
// from its start to its outcome.
const char *const kSensorSpecific1F[] = {
    "A: boot completed",
    "C: boot completed",
    "PXE boot completed",
    "Diagnostic boot completed",
    "CD-ROM boot completed",
    "ROM boot completed",
    "boot completed - boot device not specified",
    "Base OS/Hypervisor Installation started",
    "Base OS/Hypervisor Installation completed",
    "Base OS/Hypervisor Installation aborted",
    "Base OS/Hypervisor Installation failed",
};
// Offsets 0 and 1 are both critical stops, the first while the system loads and the second at run
// time; 2 and 3 are the graceful ones.
const char *const kSensorSpecific20[] = {
    "Critical stop during OS load / initialization.  Unexpected error during system startup.  Stopped waiting for input or power cycle/reset.",
    "Run-time Critical Stop (a.k.a. 'core dump', 'blue screen')",
    "OS Graceful Stop (system powered up, but normal OS operation has shut down and system is awaiting reset pushbutton, powercycle or other external input)",
    "OS Graceful Shutdown (system graceful power down by OS)",
    "Soft Shutdown initiated by PEF",
    "Agent Not Responding.  Graceful shutdown request to agent via BMC did not occur due to missing or malfunctioning local agent.",
};
// Offsets 3 and 4 are the ready states for installing and for removing a device; 6 is the request
// to remove it. Swapping them would tell an operator the opposite.
const char *const kSensorSpecific21[] = {
    "Fault Status asserted",
    "Identify Status asserted",
    "Slot/Connector Device installed/attached",
    "Slot/Connector Ready for Device Installation",
    "Slot/Connector Ready for Device Removal",
    "Slot Power is Off",
    "Slot/Connector Device Removal Request",
    "Interlock asserted",
    "Slot is Disabled",
    "Slot holds spare device",
};
// The longest array, fifteen texts, so no lookup succeeds past offset 14. Offsets 0 to 5 match the
// number of the S state; from 6 on the order is only a list. Offsets 13 and 14 are real texts, so
// "Unknown" here is a reported state and not a failed lookup, which gives null.
const char *const kSensorSpecific22[] = {
    "S0/G0 \"working\"",
    "S1 \"sleeping with system h/w & processor context maintained\"",
    "S2 \"sleeping, processor context lost\"",
    "S3 \"sleeping, processor & h/w context lost, memory retained.\"",
    "S4 \"non-volatile sleep/suspend-to disk\"",
    "S5/G2 \"soft-off\"",
    "S4/S5 soft-off, particular S4/S5 state cannot be determined",
    "G3/Mechanical Off",
    "Sleeping in an S1, S2, or S3 states (used when particular S1, S2, S3 state cannot be determined)",
    "G1 sleeping (S1-S4 state cannot be determined)",
    "S5 entered by override",
    "Legacy ON state",
    "Legacy OFF state",
    "Unspecified",
    "Unknown",
};
// The four "reserved" strings keep "Timer interrupt" at offset 8; without them it would move to 4.
// A lookup of offsets 4 to 7 returns the word "reserved" rather than null.
const char *const kSensorSpecific23[] = {
    "Timer expired, status only (no action, no interrupt)",
    "Hard Reset",
    "Power Down",
    "Power Cycle",
    "reserved",
    "reserved",
    "reserved",
    "reserved",
    "Timer interrupt",
};
const char *const kSensorSpecific24[] = {
    "platform generated page",
    "platform generated LAN alert",
    "Platform Event Trap generated, formatted per IPMI PET specification",
    "platform generated SNMP trap, OEM format",
};
// Unlike event type 0x08, present comes first here: offset 0 is present and 1 is absent.
const char *const kSensorSpecific25[] = {
    "Entity Present",
    "Entity Absent",
    "Entity Disabled",
};
// Offset 0 is the lost heartbeat and 1 the heartbeat itself.
const char *const kSensorSpecific27[] = {
    "LAN Heartbeat Lost",
    "LAN Heartbeat",
};
const char *const kSensorSpecific28[] = {
    "sensor access degraded or unavailable",
    "controller access degraded or unavailable",
    "management controller off-line",
    "management controller unavailable",
    "sensor failure",
    "FRU failure",
};
const char *const kSensorSpecific29[] = {
    "battery low (predictive failure)",
    "battery failed",
    "battery presence detected",
};
// Offsets 2 and 3 are failed logins, not session changes: the second says that the password
// failures led to a disable.
const char *const kSensorSpecific2A[] = {
    "Session Activated",
    "Session Deactivated",
    "Invalid Username or Password",
    "Invalid Password Disable",
};
// Offsets 0 to 5 report a change or a mismatch; 6 and 7 report that a hardware or a software
// change succeeded.
const char *const kSensorSpecific2B[] = {
    "Hardware change detected with associated Entity",
    "Firmware or software change detected with associated Entity",
    "Hardware incompatibility detected with associated Entity",
    "Firmware or software incompatibility detected with associated Entity",
    "Entity is of an invalid or unsupported hardware version",
    "Entity contains an invalid or unsupported firmware or software version",
    "Hardware Change detected with associated Entity was successful",
    "Software or F/W Change detected with associated Entity was successful",
};
// The offsets follow a unit's life in order, from not installed at 0 through active at 4 to
// deactivation at 6; 7 stands apart as lost communication.
const char *const kSensorSpecific2C[] = {
    "FRU Not Installed",
    "FRU Inactive (in standby or `hot spare' state)",
    "FRU Activation Requested",
    "FRU Activation In Progress",
    "FRU Active",
    "FRU Deactivation Requested",
    "FRU Deactivation In Progress",
    "FRU Communication Lost",
};

// The row number is the event type, so the empty row 0 must stay: it puts kGeneric01 at index 1.
// Thirteen rows cover types 0x00 to 0x0C; a new type has to be appended in its own place.
const EventTable kGeneric[] = {
    {nullptr, 0},
    {kGeneric01, sizeof kGeneric01 / sizeof *kGeneric01},
    {kGeneric02, sizeof kGeneric02 / sizeof *kGeneric02},
    {kGeneric03, sizeof kGeneric03 / sizeof *kGeneric03},
    {kGeneric04, sizeof kGeneric04 / sizeof *kGeneric04},
    {kGeneric05, sizeof kGeneric05 / sizeof *kGeneric05},
    {kGeneric06, sizeof kGeneric06 / sizeof *kGeneric06},
    {kGeneric07, sizeof kGeneric07 / sizeof *kGeneric07},
    {kGeneric08, sizeof kGeneric08 / sizeof *kGeneric08},
    {kGeneric09, sizeof kGeneric09 / sizeof *kGeneric09},
    {kGeneric0A, sizeof kGeneric0A / sizeof *kGeneric0A},
    {kGeneric0B, sizeof kGeneric0B / sizeof *kGeneric0B},
    {kGeneric0C, sizeof kGeneric0C / sizeof *kGeneric0C},
};
// Indexed by sensor type, 0x00 to 0x2C, so 45 rows. The empty rows hold the places of 0x00 to
// 0x04, 0x0A, 0x0B, 0x0E, 0x15 to 0x18, 0x1A, 0x1C and 0x26, which have no texts of their own
// here. Removing one would give every later sensor type its neighbour's texts.
const EventTable kSensorSpecific[] = {
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {kSensorSpecific05, sizeof kSensorSpecific05 / sizeof *kSensorSpecific05},
    {kSensorSpecific06, sizeof kSensorSpecific06 / sizeof *kSensorSpecific06},
    {kSensorSpecific07, sizeof kSensorSpecific07 / sizeof *kSensorSpecific07},
    {kSensorSpecific08, sizeof kSensorSpecific08 / sizeof *kSensorSpecific08},
    {kSensorSpecific09, sizeof kSensorSpecific09 / sizeof *kSensorSpecific09},
    {nullptr, 0},
    {nullptr, 0},
    {kSensorSpecific0C, sizeof kSensorSpecific0C / sizeof *kSensorSpecific0C},
    {kSensorSpecific0D, sizeof kSensorSpecific0D / sizeof *kSensorSpecific0D},
    {nullptr, 0},
    {kSensorSpecific0F, sizeof kSensorSpecific0F / sizeof *kSensorSpecific0F},
    {kSensorSpecific10, sizeof kSensorSpecific10 / sizeof *kSensorSpecific10},
    {kSensorSpecific11, sizeof kSensorSpecific11 / sizeof *kSensorSpecific11},
    {kSensorSpecific12, sizeof kSensorSpecific12 / sizeof *kSensorSpecific12},
    {kSensorSpecific13, sizeof kSensorSpecific13 / sizeof *kSensorSpecific13},
    {kSensorSpecific14, sizeof kSensorSpecific14 / sizeof *kSensorSpecific14},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {kSensorSpecific19, sizeof kSensorSpecific19 / sizeof *kSensorSpecific19},
    {nullptr, 0},
    {kSensorSpecific1B, sizeof kSensorSpecific1B / sizeof *kSensorSpecific1B},
    {nullptr, 0},
    {kSensorSpecific1D, sizeof kSensorSpecific1D / sizeof *kSensorSpecific1D},
    {kSensorSpecific1E, sizeof kSensorSpecific1E / sizeof *kSensorSpecific1E},
    {kSensorSpecific1F, sizeof kSensorSpecific1F / sizeof *kSensorSpecific1F},
    {kSensorSpecific20, sizeof kSensorSpecific20 / sizeof *kSensorSpecific20},
    {kSensorSpecific21, sizeof kSensorSpecific21 / sizeof *kSensorSpecific21},
    {kSensorSpecific22, sizeof kSensorSpecific22 / sizeof *kSensorSpecific22},
    {kSensorSpecific23, sizeof kSensorSpecific23 / sizeof *kSensorSpecific23},
    {kSensorSpecific24, sizeof kSensorSpecific24 / sizeof *kSensorSpecific24},
    {kSensorSpecific25, sizeof kSensorSpecific25 / sizeof *kSensorSpecific25},
    {nullptr, 0},
    {kSensorSpecific27, sizeof kSensorSpecific27 / sizeof *kSensorSpecific27},
    {kSensorSpecific28, sizeof kSensorSpecific28 / sizeof *kSensorSpecific28},
    {kSensorSpecific29, sizeof kSensorSpecific29 / sizeof *kSensorSpecific29},
    {kSensorSpecific2A, sizeof kSensorSpecific2A / sizeof *kSensorSpecific2A},
    {kSensorSpecific2B, sizeof kSensorSpecific2B / sizeof *kSensorSpecific2B},
    {kSensorSpecific2C, sizeof kSensorSpecific2C / sizeof *kSensorSpecific2C},
};

// Serves both tables. The count is passed in because the array's size is lost once it becomes a
// pointer.
const char *find(const EventTable *tables, size_t count, unsigned type, unsigned offset)
{
    // The type must be tested first, since the second test already reads tables[type]. An empty
    // row needs no test of its own: with a count of 0 even offset 0 fails, as for sensor type
    // 0x26.
    if (type >= count || offset >= tables[type].count)
        return nullptr;
    // Points at a string literal, valid for the life of the program; the caller must not free or
    // change it.
    return tables[type].texts[offset];
}

// Event/reading type 0x6F: the sensor type's own offsets.
constexpr uint8_t kSensorSpecificType = 0x6F;

}  // namespace

// Returns null when the codes have no text, so callers need a fallback. For example 0x6F, sensor
// type 0x05, offset 4 gives the "LAN Leash Lost" text, and event type 0x01 with offset 7 gives
// "Upper Non-critical - going high" whatever the sensor type.
extern "C" const char *hrxdecode_event_text(uint8_t eventType, uint8_t sensorType, uint8_t offset)
{
    // The sensor type matters only in this branch. 0x6F lies far beyond the generic rows, so
    // without the test such events would all give null.
    if (eventType == kSensorSpecificType)
        return find(kSensorSpecific, sizeof kSensorSpecific / sizeof *kSensorSpecific, sensorType, offset);
    // The codes are used whole, with no bits masked off: 0x81 is out of range and gives null, not
    // the texts of 0x01. Callers must strip flag bits from the event type and the offset first.
    return find(kGeneric, sizeof kGeneric / sizeof *kGeneric, eventType, offset);
}
