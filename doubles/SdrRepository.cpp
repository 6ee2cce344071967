/*
 * Builds sensor data records and answers the storage commands that reserve, read and append them.
 * A caller fills an SdrRepository with records and planned failures, and responder() copies it
 * into a handler, so whatever should be served has to be set before that call. Inside the handler,
 * a reserve moves the counter that the next Get SDR must carry, and each record goes out behind
 * its successor's ID, which lets a client walk the chain.
 */
#include "SdrRepository.h"

#include <memory>

#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"
#include "hrxipmi/sdr.h"

namespace hrxdoubles {

namespace {

using hrxipmi::kCcInvalidCommand;
using hrxipmi::kCcOk;
using hrxipmi::kCcReservationCancelled;

using hrxipmi::SdrField;

// A record of the type given, its header set, up to size bytes.
std::vector<uint8_t> header(uint8_t type, size_t size)
{
    std::vector<uint8_t> r(size, 0);
    hrxipmi::writeSdrField(r.data(), r.size(), SdrField::kVersion, 0x51);
    hrxipmi::writeSdrField(r.data(), r.size(), SdrField::kRecordType, type);
    // The length field counts only what follows the header, so size must be at least
    // kSdrHeaderSize or the subtraction wraps.
    hrxipmi::writeSdrField(r.data(), r.size(), SdrField::kRecordLength, unsigned(r.size() - hrxipmi::kSdrHeaderSize));
    return r;
}

std::vector<uint8_t> sensorSdr(uint8_t type, uint8_t sensorNum, const std::string &idBytes, int typeLength)
{
    // The ID string's type/length byte whole, as given: its reserved bit too.
    const size_t typeLengthAt = hrxipmi::sdrBits(type, SdrField::kIdLength).at;
    // The record ends at the type/length byte for now, so that the ID string can be appended right
    // behind it.
    std::vector<uint8_t> r = header(type, typeLengthAt + 1);
    hrxipmi::writeSdrField(r.data(), r.size(), SdrField::kOwnerId, 0x20);  // the BMC
    hrxipmi::writeSdrField(r.data(), r.size(), SdrField::kSensorNumber, sensorNum);
    // Five characters give 0xC0 | 5 = 0xC5. The mask keeps the count in its five bits: 32
    // characters give a count of 0, though all 32 are still appended.
    r[typeLengthAt] = uint8_t(typeLength < 0 ? 0xC0 | (idBytes.size() & 0x1F) : typeLength);
    r.insert(r.end(), idBytes.begin(), idBytes.end());
    // header() computed the length without the ID string, so it is written again.
    hrxipmi::writeSdrField(r.data(), r.size(), SdrField::kRecordLength, unsigned(r.size() - hrxipmi::kSdrHeaderSize));
    return r;
}

}  // namespace

std::vector<uint8_t> fullSensorSdr(uint8_t sensorNum, const std::string &idBytes, int typeLength)
{
    return sensorSdr(hrxipmi::kSdrFullSensor, sensorNum, idBytes, typeLength);
}

std::vector<uint8_t> compactSensorSdr(uint8_t sensorNum, uint8_t shareCount, const std::string &idBytes, int typeLength)
{
    std::vector<uint8_t> r = sensorSdr(hrxipmi::kSdrCompactSensor, sensorNum, idBytes, typeLength);
    // The byte whole: the count, and any modifier type above it.
    r[hrxipmi::sdrBits(hrxipmi::kSdrCompactSensor, SdrField::kShareCount).at] = shareCount;
    return r;
}

std::vector<uint8_t> otherSdr(uint8_t recordType, uint8_t sensorNum, size_t size)
{
    // At least 8 bytes, so that the sensor number's place exists even when a smaller size is asked
    // for.
    std::vector<uint8_t> r = header(recordType, size < 8 ? 8 : size);
    // The sensor records' place, whatever the type.
    r[hrxipmi::sdrBits(hrxipmi::kSdrFullSensor, SdrField::kSensorNumber).at] = sensorNum;
    return r;
}

uint16_t SdrRepository::add(std::vector<uint8_t> record)
{
    // last_ is 0 while the repository is empty, which makes the first ID 1 and keeps 0 free to
    // mean "the first record" in a request.
    const uint16_t id = uint16_t(last_ + 1);
    hrxipmi::writeSdrField(record.data(), record.size(), SdrField::kRecordId, id);  // where it fits
    if (last_ != 0)
        records_[last_].next = id;
    else
        first_ = id;
    // The new record ends the chain. Its ID has to be written before this, since the move empties
    // record.
    records_[id] = Record{0xFFFF, std::move(record)};
    last_ = id;
    return id;
}

void SdrRepository::setNext(uint16_t id, uint16_t next)
{
    // at() throws std::out_of_range for an ID that was never added, where operator[] would create
    // an empty record.
    records_.at(id).next = next;
}

void SdrRepository::failGetSdr(uint16_t id, uint8_t cc, unsigned times)
{
    // A second call for the same ID replaces the first, its remaining count included.
    getSdrFailures_[id] = Failure{cc, times};
}

void SdrRepository::failReservation(unsigned n, uint8_t cc)
{
    reservationFailures_[n] = cc;
}

// The handler's own copy, with the reservation state.
struct SdrRepositoryHandler {
    SdrRepository repo;
    Responder fallback;
    // Counts every reserve, failed ones too; its low 16 bits are the current reservation ID.
    unsigned reservations = 0;

