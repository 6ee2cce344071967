// What the library leaves in the other tasks' segments and queues, over
// whatever those hold: the LED table and the beep request in
// BmcSharedMem (the segment there or not), the sensor monitor's control
// records and scanning flag in SensorSharedMem (records, counts and
// flags of any value, as a faulty monitor could leave them), and the
// one-way records to the PEF task (its queue there, missing or full) and
// to the chassis-control task. Each call changes exactly the bytes it
// names and no other, and its result says what it did.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "BmcSegment.h"
#include "HRXAPI.h"
#include "HandlerHost.h"
#include "QueueFifos.h"
#include "SensorSegment.h"
#include "hrxhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kEntry = sizeof(IndicatorRequest);
constexpr size_t kIndicatorsEnd = BMC_SHM_BEEP_REQUEST + kEntry;

std::unique_ptr<hrxbmc::BmcSegment> bmc;
hrxbmc::SensorSegment *sensors;
size_t debugLines;

void countLine(int, const char *, void *)
{
    debugLines++;
}

// Mutex 0 is free: another process could take it at once.
bool mutexFree()
{
    if (gm_lock_mutex(0, 100) != 0)
        return false;
    gm_unlock_mutex(0);
    return true;
}

// Attachments of BmcSharedMem (the owner's own among them).
int bmcAttachments()
{
    struct shmid_ds ds;
    const int id = shmget(BMC_SHM_KEY, 0, 0);
    return id != -1 && shmctl(id, IPC_STAT, &ds) == 0 ? int(ds.shm_nattch) : 0;
}

// Fills the LED table and the beep request with the fuzzer's bytes, as
// the BMC core and other tasks may have left them.
void fillIndicators(FuzzedDataProvider &in, uint8_t *segment)
{
    const Bytes bytes = in.ConsumeBytes<uint8_t>(kIndicatorsEnd - BMC_SHM_LED_TABLE);
    memset(segment + BMC_SHM_LED_TABLE, in.ConsumeIntegral<uint8_t>(), kIndicatorsEnd - BMC_SHM_LED_TABLE);
    std::copy(bytes.begin(), bytes.end(), segment + BMC_SHM_LED_TABLE);
}

// An entry as a request writes it.
Bytes request(uint8_t action, uint8_t ledNum, uint16_t pattern, uint16_t param)
{
    return {action, ledNum, uint8_t(pattern >> 8), uint8_t(pattern), uint8_t(param >> 8), uint8_t(param), 0, 0, 0,
            0,      0};
}

void indicators(FuzzedDataProvider &in)
{
    // Now and then the BMC core has gone: its segment with it.
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
        bmc.reset();
    else if (!bmc || !bmc->segment())
        bmc = std::make_unique<hrxbmc::BmcSegment>();
    uint8_t *segment = bmc ? bmc->segment() : nullptr;
    if (segment)
        fillIndicators(in, segment);
    const Bytes before = segment ? Bytes(segment, segment + BMC_SHM_SIZE) : Bytes();
    const uint8_t led = in.ConsumeIntegral<uint8_t>();
    const uint16_t pattern = in.ConsumeIntegral<uint16_t>(), param = in.ConsumeIntegral<uint16_t>();
    const bool inRange = led < BMC_SHM_LED_COUNT;
    const size_t entry = BMC_SHM_LED_TABLE + kEntry * led;
    Bytes expected = before;
    int rc = 0;
    debugLines = 0;
    const int call = in.ConsumeIntegralInRange<int>(0, 3);
    switch (call) {
    case 0:
        rc = API_GlowLED(led, pattern, param);
        HRX_FUZZ_CHECK(rc == (segment && inRange ? 0 : 0xFF));
        if (segment && inRange) {
            const Bytes written = request(pattern ? 1 : 2, led, pattern, param);
            std::copy(written.begin(), written.end(), expected.begin() + entry);
        }
        break;
    case 1:
        rc = API_GenerateBeep(pattern, uint8_t(param));
        HRX_FUZZ_CHECK(rc == (segment ? 0 : 0xFF));
        if (segment) {
            Bytes written = request(1, before[BMC_SHM_BEEP_REQUEST + 1], pattern, uint8_t(param));
            std::copy(written.begin(), written.end(), expected.begin() + BMC_SHM_BEEP_REQUEST);
        }
        break;
    case 2:
        rc = API_GetLEDEnabled(led);
        HRX_FUZZ_CHECK(rc == (segment && inRange && before[entry] == 1 ? 1 : 0));
        break;
    default:
        rc = API_GetLEDPattern(led);
        HRX_FUZZ_CHECK(rc == (segment && inRange ? before[entry + 2] << 8 | before[entry + 3] : 0));
        break;
    }
    // A missing segment is logged, two lines (an LED out of range never
    // gets that far); the call leaves no attachment and mutex 0 free.
    const bool attaches = inRange || call == 1;
    HRX_FUZZ_CHECK(debugLines == (!segment && attaches ? 2u : 0u));
    if (segment)
        HRX_FUZZ_CHECK(Bytes(segment, segment + BMC_SHM_SIZE) == expected);
    HRX_FUZZ_CHECK(mutexFree());
    HRX_FUZZ_CHECK(bmcAttachments() == (segment ? 1 : 0));
}

