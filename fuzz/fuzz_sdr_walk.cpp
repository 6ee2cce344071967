// The sensor lookups and the read test over repositories made up from
// the fuzzer's bytes: records of any type and length (longer than the
// walk's buffer too), sensor numbers and share counts, ID strings of any
// length, next IDs that repeat, run in a cycle, point nowhere, or end the
// walk early; reservations and fetches that fail or are cancelled; and
// sensors present or not in the sensor monitor's table.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <vector>

#include "HRXAPI.h"
#include "HandlerHost.h"
#include "SensorSegment.h"
#include "hrxipmi/bytes.h"
#include "hrxipmi/ipmi.h"
#include "hrxipmi/sdr.h"

using hrxfuzz::Request;

namespace {

struct Repository {
    FuzzedDataProvider *in;
    uint16_t first = 0;
    std::map<uint16_t, std::vector<uint8_t>> records;  // by wire-order ID
    std::map<uint16_t, uint16_t> next;
    size_t sensorRecords = 0;
    size_t fetches = 0;
    // While the name table is built the walk must not end well, or the
    // table would stay built for every later input: the first fetch
    // always succeeds and the last next ID points nowhere.
    bool namesMustFail = false;
};

void makeRepository(Repository &repo, FuzzedDataProvider &in)
{
    const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 12);
    std::vector<uint16_t> ids;
    for (unsigned i = 0; i < count; i++)
        ids.push_back(in.ConsumeBool() ? uint16_t(0x0100 + i) : in.ConsumeIntegral<uint16_t>());
    if (!ids.empty())
        repo.first = ids[0];
    for (unsigned i = 0; i < count; i++) {
        const uint8_t type = in.ConsumeBool() ? uint8_t(in.ConsumeIntegralInRange<int>(1, 2))
                                              : in.ConsumeIntegral<uint8_t>();
        size_t length;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: length = in.ConsumeIntegralInRange<size_t>(0, 20); break;
        case 1: length = in.ConsumeIntegralInRange<size_t>(250, 300); break;
        default: length = in.ConsumeIntegralInRange<size_t>(30, 70); break;
        }
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(length);
        bytes.resize(length, 0);
        if (length > 1) {
            bytes[0] = uint8_t(ids[i] >> 8);
            bytes[1] = uint8_t(ids[i]);
        }
        hrxipmi::writeSdrField(bytes.data(), bytes.size(), hrxipmi::SdrField::kRecordType, type);  // where it fits
        if (type == hrxipmi::kSdrFullSensor || type == hrxipmi::kSdrCompactSensor)
            repo.sensorRecords++;
        uint16_t following;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: following = 0xFFFF; break;
        case 1: following = 0x0000; break;
        case 2: following = ids[in.ConsumeIntegralInRange<size_t>(0, ids.size() - 1)]; break;  // repeats, cycles
        case 3: following = in.ConsumeIntegral<uint16_t>(); break;                             // nowhere, mostly
        default: following = i + 1 < count ? ids[i + 1] : 0xFFFF; break;
        }
        repo.records[ids[i]] = std::move(bytes);
        repo.next[ids[i]] = following;
    }
}

// Most replies are the repository's; the fuzzer may fail or cancel any.
// A spoiled Get SDR fails rather than bring a record of its own, so
// that the read test's list can be sized by the repository.
int32_t serve(const Request &req, uint8_t *res, void *context)
{
    auto &repo = *static_cast<Repository *>(context);
    FuzzedDataProvider &in = *repo.in;
    const bool firstFetch = repo.fetches == 0;
    const bool spoil = !(repo.namesMustFail && firstFetch) && in.ConsumeIntegralInRange<int>(0, 15) == 0;
    if (spoil && req.netFn == hrxipmi::kNetFnStorage && req.cmd == hrxipmi::numberOf(hrxipmi::kCmdGetSdr)) {
        static const uint8_t kFailures[] = {0xC5, 0xCB, 0xCA, 0xFF, 0x00};
        res[0] = in.PickValueInArray(kFailures);
        return res[0] == 0x00 ? in.ConsumeIntegralInRange<int32_t>(1, 2) : 1;
    }
    if (spoil || req.netFn != hrxipmi::kNetFnStorage)
        return hrxfuzz::fuzzedReply(in, res);
    if (req.cmd == hrxipmi::numberOf(hrxipmi::kCmdReserveSdrRepository)) {
        res[0] = 0x00;
        res[1] = 0x34;
        res[2] = 0x12;
        return 3;
    }
    if (req.cmd != hrxipmi::numberOf(hrxipmi::kCmdGetSdr) || req.length < 6)
        return hrxfuzz::fuzzedReply(in, res);
    repo.fetches++;
    uint16_t id = hrxipmi::wireValue(req.data + 2);
    if (id == 0x0000)
        id = repo.first;
    auto record = repo.records.find(id);
    if (record == repo.records.end()) {
        if (repo.namesMustFail && firstFetch) {
            res[0] = 0x00;
            res[1] = 0x00;
            res[2] = 0x01;  // a next ID that is nowhere
            return 3;
        }
        res[0] = 0xCB;
        return 1;
    }
    uint16_t following = repo.next[id];
    if (repo.namesMustFail && (following == 0xFFFF || following == 0x0000))
        following = 0x0001;
    res[0] = 0x00;
    res[1] = uint8_t(following >> 8);
    res[2] = uint8_t(following);
    std::copy(record->second.begin(), record->second.end(), res + 3);
    return int32_t(3 + record->second.size());
}