    Reply serve(const Request &req)
    {
        if (req.netFnLun != hrxipmi::kNetFnLunStorage)
            return fallback ? fallback(req) : Reply{kCcInvalidCommand};
        switch (req.cmd) {
        case hrxipmi::numberOf(hrxipmi::kCmdReserveSdrRepository): return reserve();
        case hrxipmi::numberOf(hrxipmi::kCmdGetSdr): return getSdr(req);
        case hrxipmi::numberOf(hrxipmi::kCmdAddSdr): return addSdr(req);
        default: return fallback ? fallback(req) : Reply{kCcInvalidCommand};
        }
    }

    Reply reserve()
    {
        // Counting comes before the failure lookup, so a planned failure also cancels the
        // reservation before it: if reserve 2 fails, a Get SDR that still carries 1 is refused.
        reservations++;
        auto failure = repo.reservationFailures_.find(reservations);
        if (failure != repo.reservationFailures_.end())
            return {failure->second};
        return {kCcOk, uint8_t(reservations), uint8_t(reservations >> 8)};
    }

    Reply getSdr(const Request &req)
    {
        // The length is tested first, so the bytes read after it belong to this request:
        // reservation ID, record ID, offset and count.
        if (req.length != 6 || req.payload[4] != 0x00 || req.payload[5] != 0xFF)
            return {hrxipmi::kCcInvalidDataField};
        if (hrxipmi::loadLe16(req.payload) != uint16_t(reservations))
            return {kCcReservationCancelled};
        // ID 0 is resolved before the failure lookup, so a failure planned for record 1 also meets
        // a client that asks for the first record.
        uint16_t id = hrxipmi::loadLe16(req.payload + 2);
        if (id == 0)
            id = repo.first_;
        auto failure = repo.getSdrFailures_.find(id);
        if (failure != repo.getSdrFailures_.end()) {
            // Copied out because erase() below invalidates the iterator.
            const uint8_t cc = failure->second.cc;
            // With times 2, the first request leaves 1 and the second reaches 0 and removes the
            // plan. A plan that starts at 0 is never decremented and so stays.
            if (failure->second.times != 0 && --failure->second.times == 0)
                repo.getSdrFailures_.erase(failure);
            return {cc};
        }
        auto record = repo.records_.find(id);
        if (record == repo.records_.end())
            return {hrxipmi::kCcRecordNotPresent};
        Reply reply{kCcOk, uint8_t(record->second.next), uint8_t(record->second.next >> 8)};
        reply.insert(reply.end(), record->second.bytes.begin(), record->second.bytes.end());
        return reply;
    }

    // The ID that the client put in the record is overwritten by add(). The reservation counter
    // stays put, so a walk under way can go on to the new record.
    Reply addSdr(const Request &req)
    {
        const uint16_t id = repo.add(req.data());
        return {kCcOk, uint8_t(id), uint8_t(id >> 8)};
    }
};

Responder SdrRepository::responder(Responder fallback) const
{
    // Copies of a std::function copy the lambda; through the shared pointer they all keep one
    // reservation counter and one set of records.
    auto handler = std::make_shared<SdrRepositoryHandler>(SdrRepositoryHandler{*this, std::move(fallback)});
    return [handler](const Request &req) { return handler->serve(req); };
}

}  // namespace hrxdoubles