// ---- The sensor monitor's control table ---------------------------------------

void sensorTable(FuzzedDataProvider &in)
{
    uint8_t *segment = sensors->segment();
    const uint8_t sensor = in.ConsumeIntegral<uint8_t>();
    SensorInfo &info = sensors->info(sensor);
    // The record as the monitor left it, every byte the fuzzer's.
    const Bytes record = in.ConsumeBytes<uint8_t>(sizeof info);
    memset(&info, in.ConsumeIntegral<uint8_t>(), sizeof info);
    std::copy(record.begin(), record.end(), reinterpret_cast<uint8_t *>(&info));
    if (in.ConsumeBool())
        info.Present = in.ConsumeBool();
    sensors->globalScanEnable() = in.ConsumeIntegral<uint8_t>();
    const Bytes before(segment, segment + SENSOR_SHM_SIZE);
    const bool present = info.Present != 0;
    const uint8_t value = in.ConsumeIntegral<uint8_t>();
    Bytes expected = before;
    const size_t at = size_t(sensor) * SENSOR_INFO_SIZE;
    uint8_t &state = expected[at + offsetof(SensorInfo, State)];
    uint8_t &internal = expected[at + offsetof(SensorInfo, InternalScan)];
    const int result = present ? 0 : -1;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        HRX_FUZZ_CHECK(API_ReInitSensor(sensor) == result);
        if (present)
            state |= SENSOR_STATE_REINIT;
        break;
    case 1:
        HRX_FUZZ_CHECK(API_SetSensorScanning(sensor, value) == result);
        if (present)
            state = value ? state | SENSOR_STATE_SCANNING : state & ~SENSOR_STATE_SCANNING;
        break;
    case 2:
        HRX_FUZZ_CHECK(API_SetSensorInternalScanning(sensor, value) == result);
        if (present)
            internal = value ? internal & ~SENSOR_INTERNAL_SCAN_OFF : internal | SENSOR_INTERNAL_SCAN_OFF;
        break;
    case 3:
        HRX_FUZZ_CHECK(API_SetSensorState(sensor, value) == result);
        if (present)
            state = value;
        break;
    case 4: {
        // The live record, through the library's own attachment.
        SensorInfo *live = API_GetSensorInfo(sensor);
        HRX_FUZZ_CHECK((live != nullptr) == present);
        if (live) {
            HRX_FUZZ_CHECK(memcmp(live, &info, sizeof info) == 0);
            live->Monitor4[0] ^= 0xFF;
            HRX_FUZZ_CHECK(info.Monitor4[0] == uint8_t(~before[at + offsetof(SensorInfo, Monitor4)]));
            live->Monitor4[0] ^= 0xFF;
        }
        break;
    }
    case 5: {
        const int global = in.ConsumeIntegral<int>();
        HRX_FUZZ_CHECK(API_GlobalSensorScanningEnable(global) == 0);
        expected[SENSOR_SHM_GLOBAL_SCAN] = uint8_t(global);
        break;
    }
    case 6: HRX_FUZZ_CHECK(API_GetGlobalSensorScanningEnable() == before[SENSOR_SHM_GLOBAL_SCAN]); break;
    default: {
        // Any kind, any count the monitor left: a full list (or one that
        // claims more than it holds) takes nothing.
        static const int kKinds[] = {0, 1, 2, 3, -1, 0x101};
        const int kind = in.PickValueInArray(kKinds);
        const uint32_t callback = in.ConsumeIntegral<uint32_t>();
        const size_t counts[] = {offsetof(SensorInfo, CallbackCount0), offsetof(SensorInfo, CallbackCount1),
                                 offsetof(SensorInfo, CallbackCount2)};
        const size_t lists[] = {offsetof(SensorInfo, Callbacks0), offsetof(SensorInfo, Callbacks1),
                                offsetof(SensorInfo, Callbacks2)};
        const int rc = API_RegSensorCB(sensor, callback, kind);
        if (!present) {
            HRX_FUZZ_CHECK(rc == -1);
            break;
        }
        if (kind < 0 || kind > 2) {
            HRX_FUZZ_CHECK(rc == 0);
            break;
        }
        const uint8_t count = before[at + counts[kind]];
        if (count >= SENSOR_CALLBACK_MAX) {
            HRX_FUZZ_CHECK(rc == -1);
            break;
        }
        HRX_FUZZ_CHECK(rc == 0);
        expected[at + counts[kind]] = uint8_t(count + 1);
        memcpy(&expected[at + lists[kind] + 4 * count], &callback, 4);
        break;
    }
    }
    HRX_FUZZ_CHECK(Bytes(segment, segment + SENSOR_SHM_SIZE) == expected);
}

