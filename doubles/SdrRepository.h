// A simulated SDR repository for the message handler, and the sensor
// records that tests and benchmarks fill it with.
#ifndef HRXDOUBLES_SDRREPOSITORY_H
#define HRXDOUBLES_SDRREPOSITORY_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SimBmc.h"

namespace hrxdoubles {

// SDR bytes, header included (its record ID is set when the record is
// added to a repository). typeLength -1 means 0xC0 | idBytes.size()
// (8-bit characters); any other value goes into the record as it is,
// while the record carries idBytes whatever it says.
std::vector<uint8_t> fullSensorSdr(uint8_t sensorNum, const std::string &idBytes, int typeLength = -1);
std::vector<uint8_t> compactSensorSdr(uint8_t sensorNum, uint8_t shareCount, const std::string &idBytes,
                                      int typeLength = -1);
// A record of another type, with sensorNum at the Sensor Number's offset.
std::vector<uint8_t> otherSdr(uint8_t recordType, uint8_t sensorNum, size_t size = 17);

// Serves Reserve SDR Repository (0x22), Get SDR (0x23) and Add SDR (0x24)
// the way a BMC does: Get SDR must carry the latest reservation (else
// 0xC5) and read a whole record (offset 0, 0xFF bytes); an unknown
// record ID gets 0xCB. Record IDs are IPMI's, 1, 2, ... in the order of
// add(); each record's header carries its ID, LS byte first, and the
// next IDs chain in order up to 0xFFFF. The handler works on a copy
// taken by responder(): what it adds later lives in the handler alone.
class SdrRepository {
public:
    struct Record {
        uint16_t next;
        std::vector<uint8_t> bytes;
    };

    // Appends a record and returns its ID.
    uint16_t add(std::vector<uint8_t> record);
    // Makes a record's next ID point anywhere (0x0000, cycles); for the
    // last record, add() links it to the new one again.
    void setNext(uint16_t id, uint16_t next);
    // Answers the next `times` Get SDR for this ID with cc (0: always).
    void failGetSdr(uint16_t id, uint8_t cc, unsigned times = 0);
    // Answers the n-th Reserve SDR Repository (from 1) with cc.
    void failReservation(unsigned n, uint8_t cc);

    // Requests of other commands go to fallback, or get 0xC1.
    Responder responder(Responder fallback = {}) const;

    size_t size() const { return records_.size(); }

private:
    struct Failure {
        uint8_t cc;
        unsigned times;
    };
    std::map<uint16_t, Record> records_;
    uint16_t first_ = 0;
    uint16_t last_ = 0;
    std::map<uint16_t, Failure> getSdrFailures_;
    std::map<unsigned, uint8_t> reservationFailures_;

    friend struct SdrRepositoryHandler;
};

}  // namespace hrxdoubles

#endif
