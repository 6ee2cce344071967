// The BMC core of the demo board.
#ifndef HRXBOARD_BMCCORE_H
#define HRXBOARD_BMCCORE_H

#include <cstdint>
#include <string>

namespace hrxboard {

// Creates the named pipes and BmcSharedMem (HandlerHostPid =
// handlerPid), loads the NVR image from the board's files (InitNVR),
// shows each LED and beep request as it arrives and marks each beep
// request carried out. Returns when stopped, with the segment removed.
int runBmcCore(const std::string &stateDir, uint32_t handlerPid);

}  // namespace hrxboard

#endif
