// The ipmitool oracle against a stand-in for board-ipmitool: the peer's
// arguments reach the program as its argv and nothing else, only the
// commands that are served and no option, a file it writes comes back
// and nothing is left behind, and a request or a run that oversteps a
// bound is refused, killed or cut, saying so. One connection carries
// most requests, as the system tier's machine keeps one; other peers,
// idle, slow or waiting for a long run, hold it up in nothing.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IpmitoolOracle.h"
#include "Tasks.h"

namespace {

using hrxboard::OracleRun;
using hrxboard::RelayLink;

constexpr int kRunLimitMs = 500;

// What the stand-in does: fru read writes its file, sdr get does what
// the name says, anything else shows its arguments.
constexpr const char *kStandIn = R"(#!/bin/sh
case "$1 $2 $3" in
"fru read "*) printf 'fru bytes' > "$4"; echo wrote ;;
"sdr get status") echo failing >&2; exit 7 ;;
"sdr get hang") exec sleep 60 ;;
"sdr get quiet") exec sleep 60 >/dev/null 2>&1 ;;
"sdr get flood") head -c 100000 /dev/zero ;;
*) for a; do printf '[%s]\n' "$a"; done ;;
esac
)";

class IpmitoolOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char dir[] = "/tmp/hrx-oracle.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        top_ = dir;
        state_ = top_ + "/state";
        mkdir(state_.c_str(), 0755);
        const std::string program = top_ + "/board-ipmitool";
        std::ofstream(program) << kStandIn;
        chmod(program.c_str(), 0755);

        hrxboard::RelayAddress address;
        address.tcp = true;
        const RelayLink listening = hrxboard::listenForRelay(address, "ipmitool-oracle");
        ASSERT_GE(listening.fd, 0);
        struct sockaddr_in bound = {};
        socklen_t size = sizeof bound;
        ASSERT_EQ(getsockname(listening.fd, reinterpret_cast<struct sockaddr *>(&bound), &size), 0);
        address.port = ntohs(bound.sin_port);
        address_ = address;
        server_ = fork();
        if (server_ == 0) {
            hrxboard::stopOnSignals();
            _exit(hrxboard::serveIpmitoolOracle(state_, listening, program, kRunLimitMs));
        }
        close(listening.fd);
        ASSERT_GT(server_, 0);
        link_ = hrxboard::connectToBridge(address);
        ASSERT_GE(link_.fd, 0);
    }
    static void TearDownTestSuite()
    {
        if (link_.fd >= 0)
            close(link_.fd);
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        if (!top_.empty())
            system(("rm -rf " + top_).c_str());
    }

    static OracleRun ask(const std::vector<std::string> &args, const std::string &wanted = "")
    {
        OracleRun run;
        EXPECT_TRUE(hrxboard::askIpmitoolOracle(link_, args, wanted, &run)) << run.output;
        return run;
    }
    // Nothing of a run is left in the state directory.
    static void expectNothingLeft()
    {
        const std::string left = top_ + "/left";
        system(("ls -A " + state_ + " | grep -v '^ipmitool-oracle.ready$' > " + left).c_str());
        std::ifstream in(left);
        std::string name;
        EXPECT_FALSE(std::getline(in, name)) << name;
    }

    static std::string top_, state_;
    static pid_t server_;
    static RelayLink link_;
    static hrxboard::RelayAddress address_;
};

std::string IpmitoolOracle::top_, IpmitoolOracle::state_;
pid_t IpmitoolOracle::server_ = -1;
RelayLink IpmitoolOracle::link_;
hrxboard::RelayAddress IpmitoolOracle::address_;

TEST_F(IpmitoolOracle, ArgumentsReachTheProgramAsTheyAreWithoutAShell)
{
    const OracleRun run = ask({"sdr", "get", "$(touch hacked)", "a b;", "", "*"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "[sdr]\n[get]\n[$(touch hacked)]\n[a b;]\n[]\n[*]\n");
    expectNothingLeft();
}

TEST_F(IpmitoolOracle, StatusAndErrorOutputComeBack)
{
    const OracleRun run = ask({"sdr", "get", "status"});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.output, "failing\n");
}

TEST_F(IpmitoolOracle, AFileTheRunWroteComesBackAndGoes)
{
    const OracleRun run = ask({"fru", "read", "0", "fru.bin"}, "fru.bin");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "wrote\n");
    EXPECT_EQ(run.file, "fru bytes");
    expectNothingLeft();
}

