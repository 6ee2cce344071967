// The non-volatile store over files made up from the fuzzer's bytes:
// InitNVR loads files of any size (missing, empty, shorter or longer
// than their regions) into the image; ReadWriteNVR moves any range of
// any file; the checksums run over any block; API_FlushPMConfig writes
// any range of the image back. Each result is checked against what the
// files hold.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "HRXAPI.h"
#include "HandlerHost.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kSdrFile[] = "/conf/HRX-sdr.dat";  // the host layer's default platform

void writeFile(const char *path, const Bytes &content)
{
    unlink(path);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    HRX_FUZZ_CHECK(fd != -1);
    HRX_FUZZ_CHECK(content.empty() || write(fd, content.data(), content.size()) == ssize_t(content.size()));
    close(fd);
}

Bytes readFile(const char *path)
{
    Bytes out;
    const int fd = open(path, O_RDONLY);
    if (fd == -1)
        return out;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    close(fd);
    return out;
}

// A file's content: missing, or bytes of a length that may fall short of
// its region or run past it.
bool fuzzedFile(FuzzedDataProvider &in, const char *path, size_t region, Bytes &content)
{
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
        unlink(path);
        content.clear();
        return false;
    }
    const size_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64)
                                           : in.ConsumeIntegralInRange<size_t>(region - 8, region + 8);
    content = in.ConsumeBytes<uint8_t>(length);
    content.resize(length, 0x3C);
    writeFile(path, content);
    return true;
}

void checkRegion(const uint8_t *image, size_t region, const Bytes &content)
{
    const size_t loaded = std::min(region, content.size());
    HRX_FUZZ_CHECK(std::equal(content.begin(), content.begin() + loaded, image));
    HRX_FUZZ_CHECK(std::all_of(image + loaded, image + region, [](uint8_t b) { return b == 0; }));
}

void initNvr(FuzzedDataProvider &in)
{
    Bytes pm, sdr, sel;
    fuzzedFile(in, NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_SIZE, pm);
    fuzzedFile(in, kSdrFile, NVR_SDR_SIZE, sdr);
    fuzzedFile(in, NVR_SEL_FILE, NVR_SEL_SIZE, sel);
    HRX_FUZZ_CHECK(InitNVR() == 0);
    const uint8_t *image = GetNVRAddr(0);
    HRX_FUZZ_CHECK(image != nullptr);
    checkRegion(image + NVR_PM_CONFIG_OFFSET, NVR_PM_CONFIG_SIZE, pm);
    checkRegion(image + NVR_SDR_OFFSET, NVR_SDR_SIZE, sdr);
    checkRegion(image + NVR_SEL_OFFSET, NVR_SEL_SIZE, sel);
    // A missing file is created, empty.
    struct stat st;
    HRX_FUZZ_CHECK(stat(NVR_PM_CONFIG_FILE, &st) == 0 && stat(kSdrFile, &st) == 0 && stat(NVR_SEL_FILE, &st) == 0);
}

void readWrite(FuzzedDataProvider &in)
{
    const char *path = "/conf/fuzzed.dat";
    Bytes content;
    fuzzedFile(in, path, 128, content);
    const uint16_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 200) : in.ConsumeIntegral<uint16_t>();
    const uint16_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 200) : in.ConsumeIntegral<uint16_t>();
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    auto *buf = static_cast<uint8_t *>(malloc(length ? length : 1));
    const Bytes data = in.ConsumeBytes<uint8_t>(length);
    std::fill(buf, buf + length, 0x5A);
    std::copy(data.begin(), data.end(), buf);

    const int rc = ReadWriteNVR(path, buf, offset, length, mode);
    const Bytes after = readFile(path);
    if (mode == NVR_WRITE) {
        HRX_FUZZ_CHECK(rc == (length ? int(length) : -1));
        if (length) {
            HRX_FUZZ_CHECK(after.size() == std::max<size_t>(content.size(), size_t(offset) + length));
            HRX_FUZZ_CHECK(std::equal(buf, buf + length, after.begin() + offset));
        }
    } else {
        const size_t have = content.size() > offset ? std::min<size_t>(length, content.size() - offset) : 0;
        HRX_FUZZ_CHECK(rc == (have ? int(have) : -1));
        HRX_FUZZ_CHECK(have == 0 || std::equal(buf, buf + have, content.begin() + offset));
        HRX_FUZZ_CHECK(after == content);
    }
    free(buf);
}

uint32_t msbFirst(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

void checksums(FuzzedDataProvider &in)
{
    const uint16_t length = in.ConsumeIntegralInRange<uint16_t>(0, 300);
    Bytes block = in.ConsumeBytes<uint8_t>(length);
    block.resize(length, 0);
    auto *p = static_cast<uint8_t *>(malloc(length ? length : 1));
    std::copy(block.begin(), block.end(), p);

    uint32_t sum = 0;
    for (size_t i = 0; i < length / 2u; i++) {
        if (i != 3 && i != 4)
            sum += msbFirst(p + 2 * i, 2);
    }
    HRX_FUZZ_CHECK(uint32_t(CalChksum(p, length)) == 0 - sum);
    if (const uint8_t *image = GetNVRAddr(0))
        HRX_FUZZ_CHECK(msbFirst(image + NVR_CHECKSUM_OFFSET, 4) == 0 - sum);

    uint32_t words = 0;
    for (size_t i = 0; i < length / 4u; i++)
        words += msbFirst(p + 4 * i, 4);
    HRX_FUZZ_CHECK(VerifyChksum(p, length) == (words == 0));
    HRX_FUZZ_CHECK(std::equal(block.begin(), block.end(), p));
    free(p);
}

void flushPmConfig(FuzzedDataProvider &in)
{
    InitSharedMemNVR();
    uint8_t *image = API_GetPMConfig();
    HRX_FUZZ_CHECK(image != nullptr);
    const uint16_t offset = in.ConsumeIntegralInRange<uint16_t>(0, NVR_PM_CONFIG_SIZE);
    const uint16_t length = in.ConsumeIntegralInRange<uint16_t>(0, NVR_PM_CONFIG_SIZE - offset);
    const Bytes data = in.ConsumeBytes<uint8_t>(length);
    std::copy(data.begin(), data.end(), image + offset);
    const Bytes before = readFile(NVR_PM_CONFIG_FILE);

    HRX_FUZZ_CHECK(API_FlushPMConfig(image + offset, length) == 0);

    const Bytes after = readFile(NVR_PM_CONFIG_FILE);
    if (length) {
        HRX_FUZZ_CHECK(after.size() == std::max<size_t>(before.size(), size_t(offset) + length));
        HRX_FUZZ_CHECK(std::equal(image + offset, image + offset + length, after.begin() + offset));
    } else {
        HRX_FUZZ_CHECK(after == before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HRX_DEBUG", "off", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static void (*const kCalls[])(FuzzedDataProvider &) = {initNvr, readWrite, checksums, flushPmConfig};
    in.PickValueInArray(kCalls)(in);
    return 0;
}
