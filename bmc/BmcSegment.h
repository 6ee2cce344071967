// BmcSharedMem as the BMC core owns it: the segment, cleared when it is
// created, and the fields that the core fills in for the library: the
// message handler's pid (HandlerHostPid) and the dispatch tables of the
// process that hosts the command handlers.
#ifndef HRXBMC_BMCSEGMENT_H
#define HRXBMC_BMCSEGMENT_H

#include <cstdint>

#include "hrxapi/core.h"

namespace hrxsim {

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

private:
    uint8_t *segment_ = nullptr;
    int segmentId_ = -1;
};

}  // namespace hrxsim

#endif
