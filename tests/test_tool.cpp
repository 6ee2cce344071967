// The console tool against the scripted message handler: what it shows,
// how it converts readings, how it fails, and its time limit.
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ipmi.h"
#include "SdrRepository.h"
#include "SimBmc.h"
#include "TestSupport.h"
#include "hrxapi/nvr.h"
#include "Tool.h"

using hrxsim::Reply;
using hrxsim::Request;
using hrxsim::SimBmc;

namespace {

struct ToolRun {
    int status;
    std::string out, err;
};

std::string slurp(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

int runTool(std::vector<std::string> args, FILE *out, FILE *err)
{
    args.insert(args.begin(), "hrx");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return hrxtool::hrxTool(int(args.size()), argv.data(), out, err);
}

ToolRun tool(std::vector<std::string> args)
{
    FILE *out = tmpfile(), *err = tmpfile();
    ToolRun r;
    r.status = runTool(std::move(args), out, err);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// A full threshold sensor record with the given conversion factors.
std::vector<uint8_t> analogSdr(uint8_t sensor, const std::string &name, int m, int b, int bExp, int rExp,
                               uint8_t unit, uint8_t format = 0)
{
    std::vector<uint8_t> r = hrxsim::fullSensorSdr(sensor, name);
    r[12] = 0x01;  // temperature
    r[13] = 0x01;  // threshold
    r[20] = uint8_t(format << 6);
    r[21] = unit;
    r[24] = uint8_t(m);
    r[25] = uint8_t((m >> 8 & 3) << 6);
    r[26] = uint8_t(b);
    r[27] = uint8_t((b >> 8 & 3) << 6);
    r[29] = uint8_t((rExp & 0x0F) << 4 | (bExp & 0x0F));
    return r;
}

TEST(ToolConversion, FactorsOfTheRecordApply)
{
    struct Case {
        int m, b, bExp, rExp, format;
        uint8_t raw;
        double expected;
    } cases[] = {
        {1, 0, 0, 0, 0, 45, 45.0},          // 1 per count
        {6, 0, 0, -2, 0, 201, 12.06},       // 0.06 V per count
        {5, -40, 1, -1, 0, 130, 25.0},      // B with its own exponent
        {60, 0, 0, 0, 0, 75, 4500.0},       // large M
        {1, 0, 0, 0, 2, 0xF6, -10.0},       // two's complement reading
        {1, 0, 0, 0, 1, 0xF5, -10.0},       // ones' complement reading
        {-2, 100, 0, 0, 0, 10, 80.0},       // negative M
        {511, -512, 0, 0, 0, 1, -1.0},      // M and B at the ends of 10 bits
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = analogSdr(1, "T", c.m, c.b, c.bExp, c.rExp, 1, uint8_t(c.format));
        auto conversion = hrxtool::Conversion::of(r.data(), r.size());
        ASSERT_TRUE(conversion);
        auto v = conversion->convert(c.raw);
        ASSERT_TRUE(v);
        EXPECT_NEAR(*v, c.expected, 1e-9) << "M " << c.m << " B " << c.b << " raw " << int(c.raw);
    }
}

TEST(ToolConversion, NoConversionWithoutAnalogFormatOrForNonLinearSensors)
{
    std::vector<uint8_t> r = analogSdr(1, "T", 1, 0, 0, 0, 1, 3);
    EXPECT_FALSE(hrxtool::Conversion::of(r.data(), r.size())->convert(10));
    r = analogSdr(1, "T", 1, 0, 0, 0, 1);
    r[23] = 0x70;  // non-linear
    EXPECT_FALSE(hrxtool::Conversion::of(r.data(), r.size())->convert(10));
    r[23] = 0x08;  // sqr
    EXPECT_NEAR(*hrxtool::Conversion::of(r.data(), r.size())->convert(12), 144.0, 1e-9);
}

TEST(ToolNames, CompletionCodesAreNamed)
{
    EXPECT_EQ(hrxtool::describeCompletionCode(0xC4), "0xc4 (out of space)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0xCB), "0xcb (requested sensor, data or record not present)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0xD6), "0xd6 (sub-function disabled or unavailable)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0xFF), "0xff (unspecified error)");
    EXPECT_EQ(hrxtool::describeCompletionCode(0x81), "0x81 (command-specific)");
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override { setenv("HRX_DEBUG", "off", 1); }
    SimBmc bmc;
};

// A repository of an analog sensor, a shared compact record and a
// locator, with readings for sensors 1 and 0x10.
hrxsim::Responder board()
{
    hrxsim::SdrRepository repo;
    repo.add(analogSdr(1, "Inlet", 5, -40, 1, -1, 1));
    std::vector<uint8_t> psu = hrxsim::compactSensorSdr(0x10, 2, "PSU");
    psu[12] = 0x08;  // power supply
    repo.add(psu);
    repo.add(hrxsim::otherSdr(0x12, 0));
    return repo.responder([](const Request &rq) -> Reply {
        if (rq.netFnLun == 0x10 && rq.cmd == 0x2D && rq.length == 1) {
            if (rq.payload[0] == 1)
                return {0x00, 130, 0xC0, 0x00, 0x00};
            if (rq.payload[0] == 0x10)
                return {0x00, 0x00, 0xC0, 0x01, 0x00};
            return {0xCB};
        }
        return {0xC1};
    });
}

TEST_F(Tool, SensorListShowsNamesAndConvertedReadings)
{
    bmc.start(board());
    ToolRun r = tool({"sensor", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Sensor | Name         | Type         | Raw  | Value  | Units     | Status\n"
              "0x01   | Inlet        | Temperature  | 0x82 | 25     | degrees C | ok\n"
              "0x10   | PSU          | Power Supply | 0x00 | 0x0001 | discrete  | ok\n"
              "0x11   | PSU (shared) | Power Supply | na   | na     | discrete  | requested sensor, data or record not present\n");
}

TEST_F(Tool, JsonCarriesTheSameRows)
{
    bmc.start(board());
    ToolRun r = tool({"--json", "sdr", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[\n"
              " {\"id\": \"0x0001\", \"type\": \"full sensor\", \"sensor\": \"0x01\", \"name\": \"Inlet\", \"bytes\": 53},\n"
              " {\"id\": \"0x0002\", \"type\": \"compact sensor\", \"sensor\": \"0x10-0x11\", \"name\": \"PSU\", \"bytes\": 35},\n"
              " {\"id\": \"0x0003\", \"type\": \"MC device locator\", \"sensor\": null, \"name\": \"\", \"bytes\": 17}\n"
              "]\n");
}

TEST_F(Tool, FailureIsOneLineWithTheCompletionCodesName)
{
    struct Case {
        std::vector<std::string> args;
        Reply reply;
        std::string err;
    } cases[] = {
        {{"sel", "add", "04", "01", "01", "01", "59", "5a", "55"}, {0xC4},
         "hrx: sel add: Add SEL Entry failed: completion code 0xc4 (out of space)\n"},
        {{"fru", "size", "3"}, {0xCB},
         "hrx: fru size: Get FRU Inventory Area Info failed: completion code 0xcb (requested sensor, data or record "
         "not present)\n"},
        {{"chassis", "power", "off"}, {0xD4},
         "hrx: chassis power: Chassis Control (power down) failed: completion code 0xd4 (insufficient privilege "
         "level)\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        bmc.script(c.reply);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, hrxtool::kExitFailed);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Tool, ResultsOfSuccessfulCommands)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<Reply> replies;
        std::string out;
    } cases[] = {
        {{"sel", "add", "04", "01", "01", "01", "59", "5a", "55"}, {{0x00, 0x07, 0x01}}, "Added : 0x0107\n"},
        {{"fru", "size"}, {{0x00, 0x00, 0x01, 0x00}}, "Device : 0\nSize   : 256\n"},
        {{"device", "info"}, {{0x00, 0x20, 0x01, 0x81, 0x23, 0x02, 0x9F, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
         "Firmware         : 1.23\nDevice Available : false\nAux Firmware     : 01 02 03 04\n"},
        {{"raw", "6", "1"}, {{0x00, 0xAB}}, "Completion Code : 0x00\nData            : ab\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        for (const Reply &reply : c.replies)
            bmc.script(reply);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Tool, IdsAndOffsetsGoOutInIpmiOrder)
{
    bmc.start();
    bmc.script({0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(tool({"fru", "read", "0", "0x0110", "4"}).status, 0);
    EXPECT_EQ(bmc.request(0).data(), (std::vector<uint8_t>{0x00, 0x10, 0x01, 0x04}));
    bmc.script({0x00, 0x11, 0x22});
    bmc.script({0x00});
    ASSERT_EQ(tool({"sdr", "delete", "0x0203"}).status, 0);
    EXPECT_EQ(bmc.request(2).data(), (std::vector<uint8_t>{0x11, 0x22, 0x03, 0x02}));
}

TEST_F(Tool, UsageErrorsExitWithTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"nosuch", "thing"}, {"sel", "add", "zz"}, {"fru", "read", "300"}, {"--timeout", "x", "sel", "list"},
        {"led", "set", "48", "1"},
    };
    for (const auto &args : cases) {
        ToolRun r = tool(args);
        EXPECT_EQ(r.status, hrxtool::kExitUsage) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(Tool, SaysWhyNothingExecuted)
{
    // The message handler's queue is gone: the post fails at once.
    unlink(HRX_MSGHNDLR_Q);
    ToolRun r = tool({"sel", "info"});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    // One line: the library's own report of the missing pipe stays quiet.
    EXPECT_EQ(r.err, "hrx: sel info: Get SEL Info failed: nothing executed: /var/MsgHndlrQ is missing (is the "
                     "message handler running?)\n");
}

TEST_F(Tool, TimeLimitEndsAWaitForAHandlerThatNeverAnswers)
{
    bmc.start();
    bmc.scriptNoReply();
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // The limit ends the process: run the tool in a child.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(err[0]);
        _exit(runTool({"--timeout", "0.2", "sel", "info"}, tmpfile(), fdopen(err[1], "w")));
    }
    close(err[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char buf[256] = {};
    ASSERT_GT(read(err[0], buf, sizeof buf - 1), 0);
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), hrxtool::kExitTimeout);
    EXPECT_STREQ(buf, "hrx: sel info: no answer from the message handler on /var/MsgHndlrQ within 0.2 s\n");
}

}  // namespace

// ---- what must not destroy or misreport the BMC's data -------------------------

namespace {

std::string fileText(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return "(missing)";
    return slurp(f);
}

void writeFile(const char *path, const std::string &bytes)
{
    FILE *f = fopen(path, "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void removeNvrSegment()
{
    const int id = shmget(NVR_SHM_KEY, 0, 0);
    if (id != -1)
        shmctl(id, IPC_RMID, nullptr);
}

// A PM configuration with the checksum that CalChksum stamps.
std::string stampedPmConfig(uint8_t fill)
{
    std::string image(NVR_PM_CONFIG_SIZE, char(fill));
    uint32_t sum = 0;
    for (unsigned i = 0; i < NVR_PM_CONFIG_SIZE / 2; i++)
        if (i != 3 && i != 4)
            sum += uint32_t(uint8_t(image[2 * i])) << 8 | uint8_t(image[2 * i + 1]);
    const uint32_t checksum = 0u - sum;
    for (int k = 0; k < 4; k++)
        image[6 + k] = char(checksum >> (24 - 8 * k));
    return image;
}

}  // namespace

TEST_F(Tool, FlushRefusesAnImageThatNobodyLoaded)
{
    const std::string config = stampedPmConfig(0x5A);
    writeFile(NVR_PM_CONFIG_FILE, config);
    // No segment: the tool must neither create it nor write the file.
    hrxtest::inFreshProcess([&] {
        removeNvrSegment();
        ToolRun r = tool({"nvr", "flush"});
        EXPECT_EQ(r.status, hrxtool::kExitFailed);
        EXPECT_NE(r.err.find("NvrSharedMem does not exist"), std::string::npos) << r.err;
        EXPECT_EQ(shmget(NVR_SHM_KEY, 0, 0), -1);
        EXPECT_EQ(fileText(NVR_PM_CONFIG_FILE), config);
        // --force cannot make an image out of nothing either.
        EXPECT_EQ(tool({"--force", "nvr", "flush"}).status, hrxtool::kExitFailed);
        EXPECT_EQ(shmget(NVR_SHM_KEY, 0, 0), -1);
    });
    // A segment whose PM configuration is all zeros: refused unless --force.
    hrxtest::inFreshProcess([&] {
        removeNvrSegment();
        InitSharedMemNVR();
        ToolRun r = tool({"nvr", "flush"});
        EXPECT_EQ(r.status, hrxtool::kExitFailed);
        EXPECT_NE(r.err.find("all zeros"), std::string::npos) << r.err;
        EXPECT_EQ(fileText(NVR_PM_CONFIG_FILE), config);
        r = tool({"--force", "nvr", "flush"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fileText(NVR_PM_CONFIG_FILE).size(), size_t(NVR_PM_CONFIG_SIZE));
        EXPECT_NE(fileText(NVR_PM_CONFIG_FILE), config);
    });
    // A loaded image flushes, and the file then verifies.
    writeFile(NVR_PM_CONFIG_FILE, config);
    hrxtest::inFreshProcess([&] {
        removeNvrSegment();
        InitNVR();
        API_GetPMConfig()[100] = 0x11;
        ToolRun r = tool({"nvr", "flush"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(uint8_t(fileText(NVR_PM_CONFIG_FILE)[100]), 0x11);
        r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        removeNvrSegment();
    });
}

TEST_F(Tool, VerifyChecksTheChecksumThatThePmConfigurationCarries)
{
    std::string config = stampedPmConfig(0x33);
    writeFile(NVR_PM_CONFIG_FILE, config);
    ToolRun r = tool({"--json", "nvr", "verify", NVR_PM_CONFIG_FILE});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"valid\": true"), std::string::npos) << r.out;
    // A torn file: one page of the new bytes, the rest old.
    config[5000] ^= 0x40;
    writeFile(NVR_PM_CONFIG_FILE, config);
    r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_NE(r.err.find("checksum does not match"), std::string::npos) << r.err;
    // Cut short.
    writeFile(NVR_PM_CONFIG_FILE, stampedPmConfig(0x33).substr(0, 8192));
    r = tool({"nvr", "verify", NVR_PM_CONFIG_FILE});
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_NE(r.err.find("short"), std::string::npos) << r.err;
    // Other files get the word sum.
    writeFile("/conf/other.dat", std::string("\x00\x00\x00\x01\xff\xff\xff\xff", 8));
    r = tool({"nvr", "verify", "/conf/other.dat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("32-bit word sum"), std::string::npos) << r.out;
    writeFile("/conf/other.dat", std::string("\x00\x00\x00\x01", 4));
    EXPECT_EQ(tool({"nvr", "verify", "/conf/other.dat"}).status, hrxtool::kExitFailed);
}

TEST_F(Tool, ReadingAMissingFileLeavesNoFileBehind)
{
    for (const char *command : {"read", "verify"}) {
        unlink("/conf/nothing.dat");
        ToolRun r = command == std::string("read") ? tool({"nvr", "read", "/conf/nothing.dat", "0", "16"})
                                                   : tool({"nvr", "verify", "/conf/nothing.dat"});
        EXPECT_EQ(r.status, hrxtool::kExitFailed) << command;
        EXPECT_NE(r.err.find("/conf/nothing.dat: No such file or directory"), std::string::npos) << r.err;
        EXPECT_EQ(access("/conf/nothing.dat", F_OK), -1) << command << " created the file";
    }
}

TEST_F(Tool, ShortFruWriteIsAFailureThatSaysHowMuch)
{
    bmc.start();
    bmc.script({0x00, 0xFF});  // 255 of the 300 bytes
    std::vector<std::string> args = {"fru", "write", "0", "0"};
    for (int i = 0; i < 300; i++)
        args.push_back("aa");
    ToolRun r = tool(args);
    EXPECT_EQ(r.status, hrxtool::kExitFailed);
    EXPECT_EQ(r.err, "hrx: fru write: short write: 255 of 300 bytes written\n");
    bmc.script({0x00, 0x03});
    r = tool({"fru", "write", "0", "0", "01", "02", "03"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Tool, SdrClearReportsWhatTheHandlerAnsweredAndWhatIsLeft)
{
    struct Case {
        uint8_t progress;
        uint8_t recordsLeft;
        int status;
        std::string out;
    } cases[] = {
        {0x00, 9, 0, "Erasure : in progress\nRecords : 9\n"},
        {0x01, 0, 0, "Erasure : completed\nRecords : 0\n"},
        {0x01, 9, hrxtool::kExitFailed, "Erasure : completed\nRecords : 9\n"},
    };
    for (const Case &c : cases) {
        bmc.start();
        bmc.script({0x00, 0x11, 0x22});     // reservation
        bmc.script({0x00, c.progress});     // clear
        bmc.script({0x00, 0x51, c.recordsLeft, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F});  // info
        ToolRun r = tool({"sdr", "clear"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}