hrxbmc::SensorSegment *monitor;

void presentSensors(FuzzedDataProvider &in)
{
    memset(monitor->segment(), 0, SENSOR_SHM_SIZE);
    const unsigned count = in.ConsumeIntegralInRange<unsigned>(0, 8);
    for (unsigned i = 0; i < count; i++)
        monitor->addSensor(in.ConsumeIntegral<uint8_t>(), in.ConsumeBool() ? SENSOR_READING_NONE : 0x0042);
}

bool covers(const uint8_t *record, uint8_t sensor)
{
    using hrxipmi::SdrField;
    const unsigned type = hrxipmi::sdrFieldOf<SdrField::kRecordType>(record);
    if (type == hrxipmi::kSdrFullSensor)
        return hrxipmi::sdrFieldOf<SdrField::kSensorNumber, hrxipmi::kSdrFullSensor>(record) == sensor;
    if (type != hrxipmi::kSdrCompactSensor)
        return false;
    const unsigned base = hrxipmi::sdrFieldOf<SdrField::kSensorNumber, hrxipmi::kSdrCompactSensor>(record);
    const unsigned share = hrxipmi::sdrFieldOf<SdrField::kShareCount, hrxipmi::kSdrCompactSensor>(record);
    return base == sensor || (base < sensor && sensor < base + share);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    monitor = new hrxbmc::SensorSegment;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Repository repo;
    repo.in = &in;
    const int call = in.ConsumeIntegralInRange<int>(0, 4);
    repo.namesMustFail = call == 1 || call == 2;
    makeRepository(repo, in);
    presentSensors(in);
    hrxfuzz::serveInProcess(serve, &repo);

    const uint8_t sensor = in.ConsumeIntegral<uint8_t>();
    switch (call) {
    case 0:
        if (const uint8_t *sdr = API_GetSensorSDR(sensor))
            HRX_FUZZ_CHECK(covers(sdr, sensor));
        break;
    case 1: {
        const std::string name = in.ConsumeRandomLengthString(32);
        char *copy = strdup(name.c_str());
        API_GetSensorNum(copy);
        free(copy);
        break;
    }
    case 2:
        HRX_FUZZ_CHECK(API_GetSensorName(sensor) == nullptr);  // the build never ends well here
        break;
    case 3: {
        // Room for one entry per sensor record, as the caller must give.
        const size_t room = repo.sensorRecords;
        auto *list = static_cast<uint8_t *>(malloc(room ? room : 1));
        const int mode = in.ConsumeIntegral<int>();
        const int found = API_SensorReadTest(mode, list);
        HRX_FUZZ_CHECK(mode == 0 ? (found == 0 || found == 0xFF) : (found >= 0 && size_t(found) <= room));
        free(list);
        break;
    }
    default: {
        const int rc = API_SensorReadTestIOXM(in.ConsumeIntegral<int>());
        HRX_FUZZ_CHECK(rc == 0 || rc == 0xFF);
        break;
    }
    }
    // Each ID is fetched once a walk, and a cancelled fetch five times at most.
    HRX_FUZZ_CHECK(repo.fetches <= 5 * (repo.records.size() + 2));
    return 0;
}
