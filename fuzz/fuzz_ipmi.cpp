// Every exported function that runs IPMI commands, against a handler
// host whose replies (length, completion code, data, record IDs) are the
// fuzzer's. The first byte picks the function; its arguments and every
// reply it gets come from the rest. Caller buffers are heap blocks of
// exactly the documented size, so any write beyond them is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

#include <vector>

#include "HRXAPI.h"
#include "HandlerHost.h"

using hrxfuzz::Request;

namespace {

// The context is the same provider that the call's arguments are drawn from, so arguments and
// replies use up one input in the order the code runs. The request is ignored: a reply need not
// suit the command.
int32_t answerFromInput(const Request &, uint8_t *res, void *context)
{
    return hrxfuzz::fuzzedReply(*static_cast<FuzzedDataProvider *>(context), res);
}

// API_ExecuteCmd itself: the record after the call holds exactly the
// handler's reply, or the refusal of an impossible one, and nothing
// beyond it has changed.
struct Recorded {
    // Borrowed from executeCmd, which passes on the provider it was given; nothing here frees it.
    FuzzedDataProvider *in;
    int32_t result;
    // Holds between 1 and 4096 bytes, whatever the result says, so its size is not the reply's
    // length.
    std::vector<uint8_t> reply;
};

// Answers as answerFromInput does, but keeps the result and a copy of the bytes, which executeCmd
// compares with the record after the call.
int32_t recordReply(const Request &, uint8_t *res, void *context)
{
    auto *r = static_cast<Recorded *>(context);
    r->result = hrxfuzz::fuzzedReply(*r->in, res);
    // Clamps the number of bytes to copy: a result of -5 or 0 gives 1, 300 gives 300, and 100000
    // gives 4096. The sign is tested before the cast, so a negative result can't turn into a huge
    // size.
    const size_t n = r->result < 1 ? 1 : size_t(r->result) < 4096 ? size_t(r->result) : 4096;
    r->reply.assign(res, res + n);
    return r->result;
}

void executeCmd(FuzzedDataProvider &in)
{
    static IpmiMsg msg, before;
    // The record is static and still holds the previous input's data. Filling all of it, padding
    // included, gives the later memcmp calls known bytes.
    memset(&msg, 0xA5, sizeof msg);
    msg.NetFnLun = in.ConsumeIntegral<uint8_t>();
    msg.Cmd = in.ConsumeIntegral<uint8_t>();
    msg.Length = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    // When the input runs out this returns fewer bytes than asked for. Length then still claims
    // the full count, and the rest of the payload is 0xA5.
    const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(msg.Length);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!data.empty())
        memcpy(msg.Payload, data.data(), data.size());
    // The snapshot has to follow the last change to the request, since the header and the tail are
    // compared with it after the call.
    memcpy(&before, &msg, sizeof msg);

    Recorded r = {&in, 0, {}};
    // Takes the place of answerFromInput, which was installed before this function ran, so that
    // the reply is recorded for the checks below.
    hrxfuzz::serveInProcess(recordReply, &r);
    HRX_FUZZ_CHECK(API_ExecuteCmd(&msg) == 0);

    // A reply needs its completion code and fits the record; any other
    // result is refused.
    size_t written;
    // Testing for at least 1 first keeps negative results away from the unsigned comparison.
    if (r.result >= 1 && uint32_t(r.result) <= IPMI_MSG_PAYLOAD_MAX) {
        HRX_FUZZ_CHECK(msg.Length == uint32_t(r.result));
        written = msg.Length;
        // No more than 4096 bytes were recorded, so of a longer reply only that first part is
        // compared.
        const size_t checked = written < r.reply.size() ? written : r.reply.size();
        HRX_FUZZ_CHECK(memcmp(msg.Payload, r.reply.data(), checked) == 0);
    } else {
        // A refusal still returns 0 from the call; it shows only as a one-byte reply holding 0xFF.
        // The tail check then starts at Payload[1].
        HRX_FUZZ_CHECK(msg.Length == 1 && msg.Payload[0] == 0xFF);
        written = 1;
    }
    // The header and the bytes behind the reply keep what they held.
    HRX_FUZZ_CHECK(memcmp(&msg, &before, offsetof(IpmiMsg, Length)) == 0);
    // Looks at up to 512 bytes behind the reply, cut off at the payload's end. A reply of 20 bytes
    // has bytes 20 to 531 checked if the payload is that long; one that fills the payload has no
    // tail.
    const size_t tail = written + 512 < IPMI_MSG_PAYLOAD_MAX ? written + 512 : IPMI_MSG_PAYLOAD_MAX;
    if (written < tail)
        HRX_FUZZ_CHECK(memcmp(msg.Payload + written, before.Payload + written, tail - written) == 0);
}

