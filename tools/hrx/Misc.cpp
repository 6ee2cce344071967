// nvr, led, beep and delay: the non-volatile store, the indicators and
// the blocking delay.
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/indicator.h"
#include "hrxapi/nvr.h"

namespace hrxtool {

namespace {

constexpr unsigned kLeds = 48;

// The library's transfers create a file that is missing; a tool that
// only looks must not leave an empty file behind.
void mustExist(Command &c, const std::string &file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        throw Failure{kExitFailed, c.name() + ": " + file + ": " + strerror(errno) + "; nothing read"};
}

// The PM configuration carries the checksum that CalChksum stamps: the
// halfwords of the image but the two of the checksum itself, plus the
// checksum, sum to zero. (CalChksum itself would stamp the shared image.)
struct PmChecksum {
    uint32_t stored, computed;
};

PmChecksum pmChecksum(const uint8_t *image)
{
    uint32_t sum = 0;
    for (unsigned i = 0; i < NVR_PM_CONFIG_SIZE / 2; i++)
        if (i != NVR_CHECKSUM_OFFSET / 2 && i != NVR_CHECKSUM_OFFSET / 2 + 1)
            sum += uint32_t(image[2 * i]) << 8 | image[2 * i + 1];
    const uint8_t *p = image + NVR_CHECKSUM_OFFSET;
    return {uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3], 0u - sum};
}

void nvrInit(Command &c)
{
    c.needArgs(0, 0, "init");
    c.call(Waits::kNothing, [] { return InitNVR(); });
    const uint8_t *image = c.call(Waits::kNothing, [] { return API_GetPMConfig(); });
    if (!image)
        throw Failure{kExitFailed, c.name() + ": the NVR image could not be attached"};
    c.out().record({{"PM Configuration", Value(NVR_PM_CONFIG_FILE)},
                    {"SDR File", Value(m_SDRFileName)},
                    {"SEL", Value(NVR_SEL_FILE)},
                    {"Checksum", Value(hexBytes(image + NVR_CHECKSUM_OFFSET, 4))}});
}

void nvrRead(Command &c)
{
    c.needArgs(3, 3, "read FILE OFFSET LENGTH");
    const uint16_t offset = uint16_t(c.number(1, 0xFFFF));
    const uint16_t length = uint16_t(c.number(2, 0xFFFF));
    mustExist(c, c.arg(0));
    std::vector<uint8_t> data(length);
    const int n = c.call(Waits::kNothing, [&] { return API_ReadNVR(c.arg(0).c_str(), offset, length, data.data()); });
    if (n < 0)
        throw Failure{kExitFailed, c.name() + ": nothing read from " + c.arg(0) + " at " + std::to_string(offset)};
    std::vector<Row> rows;
    for (int at = 0; at < n; at += 16)
        rows.push_back({Value::integer(offset + at), Value(hexBytes(&data[size_t(at)], size_t(std::min(16, n - at))))});
    c.out().table({"Offset", "Bytes"}, std::move(rows));
}

void nvrWrite(Command &c)
{
    c.needArgs(3, 0x10001, "write FILE OFFSET BYTES");
    const uint16_t offset = uint16_t(c.number(1, 0xFFFF));
    std::vector<uint8_t> data = c.bytes(2);
    const int n = c.call(Waits::kNothing, [&] {
        return API_WriteNVR(c.arg(0).c_str(), offset, uint16_t(data.size()), data.data());
    });
    if (n < 0)
        throw Failure{kExitFailed, c.name() + ": nothing written to " + c.arg(0)};
    c.out().record({{"File", Value(c.arg(0))}, {"Offset", Value::integer(offset)}, {"Written", Value::integer(n)}});
}

void nvrFlush(Command &c)
{
    c.needArgs(0, 2, "flush [OFFSET LENGTH] (the whole PM configuration by default)");
    const unsigned offset = c.argCount() ? unsigned(c.number(0, NVR_PM_CONFIG_SIZE)) : 0;
    const unsigned length = c.argCount() > 1 ? unsigned(c.number(1, NVR_PM_CONFIG_SIZE - offset))
                                             : NVR_PM_CONFIG_SIZE - offset;
    // A flush writes the image over the file: an image that nobody loaded
    // would replace the BMC's configuration with zeros. Attaching would
    // create the segment, so look for it first.
    if (shmget(NVR_SHM_KEY, 0, 0) == -1)
        throw Failure{kExitFailed, c.name() + ": NvrSharedMem does not exist, so no NVR image was loaded; nothing "
                                              "flushed (hrx nvr init loads it)"};
    c.call(Waits::kNothing, [] { return InitSharedMemNVR(); });
    uint8_t *image = c.call(Waits::kNothing, [] { return API_GetPMConfig(); });
    if (!image)
        throw Failure{kExitFailed, c.name() + ": the NVR image could not be attached"};
    if (!c.force() && std::all_of(image, image + NVR_PM_CONFIG_SIZE, [](uint8_t b) { return b == 0; }))
        throw Failure{kExitFailed, c.name() + ": the PM configuration image is all zeros (never loaded?); nothing "
                                              "flushed (--force flushes it all the same)"};
    const int rc = c.call(Waits::kNothing, [&] { return API_FlushPMConfig(image + offset, uint16_t(length)); });
    if (rc != 0)
        throw Failure{kExitFailed, c.name() + ": writing " NVR_PM_CONFIG_FILE " failed"};
    c.out().record({{"File", Value(NVR_PM_CONFIG_FILE)},
                    {"Offset", Value::integer(offset)},
                    {"Length", Value::integer(length)},
                    {"Checksum", Value(hexBytes(image + NVR_CHECKSUM_OFFSET, 4))}});
}

void nvrVerify(Command &c)
{
    c.needArgs(1, 3, "verify FILE [OFFSET LENGTH]");
    mustExist(c, c.arg(0));
    const bool pmConfig = c.arg(0) == NVR_PM_CONFIG_FILE;
    if (pmConfig && c.argCount() > 1)
        c.usage("verify " NVR_PM_CONFIG_FILE " (its checksum covers the whole image)");
    const uint16_t offset = c.argCount() > 1 ? uint16_t(c.number(1, 0xFFFF)) : 0;
    const uint16_t length = pmConfig ? uint16_t(NVR_PM_CONFIG_SIZE)
                                     : c.argCount() > 2 ? uint16_t(c.number(2, 0xFFFF)) : 0xFFFF;
    // The word sum reads aligned 32-bit words.
    std::vector<uint32_t> words(0x10000 / 4);
    auto *block = reinterpret_cast<uint8_t *>(words.data());
    const int n = c.call(Waits::kNothing, [&] { return API_ReadNVR(c.arg(0).c_str(), offset, length, block); });
    if (n < 0)
        throw Failure{kExitFailed, c.name() + ": nothing read from " + c.arg(0)};
    if (pmConfig) {
        // A file cut short (a flush that was killed, a full partition)
        // fails the checksum as well as the size.
        const PmChecksum sum = pmChecksum(block);
        const bool whole = unsigned(n) == NVR_PM_CONFIG_SIZE;
        c.out().record({{"File", Value(c.arg(0))},
                        {"Check", Value("PM configuration checksum")},
                        {"Bytes", Value::integer(n)},
                        {"Stored", Value::hex(sum.stored, 8)},
                        {"Computed", Value::hex(sum.computed, 8)},
                        {"Valid", Value::flag(whole && sum.stored == sum.computed)}});
        if (!whole || sum.stored != sum.computed)
            throw Failure{kExitFailed, c.name() + ": " + c.arg(0) +
                                           (whole ? ": the checksum does not match" : ": the file is short")};
        return;
    }
    const int ok = c.call(Waits::kNothing, [&] { return VerifyChksum(block, uint16_t(n)); });
    c.out().record({{"File", Value(c.arg(0))},
                    {"Check", Value("32-bit word sum")},
                    {"Bytes", Value::integer(n)},
                    {"Valid", Value::flag(ok == 1)}});
    if (ok != 1)
        throw Failure{kExitFailed, c.name() + ": " + c.arg(0) + ": the word sum is not zero"};
}

void nvrSdrFile(Command &c)
{
    c.needArgs(0, 0, "sdr-file");
    const char *name = c.call(Waits::kNothing, [] { return GetSDRFileName(); });
    c.out().record({{"SDR File", Value(name)}});
}

uint8_t ledArg(Command &c, size_t i)
{
    return uint8_t(c.number(i, kLeds - 1));
}

void ledSet(Command &c)
{
    c.needArgs(2, 3, "set LED PATTERN [PARAM]");
    const uint8_t led = ledArg(c, 0);
    const uint16_t pattern = uint16_t(c.number(1, 0xFFFF));
    const uint16_t param = c.argCount() > 2 ? uint16_t(c.number(2, 0xFFFF)) : 0;
    if (c.call(Waits::kGlobalMutex, [&] { return API_GlowLED(led, pattern, param); }) != 0)
        throw Failure{kExitFailed, c.name() + ": LED " + std::to_string(led) + " was not set"};
    c.out().message("LED " + std::to_string(led) + (pattern ? " on, pattern " : " off, pattern ") +
                    Value::hex(pattern, 4).text + ", param " + Value::hex(param, 4).text);
}

Row ledRow(Command &c, uint8_t led)
{
    const int on = c.call(Waits::kGlobalMutex, [&] { return API_GetLEDEnabled(led); });
    const int pattern = c.call(Waits::kGlobalMutex, [&] { return API_GetLEDPattern(led); });
    return {Value::integer(led), Value::flag(on == 1), Value::hex(unsigned(pattern), 4)};
}

void ledGet(Command &c)
{
    c.needArgs(1, 1, "get LED");
    c.out().table({"LED", "On", "Pattern"}, {ledRow(c, ledArg(c, 0))});
}

void ledList(Command &c)
{
    c.needArgs(0, 0, "list");
    std::vector<Row> rows;
    for (unsigned led = 0; led < kLeds; led++)
        rows.push_back(ledRow(c, uint8_t(led)));
    c.out().table({"LED", "On", "Pattern"}, std::move(rows));
}

void beep(Command &c)
{
    c.needArgs(1, 2, "beep PATTERN [PARAM]");
    const uint16_t pattern = uint16_t(c.number(0, 0xFFFF));
    const uint8_t param = c.argCount() > 1 ? uint8_t(c.number(1, 0xFF)) : 0;
    c.call(Waits::kGlobalMutex, [&] { return API_GenerateBeep(pattern, param); });
    c.out().message("beep " + Value::hex(pattern, 4).text + ", " + Value::hex(param, 2).text + " requested");
}

void delay(Command &c)
{
    c.needArgs(3, 3, "delay HOURS MINUTES SECONDS");
    const uint8_t h = uint8_t(c.number(0, 0xFF)), m = uint8_t(c.number(1, 0xFF)), s = uint8_t(c.number(2, 0xFF));
    c.call(Waits::kNothing, [&] { return API_OSTimeDelayHMSM(h, m, s); });
    c.out().message("waited " + std::to_string(3600u * h + 60u * m + s) + " s");
}

}  // namespace

std::vector<Subcommand> miscCommands()
{
    return {
        {"nvr", "init", "", nvrInit},
        {"nvr", "read", "FILE OFFSET LENGTH", nvrRead},
        {"nvr", "write", "FILE OFFSET BYTES", nvrWrite},
        {"nvr", "flush", "[OFFSET LENGTH]", nvrFlush},
        {"nvr", "verify", "FILE [OFFSET LENGTH]", nvrVerify},
        {"nvr", "sdr-file", "", nvrSdrFile},
        {"led", "set", "LED PATTERN [PARAM]", ledSet},
        {"led", "get", "LED", ledGet},
        {"led", "list", "", ledList},
        {"beep", "", "PATTERN [PARAM]", beep},
        {"delay", "", "HOURS MINUTES SECONDS", delay},
    };
}

}  // namespace hrxtool
