// Every family of the library on the demo board: through the bridge to
// OpenIPMI's simulated BMC, with ipmitool on the same simulator checking
// the result from outside. Runs inside "board.sh run", or in the system
// tier's machine (HRX_BOARD_ARCH=system), which asks the ipmitool oracle
// beside the engine on the build machine for what ipmitool sees.
//
// Where the simulator can't serve a check, the test's name says so
// (EngineLacks...) and it checks what the library makes of the
// completion code that the simulator gives.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HRXAPI.h"
#include "IpmitoolOracle.h"
#include "hrxhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string state()
{
    const char *s = getenv("HRX_BOARD_STATE");
    return s ? s : "/var/run/board";
}

// Output of a command (stderr included).
std::string shell(const std::string &command)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool onSystemTier()
{
    const char *arch = getenv("HRX_BOARD_ARCH");
    return arch && std::string(arch) == "system";
}

// The output of a program found on the PATH, run with argv without a
// shell (the system tier's machine has none), standard error included.
// It has 30 s; then it is killed.
std::string run(const std::vector<std::string> &argv)
{
    return hrxboard::runCaptured(argv, nullptr, 30000).output;
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// ipmitool with args on the board's engine; on the system tier through
// the oracle, over the one connection that the machine's network keeps
// to it. wantedFile, when given, is a file that args make ipmitool write
// (their last word): its bytes come back in *file.
std::string ipmitoolWithFile(const std::string &args, const std::string &wantedFile, Bytes *file)
{
    if (!onSystemTier()) {
        std::vector<std::string> argv = words("board-ipmitool " + args);
        if (wantedFile.empty())
            return run(argv);
        const std::string path = state() + "/" + wantedFile;
        unlink(path.c_str());
        argv.push_back(path);
        const std::string output = run(argv);
        *file = readFile(path);
        return output;
    }
    static hrxboard::RelayLink oracle;
    if (oracle.fd < 0) {
        hrxboard::RelayAddress address;
        const char *at = getenv("HRX_BOARD_ORACLE");
        if (!at || !hrxboard::parseTcpAddress(at, &address, "conformance"))
            return "no ipmitool oracle (HRX_BOARD_ORACLE)";
        oracle = hrxboard::connectToBridge(address);
        if (oracle.fd < 0)
            return std::string("the ipmitool oracle can't be reached: ") + strerror(errno);
    }
    std::vector<std::string> argv = words(args);
    if (!wantedFile.empty())
        argv.push_back(wantedFile);
    hrxboard::OracleRun result;
    if (!hrxboard::askIpmitoolOracle(oracle, argv, wantedFile, &result)) {
        close(oracle.fd);
        oracle.fd = -1;
    }
    if (file)
        *file = Bytes(result.file.begin(), result.file.end());
    return result.output;
}

std::string ipmitool(const std::string &args)
{
    return ipmitoolWithFile(args, "", nullptr);
}

// The bytes of "ipmitool raw" output ("xx xx ..." over lines).
Bytes rawBytes(const std::string &text)
{
    Bytes out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(uint8_t(strtoul(word.c_str(), nullptr, 16)));
    return out;
}

// Waits for a line in a task's log: three seconds at most, three times
// the sensor monitor's period.
// Waits for text in the task's log. The sensor monitor can be in the
// middle of a 4 s wait for a reply that a restarted message handler
// dropped, so the limit is well above that.
bool logShows(const std::string &task, const std::string &text)
{
    for (int i = 0; i < 1000; i++) {
        std::ifstream in(state() + "/" + task + ".log");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

uint16_t swapped(uint16_t v)
{
    return uint16_t(v << 8 | v >> 8);
}

// The lines of "ipmitool sel list" that show entries.
std::vector<std::string> selLines()
{
    std::vector<std::string> lines;
    std::istringstream in(ipmitool("sel list"));
    for (std::string line; std::getline(in, line);)
        if (line.find('|') != std::string::npos)
            lines.push_back(line);
    return lines;
}

// Cases that need the library and the board's tasks alone: they run on
// every board, the system tier's machine included, where the tasks run
// on a real MIPS kernel and the engine on the build machine.
class BoardLibrary : public ::testing::Test {
protected:
    // The library's debug output stays off unless HRX_DEBUG asks for it.
    static void SetUpTestSuite() { setenv("HRX_DEBUG", "off", 0); }
};

// Cases that also look at the engine from beside it: ipmitool (on the
// system tier asked of the oracle on the build machine), the console
// tool, and a few the engine's process and logs or the board's task
// control, which only the build machine has: those skip themselves on
// the system tier, saying why.
class Board : public BoardLibrary {};

// ---- Device ------------------------------------------------------------------

TEST_F(Board, ReleaseInfoIsTheFirmwareRevisionThatIpmitoolReads)
{
    uint8_t info[7] = {};
    ASSERT_EQ(API_ReleaseInfo(info), 6);
    char firmware[16];
    snprintf(firmware, sizeof firmware, "%u.%02x", info[1] & 0x7F, info[2]);
    EXPECT_NE(ipmitool("mc info").find(std::string("Firmware Revision         : ") + firmware), std::string::npos)
        << firmware;
}

TEST_F(Board, EngineLacksGetSelfTestResults)
{
    // Completion code 0xC1 from the simulator: a failed self test.
    EXPECT_NE(ipmitool("raw 0x06 0x04").find("rsp=0xc1"), std::string::npos);
    EXPECT_EQ(API_IPMISelfTest(), 0xFFFF);
}

TEST_F(BoardLibrary, EngineLacksTheOemRestoreThresholdsCommand)
{
    EXPECT_EQ(API_RestoreThresholdsHysteresis(), 0xFF);
}

// ---- A silent engine --------------------------------------------------------

// The first line of a file (a task's pid file).
std::string readLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Stops the engine (SIGSTOP) for as long as it lives, or until resume().
class SilentEngine {
public:
    SilentEngine() : pid_(atoi(readLine(state() + "/ipmi_sim.pid").c_str()))
    {
        if (pid_ > 0)
            kill(pid_, SIGSTOP);
    }
    ~SilentEngine() { resume(); }
    void resume()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
        pid_ = 0;
    }
    bool stopped() const { return pid_ > 0; }

private:
    pid_t pid_;
};

TEST_F(Board, LateEngineReplyNeverReachesTheNextCaller)
{
    if (onSystemTier())
        GTEST_SKIP() << "the engine's process, which the case stops and resumes, is on the build machine";
    SilentEngine engine;
    ASSERT_TRUE(engine.stopped());
    // The message handler gives up on the engine before the tool's own
    // 3 s are out: the caller gets 0xC3, and the reply is its own. No
    // answer in time: exit status 3.
    const std::string first = shell("{ hrx raw 0x06 0x01; echo status $?; }");  // Get Device ID
    EXPECT_NE(first.find("completion code 0xc3"), std::string::npos) << first;
    EXPECT_NE(first.find("status 3"), std::string::npos) << first;

    // The next caller asks while the engine is still silent, and it comes
    // back in a moment: the answer that caller gets is its own (Get SEL
    // Info, SEL version 0x51, or the message handler's 0xC3 if the engine
    // came back too late for it), never the late one to the request
    // before (Get Device ID), nor is one left for the caller after it.
    FILE *next = popen("hrx --timeout 20 raw 0x0a 0x40 2>&1", "r");
    ASSERT_NE(next, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine.resume();
    std::string second;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, next)) > 0;)
        second.append(buf, n);
    pclose(next);
    EXPECT_TRUE(second.find("Data            : 51 ") != std::string::npos ||
                second.find("completion code 0xc3") != std::string::npos)
        << second;
    const std::string third = shell("hrx raw 0x0a 0x40");
    EXPECT_NE(third.find("Data            : 51 "), std::string::npos) << third;
}

