/*
 * Creates, clears and finally removes the System V shared memory through which the BMC core and
 * the library exchange fields. The constructor's attachment serves the other methods; they write
 * through it directly, so a caller has to see a non-null segment() before using them.
 */
#include "BmcSegment.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hrxbmc {

BmcSegment::BmcSegment()
{
    segmentId_ = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, IPC_CREAT | 0666);
    if (segmentId_ == -1)
        return;
    void *at = shmat(segmentId_, nullptr, 0);
    if (at == reinterpret_cast<void *>(-1))
        return;
    segment_ = static_cast<uint8_t *>(at);
    memset(segment_, 0, BMC_SHM_SIZE);
}

BmcSegment::~BmcSegment()
{
    if (segment_)
        shmdt(segment_);
    if (segmentId_ != -1)
        shmctl(segmentId_, IPC_RMID, nullptr);
}

void BmcSegment::setHandlerHostPid(uint32_t pid)
{
    memcpy(segment_ + BMC_SHM_HANDLER_HOST_PID, &pid, 4);
}

void BmcSegment::publishTables(const NetFnTableEntry *table, uint8_t count)
{
    // The segment keeps the address in four bytes, so a table above 4 GiB wouldn't survive the
    // narrowing. Comparing it with the pointer stops the process before anything is published.
    uint32_t address = HRX_ADDR32(table);
    if (uintptr_t(address) != uintptr_t(table)) {
        fprintf(stderr, "dispatch table at %p is beyond 32-bit addresses\n", static_cast<const void *>(table));
        abort();
    }
    memcpy(segment_ + BMC_SHM_NETFN_TABLE, &address, 4);
    segment_[BMC_SHM_NETFN_COUNT] = count;
    setHandlerHostPid(uint32_t(getpid()));
}

BmcSegment::Indicators BmcSegment::takeIndicators()
{
    // One memcpy fetches both the LED table and the beep behind it, so the struct must match the
    // segment's layout.
    static_assert(sizeof(Indicators) == BMC_SHM_LED_COUNT * sizeof(IndicatorRequest) + sizeof(IndicatorRequest),
                  "the LED table and the beep request, without padding");
    Indicators now;
    gm_lock_mutex(0, 15000);
    memcpy(&now, segment_ + BMC_SHM_LED_TABLE, sizeof now);
    if (now.beep.Action == kActionOn)
        segment_[BMC_SHM_BEEP_REQUEST] = 0;
    gm_unlock_mutex(0);
    return now;
}

}  // namespace hrxbmc
