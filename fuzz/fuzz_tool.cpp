// Every command of the console tool, in the fuzzer's process, against a
// message handler (the simulated BMC's, a process of its own, so that
// the tool sees each reply as on a board) whose replies are the fuzzer's:
// any length, an empty one among them, any completion code and bytes;
// once they run out, a bare success code. The commands are the ones
// that `hrx --help` lists (so that a new one is fuzzed without a change
// here); the fuzzer picks one, fills its arguments from its usage (the
// alternatives it names, numbers, names, bytes, files) or with bytes of
// its own, and maybe --json, --no-cache or --force. Before the command
// the SDR cache may hold a file of the fuzzer's records, whole by its
// checks, which the handler's repository information then declares
// current (and every other reply a bare success code), so that the
// cache's loader and every walk that trusts it read it. Each run ends with one of the documented exit statuses.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "HandlerHost.h"
#include "SimBmc.h"
#include "Tool.h"

namespace {

constexpr const char *kCacheDir = "/tmp/hrx-fuzz-cache";

using Words = std::vector<std::string>;

// The command lines of `hrx --help`: "  hrx FAMILY [COMMAND] USAGE...".
std::vector<Words> helpLines()
{
    char name[] = "/tmp/hrx-fuzz-help.XXXXXX";
    const int fd = mkstemp(name);
    FILE *out = fdopen(fd, "w+");
    char hrx[] = "hrx", help[] = "--help";
    char *argv[] = {hrx, help, nullptr};
    hrxtool::hrxTool(2, argv, out, out);
    fclose(out);
    std::vector<Words> lines;
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  hrx ", 0) != 0)
            continue;
        std::istringstream words(line.substr(6));
        Words w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // Sleeping is all that delay does.
        if (!w.empty() && w[0] != "delay")
            lines.push_back(w);
    }
    unlink(name);
    return lines;
}

bool isPlaceholder(const std::string &word)
{
    for (const char c : word)
        if (c >= 'A' && c <= 'Z')
            return true;
    return false;
}

const char *const kValues[] = {"0",
                               "1",
                               "2",
                               "3",
                               "5",
                               "0x20",
                               "255",
                               "256",
                               "65535",
                               "0xFF",
                               "00",
                               "ff",
                               "0x1c",
                               "12V",
                               "PSU",
                               "PSU 1",
                               "PSU 2",
                               "Temp",
                               "on",
                               "off",
                               "-1",
                               "",
                               "0x",
                               "1.5",
                               "/conf/PMConfig.dat",
                               "/conf/DEMO-sdr.dat",
                               "/conf/SEL.dat",
                               "/tmp/hrx-fuzz-file"};

std::string value(FuzzedDataProvider &in)
{
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        return in.ConsumeRandomLengthString(12);
    return in.PickValueInArray(kValues);
}

// A word of the usage as the fuzzer fills it; false: left out.
bool fill(FuzzedDataProvider &in, std::string word, Words *args)
{
    const bool optional = word.front() == '[';
    if (optional && in.ConsumeBool())
        return false;
    word.erase(0, word.find_first_not_of('['));
    word.erase(word.find_last_not_of(']') + 1);
    if (word.find('(') != std::string::npos || word == "BYTES" || word == "BYTE") {
        // A run of bytes.
        const int n = in.ConsumeIntegralInRange<int>(0, 20);
        for (int i = 0; i < n; i++) {
            char hex[8];
            snprintf(hex, sizeof hex, in.ConsumeBool() ? "%02x" : "0x%02X", in.ConsumeIntegral<uint8_t>());
            args->push_back(hex);
        }
        return true;
    }
    if (!isPlaceholder(word) && word.find('|') != std::string::npos) {
        Words choices;
        std::istringstream alternatives(word);
        for (std::string a; std::getline(alternatives, a, '|');)
            choices.push_back(a);
        args->push_back(choices[in.ConsumeIntegralInRange<size_t>(0, choices.size() - 1)]);
        return true;
    }
    args->push_back(isPlaceholder(word) ? value(in) : word);
    return true;
}

// The SDR repository's information that a cache of count records was
// written with.
std::vector<uint8_t> repositoryInfo(uint16_t count)
{
    return {0x51, uint8_t(count), uint8_t(count >> 8), 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 0x2F};
}