// A caller's area: a heap block of exactly the documented size, filled
// with a known pattern so that "left untouched" can be checked.
class Area {
public:
    // Size 0 still allocates one byte, because malloc(0) may return null. size_ stays 0, so that
    // byte is neither filled nor checked.
    explicit Area(size_t size) : size_(size), p_(static_cast<uint8_t *>(malloc(size ? size : 1)))
    {
        memset(p_, 0xA5, size_);
    }
    ~Area() { free(p_); }
    // The destructor frees p_, so a copy would free the same block twice.
    Area(const Area &) = delete;
    Area &operator=(const Area &) = delete;
    uint8_t *get() const { return p_; }
    template <typename T>
    T *as() const
    {
        return reinterpret_cast<T *>(p_);
    }
    // Compares values, so it reports changed bytes; an area of size 0 is untouched by definition.
    bool untouched() const
    {
        for (size_t i = 0; i < size_; i++) {
            if (p_[i] != 0xA5)
                return false;
        }
        return true;
    }

private:
    size_t size_;
    uint8_t *p_;
};

bool oneOf(int v, std::initializer_list<int> values)
{
    for (int x : values) {
        if (v == x)
            return true;
    }
    return false;
}

// A function whose only result is success or its failure value.
template <typename F>
void passOrFail(F call, std::initializer_list<int> results)
{
    // The result is widened to int before the comparison, so the list must name the failure as the
    // return type yields it: a uint16_t failure is 0xFFFF (65535), and -1 would never match it.
    HRX_FUZZ_CHECK(oneOf(int(call()), results));
}

// A function that fills a fixed-size record and leaves it untouched on
// failure.
template <typename F>
void fillsOrLeaves(size_t size, int failure, F call)
{
    Area area(size);
    const int rc = int(call(area.get()));
    // Only the failure value demands an untouched area. With any other result the contents are not
    // looked at.
    HRX_FUZZ_CHECK(rc != failure || area.untouched());
}

// Reads n bytes at p, so that an address into too small a block shows.
void readAll(const uint8_t *p, size_t n)
{
    // volatile makes each addition count as an effect, so the compiler can't drop the reads.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum = uint8_t(sum + p[i]);
}

struct Call {
    const char *name;
    // A plain function pointer, so the lambdas in the table can't capture anything; all they need
    // comes through the provider.
    void (*run)(FuzzedDataProvider &in);
};

// A Get SDR reply starts with the completion code and the two-byte ID of the next record, which
// leaves the rest of the payload for record data.
constexpr size_t kSdrRecordMax = IPMI_MSG_PAYLOAD_MAX - 3;