// ---- The message handler restarted -------------------------------------------

bool onMipsBoard()
{
    const char *arch = getenv("HRX_BOARD_ARCH");
    return arch && std::string(arch) == "mips";
}

// Every task of the board runs (none went down with another).
void expectEveryTaskRuns()
{
    std::vector<std::string> tasks = {"ipmi_sim", "bridge", "bmc-core", "chassis-control", "pef", "sensor-monitor"};
    if (onMipsBoard())
        tasks.push_back("queue-relay");
    for (const std::string &task : tasks) {
        const pid_t pid = atoi(readLine(state() + "/" + task + ".pid").c_str());
        EXPECT_TRUE(pid > 0 && kill(pid, 0) == 0) << task << " is not running";
    }
}

// The tasks that carry requests between /var/MsgHndlrQ and the engine:
// the bridge, and on the MIPS board the queue relay in front of it.
std::vector<std::string> handlerTasks()
{
    if (onMipsBoard())
        return {"queue-relay", "bridge"};
    return {"bridge"};
}

// A task of the message handler's dies and is started again. Meanwhile
// one caller gives up, and another is still waiting when the task comes
// back: neither request may be answered to a caller after them. The
// waiting one gets its own reply or none; the next caller gets its own;
// and the board keeps serving with every other task as it was.
TEST_F(Board, AMessageHandlerTaskRestartedAnswersNoCallerWithAnothersReply)
{
    if (onSystemTier())
        GTEST_SKIP()
            << "the machine's network keeps one stream to the bridge for the machine's life: a restarted bridge or relay can't meet again";
    for (const std::string &task : handlerTasks()) {
        SCOPED_TRACE(task);
        const std::string others = readLine(state() + "/bmc-core.pid");
        ASSERT_EQ(shell("board-task stop " + task + " && echo stopped"), "stopped\n");

        // Get Device ID, given up on.
        const std::string gaveUp = shell("{ hrx --timeout 1 raw 0x06 0x01; echo status $?; }");
        EXPECT_NE(gaveUp.find("no answer"), std::string::npos) << gaveUp;
        EXPECT_EQ(gaveUp.find("status 0"), std::string::npos) << gaveUp;
        // Get SEL Info (SEL version 0x51), still waiting when the task is back.
        FILE *waiting = popen("hrx --timeout 6 raw 0x0a 0x40 2>&1", "r");
        ASSERT_NE(waiting, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string started = shell("board-task start " + task + " && echo started");
        std::string second;
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, waiting)) > 0;)
            second.append(buf, n);
        pclose(waiting);
        ASSERT_NE(started.find("started"), std::string::npos) << started;
        const size_t data = second.find("Data            : ");
        EXPECT_TRUE(data == std::string::npos || second.compare(data, 21, "Data            : 51 ") == 0)
            << "the waiting caller got another's reply: " << second;

        const std::string next = shell("hrx raw 0x0a 0x40");
        EXPECT_NE(next.find("Data            : 51 "), std::string::npos) << next;
        const std::string device = shell("hrx device info");
        EXPECT_NE(device.find("Firmware"), std::string::npos) << device;
        EXPECT_EQ(readLine(state() + "/bmc-core.pid"), others);
        expectEveryTaskRuns();
    }
}

