// The board's files, made from the repository's text data at start
// (hrx-board prepare).
#ifndef HRXBOARD_BOARDDATA_H
#define HRXBOARD_BOARDDATA_H

#include <string>

namespace hrxboard {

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