TEST_F(IpmitoolOracle, APathIsRefusedAndNothingRuns)
{
    const std::string outside = top_ + "/outside";
    for (const std::string &file : {outside, std::string("../outside")}) {
        const OracleRun run = ask({"fru", "read", "0", file}, file);
        EXPECT_EQ(run.status, -1);
        EXPECT_NE(run.output.find("refused"), std::string::npos) << run.output;
    }
    EXPECT_NE(access(outside.c_str(), F_OK), 0);
    EXPECT_EQ(ask({"fru", "read", "0", "x"}, "../outside").status, -1);
}

TEST_F(IpmitoolOracle, TooManyArgumentsAreRefused)
{
    std::vector<std::string> names = {"sdr", "get"};
    names.resize(hrxboard::kOracleArgsMax + 1, "name");
    const OracleRun run = ask(names);
    EXPECT_EQ(run.status, -1);
    EXPECT_NE(run.output.find("arguments"), std::string::npos) << run.output;
    names.pop_back();
    EXPECT_EQ(ask(names).status, 0);
}

// A run that goes on writing nothing, and one that has closed its
// output and goes on.
TEST_F(IpmitoolOracle, ARunBeyondItsTimeIsKilled)
{
    for (const char *hanging : {"hang", "quiet"}) {
        SCOPED_TRACE(hanging);
        const OracleRun run = ask({"sdr", "get", hanging});
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_NE(run.output.find("killed"), std::string::npos) << run.output;
        expectNothingLeft();
        EXPECT_EQ(ask({"sdr", "get", "status"}).status, 7);  // and the next run is served
    }
}

TEST_F(IpmitoolOracle, OutputBeyondTheBoundIsCutSayingSo)
{
    const OracleRun run = ask({"sdr", "get", "flood"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.compare(0, hrxboard::kOracleOutputMax, std::string(hrxboard::kOracleOutputMax, '\0')), 0);
    EXPECT_NE(run.output.find("output cut at", hrxboard::kOracleOutputMax), std::string::npos);
    EXPECT_LT(run.output.size(), hrxboard::kOracleOutputMax + 100);
}

// The requests that are served reach the program; the others are
// refused before anything runs, saying why.
struct PolicyCase {
    std::vector<std::string> args;
    std::string wanted;
    bool served;
};

void PrintTo(const PolicyCase &c, std::ostream *os)
{
    for (const std::string &arg : c.args)
        *os << '[' << arg << ']';
    if (!c.wanted.empty())
        *os << " wanting " << c.wanted;
}

class IpmitoolOraclePolicy : public IpmitoolOracle, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(IpmitoolOraclePolicy, ServesTheConformanceCommandsAloneAndNoOption)
{
    const PolicyCase &c = GetParam();
    std::string why;
    EXPECT_EQ(hrxboard::ipmitoolRequestAllowed(c.args, c.wanted, &why), c.served) << why;
    const OracleRun run = ask(c.args, c.wanted);
    if (c.served) {
        EXPECT_EQ(run.status, 0) << run.output;
        return;
    }
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.output.rfind("ipmitool-oracle: refused: ", 0), 0u) << run.output;
    EXPECT_EQ(run.output.find('['), std::string::npos) << "the program ran: " << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpmitoolOraclePolicy,
    ::testing::Values(
        // What the conformance cases ask.
        PolicyCase{{"chassis", "power", "status"}, "", true}, PolicyCase{{"mc", "info"}, "", true},
        PolicyCase{{"sdr", "info"}, "", true}, PolicyCase{{"sdr", "elist", "all"}, "", true},
        PolicyCase{{"sdr", "get", "12V"}, "", true}, PolicyCase{{"sel", "info"}, "", true},
        PolicyCase{{"sel", "list"}, "", true}, PolicyCase{{"fru", "read", "0", "fru.bin"}, "fru.bin", true},
        PolicyCase{{"raw", "0x06", "0x04"}, "", true}, PolicyCase{{"raw", "0x00", "0x02", "0x04"}, "", true},
        PolicyCase{{"raw", "0x04", "0x2d", "3"}, "", true}, PolicyCase{{"raw", "0x04", "0x27", "1"}, "", true},
        PolicyCase{{"raw", "0x04", "0x2a"}, "", true}, PolicyCase{{"raw", "4", "45", "255"}, "", true},
        // The wrapper's interface, host, port, user and password, wherever
        // they come, and every other option.
        PolicyCase{{"-I", "open", "mc", "info"}, "", false}, PolicyCase{{"mc", "info", "-I", "open"}, "", false},
        PolicyCase{{"-H", "10.0.2.2", "mc", "info"}, "", false}, PolicyCase{{"sdr", "get", "-p", "6230"}, "", false},
        PolicyCase{{"sel", "list", "-U", "root"}, "", false}, PolicyCase{{"-f", "password", "mc", "info"}, "", false},
        PolicyCase{{"-P", "secret", "mc", "info"}, "", false}, PolicyCase{{"-E", "mc", "info"}, "", false},
        PolicyCase{{"--", "mc", "info"}, "", false}, PolicyCase{{"-v", "sdr", "info"}, "", false},
        // Commands beyond those, and the served ones changed.
        PolicyCase{{"shell"}, "", false}, PolicyCase{{"exec", "commands"}, "", false},
        PolicyCase{{"user", "set", "password", "2", "x"}, "", false},
        PolicyCase{{"lan", "set", "1", "ipaddr", "10.0.0.1"}, "", false},
        PolicyCase{{"chassis", "power", "off"}, "", false}, PolicyCase{{"mc", "reset", "cold"}, "", false},
        PolicyCase{{"sel", "clear"}, "", false}, PolicyCase{{"sdr", "get"}, "", false},
        PolicyCase{{"fru", "write", "0", "fru.bin"}, "fru.bin", false},
        PolicyCase{{"fru", "read", "0", "fru.bin"}, "", false},
        PolicyCase{{"fru", "read", "0", "fru.bin"}, "other.bin", false},
        PolicyCase{{"fru", "read", "0x100", "fru.bin"}, "fru.bin", false}, PolicyCase{{"mc", "info"}, "fru.bin", false},
        PolicyCase{{"raw", "0x06", "0x47", "2", "0"}, "", false},  // Set User Password
        PolicyCase{{"raw", "0x0c", "0x01", "1", "3"}, "", false},  // Set LAN Configuration Parameters
        PolicyCase{{"raw", "0x00", "0x02", "0x00"}, "", false},    // Chassis Control: power down
        PolicyCase{{"raw", "0x06", "0x04", "0"}, "", false}, PolicyCase{{"raw", "0x04", "0x2d"}, "", false},
        PolicyCase{{"raw", "0x6", "0x4"}, "", false}, PolicyCase{{"raw", "06", "04"}, "", false},
        PolicyCase{{"raw", "0x06", "0x04x"}, "", false}, PolicyCase{{"raw", "0x04", "0x2d", "256"}, "", false},
        PolicyCase{{}, "", false}));

