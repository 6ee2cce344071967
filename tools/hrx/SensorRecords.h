// What the SDR repository says of each sensor, for the sensor and SEL
// commands: the record that covers it, its name with the instance
// modifier of a shared record, and the texts of its events.
#ifndef HRXTOOL_SENSORRECORDS_H
#define HRXTOOL_SENSORRECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "Command.h"
#include "hrxipmi/sdr.h"

namespace hrxtool {

using Record = std::vector<uint8_t>;

// The library's record buffers (API_GetSensorSDR's) hold 255 bytes, the
// most that a record's header can describe less the 5 of a header that
// claims more: a record that claims more is refused before it is copied.
constexpr size_t kLibraryRecordBuffer = 255;

// A record as its header describes it; the caller has checked that the
// buffer holds that much.
inline Record copyRecord(const uint8_t *r)
{
    return Record(r, r + hrxipmi::sdrRecordSize(r));
}

// The record in the buffer is all that the reply carried: its header,
// and as many bytes as the header's length byte says.
void needWholeRecord(const Command &c, const uint8_t *record, const std::string &request);

struct SensorRecord {
    uint8_t number;
    unsigned instance;  // of a shared record, 0 first
    Record record;

    uint8_t owner() const;
    std::string name() const;
};

// One entry per sensor that a full or compact record (and, with
// eventOnly, an event-only record) covers, in the repository's order.
std::vector<SensorRecord> sensorRecords(Command &c, bool eventOnly);

// A system event record of the SEL (record type 0x02).
struct SelEvent {
    uint16_t generator;
    uint8_t sensorType, sensorNumber, eventType;
    bool deasserted;
    uint8_t data[3];

    static SelEvent of(const uint8_t *entry);
};

class SensorNames {
public:
    SensorNames() = default;
    explicit SensorNames(std::vector<SensorRecord> sensors) : sensors_(std::move(sensors)) {}
    const SensorRecord *find(uint8_t owner, uint8_t number) const;
    // The sensor's name, or its type and number ("Temperature #0x01").
    std::string describe(const SelEvent &e) const;
    // The event's text; a threshold event adds the trigger reading and
    // threshold that its data carries, converted with the record's factors.
    std::string eventText(const SelEvent &e) const;

private:
    std::vector<SensorRecord> sensors_;
};

// The repository's sensors; none when it cannot be read.
SensorNames sensorNames(Command &c);

}  // namespace hrxtool

#endif
