// The demo board's tasks: each runs in its own process, started by
// board.sh, and reports what it does on standard error (its log).
#ifndef HRXBOARD_TASKS_H
#define HRXBOARD_TASKS_H

#include <cstdint>
#include <string>

#include "Lan.h"

namespace hrxboard {

// Marks a task ready: board.sh waits for STATE/NAME.ready.
void announceReady(const std::string &stateDir, const std::string &name);

// Milliseconds of a clock that only goes forward: for deadlines.
int64_t monotonicMs();

// Ends the task's loop on SIGTERM or SIGINT.
void stopOnSignals();
bool stopRequested();

// BMC core: creates the named pipes and BmcSharedMem (HandlerHostPid =
// handlerPid), loads the NVR image from the board's files (InitNVR), shows each LED and beep request as it arrives and marks
// each beep request carried out. Returns when stopped, with the segment
// removed.
int runBmcCore(const std::string &stateDir, uint32_t handlerPid);

// Chassis-control or PEF task: shows every record that arrives on queue.
int runQueueReader(const std::string &stateDir, const std::string &name, const char *queue);

// Sensor monitor: creates SensorSharedMem with a record for every sensor
// of the SDR file, and feeds each Reading from the engine, through the
// message handler.
int runSensorMonitor(const std::string &stateDir, const std::string &sdrFile, unsigned periodMs);

// Reads the first line of a file (the board's password file); empty when
// the file can't be read.
std::string readFirstLine(const std::string &path);

// Makes the board's files from the repository's data: /conf/PMConfig.dat,
// the platform's SDR file, /conf/SEL.dat, and the engine's command file
// and LAN configuration in the state directory.
struct BoardFiles {
    std::string dataDir;   // board/data
    std::string sdrImage;  // the compiled SDR repository
    std::string sdrFile;   // where the platform's SDR file goes
    std::string stateDir;
    unsigned port = 623;
    std::string user;
    std::string password;
};
int prepareBoard(const BoardFiles &files);

}  // namespace hrxboard

#endif