// A cache file of the fuzzer's records that passes the file's own
// checks; their count.
uint16_t writeCache(FuzzedDataProvider &in)
{
    const uint16_t count = in.ConsumeIntegralInRange<uint16_t>(0, 12);
    std::vector<uint8_t> f = {'H', 'R', 'X', 'S', 'D', 'R', 'C', '1', 1};
    const std::vector<uint8_t> info = repositoryInfo(count);
    f.insert(f.end(), info.begin(), info.end());
    f.push_back(uint8_t(count));
    f.push_back(uint8_t(count >> 8));
    for (uint16_t i = 0; i < count; i++) {
        std::vector<uint8_t> header = in.ConsumeBytes<uint8_t>(5);
        header.resize(5);
        const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(header[4]);
        header[4] = uint8_t(body.size());
        f.insert(f.end(), header.begin(), header.end());
        f.insert(f.end(), body.begin(), body.end());
    }
    uint32_t h = 2166136261u;
    for (const uint8_t b : f)
        h = (h ^ b) * 16777619u;
    for (int k = 0; k < 4; k++)
        f.push_back(uint8_t(h >> (8 * k)));
    mkdir(kCacheDir, 0700);
    std::ofstream(std::string(kCacheDir) + "/sdr.cache", std::ios::binary)
        .write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
    return count;
}

// What the handler's process reads of this one's: whether the cache is
// to be current, and its count.
struct Shared {
    volatile bool cacheCurrent;
    volatile uint16_t cached;
};

Shared *shared()
{
    static Shared *s = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return s;
}

// After the script: the repository's information of a current cache,
// or a bare success code.
hrxdoubles::Reply afterTheScript(const hrxdoubles::Request &req)
{
    if (shared()->cacheCurrent && req.netFnLun >> 2 == 0x0A && req.cmd == 0x20) {
        hrxdoubles::Reply info = repositoryInfo(shared()->cached);
        info.insert(info.begin(), 0x00);
        return info;
    }
    return {0x00};
}

hrxdoubles::SimBmc &handler()
{
    static hrxdoubles::SimBmc *sim;
    if (!sim) {
        shared();
        sim = new hrxdoubles::SimBmc;
        sim->start(afterTheScript);
    }
    return *sim;
}

// The files that commands name without a directory land in a scratch
// directory of the run's own, not where the fuzzer was started.
bool inScratch()
{
    char dir[] = "/tmp/hrx-fuzz-tool.XXXXXX";
    return mkdtemp(dir) && chdir(dir) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool scratch = inScratch();
    static const std::vector<Words> lines = helpLines();
    if (!scratch)
        hrxfuzz::violated("no scratch directory");
    static FILE *sink = fopen("/dev/null", "w");
    if (lines.empty())
        hrxfuzz::violated("hrx --help lists no command");
    setenv("HRX_CACHE_DIR", kCacheDir, 1);
    FuzzedDataProvider in(data, size);

    hrxdoubles::SimBmc &sim = handler();
    sim.dropScript();
    unlink((std::string(kCacheDir) + "/sdr.cache").c_str());
    shared()->cacheCurrent = false;
    if (in.ConsumeBool()) {
        shared()->cached = writeCache(in);
        shared()->cacheCurrent = in.ConsumeIntegralInRange<int>(0, 3) != 0;
    }

    const Words &line = lines[in.ConsumeIntegralInRange<size_t>(0, lines.size() - 1)];
    Words args = {"hrx", "--timeout", "0"};
    if (in.ConsumeBool())
        args.push_back("--json");
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        args.push_back("--no-cache");
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        args.push_back("--force");
    args.push_back(line[0]);
    for (size_t i = 1; i < line.size(); i++)
        fill(in, line[i], &args);
    // Now and then a word more, or one fewer.
    const int change = in.ConsumeIntegralInRange<int>(0, 15);
    if (change == 0)
        args.push_back(value(in));
    else if (change == 1 && args.size() > 4)
        args.pop_back();

    // The replies, unless the cache is to be current.
    const unsigned replies = shared()->cacheCurrent ? 0 : in.ConsumeIntegralInRange<unsigned>(0, 48);
    for (unsigned i = 0; i < replies && in.remaining_bytes() > 0; i++) {
        hrxdoubles::Reply reply = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 72));
        if (!reply.empty() && in.ConsumeIntegralInRange<int>(0, 3) != 0)
            reply[0] = 0x00;  // success, mostly
        sim.script(reply);
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const int status = hrxtool::hrxTool(int(args.size()), argv.data(), sink, sink);
    HRX_FUZZ_CHECK(status >= 0 && status <= 4);
    return 0;
}