// ---- Chassis -----------------------------------------------------------------

TEST_F(Board, PowerStateFollowsPowerOffAndOn)
{
    ASSERT_EQ(API_ChassisPowerOff(), 0);
    EXPECT_NE(ipmitool("chassis power status").find("is off"), std::string::npos);
    ASSERT_EQ(API_ChassisPowerOn(), 0);
    EXPECT_NE(ipmitool("chassis power status").find("is on"), std::string::npos);
}

TEST_F(Board, PowerCycleAndResetReachTheChassis)
{
    if (onSystemTier())
        GTEST_SKIP() << "the engine's chassis helper logs on the build machine";
    EXPECT_EQ(API_ChassisPowerCycle(), 0);
    EXPECT_EQ(API_ChassisPowerReset(), 0);
    // What the simulator asked of the board's chassis helper.
    EXPECT_TRUE(logShows("engine-chassis", "set reset 1"));
}

// The board's porting hook (preloaded into what runs on the board) sends
// Chassis Identify: the engine asks its chassis helper to identify, for
// the library's caller and the console tool alike.
TEST_F(Board, ChassisIdentifyReachesTheEngine)
{
    if (onSystemTier())
        GTEST_SKIP() << "the engine's chassis helper logs on the build machine";
    EXPECT_EQ(API_ChassisIdentify(15), 0);
    EXPECT_TRUE(logShows("engine-chassis", "set identify 15 0"));
    EXPECT_NE(run({"hrx", "chassis", "identify", "0"}).find("handed to the board"), std::string::npos);
    EXPECT_TRUE(logShows("engine-chassis", "set identify 0 0"));
}

