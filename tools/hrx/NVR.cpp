// nvr: the non-volatile files, their checksums and the NVR image.
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Families.h"
#include "Ipmi.h"
#include "hrxapi/core.h"
#include "hrxapi/nvr.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/pmchecksum.h"

namespace hrxtool {

namespace {

// The library's transfers create a file that is missing; a tool that
// only looks must not leave an empty file behind.
void mustExist(Command &c, const std::string &file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        c.fail(file + ": " + strerror(errno) + "; nothing read");
}

// The PM configuration carries the checksum that CalChksum stamps: the
// halfwords of the image but the two of the checksum itself, plus the
// checksum, sum to zero. (CalChksum itself would stamp the shared image.)
struct PmChecksum {
    uint32_t stored, computed;
};

PmChecksum pmChecksum(const uint8_t *image)
{
    return {hrxipmi::loadMsbFirst32(image + NVR_CHECKSUM_OFFSET), hrxipmi::pmConfigChecksum(image, NVR_PM_CONFIG_SIZE)};
}

void nvrInit(Command &c)
{
    c.needArgs(0, 0);
    c.call(Waits::kNothing, [] { return InitNVR(); });
    const uint8_t *image = c.call(Waits::kNothing, [] { return API_GetPMConfig(); });
    if (!image)
        c.fail("the NVR image could not be attached");
    c.out().record({{"pm_config", "PM Configuration", Value(NVR_PM_CONFIG_FILE)},
                    {"sdr_file", "SDR File", Value(m_SDRFileName)},
                    {"sel_file", "SEL", Value(NVR_SEL_FILE)},
                    {"checksum", "Checksum", Value::hex(pmChecksum(image).stored, 8)}});
}

void nvrRead(Command &c)
{
    c.needArgs(3, 3);
    const uint16_t offset = uint16_t(c.number(1, 0xFFFF));
    const uint16_t length = uint16_t(c.number(2, 0xFFFF));
    mustExist(c, c.arg(0));
    std::vector<uint8_t> data(length);
    const int n = c.call(Waits::kNothing, [&] { return API_ReadNVR(c.arg(0).c_str(), offset, length, data.data()); });
    if (n < 0)
        c.fail("nothing read from " + c.arg(0) + " at " + std::to_string(offset));
    std::vector<Row> rows;
    for (int at = 0; at < n; at += 16)
        rows.push_back({Value::integer(offset + at), Value(hexBytes(&data[size_t(at)], size_t(std::min(16, n - at))))});
    c.out().table({{"offset", "Offset"}, {"data", "Bytes"}}, std::move(rows));
}

void nvrWrite(Command &c)
{
    c.needArgs(3, 0x10001);
    const uint16_t offset = uint16_t(c.number(1, 0xFFFF));
    std::vector<uint8_t> data = c.bytes(2);
    const int n = c.call(Waits::kNothing,
                         [&] { return API_WriteNVR(c.arg(0).c_str(), offset, uint16_t(data.size()), data.data()); });
    if (n < 0)
        c.fail("nothing written to " + c.arg(0));
    c.out().record({{"file", "File", Value(c.arg(0))},
                    {"offset", "Offset", Value::integer(offset)},
                    {"written", "Written", Value::integer(n)}});
}

void nvrFlush(Command &c)
{
    c.needArgs(0, 2);
    const unsigned offset = c.argCount() ? unsigned(c.number(0, NVR_PM_CONFIG_SIZE)) : 0;
    const unsigned length = c.argCount() > 1 ? unsigned(c.number(1, NVR_PM_CONFIG_SIZE - offset))
                                             : NVR_PM_CONFIG_SIZE - offset;
    // A flush writes the image over the file: an image that nobody loaded
    // would replace the BMC's configuration with zeros. Attaching would
    // create the segment, so look for it first.
    if (shmget(NVR_SHM_KEY, 0, 0) == -1)
        c.fail(
            "NvrSharedMem does not exist, so no NVR image was loaded; nothing "
            "flushed (hrx nvr init loads it)");
    c.call(Waits::kNothing, [] { return InitSharedMemNVR(); });
    uint8_t *image = c.call(Waits::kNothing, [] { return API_GetPMConfig(); });
    if (!image)
        c.fail("the NVR image could not be attached");
    if (!c.force() && std::all_of(image, image + NVR_PM_CONFIG_SIZE, [](uint8_t b) { return b == 0; }))
        c.fail(
            "the PM configuration image is all zeros (never loaded?); nothing "
            "flushed (--force flushes it all the same)");
    const int rc = c.call(Waits::kNothing, [&] { return API_FlushPMConfig(image + offset, uint16_t(length)); });
    if (rc != 0)
        c.fail("writing " NVR_PM_CONFIG_FILE " failed");
    c.out().record({{"file", "File", Value(NVR_PM_CONFIG_FILE)},
                    {"offset", "Offset", Value::integer(offset)},
                    {"length", "Length", Value::integer(length)},
                    {"checksum", "Checksum", Value::hex(pmChecksum(image).stored, 8)}});
}

// The byte ranges in which two images differ: "100-103, 5000".
std::string differingRanges(const uint8_t *a, const uint8_t *b, size_t size)
{
    std::string ranges;
    for (size_t i = 0; i < size;) {
        if (a[i] == b[i]) {
            i++;
            continue;
        }
        size_t end = i;
        while (end + 1 < size && a[end + 1] != b[end + 1])
            end++;
        ranges += (ranges.empty() ? "" : ", ") + std::to_string(i) + (end > i ? "-" + std::to_string(end) : "");
        i = end + 1;
    }
    return ranges;
}

// The loaded NVR image's PM configuration, when a BMC task loaded one;
// attaching never creates the segment.
const uint8_t *loadedPmConfig(Command &c)
{
    if (shmget(NVR_SHM_KEY, 0, 0) == -1)
        return nullptr;
    c.call(Waits::kNothing, [] { return InitSharedMemNVR(); });
    return c.call(Waits::kNothing, [] { return API_GetPMConfig(); });
}

// What a flush leaves in the file: the checksum reaches it only with a
// flush that covers bytes 6 to 9, so after a flush of another range the
// file holds the image's data beside the checksum of the data before.
// That stale checksum is an outcome of its own: the data is whole. Only
// the loaded image can tell it from a torn file, and only it can show a
// torn file whose checksum happens to match.
void verifyPmConfig(Command &c, const uint8_t *file, size_t size)
{
    const PmChecksum sum = pmChecksum(file);
    const bool whole = size == NVR_PM_CONFIG_SIZE;
    const uint8_t *image = whole ? loadedPmConfig(c) : nullptr;
    std::string differs;
    bool stale = false;
    if (image) {
        std::vector<uint8_t> data(file, file + NVR_PM_CONFIG_SIZE);
        std::copy_n(image + NVR_CHECKSUM_OFFSET, 4, data.begin() + NVR_CHECKSUM_OFFSET);
        differs = differingRanges(data.data(), image, NVR_PM_CONFIG_SIZE);
        stale = differs.empty() && sum.stored != sum.computed && pmChecksum(image).stored == sum.computed;
    }
    const bool valid = whole && sum.stored == sum.computed && differs.empty();
    c.out().record(
        {{"file", "File", Value(c.arg(0))},
         {"check", "Check", Value("PM configuration checksum")},
         {"bytes", "Bytes", Value::integer(long(size))},
         {"stored", "Stored", Value::hex(sum.stored, 8)},
         {"computed", "Computed", Value::hex(sum.computed, 8)},
         {"image", "NVR Image",
          !image ? Value::none("not loaded") : Value(differs.empty() ? "same data" : "differs at bytes " + differs)},
         {"stale_checksum", "Stale Checksum", Value::flag(stale)},
         {"valid", "Valid", Value::flag(valid)}});
    if (!whole)
        c.fail(c.arg(0) + ": the file is short");
    if (stale)
        throw Failure{kExitStale, c.name() + ": " + c.arg(0) +
                                      ": the data is the NVR image's, but the checksum is stale: the last flush "
                                      "did not cover bytes 6 to 9"};
    if (!differs.empty())
        c.fail(c.arg(0) + ": differs from the NVR image at bytes " + differs +
               (sum.stored == sum.computed ? ", though its checksum matches" : ""));
    if (sum.stored != sum.computed)
        c.fail(c.arg(0) + ": the checksum does not match" +
               (image ? ""
                      : " (torn, or stale after a flush of another range: with the NVR image loaded, "
                        "hrx nvr verify tells which)"));
}

// The board writes no checksum into its SDR file and SEL file.
bool carriesNoChecksum(const std::string &file)
{
    return file == NVR_SEL_FILE || file == GetSDRFileName();
}

void nvrVerify(Command &c)
{
    c.needArgs(1, 3);
    mustExist(c, c.arg(0));
    const bool pmConfig = c.arg(0) == NVR_PM_CONFIG_FILE;
    if (pmConfig && c.argCount() > 1)
        c.usage(NVR_PM_CONFIG_FILE "'s checksum covers the whole image: no OFFSET LENGTH");
    const uint16_t offset = c.argCount() > 1 ? uint16_t(c.number(1, 0xFFFF)) : 0;
    const uint16_t length = pmConfig           ? uint16_t(NVR_PM_CONFIG_SIZE)
                            : c.argCount() > 2 ? uint16_t(c.number(2, 0xFFFF))
                                               : 0xFFFF;
    // The word sum reads aligned 32-bit words.
    std::vector<uint32_t> words(0x10000 / 4);
    auto *block = reinterpret_cast<uint8_t *>(words.data());
    const int n = c.call(Waits::kNothing, [&] { return API_ReadNVR(c.arg(0).c_str(), offset, length, block); });
    if (n < 0)
        c.fail("nothing read from " + c.arg(0));
    if (pmConfig)
        return verifyPmConfig(c, block, size_t(n));
    const int ok = c.call(Waits::kNothing, [&] { return VerifyChksum(block, uint16_t(n)); });
    const bool none = ok != 1 && carriesNoChecksum(c.arg(0));
    c.out().record({{"file", "File", Value(c.arg(0))},
                    {"check", "Check", Value("32-bit word sum")},
                    {"bytes", "Bytes", Value::integer(n)},
                    {"valid", "Valid", none ? Value::none("no checksum") : Value::flag(ok == 1)}});
    if (ok != 1 && !none)
        c.fail(c.arg(0) + ": the word sum is not zero");
}

// Whether the image's region holds what its file holds: the file's
// bytes up to the region's size, zeros after them (what InitNVR loads;
// a change not flushed yet shows as a difference). The file is read
// directly: the library's transfers would create a missing one.
Value sameAsFile(const uint8_t *region, size_t size, const std::string &file, Value &fileBytes)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        fileBytes = Value::none("missing");
        return Value::none();
    }
    fileBytes = Value::integer(st.st_size);
    std::vector<uint8_t> data(size);
    size_t got = 0;
    for (ssize_t n; got < size && (n = read(fd, data.data() + got, size - got)) > 0;)
        got += size_t(n);
    close(fd);
    std::fill(data.begin() + long(got), data.end(), 0);
    return Value::flag(std::equal(data.begin(), data.end(), region), "same", "differs");
}

