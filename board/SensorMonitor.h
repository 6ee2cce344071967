// The sensor monitor of the demo board.
#ifndef HRXBOARD_SENSORMONITOR_H
#define HRXBOARD_SENSORMONITOR_H

#include <string>

namespace hrxboard {

// Creates SensorSharedMem with a record for every sensor of the SDR
// file, and feeds each Reading from the engine, through the message
// handler, every periodMs.
int runSensorMonitor(const std::string &stateDir, const std::string &sdrFile, unsigned periodMs);

}  // namespace hrxboard

#endif
