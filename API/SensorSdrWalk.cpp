// The sensor SDR walk over the repository's records, with its end rules.
#include <string.h>

#include "SdrFetch.h"
#include "SensorSdrWalk.h"
#include "hrxipmi/bytes.h"

namespace hrxapi {

namespace {

// Record IDs already fetched in one walk.
class RecordIdSet {
public:
    RecordIdSet() { memset(bits_, 0, sizeof bits_); }
    bool contains(uint16_t id) const { return bits_[id >> 3] & (1u << (id & 7)); }
    void add(uint16_t id) { bits_[id >> 3] = uint8_t(bits_[id >> 3] | 1u << (id & 7)); }

private:
    uint8_t bits_[65536 / 8];
};

}  // namespace

SdrWalkEnd walkSensorSdrs(uint8_t (&buffer)[kSdrBufferSize], SdrVisitor visit, void *context)
{
    RecordIdSet fetched;
    uint16_t cursor = kFirstSdr;
    for (bool first = true;; first = false) {
        memset(buffer, 0, sizeof buffer);
        const SdrFetch fetch = fetchSdr(cursor, buffer, sizeof buffer);
        // A first record the repository refuses means there is nothing to
        // walk; one that nobody answered says nothing about the repository.
        if (fetch == SdrFetch::kFailed && first)
            return SdrWalkEnd::kDone;
        if (fetch == SdrFetch::kFailed || fetch == SdrFetch::kUnanswered)
            return SdrWalkEnd::kFailed;
        if (cursor == kFirstSdr)
            return SdrWalkEnd::kDone;
        if (fetch == SdrFetch::kRecord) {
            if (first)
                fetched.add(hrxipmi::wireValue(buffer));
            if (!visit(buffer, context))
                return SdrWalkEnd::kStopped;
        }
        if (cursor == kLastSdr)
            return SdrWalkEnd::kDone;
        if (fetched.contains(cursor))
            return SdrWalkEnd::kFailed;
        fetched.add(cursor);
    }
}

}  // namespace hrxapi