void nvrRegions(Command &c)
{
    c.needArgs(0, 0);
    // Attaching would create the segment: look for it first.
    const bool loaded = shmget(NVR_SHM_KEY, 0, 0) != -1;
    if (loaded)
        c.call(Waits::kNothing, [] { return InitSharedMemNVR(); });
    const std::string sdrFile = c.call(Waits::kNothing, [] { return GetSDRFileName(); });
    const struct {
        const char *name;
        unsigned offset, size;
        std::string file;
    } regions[] = {{"PM configuration", NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE, NVR_PM_CONFIG_FILE},
                   {"SDR", NVR_SDR_OFFSET, NVR_SDR_SIZE, sdrFile},
                   {"SEL", NVR_SEL_OFFSET, NVR_SEL_SIZE, NVR_SEL_FILE}};
    std::vector<Row> rows;
    for (const auto &r : regions) {
        const uint8_t *at = loaded ? c.call(Waits::kNothing, [&] { return GetNVRAddr(int(r.offset)); }) : nullptr;
        Value fileBytes;
        Value same = at ? sameAsFile(at, r.size, r.file, fileBytes) : Value::none("not loaded");
        if (!at) {
            struct stat st;
            fileBytes = stat(r.file.c_str(), &st) == 0 ? Value::integer(st.st_size) : Value::none("missing");
        }
        rows.push_back(
            {Value(r.name), Value::integer(r.offset), Value::integer(r.size), Value(r.file), fileBytes, same});
    }
    c.out().table({{"region", "Region"},
                   {"offset", "Offset"},
                   {"size", "Size"},
                   {"file", "File"},
                   {"file_bytes", "File Bytes"},
                   {"same_as_file", "Image"}},
                  std::move(rows), "regions");
}

