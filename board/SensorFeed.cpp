// The sensor monitor of the demo board: one SensorInfo record per sensor
// of the SDR repository, its Reading fed from the engine's readings.
#include <sys/shm.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "Tasks.h"
#include "hrxapi/core.h"

namespace hrxboard {

namespace {

constexpr size_t kInfoSize = 148;
constexpr size_t kPresent = 0, kState = 27, kReading = 40, kInternalScan = 57;
constexpr size_t kGlobalScanEnable = SENSOR_SHM_SIZE - 1;
constexpr uint8_t kStateReinit = 0x01, kStateScanning = 0x40;
constexpr uint16_t kNoReading = 0xFFFE;
constexpr uint8_t kStatusUnavailable = 0x20, kStatusScanning = 0x40;

// Sensor numbers of the full and compact records, a compact record
// standing for each sensor that it shares.
std::vector<uint8_t> sensorsOf(const std::vector<uint8_t> &sdrs)
{
    std::vector<uint8_t> numbers;
    for (size_t at = 0; at + 5 <= sdrs.size();) {
        const uint8_t *r = &sdrs[at];
        const size_t size = 5 + size_t(r[4]);
        if (at + size > sdrs.size())
            break;
        if (r[3] == 0x01 && size > 7) {
            numbers.push_back(r[7]);
        } else if (r[3] == 0x02 && size > 23) {
            unsigned count = r[23] & 0x0F;
            for (unsigned i = 0; i < (count ? count : 1) && r[7] + i <= 0xFF; i++)
                numbers.push_back(uint8_t(r[7] + i));
        }
        at += size;
    }
    return numbers;
}

void storeReading(uint8_t *info, uint16_t value)
{
    memcpy(info + kReading, &value, 2);
}

uint16_t loadReading(const uint8_t *info)
{
    uint16_t value;
    memcpy(&value, info + kReading, 2);
    return value;
}

}  // namespace

int runSensorMonitor(const std::string &stateDir, const std::string &sdrFile, LanSession &session,
                     unsigned periodMs)
{
    std::ifstream in(sdrFile, std::ios::binary);
    const std::vector<uint8_t> sdrs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> sensors = sensorsOf(sdrs);

    int id = shmget(SENSOR_SHM_KEY, SENSOR_SHM_SIZE, IPC_CREAT | 0666);
    auto *seg = id < 0 ? nullptr : static_cast<uint8_t *>(shmat(id, nullptr, 0));
    if (!seg || seg == reinterpret_cast<uint8_t *>(-1)) {
        perror("sensor-monitor: SensorSharedMem");
        return 1;
    }
    memset(seg, 0, SENSOR_SHM_SIZE);
    for (uint8_t n : sensors) {
        uint8_t *info = seg + kInfoSize * n;
        const uint32_t present = 1;
        memcpy(info + kPresent, &present, 4);
        info[kState] = kStateScanning;
        storeReading(info, kNoReading);
    }
    seg[kGlobalScanEnable] = 1;
    fprintf(stderr, "sensor-monitor: SensorSharedMem created with %zu sensors from %s\n", sensors.size(),
            sdrFile.c_str());

    bool first = true;
    while (!stopRequested()) {
        for (uint8_t n : sensors) {
            uint8_t *info = seg + kInfoSize * n;
            // A re-initialisation request starts the sensor afresh.
            if (info[kState] & kStateReinit) {
                storeReading(info, kNoReading);
                info[kState] &= uint8_t(~kStateReinit);
                fprintf(stderr, "sensor-monitor: sensor 0x%02x re-initialised\n", n);
            }
            if (!seg[kGlobalScanEnable] || !(info[kState] & kStateScanning) || (info[kInternalScan] & 1))
                continue;
            uint8_t reply[8];
            const uint8_t rq[] = {n};
            int got = session.exchange(0x04, 0, 0x2D, rq, 1, reply, sizeof reply);
            if (got < 3 || reply[0] != 0 || (reply[2] & kStatusUnavailable) || !(reply[2] & kStatusScanning))
                continue;
            if (loadReading(info) == kNoReading)
                fprintf(stderr, "sensor-monitor: sensor 0x%02x first reading 0x%02x\n", n, reply[1]);
            storeReading(info, reply[1]);
        }
        if (first) {
            announceReady(stateDir, "sensor-monitor");
            first = false;
        }
        struct timespec ts = {time_t(periodMs / 1000), long(periodMs % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    shmdt(seg);
    shmctl(id, IPC_RMID, nullptr);
    return 0;
}

}  // namespace hrxboard