TEST_F(Board, EngineLacksTheDiagnosticInterrupt)
{
    // Chassis Control 4 gets 0xCC (invalid data field) from the simulator.
    EXPECT_NE(ipmitool("raw 0x00 0x02 0x04").find("rsp=0xcc"), std::string::npos);
    EXPECT_EQ(API_ChassisDiagInterrupt(), -1);
}

TEST_F(Board, EngineTakesTheSmiInterruptAndDoesNothing)
{
    if (onSystemTier())
        GTEST_SKIP() << "the engine's chassis helper logs on the build machine";
    // Control byte 6 lies beyond IPMI's Chassis Control values; the
    // simulator answers 0 without asking the chassis helper.
    const size_t before = readFile(state() + "/engine-chassis.log").size();
    EXPECT_EQ(API_ChassisSMIInterrupt(), 0);
    EXPECT_EQ(readFile(state() + "/engine-chassis.log").size(), before);
}

TEST_F(BoardLibrary, RestartCauseReachesTheChassisControlTask)
{
    EXPECT_EQ(API_OnSetRestartCause(7, 1), 0);
    EXPECT_TRUE(logShows("chassis-control", "Length 2: 07 01"));
}

// ---- Events and alerts ---------------------------------------------------------

TEST_F(BoardLibrary, EngineLacksPlatformEventMessage)
{
    const uint8_t event[8] = {0x41, 0x04, 0x01, 0x01, 0x01, 0x59, 0x5A, 0x55};
    EXPECT_EQ(API_PlatformEvtMsg(event), 0xFFFF);
}

TEST_F(BoardLibrary, EngineLacksAlertImmediate)
{
    uint8_t response[64] = {};
    EXPECT_EQ(API_AlertTest(1, 1, response), 0xFFFF);
    EXPECT_EQ(response[0], 0xC1);
}

TEST_F(BoardLibrary, LanAlertReachesThePefTask)
{
    uint8_t alert[16];
    for (int i = 0; i < 16; i++)
        alert[i] = uint8_t(0xA0 + i);
    EXPECT_EQ(API_SendLANAlert(alert, 0x05), 0);
    EXPECT_TRUE(logShows("pef", "pef: MsgType 1, Cmd 0x05, Length 16: a0 a1 a2"));
}

// ---- SEL ---------------------------------------------------------------------

TEST_F(Board, SelInfoCountsWhatIpmitoolLists)
{
    SELRepositoryInfo info;
    ASSERT_EQ(API_GetSELRepositoryInfo(&info), 0);
    EXPECT_EQ(size_t(info.RecordCount[0] | info.RecordCount[1] << 8), selLines().size());
}

TEST_F(Board, SelAllocationInfoIsIpmitools)
{
    SELAllocInfo a;
    ASSERT_EQ(API_GetSELAllocInfo(&a), 0);
    const std::string info = ipmitool("sel info");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("Alloc Unit Size *: ([0-9]+)"))) << info;
    EXPECT_EQ(std::stoul(m[1]), unsigned(a.AllocUnitSize[0] | a.AllocUnitSize[1] << 8));
    ASSERT_TRUE(std::regex_search(info, m, std::regex("# of Alloc Units *: ([0-9]+)"))) << info;
    EXPECT_EQ(std::stoul(m[1]), unsigned(a.NumAllocUnits[0] | a.NumAllocUnits[1] << 8));
}