void nvrSdrFile(Command &c)
{
    c.needArgs(0, 0);
    const char *name = c.call(Waits::kNothing, [] { return GetSDRFileName(); });
    c.out().record({{"sdr_file", "SDR File", Value(name)}});
}

}  // namespace

std::vector<Subcommand> nvrCommands()
{
    return {
        {"nvr", "init", "", "InitNVR: loads the NVR image from the three files", nvrInit},
        {"nvr", "read", "FILE OFFSET LENGTH", "reads a range of a file (which must exist)", nvrRead},
        {"nvr", "write", "FILE OFFSET BYTES", "writes bytes into a file (created if missing)", nvrWrite},
        {"nvr", "flush", "[OFFSET LENGTH]",
         "writes the PM configuration image back with a fresh checksum; refuses an image that was never "
         "loaded (no NvrSharedMem; all zeros unless --force)",
         nvrFlush, true},
        {"nvr", "verify", "FILE [OFFSET LENGTH]",
         NVR_PM_CONFIG_FILE ": the checksum that it carries (CalChksum's); other files: the 32-bit word sum",
         nvrVerify},
        {"nvr", "sdr-file", "", "the platform's SDR file", nvrSdrFile},
        {"nvr", "regions", "",
         "the NVR image's regions (GetNVRAddr) beside their files: whether each holds what its file holds", nvrRegions},
    };
}

}  // namespace hrxtool
