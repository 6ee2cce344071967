// The sensor monitor of the demo board: one SensorInfo record per sensor
// of the SDR repository, its Reading fed from the engine's readings.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "SensorMonitor.h"
#include "Tasks.h"

namespace hrxboard {

namespace {

// Both bits are tested in the third reply byte: 0x40 lets a reading through, while 0x60 or 0x00
// keeps it out.
constexpr uint8_t kStatusUnavailable = 0x20, kStatusScanning = 0x40;

// Sensor numbers of the full and compact records, a compact record
// standing for each sensor that it shares.
std::vector<uint8_t> sensorsOf(const std::vector<uint8_t> &sdrs)
{
    std::vector<uint8_t> numbers;
    // Each record is a 5-byte header whose last byte counts the bytes after it, so a step is at
    // least 5 and the walk always ends. A record cut short by the end of the data ends it too,
    // keeping the numbers found so far.
    for (size_t at = 0; at + 5 <= sdrs.size();) {
        const uint8_t *r = &sdrs[at];
        const size_t size = 5 + size_t(r[4]);
        if (at + size > sdrs.size())
            break;
        // The size tests keep r[7] and r[23] inside this record.
        if (r[3] == 0x01 && size > 7) {
            numbers.push_back(r[7]);
        } else if (r[3] == 0x02 && size > 23) {
            // The low four bits are the share count, 0 counting as one sensor: number 0x30 with
            // count 3 gives 0x30, 0x31 and 0x32. Numbers past 0xFF are left out rather than
            // wrapped to 0.
            unsigned count = r[23] & 0x0F;
            for (unsigned i = 0; i < (count ? count : 1) && r[7] + i <= 0xFF; i++)
                numbers.push_back(uint8_t(r[7] + i));
        }
        at += size;
    }
    return numbers;
}

}  // namespace

int runSensorMonitor(const std::string &stateDir, const std::string &sdrFile, LanSession &session,
                     unsigned periodMs)
{
    std::ifstream in(sdrFile, std::ios::binary);
    const std::vector<uint8_t> sdrs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> sensors = sensorsOf(sdrs);

    hrxsim::SensorMonitor monitor;
    for (uint8_t n : sensors)
        monitor.addSensor(n, SENSOR_READING_NONE);
    monitor.globalScanEnable() = 1;
    fprintf(stderr, "sensor-monitor: SensorSharedMem created with %zu sensors from %s\n", sensors.size(),
            sdrFile.c_str());

    bool first = true;
    while (!stopRequested()) {
        for (uint8_t n : sensors) {
            SensorInfo &info = monitor.info(n);
            // A re-initialisation request starts the sensor afresh.
            if (info.State & SENSOR_STATE_REINIT) {
                info.Reading = SENSOR_READING_NONE;
                info.State &= uint8_t(~SENSOR_STATE_REINIT);
                fprintf(stderr, "sensor-monitor: sensor 0x%02x re-initialised\n", n);
            }
            if (!monitor.globalScanEnable() || !(info.State & SENSOR_STATE_SCANNING) ||
                (info.InternalScan & SENSOR_INTERNAL_SCAN_OFF))
                continue;
            uint8_t reply[8];
            const uint8_t rq[] = {n};
            int got = session.exchange(0x04, 0, 0x2D, rq, 1, reply, sizeof reply);
            // A short, failed or unavailable reply leaves the previous Reading in place.
            if (got < 3 || reply[0] != 0 || (reply[2] & kStatusUnavailable) || !(reply[2] & kStatusScanning))
                continue;
            if (info.Reading == SENSOR_READING_NONE)
                fprintf(stderr, "sensor-monitor: sensor 0x%02x first reading 0x%02x\n", n, reply[1]);
            info.Reading = reply[1];
        }
        // Readiness is announced after one full pass, even if no sensor gave a reading.
        if (first) {
            announceReady(stateDir, "sensor-monitor");
            first = false;
        }
        // tv_nsec must stay below one second, so 1500 ms becomes 1 s and 500000000 ns. A handled
        // signal cuts the sleep short, and the loop then sees the stop request.
        struct timespec ts = {time_t(periodMs / 1000), long(periodMs % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    monitor.remove();
    return 0;
}

}  // namespace hrxboard
