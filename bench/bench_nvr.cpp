// The checksums beside a plain byte sum over the same bytes, the load of
// the NVR image from full files, a locked write beside the same transfer
// without its data flush, and one LED request.
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "HRXAPI.h"
#include "SimBmc.h"

namespace {

constexpr uint16_t kVerifyLength = 65535;  // the largest block a u16 length names

void fill(uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        p[i] = uint8_t(i * 13 + 7);
}

void countBytes(benchmark::State &state, size_t perIteration)
{
    const double bytes = double(state.iterations()) * double(perIteration);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["bytes_per_ns"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsRate);
}

uint8_t *pmConfigImage()
{
    InitSharedMemNVR();
    uint8_t *image = API_GetPMConfig();
    if (image)
        fill(image, NVR_PM_CONFIG_SIZE);
    return image;
}

// What any pass over the bytes costs at least.
uint32_t plainSum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += p[i];
    return sum;
}

void BM_CalChksum_PmConfig(benchmark::State &state)
{
    uint8_t *image = pmConfigImage();
    if (!image) {
        state.SkipWithError("NVR image not attached");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(CalChksum(image, NVR_PM_CONFIG_SIZE));
    countBytes(state, NVR_PM_CONFIG_SIZE / 2 * 2);
}
BENCHMARK(BM_CalChksum_PmConfig);

void BM_PlainSum_PmConfig(benchmark::State &state)
{
    uint8_t *image = pmConfigImage();
    if (!image) {
        state.SkipWithError("NVR image not attached");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(image);
        benchmark::DoNotOptimize(plainSum(image, NVR_PM_CONFIG_SIZE));
    }
    countBytes(state, NVR_PM_CONFIG_SIZE);
}
BENCHMARK(BM_PlainSum_PmConfig);

void BM_VerifyChksum_64KiB(benchmark::State &state)
{
    alignas(4096) static uint8_t block[65536];
    fill(block, sizeof block);
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifyChksum(block, kVerifyLength));
    countBytes(state, kVerifyLength / 4 * 4);
}
BENCHMARK(BM_VerifyChksum_64KiB);

void BM_PlainSum_64KiB(benchmark::State &state)
{
    alignas(4096) static uint8_t block[65536];
    fill(block, sizeof block);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(plainSum(block, kVerifyLength / 4 * 4));
    }
    countBytes(state, kVerifyLength / 4 * 4);
}
BENCHMARK(BM_PlainSum_64KiB);

void writeFull(const char *path, size_t size)
{
    std::vector<uint8_t> bytes(size);
    fill(bytes.data(), size);
    if (FILE *f = fopen(path, "wb")) {
        fwrite(bytes.data(), 1, size, f);
        fclose(f);
    }
}

void BM_InitNVR_FullFiles(benchmark::State &state)
{
    setenv("HRX_DEBUG", "off", 1);  // the notice of each load
    writeFull(NVR_PM_CONFIG_FILE, NVR_PM_CONFIG_SIZE);
    writeFull(GetSDRFileName(), NVR_SDR_SIZE);
    writeFull(NVR_SEL_FILE, NVR_SEL_SIZE);
    for (auto _ : state)
        benchmark::DoNotOptimize(InitNVR());
    unsetenv("HRX_DEBUG");
    countBytes(state, NVR_SHM_SIZE);
}
BENCHMARK(BM_InitNVR_FullFiles);

// Where a write lands: /conf (a tmpfs in the sandbox, as RAM-backed
// /conf is on some boards) or a disk file beside the benchmark program
// (the build tree), where the data flush waits for the device.
std::string writeTarget(int onDisk)
{
    if (!onDisk)
        return "/conf/bench-write.dat";
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) == -1)
        return "/tmp/bench-write.dat";
    return std::string(dirname(self)) + "/bench-write.dat";
}

// Args: on disk (0 or 1), bytes per write.
void BM_WriteNVR(benchmark::State &state)
{
    const std::string path = writeTarget(int(state.range(0)));
    std::vector<uint8_t> bytes(size_t(state.range(1)));
    fill(bytes.data(), bytes.size());
    for (auto _ : state) {
        if (ReadWriteNVR(path.c_str(), bytes.data(), 0, uint16_t(bytes.size()), NVR_WRITE) != int(bytes.size())) {
            state.SkipWithError("write failed");
            break;
        }
    }
    unlink(path.c_str());
}
BENCHMARK(BM_WriteNVR)->ArgsProduct({{0, 1}, {4, NVR_PM_CONFIG_SIZE}})->UseRealTime();

// The same transfer without the flush of its data: the floor under
// BM_WriteNVR with the same arguments; the difference is the flush.
void BM_UnflushedWrite(benchmark::State &state)
{
    const std::string path = writeTarget(int(state.range(0)));
    std::vector<uint8_t> bytes(size_t(state.range(1)));
    fill(bytes.data(), bytes.size());
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
        file_lock_write(fd);
        lseek(fd, 0, SEEK_SET);
        benchmark::DoNotOptimize(write(fd, bytes.data(), bytes.size()));
        file_unlock(fd);
        close(fd);
    }
    unlink(path.c_str());
}
BENCHMARK(BM_UnflushedWrite)->ArgsProduct({{0, 1}, {4, NVR_PM_CONFIG_SIZE}})->UseRealTime();

void BM_GlowLED(benchmark::State &state)
{
    hrxdoubles::SimBmc sim;
    uint16_t pattern = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(API_GlowLED(5, ++pattern, 0x0100));
}
BENCHMARK(BM_GlowLED);

}  // namespace
