// The sensor monitor of the demo board: one SensorInfo record per sensor
// of the SDR repository, its Reading fed from the engine's readings,
// which it asks the message handler for, as any task of the board may:
// with Get Sensor Reading records whose replies come to its own queue.
#include "SensorMonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "OwnQueue.h"
#include "SensorSegment.h"
#include "Tasks.h"
#include "hrxdecode.h"
#include "hrxipmi/ipmi.h"
#include "hrxipmi/sdr.h"

namespace hrxboard {

namespace {

// Sensor numbers of the full and compact records, a compact record
// standing for each sensor that it shares.
std::vector<uint8_t> sensorsOf(const std::vector<uint8_t> &sdrs)
{
    std::vector<uint8_t> numbers;
    for (size_t at = 0; at + hrxipmi::kSdrHeaderSize <= sdrs.size();) {
        const uint8_t *r = &sdrs[at];
        const size_t size = hrxipmi::sdrRecordSize(r);
        if (at + size > sdrs.size())
            break;
        unsigned type, first;
        if (hrxdecode_sdr_field(r, size, HRXDECODE_SDR_RECORD_TYPE, &type) == 0 &&
            (type == hrxipmi::kSdrFullSensor || type == hrxipmi::kSdrCompactSensor) &&
            hrxdecode_sdr_field(r, size, HRXDECODE_SDR_SENSOR_NUMBER, &first) == 0) {
            const unsigned count = hrxdecode_sdr_share_count(r, size);
            for (unsigned i = 0; i < count && first + i <= 0xFF; i++)
                numbers.push_back(uint8_t(first + i));
        }
        at += size;
    }
    return numbers;
}

constexpr char kReplyQueue[] = "/var/SensorMonQ";
static_assert(sizeof kReplyQueue <= sizeof(IpmiMsg::ReplyQueue), "the reply queue's name fits the record");
// The message handler answers within about 2 s even when the engine is
// silent (0xC3).
constexpr int kReplyWaitMs = 4000;
// What else the monitor does while it waits, this often: a request that
// the message handler dropped (one that restarted) holds nothing up.
constexpr int kMeanwhileMs = 200;

class MessageHandler {
public:
    bool open()
    {
        requests_ = ::open(HRX_MSGHNDLR_Q, O_RDWR | O_CLOEXEC);
        if (requests_ < 0)
            perror(HRX_MSGHNDLR_Q);
        replies_ = openOwnQueue(kReplyQueue);
        return requests_ >= 0 && replies_ >= 0;
    }

    // Get Sensor Reading: the response bytes (completion code first), or
    // none when no reply came in time. meanwhile runs at least every
    // kMeanwhileMs of the wait.
    template <typename Meanwhile>
    size_t reading(uint8_t sensor, uint8_t *response, size_t capacity, Meanwhile meanwhile)
    {
        msg_.MsgType = 1;
        msg_.Channel = 0x0F;
        memset(msg_.ReplyQueue, 0, sizeof msg_.ReplyQueue);
        memcpy(msg_.ReplyQueue, kReplyQueue, sizeof kReplyQueue);
        msg_.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetSensorReading);
        msg_.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetSensorReading);
        msg_.Origin = 0x20;
        msg_.Length = 1;
        msg_.Payload[0] = sensor;
        // The message handler hands back the header as it came: a number
        // in its spare bytes tells this request's reply from a late one.
        const uint32_t tag = ++requestCount_;
        memcpy(msg_.Reserved, &tag, sizeof tag);
        if (PostMsg(&msg_, requests_) != 0)
            return 0;
        for (int waited = 0;;) {
            if (GetMsg(&msg_, replies_, kMeanwhileMs) != 0) {
                waited += kMeanwhileMs;
                if (errno != ETIMEDOUT || waited >= kReplyWaitMs)
                    return 0;
                meanwhile();
                continue;
            }
            uint32_t seen;
            memcpy(&seen, msg_.Reserved, sizeof seen);
            if (seen == tag && msg_.Cmd == hrxipmi::numberOf(hrxipmi::kCmdGetSensorReading))
                break;
        }
        const size_t n = msg_.Length < capacity ? msg_.Length : capacity;
        memcpy(response, msg_.Payload, n);
        return n;
    }

private:
    int requests_ = -1, replies_ = -1;
    uint32_t requestCount_ = 0;
    IpmiMsg msg_;
};

}  // namespace

int runSensorMonitor(const std::string &stateDir, const std::string &sdrFile, unsigned periodMs)
{
    static MessageHandler handler;
    if (!handler.open())
        return 1;
    std::ifstream in(sdrFile, std::ios::binary);
    const std::vector<uint8_t> sdrs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> sensors = sensorsOf(sdrs);

    hrxbmc::SensorSegment monitor;
    for (uint8_t n : sensors)
        monitor.addSensor(n, SENSOR_READING_NONE);
    monitor.globalScanEnable() = 1;
    fprintf(stderr, "sensor-monitor: SensorSharedMem created with %zu sensors from %s\n", sensors.size(),
            sdrFile.c_str());

    // A re-initialisation request starts the sensor afresh: taken at each
    // round and while a reading is waited for.
    const auto reinitialise = [&] {
        for (uint8_t n : sensors) {
            SensorInfo &info = monitor.info(n);
            if (info.State & SENSOR_STATE_REINIT) {
                info.Reading = SENSOR_READING_NONE;
                info.State &= uint8_t(~SENSOR_STATE_REINIT);
                fprintf(stderr, "sensor-monitor: sensor 0x%02x re-initialised\n", n);
            }
        }
    };
    bool first = true;
    while (!stopRequested()) {
        reinitialise();
        for (uint8_t n : sensors) {
            SensorInfo &info = monitor.info(n);
            if (!monitor.globalScanEnable() || !(info.State & SENSOR_STATE_SCANNING) ||
                (info.InternalScan & SENSOR_INTERNAL_SCAN_OFF))
                continue;
            uint8_t reply[8];
            const size_t got = handler.reading(n, reply, sizeof reply, reinitialise);
            // No answer at all: the engine is silent, so the round ends
            // here rather than queue request after request behind it.
            if (got == 0 || reply[0] == hrxipmi::kCcTimeout)
                break;
            if (got < 3 || reply[0] != 0 || (reply[2] & hrxipmi::kReadingUnavailable) ||
                !(reply[2] & hrxipmi::kSensorScanningEnabled))
                continue;
            if (info.Reading == SENSOR_READING_NONE)
                fprintf(stderr, "sensor-monitor: sensor 0x%02x first reading 0x%02x\n", n, reply[1]);
            info.Reading = reply[1];
        }
        if (first) {
            announceReady(stateDir, "sensor-monitor");
            first = false;
        }
        struct timespec ts = {time_t(periodMs / 1000), long(periodMs % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
    }
    monitor.remove();
    return 0;
}

}  // namespace hrxboard
