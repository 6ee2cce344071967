#include "SensorSegment.h"

#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hrxbmc {

SensorSegment::SensorSegment()
{
    id_ = shmget(SENSOR_SHM_KEY, SENSOR_SHM_SIZE, IPC_CREAT | 0666);
    if (id_ == -1) {
        perror("shmget SensorSharedMem");
        abort();
    }
    segment_ = static_cast<uint8_t *>(shmat(id_, nullptr, 0));
    if (segment_ == reinterpret_cast<uint8_t *>(-1)) {
        perror("shmat SensorSharedMem");
        abort();
    }
    memset(segment_, 0, SENSOR_SHM_SIZE);
}

SensorSegment::~SensorSegment()
{
    shmdt(segment_);
}

void SensorSegment::remove()
{
    shmctl(id_, IPC_RMID, nullptr);
}

SensorInfo &SensorSegment::info(uint8_t sensor)
{
    return *reinterpret_cast<SensorInfo *>(segment_ + SENSOR_INFO_SIZE * sensor);
}

void SensorSegment::addSensor(uint8_t sensor, uint16_t reading, uint8_t state)
{
    SensorInfo &record = info(sensor);
    memset(&record, 0, sizeof record);
    record.Present = 1;
    record.State = state;
    record.Reading = reading;
}

}  // namespace hrxbmc
