// The sensor monitor's segment: owns SensorSharedMem and keeps in it
// the sensor records and the global scanning flag, as the board's sensor
// monitor feeds them or a test or a tool sets them.
#ifndef HRXBMC_SENSORSEGMENT_H
#define HRXBMC_SENSORSEGMENT_H

#include <cstdint>

#include "hrxapi/sensor.h"

namespace hrxbmc {

class SensorSegment {
public:
    // Creates SensorSharedMem, or takes over the one left by an earlier
    // monitor, and clears it: no sensor is present.
    SensorSegment();
    // Detaches. The segment stays, as it does for every process that has
    // attached it while the real monitor runs: a library attachment made
    // during one test still serves the next.
    ~SensorSegment();
    SensorSegment(const SensorSegment &) = delete;
    SensorSegment &operator=(const SensorSegment &) = delete;

    // Removes the segment, as when the monitor has gone: a process that
    // has not attached it yet finds it missing. Attachments stay valid.
    void remove();

    uint8_t *segment() { return segment_; }
    const uint8_t *segment() const { return segment_; }
    // The record of a sensor; write its fields directly.
    SensorInfo &info(uint8_t sensor);
    // A present sensor with the given reading and state; other fields 0.
    void addSensor(uint8_t sensor, uint16_t reading, uint8_t state = SENSOR_STATE_SCANNING);
    uint8_t &globalScanEnable() { return segment_[SENSOR_SHM_GLOBAL_SCAN]; }

private:
    uint8_t *segment_ = nullptr;
    int id_ = -1;
};

}  // namespace hrxbmc

#endif
