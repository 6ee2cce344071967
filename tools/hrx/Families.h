// The families' subcommands, each family in its own source file named
// after the library family it wraps (Chassis.cpp: ChassisAPI, ...).
#ifndef HRXTOOL_FAMILIES_H
#define HRXTOOL_FAMILIES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Command.h"

namespace hrxtool {

// Walks the SDR repository through the library, record by record; an
// empty repository is no failure.
void walkSdrs(Command &c, const std::function<void(const uint8_t *record)> &visit);

// Runs a request through API_ExecuteCmd (the command functions that the
// library has none for) and returns the reply, completion code first;
// fails when nothing or an empty reply came back.
std::vector<uint8_t> execute(Command &c, uint8_t netFn, uint8_t cmd, const std::vector<uint8_t> &data,
                             const std::string &request);

// The sensor type that argument i names: a number (decimal or 0x hex)
// or IPMI's name ("Temperature", "power_supply").
uint8_t sensorTypeArg(Command &c, size_t i);

std::vector<Subcommand> deviceCommands();   // device: IPMIDeviceAPI
std::vector<Subcommand> chassisCommands();  // chassis: ChassisAPI
std::vector<Subcommand> eventCommands();    // event: EventAPI
std::vector<Subcommand> alertCommands();    // alert: AlertAPI
std::vector<Subcommand> selCommands();      // sel: SELAPI
std::vector<Subcommand> sdrCommands();      // sdr: SDRAPI
std::vector<Subcommand> fruCommands();      // fru: FRUAPI
std::vector<Subcommand> sensorCommands();   // sensor: SDRAPI's lookups, SensorAPI
std::vector<Subcommand> nvrCommands();      // nvr: NVRAccess, MiscAPI's NVR functions
std::vector<Subcommand> miscCommands();     // led, beep, delay: MiscAPI
std::vector<Subcommand> coreCommands();     // raw, handler: CoreAPI

using FamilyList = std::vector<Subcommand> (*)();
constexpr FamilyList kFamilies[] = {deviceCommands, chassisCommands, eventCommands, alertCommands,
                                    selCommands,    sdrCommands,     fruCommands,   sensorCommands,
                                    nvrCommands,    miscCommands,    coreCommands};

}  // namespace hrxtool

#endif