TEST_F(Board, AddedSelEntryAppearsInIpmitoolsList)
{
    const size_t before = selLines().size();
    // Temperature sensor 1, upper critical going high.
    SELRecord r = {{0, 0}, 0x02, {0, 0, 0, 0, 0x41, 0x00, 0x04, 0x01, 0x01, 0x01, 0x59, 0x5A, 0x55}};
    const uint16_t id = API_AddSELRecord(&r);
    ASSERT_NE(id, 0xFFFF);
    const std::vector<std::string> lines = selLines();
    ASSERT_EQ(lines.size(), before + 1);
    char expected[16];
    snprintf(expected, sizeof expected, "%4x |", swapped(id));
    EXPECT_EQ(lines.back().rfind(expected, 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("Upper Critical going high"), std::string::npos) << lines.back();
}

TEST_F(Board, SelWalkSeesEveryEntryThatIpmitoolLists)
{
    std::vector<unsigned> ids;
    SELRecord r;
    uint16_t next = API_GetFirstSEL(&r);
    ids.push_back(r.RecordID[0] | r.RecordID[1] << 8);
    while (next != 0xFFFF && ids.size() < 1000) {
        next = API_GetNextSEL(next, &r);
        ids.push_back(r.RecordID[0] | r.RecordID[1] << 8);
    }
    std::vector<unsigned> listed;
    for (const std::string &line : selLines())
        listed.push_back(unsigned(strtoul(line.c_str(), nullptr, 16)));
    EXPECT_EQ(ids, listed);
}

TEST_F(BoardLibrary, EngineLacksTheOemSelReverseRead)
{
    const uint8_t request[6] = {0, 0, 0xFF, 0xFF, 0, 0xFF};
    uint8_t response[64] = {};
    EXPECT_EQ(API_ReadSELReverse(request, response), -1);
    EXPECT_EQ(response[0], 0xC1);
}

TEST_F(Board, ClearedSelIsEmptyForIpmitool)
{
    ASSERT_EQ(API_ClearSELRepository(), 0);
    EXPECT_TRUE(selLines().empty()) << ipmitool("sel list");
}

// ---- SDR ---------------------------------------------------------------------

// Names of "ipmitool sdr elist all", in order.
std::vector<std::string> ipmitoolSdrNames()
{
    std::vector<std::string> names;
    std::istringstream in(ipmitool("sdr elist all"));
    for (std::string line; std::getline(in, line);) {
        const size_t bar = line.find('|');
        if (bar == std::string::npos)
            continue;
        std::string name = line.substr(0, bar);
        name.erase(name.find_last_not_of(' ') + 1);
        names.push_back(name);
    }
    return names;
}

std::string idString(const uint8_t *r)
{
    size_t at;
    switch (r[3]) {
    case 0x01: at = 47; break;
    case 0x02: at = 31; break;
    case 0x03: at = 16; break;
    default: at = 15; break;
    }
    return std::string(reinterpret_cast<const char *>(r + at + 1), r[at] & 0x1F);
}

std::vector<Bytes> walk()
{
    std::vector<Bytes> records;
    uint8_t buf[255] = {};
    uint16_t cursor = API_GetFirstSDR(buf);
    records.emplace_back(buf, buf + 5 + buf[4]);
    while (cursor != 0 && cursor != 0xFFFF && records.size() < 100) {
        memset(buf, 0, sizeof buf);
        if (API_GetNextSDR(&cursor, buf) < 0)
            break;
        records.emplace_back(buf, buf + 5 + buf[4]);
    }
    return records;
}

TEST_F(Board, SdrWalkSeesEveryRecordThatIpmitoolSees)
{
    std::vector<std::string> walked;
    for (const Bytes &r : walk())
        walked.push_back(idString(r.data()));
    EXPECT_EQ(walked, ipmitoolSdrNames());
}

TEST_F(BoardLibrary, SdrWalkReadsWholeRecordsAsTheSdrFileHoldsThem)
{
    // The bridge serves each whole-record read in pieces; the records
    // must come back byte for byte, without the simulator's stray bytes.
    Bytes walked;
    for (const Bytes &r : walk())
        walked.insert(walked.end(), r.begin(), r.end());
    EXPECT_EQ(walked, readFile("/conf/" + std::string(getenv("HRX_PLATFORM_NAME")) + "-sdr.dat"));
}

TEST_F(Board, SdrInfoCountsTheRecords)
{
    SDRRepositoryInfo info;
    ASSERT_EQ(API_GetSDRRepositoryInfo(&info), 0);
    EXPECT_EQ(size_t(info.RecordCount[0] | info.RecordCount[1] << 8), ipmitoolSdrNames().size());
    EXPECT_NE(ipmitool("sdr info")
                  .find("Record Count                        : " +
                        std::to_string(info.RecordCount[0] | info.RecordCount[1] << 8)),
              std::string::npos);
}

TEST_F(BoardLibrary, EngineLacksSdrAllocationInfo)
{
    SDRAllocInfo a;
    EXPECT_EQ(API_GetSDRAllocInfo(&a), -1);
}

TEST_F(Board, EngineRefusesCorrectAddSdr)
{
    // An event-only record of 22 bytes; the simulator answers 0x80 to
    // every Add SDR, and the library reports the failure as 0.
    const Bytes record = {0,    0, 0x51, 0x03, 0x11, 0x20, 0x00, 0x30, 0x07, 0x01, 0x23,
                          0x6F, 0, 0,    0,    0,    0,    0xC4, 'T',  'e',  's',  't'};
    EXPECT_EQ(API_AddSDRRecord(record.data(), uint8_t(record.size())), 0);
    EXPECT_EQ(ipmitoolSdrNames().size(), walk().size());
}

TEST_F(Board, EngineLacksDeleteSdr)
{
    // The simulator takes the record ID from a buffer it never fills.
    EXPECT_EQ(API_DeleteSDRRecord(swapped(9)), -1);
    const std::vector<std::string> names = ipmitoolSdrNames();
    ASSERT_FALSE(names.empty()) << ipmitool("sdr elist all");
    EXPECT_EQ(names.back(), "Board FRU");
}

TEST_F(Board, EngineClaimsClearSdrButKeepsTheRecords)
{
    // Initiate erase (0xAA) is answered as complete, and nothing goes.
    const size_t before = ipmitoolSdrNames().size();
    EXPECT_EQ(API_ClearSDRRepository(), 0);
    EXPECT_EQ(ipmitoolSdrNames().size(), before);
}

// ---- FRU ---------------------------------------------------------------------

Bytes ipmitoolFru()
{
    Bytes fru;
    ipmitoolWithFile("fru read 0", "fru-ipmitool.bin", &fru);
    return fru;
}

TEST_F(Board, FruSizeIsIpmitools)
{
    EXPECT_EQ(swapped(API_GetFRUDeviceSize(0)), ipmitoolFru().size());
}

TEST_F(Board, FruBytesReadAreIpmitools)
{
    uint8_t buf[255];
    // 200 bytes: more than one reply of the simulator holds.
    ASSERT_EQ(API_ReadFRUDevice(0, 0, 200, buf), 200);
    const Bytes fru = ipmitoolFru();
    ASSERT_GE(fru.size(), 200u);
    EXPECT_EQ(Bytes(buf, buf + 200), Bytes(fru.begin(), fru.begin() + 200));
}

TEST_F(Board, FruBytesWrittenReadBackWithIpmitool)
{
    Bytes data(70);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(0x30 + i);
    const uint16_t offset = 0x00B0;  // past the areas in use
    ASSERT_EQ(API_WriteFRUDevice(0, swapped(offset), uint16_t(data.size()), data.data()), data.size());
    const Bytes fru = ipmitoolFru();
    ASSERT_GE(fru.size(), offset + data.size());
    EXPECT_EQ(Bytes(fru.begin() + offset, fru.begin() + offset + long(data.size())), data);
}

// ---- Sensors -----------------------------------------------------------------

TEST_F(Board, SensorNamesMatchIpmitoolsSdrList)
{
    std::set<std::string> names;
    for (int n = 0; n < 255; n++)
        if (const char *name = API_GetSensorName(uint8_t(n)))
            names.insert(name);
    std::set<std::string> sensors;
    for (const Bytes &r : walk())
        if (r[3] == 0x01 || r[3] == 0x02)
            sensors.insert(idString(r.data()));
    EXPECT_EQ(names, sensors);
    for (const std::string &name : names) {
        const std::vector<std::string> listed = ipmitoolSdrNames();
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
        EXPECT_NE(API_GetSensorNum(name.c_str()), 0xFF) << name;
    }
}

TEST_F(Board, ReadingAndThresholdsAreWhatIpmitoolReads)
{
    SensorReadingRes r;
    ASSERT_EQ(API_GetSensorReading(3, &r), 0);
    EXPECT_EQ(r.Reading, rawBytes(ipmitool("raw 0x04 0x2d 3")).at(0));
    SensorThresholdsRes t;
    ASSERT_EQ(API_GetSensorThresholds(1, &t), 0);
    EXPECT_EQ(Bytes(&t.ReadableMask, &t.ReadableMask + 7), rawBytes(ipmitool("raw 0x04 0x27 1")));
}

TEST_F(BoardLibrary, SharedCompactRecordAnswersForBothSensors)
{
    const uint8_t *r = API_GetSensorSDR(0x11);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[3], 0x02);
    EXPECT_EQ(r[7], 0x10);
    EXPECT_EQ(API_GetSensorName(0x11), nullptr);
}

