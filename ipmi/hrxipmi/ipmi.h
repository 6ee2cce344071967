// The IPMI numbers of the whole tree: completion codes, net functions,
// LUNs and commands, each named once here. The library, the tool, the
// decoding library, the board, the test doubles and the fuzzers all
// speak them; header-only, so that none of them pulls in another's code.
#ifndef HRXIPMI_IPMI_H
#define HRXIPMI_IPMI_H

#include <stdint.h>

namespace hrxipmi {

// Completion codes that the library acts on or answers with.
enum : uint8_t {
    kCcOk = 0x00,
    // Command-specific codes: what 0x81 means depends on the command.
    kCcCommandSpecific = 0x81,
    kCcAlertInProgress = 0x81,  // Alert Immediate
    kCcInvalidCommand = 0xC1,
    kCcTimeout = 0xC3,
    kCcReservationCancelled = 0xC5,
    kCcLengthInvalid = 0xC7,
    kCcParameterOutOfRange = 0xC9,
    kCcRecordNotPresent = 0xCB,
    kCcInvalidDataField = 0xCC,
    kCcDestinationUnavailable = 0xD3,
    // Also what a request reports when nothing executed it
    // (API_ExecuteCmd returned 0xFF): IPMI's "unspecified error".
    kCcUnspecified = 0xFF,
};

// What API_ExecuteCmd returns when nothing executed the request.
constexpr int kNotExecuted = 0xFF;

// Net functions as IPMI numbers them (requests; a response's is one
// more).
enum : uint8_t {
    kNetFnChassis = 0x00,
    kNetFnSensorEvent = 0x04,
    kNetFnApp = 0x06,
    kNetFnStorage = 0x0A,
    kNetFnOem = 0x32,
};

// The LUN in bits 1..0 of the NetFnLun byte; LUN 0 addresses the BMC's
// own commands.
constexpr uint8_t kLunMask = 0x03;
constexpr uint8_t kLunBmc = 0;

// The NetFnLun byte: net function in bits 7..2, LUN in bits 1..0.
constexpr uint8_t netFnLun(uint8_t netFn, uint8_t lun = kLunBmc)
{
    return uint8_t(netFn << 2 | lun);
}

enum : uint8_t {
    kNetFnLunChassis = netFnLun(kNetFnChassis),
    kNetFnLunSensorEvent = netFnLun(kNetFnSensorEvent),
    kNetFnLunApp = netFnLun(kNetFnApp),
    kNetFnLunStorage = netFnLun(kNetFnStorage),
    kNetFnLunOem = netFnLun(kNetFnOem),
};

// A command with the net function it belongs to, so that no request
// pairs a command number with another net function's: NetFnLun in the
// high byte, the command number in the low byte (one register to pass).
enum class IpmiCommand : uint16_t {};

constexpr IpmiCommand ipmiCommand(uint8_t netFnLun, uint8_t number)
{
    return IpmiCommand(netFnLun << 8 | number);
}
constexpr uint8_t netFnLunOf(IpmiCommand cmd)
{
    return uint8_t(uint16_t(cmd) >> 8);
}

// The command that a request's NetFnLun and Cmd name, whatever LUN it
// is addressed to.
constexpr IpmiCommand requestedCommand(uint8_t netFnLun, uint8_t number)
{
    return ipmiCommand(uint8_t(netFnLun & ~kLunMask), number);
}
constexpr uint8_t netFnOf(IpmiCommand cmd)
{
    return uint8_t(netFnLunOf(cmd) >> 2);
}
constexpr uint8_t numberOf(IpmiCommand cmd)
{
    return uint8_t(cmd);
}

// Chassis
constexpr IpmiCommand kCmdGetChassisStatus = ipmiCommand(kNetFnLunChassis, 0x01);
constexpr IpmiCommand kCmdChassisControl = ipmiCommand(kNetFnLunChassis, 0x02);
constexpr IpmiCommand kCmdChassisIdentify = ipmiCommand(kNetFnLunChassis, 0x04);

// Sensor/Event
constexpr IpmiCommand kCmdPlatformEvent = ipmiCommand(kNetFnLunSensorEvent, 0x02);
constexpr IpmiCommand kCmdAlertImmediate = ipmiCommand(kNetFnLunSensorEvent, 0x16);
constexpr IpmiCommand kCmdGetSensorThresholds = ipmiCommand(kNetFnLunSensorEvent, 0x27);
constexpr IpmiCommand kCmdReArmSensorEvents = ipmiCommand(kNetFnLunSensorEvent, 0x2A);
constexpr IpmiCommand kCmdGetSensorReading = ipmiCommand(kNetFnLunSensorEvent, 0x2D);

// App
constexpr IpmiCommand kCmdGetDeviceId = ipmiCommand(kNetFnLunApp, 0x01);
constexpr IpmiCommand kCmdGetSelfTestResults = ipmiCommand(kNetFnLunApp, 0x04);

// Storage: FRU devices, the SDR repository, the SEL
constexpr IpmiCommand kCmdGetFruAreaInfo = ipmiCommand(kNetFnLunStorage, 0x10);
constexpr IpmiCommand kCmdReadFruData = ipmiCommand(kNetFnLunStorage, 0x11);
constexpr IpmiCommand kCmdWriteFruData = ipmiCommand(kNetFnLunStorage, 0x12);
constexpr IpmiCommand kCmdGetSdrRepositoryInfo = ipmiCommand(kNetFnLunStorage, 0x20);
constexpr IpmiCommand kCmdGetSdrAllocInfo = ipmiCommand(kNetFnLunStorage, 0x21);
constexpr IpmiCommand kCmdReserveSdrRepository = ipmiCommand(kNetFnLunStorage, 0x22);
constexpr IpmiCommand kCmdGetSdr = ipmiCommand(kNetFnLunStorage, 0x23);
constexpr IpmiCommand kCmdAddSdr = ipmiCommand(kNetFnLunStorage, 0x24);
constexpr IpmiCommand kCmdDeleteSdr = ipmiCommand(kNetFnLunStorage, 0x26);
constexpr IpmiCommand kCmdClearSdrRepository = ipmiCommand(kNetFnLunStorage, 0x27);
constexpr IpmiCommand kCmdGetSelInfo = ipmiCommand(kNetFnLunStorage, 0x40);
constexpr IpmiCommand kCmdGetSelAllocInfo = ipmiCommand(kNetFnLunStorage, 0x41);
constexpr IpmiCommand kCmdReserveSel = ipmiCommand(kNetFnLunStorage, 0x42);
constexpr IpmiCommand kCmdGetSelEntry = ipmiCommand(kNetFnLunStorage, 0x43);
constexpr IpmiCommand kCmdAddSelEntry = ipmiCommand(kNetFnLunStorage, 0x44);
constexpr IpmiCommand kCmdClearSel = ipmiCommand(kNetFnLunStorage, 0x47);
constexpr IpmiCommand kCmdSetSelTime = ipmiCommand(kNetFnLunStorage, 0x49);

// The BMC's OEM commands
constexpr IpmiCommand kCmdOemReadSelReverse = ipmiCommand(kNetFnLunOem, 0x72);
constexpr IpmiCommand kCmdOemRestoreThresholdsHysteresis = ipmiCommand(kNetFnLunOem, 0xEE);

// Bits of Get Sensor Reading's status byte (after the completion code
// and the reading).
constexpr uint8_t kReadingUnavailable = 0x20;
constexpr uint8_t kSensorScanningEnabled = 0x40;

// Request bytes of the erase commands (Clear SEL, Clear SDR Repository)
// after the reservation ID: the confirmation and the action.
constexpr uint8_t kClearConfirmation[] = {'C', 'L', 'R'};
constexpr uint8_t kInitiateErase = 0xAA;

// The "bytes to read" of Get SDR and Get SEL Entry that asks for the
// whole record.
constexpr uint8_t kReadWholeRecord = 0xFF;

}  // namespace hrxipmi

#endif
