// BmcSharedMem as the BMC core owns it: the segment, cleared when it is
// created, the fields that the core fills in for the library (the
// message handler's pid, HandlerHostPid, and the dispatch tables of the
// process that hosts the command handlers) and the LED and beep requests
// that the library leaves in it for the core to carry out.
#ifndef HRXBMC_BMCSEGMENT_H
#define HRXBMC_BMCSEGMENT_H

#include <cstdint>

#include "hrxapi/core.h"
#include "hrxapi/indicator.h"

namespace hrxbmc {

class BmcSegment {
public:
    // Creates BmcSharedMem, or takes over the one left by an earlier
    // owner, and clears it. When it can't, segment() is null and errno
    // says why.
    BmcSegment();
    // Detaches and removes the segment.
    ~BmcSegment();
    BmcSegment(const BmcSegment &) = delete;
    BmcSegment &operator=(const BmcSegment &) = delete;

    uint8_t *segment() { return segment_; }
    void setHandlerHostPid(uint32_t pid);
    // Publishes dispatch tables of this process and makes it the handler host.
    void publishTables(const NetFnTableEntry *table, uint8_t count);

    // IndicatorRequest's Action.
    static constexpr uint8_t kActionOn = 1;
    static constexpr uint8_t kActionOff = 2;
    // The LED table and the beep request as the library left them.
    struct Indicators {
        IndicatorRequest led[BMC_SHM_LED_COUNT];
        IndicatorRequest beep;
    };
    // Copies the requests under the global mutex 0, as the library writes
    // them. A beep is carried out once: a pending one is spent here, and
    // later copies show no beep until the library requests another.
    Indicators takeIndicators();

private:
    uint8_t *segment_ = nullptr;
    int segmentId_ = -1;
};

}  // namespace hrxbmc

#endif