TEST_F(BoardLibrary, SensorWithoutSensorInTheEngineHasNoReading)
{
    SensorReadingRes r;
    EXPECT_EQ(API_GetSensorReading(5, &r), -1);
}

TEST_F(Board, EngineRefusesReArmWithoutData)
{
    // Re-arm Sensor Events carries a sensor number in IPMI; the library
    // sends none, and the simulator answers 0xC7 (length invalid).
    EXPECT_NE(ipmitool("raw 0x04 0x2a").find("rsp=0xc7"), std::string::npos);
    uint8_t result = 0xAA;
    EXPECT_EQ(API_ReArmSensor(&result), -1);
    EXPECT_EQ(result, 0xAA);
}

TEST_F(Board, ToolConvertsReadingsAsIpmitoolDoes)
{
    const std::string tool = run({"hrx", "--json", "sensor", "get", "12V"});
    const std::string seen = ipmitool("sdr get 12V");
    std::smatch toolValue, seenValue;
    ASSERT_TRUE(std::regex_search(tool, toolValue, std::regex("\"value\": ([0-9.]+)"))) << tool;
    ASSERT_TRUE(std::regex_search(seen, seenValue, std::regex("Sensor Reading *: ([0-9.]+) "))) << seen;
    EXPECT_DOUBLE_EQ(std::stod(toolValue[1]), std::stod(seenValue[1]));
}

