// The ipmitool oracle against a stand-in for board-ipmitool: the peer's
// arguments reach the program as its argv and nothing else, a file it
// writes comes back and nothing is left behind, and a request or a run
// that oversteps a bound is refused, killed or cut, saying so. One
// connection carries every request, as the system tier's machine keeps
// one.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "IpmitoolOracle.h"
#include "Tasks.h"

namespace {

using hrxboard::OracleRun;
using hrxboard::RelayLink;

constexpr int kRunLimitMs = 500;

// What the stand-in does, by its first argument.
constexpr const char *kStandIn = R"(#!/bin/sh
case "$1" in
args) for a; do printf '[%s]\n' "$a"; done ;;
write) printf 'fru bytes' > "$2"; echo wrote ;;
status) echo failing >&2; exit 7 ;;
hang) exec sleep 60 ;;
quiet) exec sleep 60 >/dev/null 2>&1 ;;
flood) head -c 100000 /dev/zero ;;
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
};

std::string IpmitoolOracle::top_, IpmitoolOracle::state_;
pid_t IpmitoolOracle::server_ = -1;
RelayLink IpmitoolOracle::link_;

TEST_F(IpmitoolOracle, ArgumentsReachTheProgramAsTheyAreWithoutAShell)
{
    const OracleRun run = ask({"args", "$(touch hacked)", "a b;", "", "*"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "[args]\n[$(touch hacked)]\n[a b;]\n[]\n[*]\n");
    expectNothingLeft();
}

TEST_F(IpmitoolOracle, StatusAndErrorOutputComeBack)
{
    const OracleRun run = ask({"status"});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.output, "failing\n");
}

TEST_F(IpmitoolOracle, AFileTheRunWroteComesBackAndGoes)
{
    const OracleRun run = ask({"write", "fru.bin"}, "fru.bin");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "wrote\n");
    EXPECT_EQ(run.file, "fru bytes");
    expectNothingLeft();
    // Not asked for, it doesn't come back.
    EXPECT_EQ(ask({"write", "fru.bin"}).file, "");
}

TEST_F(IpmitoolOracle, APathIsRefusedAndNothingRuns)
{
    const std::string outside = top_ + "/outside";
    for (const std::vector<std::string> &args : {std::vector<std::string>{"write", outside},
                                                 std::vector<std::string>{"write", "../outside"}}) {
        const OracleRun run = ask(args);
        EXPECT_EQ(run.status, -1);
        EXPECT_NE(run.output.find("refused"), std::string::npos) << run.output;
    }
    EXPECT_NE(access(outside.c_str(), F_OK), 0);
    EXPECT_EQ(ask({"write", "x"}, "../outside").status, -1);
}

TEST_F(IpmitoolOracle, TooManyArgumentsAreRefused)
{
    const OracleRun run = ask(std::vector<std::string>(hrxboard::kOracleArgsMax + 1, "args"));
    EXPECT_EQ(run.status, -1);
    EXPECT_NE(run.output.find("arguments"), std::string::npos) << run.output;
    EXPECT_EQ(ask(std::vector<std::string>(hrxboard::kOracleArgsMax, "args")).status, 0);
}

// A run that goes on writing nothing, and one that has closed its
// output and goes on.
TEST_F(IpmitoolOracle, ARunBeyondItsTimeIsKilled)
{
    for (const char *hanging : {"hang", "quiet"}) {
        SCOPED_TRACE(hanging);
        const OracleRun run = ask({hanging});
        EXPECT_EQ(run.status, 128 + SIGKILL);
        EXPECT_NE(run.output.find("killed"), std::string::npos) << run.output;
        expectNothingLeft();
        EXPECT_EQ(ask({"status"}).status, 7);  // and the next run is served
    }
}

TEST_F(IpmitoolOracle, OutputBeyondTheBoundIsCutSayingSo)
{
    const OracleRun run = ask({"flood"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.compare(0, hrxboard::kOracleOutputMax, std::string(hrxboard::kOracleOutputMax, '\0')), 0);
    EXPECT_NE(run.output.find("output cut at", hrxboard::kOracleOutputMax), std::string::npos);
    EXPECT_LT(run.output.size(), hrxboard::kOracleOutputMax + 100);
}

}  // namespace