// A request as it goes on the link: no file wanted, then the arguments.
std::string requestOf(const std::vector<std::string> &args)
{
    std::string request(1, '\0');
    for (const std::string &arg : args)
        request += arg + '\0';
    return request;
}

// A peer that connects and sends nothing, one that stops within a
// message, and one whose run goes on: none of them holds up the one
// connection of the fixture, and the one that stopped is dropped within
// the link's bound.
TEST_F(IpmitoolOracle, NoPeerHoldsUpAnother)
{
    const RelayLink idle = hrxboard::connectToBridge(address_);
    const RelayLink slow = hrxboard::connectToBridge(address_);
    const RelayLink running = hrxboard::connectToBridge(address_);
    ASSERT_GE(idle.fd, 0);
    ASSERT_GE(slow.fd, 0);
    ASSERT_GE(running.fd, 0);
    const uint8_t begun[] = {0, 0, 0, 40, 's', 'd'};
    ASSERT_EQ(write(slow.fd, begun, sizeof begun), ssize_t(sizeof begun));
    const std::string hang = requestOf({"sdr", "get", "hang"});
    ASSERT_TRUE(hrxboard::sendRelayMessage(running, hang.data(), hang.size()));

    // A peer that comes after them, and the fixture's: each answered at
    // once, while the others wait.
    const RelayLink late = hrxboard::connectToBridge(address_);
    ASSERT_GE(late.fd, 0);
    const std::string request = requestOf({"mc", "info"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hrxboard::sendRelayMessage(late, request.data(), request.size()));
    static uint8_t reply[hrxboard::kRelayMessageMax];
    const ssize_t size = hrxboard::receiveRelayMessage(late, reply, 1000);
    ASSERT_GT(size, 8);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRunLimitMs));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply) + 8, size_t(size) - 8), "[mc]\n[info]\n");
    EXPECT_EQ(ask({"sel", "info"}).status, 0);

    // The long run's reply comes when it is killed; the slow peer is
    // dropped once its message is not whole within the bound.
    EXPECT_GT(hrxboard::receiveRelayMessage(running, reply, kRunLimitMs + 2000), 8);
    EXPECT_EQ(hrxboard::receiveRelayMessage(slow, reply, hrxboard::kRelayRestMs + 2000), 0);
    EXPECT_EQ(ask({"sdr", "info"}).status, 0);
    for (const RelayLink &end : {idle, slow, running, late})
        close(end.fd);
}

}  // namespace