// ---- Sensor monitor and read test ------------------------------------------------

TEST_F(Board, MonitorFeedsReadingsFromTheEngine)
{
    const SensorInfo *info = API_GetSensorInfo(1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Reading, rawBytes(ipmitool("raw 0x04 0x2d 1")).at(0));
    EXPECT_EQ(API_GetSensorInfo(0x20), nullptr);
}

TEST_F(BoardLibrary, ReadTestFindsTheSensorThatNeverReads)
{
    uint8_t list[64] = {};
    EXPECT_EQ(API_SensorReadTest(1, list), 1);
    EXPECT_EQ(list[0], 5);
    EXPECT_EQ(API_SensorReadTest(0, list), 0xFF);
    EXPECT_EQ(API_SensorReadTestIOXM(0), 0xFF);
}

TEST_F(BoardLibrary, ScanningOffKeepsTheMonitorsHandsOff)
{
    ASSERT_EQ(API_SetSensorScanning(2, 0), 0);
    EXPECT_EQ(API_GetSensorInfo(2)->State & SENSOR_STATE_SCANNING, 0);
    ASSERT_EQ(API_ReInitSensor(2), 0);
    ASSERT_EQ(API_SetSensorScanning(2, 1), 0);
    EXPECT_TRUE(logShows("sensor-monitor", "sensor 0x02 re-initialised"));
}

// ---- NVR ---------------------------------------------------------------------