// ---- One-way records to the PEF and chassis-control tasks ------------------------

// Takes the records waiting in a queue.
std::vector<IpmiMsg> drain(int fd)
{
    std::vector<IpmiMsg> records;
    static IpmiMsg msg;
    int waiting = 0;
    while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 && GetMsg(&msg, fd, 100) == 0)
        records.push_back(msg);
    HRX_FUZZ_CHECK(waiting == 0);
    return records;
}

bool headerIsZeroBut(const IpmiMsg &msg, uint32_t type, uint8_t cmd)
{
    IpmiMsg header = {};
    header.MsgType = type;
    header.Cmd = cmd;
    header.Length = msg.Length;
    return memcmp(&header, &msg, IPMI_MSG_HEADER_SIZE) == 0;
}

// Quiet while the library reports a queue that can't be opened (perror).
class QuietStderr {
public:
    QuietStderr() : saved_(dup(2))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr()
    {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

void taskMessages(FuzzedDataProvider &in)
{
    hrxbmc::makeQueueFifos();
    const int pef = open(HRX_PEFTASK_Q, O_RDWR | O_NONBLOCK);
    const int chassis = open(HRX_CHASSISCTRL_Q, O_RDWR | O_NONBLOCK);
    HRX_FUZZ_CHECK(pef != -1 && chassis != -1);
    drain(pef);
    drain(chassis);
    if (in.ConsumeBool()) {
        Bytes alert = in.ConsumeBytes<uint8_t>(16);
        alert.resize(16, 0x11);
        const uint8_t code = in.ConsumeIntegral<uint8_t>();
        // The PEF task's queue: there, full up to a point, or missing.
        const int how = in.ConsumeIntegralInRange<int>(0, 3);
        size_t filled = 0;
        if (how == 1) {
            const Bytes junk(in.ConsumeIntegralInRange<size_t>(1, 70000), 0x33);
            for (ssize_t n; filled < junk.size() && (n = write(pef, junk.data(), junk.size() - filled)) > 0;)
                filled += size_t(n);
        } else if (how == 2) {
            unlink(HRX_PEFTASK_Q);
        }
        int pipeSize = 0;
        ioctl(pef, FIONREAD, &pipeSize);
        debugLines = 0;
        uint16_t rc;
        {
            QuietStderr quiet;
            rc = API_SendLANAlert(alert.data(), code);
        }
        if (how == 2) {
            HRX_FUZZ_CHECK(rc == 0xFFFF && debugLines == 1);
        } else if (how == 1) {
            // Whole or not at all: the junk, then the record or nothing.
            int after = 0;
            ioctl(pef, FIONREAD, &after);
            HRX_FUZZ_CHECK(size_t(after) ==
                           (rc == 0 ? size_t(pipeSize) + 8 + IPMI_MSG_HEADER_SIZE + 16 : size_t(pipeSize)));
            uint8_t discard[4096];
            while (read(pef, discard, sizeof discard) > 0) {
            }
        } else {
            HRX_FUZZ_CHECK(rc == 0);
            const std::vector<IpmiMsg> got = drain(pef);
            HRX_FUZZ_CHECK(got.size() == 1);
            HRX_FUZZ_CHECK(headerIsZeroBut(got[0], 1, code) && got[0].Length == 16);
            HRX_FUZZ_CHECK(memcmp(got[0].Payload, alert.data(), 16) == 0);
        }
    } else {
        const uint8_t cause = in.ConsumeIntegral<uint8_t>(), detail = in.ConsumeIntegral<uint8_t>();
        // PostMsg waits for room: the chassis-control queue is there and
        // empty, or missing.
        const bool missing = in.ConsumeIntegralInRange<int>(0, 3) == 0;
        if (missing)
            unlink(HRX_CHASSISCTRL_Q);
        debugLines = 0;
        int rc;
        {
            QuietStderr quiet;
            rc = API_OnSetRestartCause(cause, detail);
        }
        HRX_FUZZ_CHECK(rc == 0);
        const std::vector<IpmiMsg> got = drain(chassis);
        if (missing) {
            HRX_FUZZ_CHECK(got.empty() && debugLines == 1);
        } else {
            HRX_FUZZ_CHECK(got.size() == 1 && debugLines == 0);
            HRX_FUZZ_CHECK(headerIsZeroBut(got[0], 4, 0) && got[0].Length == 2);
            HRX_FUZZ_CHECK(got[0].Payload[0] == cause && got[0].Payload[1] == detail);
        }
    }
    close(pef);
    close(chassis);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HRX_DEBUG", "off", 1);
    hrxhost_set_debug_sink(countLine, nullptr);
    bmc = std::make_unique<hrxbmc::BmcSegment>();
    sensors = new hrxbmc::SensorSegment;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static void (*const kCalls[])(FuzzedDataProvider &) = {indicators, sensorTable, taskMessages};
    in.PickValueInArray(kCalls)(in);
    return 0;
}