// The input selects an entry by index, so inserting or reordering entries changes which function a
// saved input runs.
const Call kCalls[] = {
    {"API_ExecuteCmd", executeCmd},
    {"API_ChassisControl",
     [](FuzzedDataProvider &in) {
         const uint8_t control = in.ConsumeIntegral<uint8_t>();
         passOrFail([&] { return API_ChassisControl(control); }, {0, -1});
     }},
    {"API_ChassisPower...",
     [](FuzzedDataProvider &in) {
         static int (*const kFixed[])() = {API_ChassisPowerOff,   API_ChassisPowerOn,       API_ChassisPowerCycle,
                                           API_ChassisPowerReset, API_ChassisDiagInterrupt, API_ChassisSMIInterrupt};
         passOrFail(in.PickValueInArray(kFixed), {0, -1});
     }},
    {"API_PlatformEvtMsg",
     [](FuzzedDataProvider &in) {
         Area event(HRX_PLATFORM_EVENT_SIZE);
         passOrFail([&] { return API_PlatformEvtMsg(event.get()); }, {0, 0xFFFF});
         // The event is an input of the call, so it must keep its pattern on success as well as on
         // failure.
         HRX_FUZZ_CHECK(event.untouched());
         (void)in;
     }},
    {"API_AlertTest",
     [](FuzzedDataProvider &in) {
         Area response(HRX_ALERT_TEST_RESPONSE_MAX);
         const uint16_t rc = API_AlertTest(in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(),
                                           response.get());
         // The result is a length within the documented maximum, or 0xFFFF for failure.
         HRX_FUZZ_CHECK(rc <= HRX_ALERT_TEST_RESPONSE_MAX || rc == 0xFFFF);
     }},
    {"API_IPMISelfTest",
     [](FuzzedDataProvider &) {
         passOrFail(API_IPMISelfTest, {0, 0xFFFF});
     }},
    {"API_ReleaseInfo",
     [](FuzzedDataProvider &) {
         // The inner check admits only 6 and 0xFF. The value is then passed on, so that
         // fillsOrLeaves can recognise 0xFF as the failure.
         fillsOrLeaves(HRX_RELEASE_INFO_SIZE, 0xFF, [](uint8_t *p) {
             const uint8_t rc = API_ReleaseInfo(p);
             HRX_FUZZ_CHECK(rc == 6 || rc == 0xFF);
             return rc;
         });
     }},
    {"API_RestoreThresholdsHysteresis",
     [](FuzzedDataProvider &) {
         passOrFail(API_RestoreThresholdsHysteresis, {0, 0xFF});
     }},
    {"API_GetSELRepositoryInfo",
     [](FuzzedDataProvider &) {
         fillsOrLeaves(sizeof(SELRepositoryInfo), 0xFFFF,
                       [](uint8_t *p) { return API_GetSELRepositoryInfo(reinterpret_cast<SELRepositoryInfo *>(p)); });
     }},
    {"API_GetSELAllocInfo",
     [](FuzzedDataProvider &) {
         fillsOrLeaves(sizeof(SELAllocInfo), 0xFFFF,
                       [](uint8_t *p) { return API_GetSELAllocInfo(reinterpret_cast<SELAllocInfo *>(p)); });
     }},
    {"API_GetFirstSEL",
     [](FuzzedDataProvider &) {
         Area record(sizeof(SELRecord));
         API_GetFirstSEL(record.as<SELRecord>());
     }},
    {"API_GetNextSEL",
     [](FuzzedDataProvider &in) {
         Area record(sizeof(SELRecord));
         API_GetNextSEL(in.ConsumeIntegral<uint16_t>(), record.as<SELRecord>());
     }},
    {"API_AddSELRecord",
     [](FuzzedDataProvider &) {
         Area record(sizeof(SELRecord));
         API_AddSELRecord(record.as<SELRecord>());
         HRX_FUZZ_CHECK(record.untouched());
     }},
    {"API_ClearSELRepository",
     [](FuzzedDataProvider &) {
         passOrFail(API_ClearSELRepository, {0, 0xFFFF});
     }},
    {"API_ReadSELReverse",
     [](FuzzedDataProvider &) {
         Area request(6), response(IPMI_MSG_PAYLOAD_MAX);
         const int32_t rc = API_ReadSELReverse(request.get(), response.get());
         // A successful read reports at least one byte and never more than the response area
         // holds.
         HRX_FUZZ_CHECK(rc == -1 || (rc >= 1 && uint32_t(rc) <= IPMI_MSG_PAYLOAD_MAX));
     }},
    {"API_GetSDRRepositoryInfo",
     [](FuzzedDataProvider &) {
         fillsOrLeaves(sizeof(SDRRepositoryInfo), -1,
                       [](uint8_t *p) { return API_GetSDRRepositoryInfo(reinterpret_cast<SDRRepositoryInfo *>(p)); });
     }},
    {"API_GetSDRAllocInfo",
     [](FuzzedDataProvider &) {
         fillsOrLeaves(sizeof(SDRAllocInfo), -1,
                       [](uint8_t *p) { return API_GetSDRAllocInfo(reinterpret_cast<SDRAllocInfo *>(p)); });
     }},
    {"API_GetNextSDR",
     [](FuzzedDataProvider &in) {
         Area record(kSdrRecordMax);
         uint16_t cursor = in.ConsumeIntegral<uint16_t>();
         const uint16_t before = cursor;
         const int rc = API_GetNextSDR(&cursor, record.get());
         HRX_FUZZ_CHECK(oneOf(rc, {-1, 0, 1}));
         // Failure must leave both the cursor and the record alone, so that the caller can retry
         // from the same place.
         HRX_FUZZ_CHECK(rc != -1 || (cursor == before && record.untouched()));
         // Ties the result to the cursor: 0 requires a cursor of 0, and 1 requires a non-zero one.
         // A result of 1 with cursor 0 would send a caller's loop back to the start.
         HRX_FUZZ_CHECK(rc == -1 || (rc == 0) == (cursor == 0));
     }},
    {"API_GetFirstSDR",
     [](FuzzedDataProvider &) {
         Area record(kSdrRecordMax);
         API_GetFirstSDR(record.get());
     }},
    {"API_AddSDRRecord",
     [](FuzzedDataProvider &in) {
         const uint8_t length = in.ConsumeIntegral<uint8_t>();
         Area record(length);
         API_AddSDRRecord(record.get(), length);
         HRX_FUZZ_CHECK(record.untouched());
     }},
    {"API_DeleteSDRRecord",
     [](FuzzedDataProvider &in) {
         passOrFail([&] { return API_DeleteSDRRecord(in.ConsumeIntegral<uint16_t>()); }, {0, -1});
     }},
    {"API_ClearSDRRepository",
     [](FuzzedDataProvider &) {
         passOrFail(API_ClearSDRRepository, {0, -1});
     }},
    {"API_GetSensorSDR",
     [](FuzzedDataProvider &in) {
         const uint8_t *sdr = API_GetSensorSDR(in.ConsumeIntegral<uint8_t>());
         // Whatever record was found, 255 bytes must be readable at the returned address.
         if (sdr)
             readAll(sdr, 255);
     }},
    {"API_GetSensorNum",
     [](FuzzedDataProvider &in) {
         const std::string name = in.ConsumeRandomLengthString(40);
         // The function gets a writable heap copy of its own. strdup stops at the first zero byte,
         // so the name may be shorter than the string drawn.
         char *copy = strdup(name.c_str());
         API_GetSensorNum(copy);
         free(copy);
     }},
    {"API_GetSensorName",
     [](FuzzedDataProvider &in) {
         const char *name = API_GetSensorName(in.ConsumeIntegral<uint8_t>());
         if (name)
             readAll(reinterpret_cast<const uint8_t *>(name), strlen(name) + 1);
     }},
    {"API_GetSensorThresholds",
     [](FuzzedDataProvider &in) {
         const uint8_t sensor = in.ConsumeIntegral<uint8_t>();
         fillsOrLeaves(sizeof(SensorThresholdsRes), -1, [&](uint8_t *p) {
             return API_GetSensorThresholds(sensor, reinterpret_cast<SensorThresholdsRes *>(p));
         });
     }},
    {"API_GetSensorReading",
     [](FuzzedDataProvider &in) {
         const uint8_t sensor = in.ConsumeIntegral<uint8_t>();
         fillsOrLeaves(sizeof(SensorReadingRes), -1, [&](uint8_t *p) {
             return API_GetSensorReading(sensor, reinterpret_cast<SensorReadingRes *>(p));
         });
     }},
    {"API_GetFRUDeviceSize", [](FuzzedDataProvider &in) { API_GetFRUDeviceSize(in.ConsumeIntegral<uint8_t>()); }},
    {"API_ReadFRUDevice",
     [](FuzzedDataProvider &in) {
         const uint8_t device = in.ConsumeIntegral<uint8_t>();
         const uint16_t offset = in.ConsumeIntegral<uint16_t>();
         const uint8_t count = in.ConsumeIntegral<uint8_t>();
         Area buffer(count);
         const uint16_t rc = API_ReadFRUDevice(device, offset, count, buffer.get());
         // count is at most 255, so 0xFFFF can't be mistaken for a number of bytes read. A count
         // of 0 allows only 0 or 0xFFFF.
         HRX_FUZZ_CHECK(rc <= count || (rc == 0xFFFF && buffer.untouched()));
     }},
    {"API_WriteFRUDevice",
     [](FuzzedDataProvider &in) {
         const uint8_t device = in.ConsumeIntegral<uint8_t>();
         const uint16_t offset = in.ConsumeIntegral<uint16_t>();
         // Mixes short writes of up to 300 bytes with any 16-bit count, so that small sizes come
         // up often.
         const uint16_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 300)
                                                 : in.ConsumeIntegral<uint16_t>();
         Area data(count);
         API_WriteFRUDevice(device, offset, count, data.get());
         HRX_FUZZ_CHECK(data.untouched());
     }},
    {"API_ReArmSensor",
     [](FuzzedDataProvider &) { fillsOrLeaves(1, -1, [](uint8_t *p) { return API_ReArmSensor(p); }); }},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // FuzzedDataProvider takes integers from the end of the data, so the index comes from the
    // input's last byte. An empty input picks the first entry, API_ExecuteCmd.
    const Call &call = in.PickValueInArray(kCalls);
    // Must come before the run, because the functions send their commands to the handler installed
    // here.
    hrxfuzz::serveInProcess(answerFromInput, &in);
    call.run(in);
    return 0;
}
