// The families' subcommands, each family in its own source file.
#ifndef HRXTOOL_FAMILIES_H
#define HRXTOOL_FAMILIES_H

#include <cstdint>
#include <functional>
#include <vector>

#include "Command.h"

namespace hrxtool {

// Walks the SDR repository through the library, record by record; an
// empty repository is no failure.
void walkSdrs(Command &c, const std::function<void(const uint8_t *record)> &visit);

std::vector<Subcommand> chassisCommands();  // chassis, event, alert, device
std::vector<Subcommand> storageCommands();  // sel, sdr, fru
std::vector<Subcommand> sensorCommands();   // sensor
std::vector<Subcommand> miscCommands();     // nvr, led, beep, delay
std::vector<Subcommand> rawCommands();      // raw

using FamilyList = std::vector<Subcommand> (*)();
constexpr FamilyList kFamilies[] = {chassisCommands, storageCommands, sensorCommands, miscCommands,
                                    rawCommands};

}  // namespace hrxtool

#endif