TEST_F(BoardLibrary, BmcCoreLoadedTheNvrImageAtStart)
{
    // Attached, not loaded, here: what the image holds is what the BMC
    // core loaded from the board's files when it started.
    ASSERT_EQ(InitSharedMemNVR(), 0);
    ASSERT_NE(API_GetPMConfig(), nullptr);
    const std::string sdrFile = "/conf/" + std::string(getenv("HRX_PLATFORM_NAME")) + "-sdr.dat";
    const Bytes pm = readFile(NVR_PM_CONFIG_FILE), sdr = readFile(sdrFile), sel = readFile(NVR_SEL_FILE);
    ASSERT_EQ(pm.size(), NVR_PM_CONFIG_SIZE);
    ASSERT_FALSE(sdr.empty());
    ASSERT_FALSE(sel.empty());
    EXPECT_EQ(Bytes(GetNVRAddr(0), GetNVRAddr(0) + pm.size()), pm);
    EXPECT_EQ(Bytes(GetNVRAddr(NVR_SDR_OFFSET), GetNVRAddr(NVR_SDR_OFFSET) + sdr.size()), sdr);
    EXPECT_EQ(Bytes(GetNVRAddr(NVR_SEL_OFFSET), GetNVRAddr(NVR_SEL_OFFSET) + sel.size()), sel);
    EXPECT_TRUE(logShows("bmc-core", "NVR image loaded from " NVR_PM_CONFIG_FILE ", " + sdrFile));
}

TEST_F(BoardLibrary, NvrImageHoldsTheBoardsFiles)
{
    ASSERT_EQ(InitNVR(), 0);
    EXPECT_STREQ(m_SDRFileName, ("/conf/" + std::string(getenv("HRX_PLATFORM_NAME")) + "-sdr.dat").c_str());
    const Bytes pm = readFile(NVR_PM_CONFIG_FILE), sdr = readFile(m_SDRFileName), sel = readFile(NVR_SEL_FILE);
    ASSERT_EQ(pm.size(), NVR_PM_CONFIG_SIZE);
    EXPECT_EQ(Bytes(GetNVRAddr(0), GetNVRAddr(0) + pm.size()), pm);
    EXPECT_EQ(Bytes(GetNVRAddr(NVR_SDR_OFFSET), GetNVRAddr(NVR_SDR_OFFSET) + sdr.size()), sdr);
    EXPECT_EQ(Bytes(GetNVRAddr(NVR_SEL_OFFSET), GetNVRAddr(NVR_SEL_OFFSET) + sel.size()), sel);
}

TEST_F(BoardLibrary, FlushedPmConfigurationKeepsAValidChecksum)
{
    ASSERT_EQ(InitSharedMemNVR(), 0);
    uint8_t *pm = API_GetPMConfig();
    ASSERT_NE(pm, nullptr);
    pm[100] ^= 0x5A;
    EXPECT_EQ(API_FlushPMConfig(pm, NVR_PM_CONFIG_SIZE), 0);
    const Bytes file = readFile(NVR_PM_CONFIG_FILE);
    ASSERT_EQ(file.size(), NVR_PM_CONFIG_SIZE);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < file.size(); i += 2)
        if (i != 6 && i != 8)
            sum += uint32_t(file[i]) << 8 | file[i + 1];
    const uint32_t stored = uint32_t(file[6]) << 24 | uint32_t(file[7]) << 16 | uint32_t(file[8]) << 8 | file[9];
    EXPECT_EQ(sum + stored, 0u);
}

// ---- LEDs and beeper -------------------------------------------------------------

TEST_F(BoardLibrary, LedAndBeepRequestsReachTheBmcCore)
{
    ASSERT_EQ(API_GlowLED(7, 0x0A0B, 3), 0);
    EXPECT_TRUE(logShows("bmc-core", "LED 7: action 1 (on), pattern 0x0a0b, param 0x0003"));
    EXPECT_EQ(API_GetLEDPattern(7), 0x0A0B);
    ASSERT_EQ(API_GenerateBeep(0x0102, 4), 0);
    EXPECT_TRUE(logShows("bmc-core", "beep: action 1 (on), pattern 0x0102, param 0x0004"));
}

}  // namespace
