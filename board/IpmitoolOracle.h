// ipmitool, asked from another machine. The system tier's MIPS machine
// has no ipmitool and reaches the board's engine only through the
// bridge; the conformance cases there that check the library against
// ipmitool ask this service, on the build machine beside the engine, to
// run board-ipmitool for them. It listens on loopback alone (the
// machine's emulator connects from there) and speaks the relay link's
// framing (RelayLink.h), one request and its reply after another on a
// connection.
//
// The peer is not trusted: it names arguments, never the program
// (fixed when the service starts), and nothing goes through a shell.
// Only the commands that the conformance program asks for are run, and
// no option: the wrapper's interface, host, port, user and password
// stay the wrapper's. An argument may not hold '/', so that what
// ipmitool writes to a file it names lands in the run's own scratch
// directory, which the service empties after the run; the peer may ask
// for that file back. Every run has a time limit, and its output and
// the file are bounded. The peers are served side by side (RelayServer),
// each run in a process of its own: a peer that is idle, slow, or whose
// run takes its time holds up no other.
//
// Request: NUL-terminated strings, the name of the file wanted back
// (empty: none), then the arguments. Reply: the status (4 bytes MSB
// first, two's complement), the output's size (4 bytes MSB first), the
// output (standard output and error together), then the file's bytes.
#ifndef HRXBOARD_IPMITOOLORACLE_H
#define HRXBOARD_IPMITOOLORACLE_H

#include <cstddef>
#include <string>
#include <vector>

#include "RelayLink.h"

namespace hrxboard {

// The limits of one run.
constexpr size_t kOracleArgsMax = 64;
constexpr size_t kOracleOutputMax = 32768;
constexpr size_t kOracleFileMax = 16384;
constexpr int kOracleRunLimitMs = 30000;
static_assert(8 + kOracleOutputMax + 128 + kOracleFileMax <= kRelayMessageMax, "a reply fits one message");

// What a run gave: its exit status, or 128 + the signal that ended it
// (the time limit's SIGKILL among them), or -1 when it was refused or
// could not run (the output says why).
struct OracleRun {
    int status = -1;
    std::string output;
    std::string file;
};

// A program (found on the PATH) run with argv, in dir (NULL: here),
// its standard input empty, its output (standard output and error
// together, at most kOracleOutputMax bytes) collected; after limitMs it
// is killed, with its process group. It is reaped on every path.
OracleRun runCaptured(const std::vector<std::string> &argv, const char *dir, int limitMs);

// Whether a request's arguments (after the program's name) and the file
// it wants back are served: chassis power status, mc info, sdr info,
// sdr elist all, sdr get NAME..., sel info, sel list, fru read N FILE
// (FILE the one wanted back), raw of the commands in the service's table
// (each byte 0xHH or decimal); no argument that begins with '-'. False,
// with the reason in *why, otherwise.
bool ipmitoolRequestAllowed(const std::vector<std::string> &args, const std::string &wantedFile, std::string *why);

// Serves the peers that connect to listening (listenForRelay: on
// loopback), side by side, running program with each request's
// arguments in a scratch directory under stateDir, each run killed
// after runLimitMs. Returns when stopped (SIGTERM); marks itself ready
// (task "ipmitool-oracle") first.
int serveIpmitoolOracle(const std::string &stateDir, const RelayLink &listening, const std::string &program,
                        int runLimitMs);

// One request on a connected link (connectToBridge), its reply waited
// for a little beyond the service's time limit (kOracleRunLimitMs).
// False (with the reason in run->output) when the link failed or the
// reply made no sense.
bool askIpmitoolOracle(const RelayLink &link, const std::vector<std::string> &args, const std::string &wantedFile,
                       OracleRun *run);

}  // namespace hrxboard

#endif
