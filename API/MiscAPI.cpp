// Porting-code access to the BMC core's segment, and the functions that
// need no IPMI exchange: chassis identification, the non-volatile file
// wrappers, LEDs, the beeper and the delay.
#include <stdint.h>
#include <string.h>
#include <sys/shm.h>
#include <time.h>

#include "LogLine.h"
#include "hrxapi/chassis.h"
#include "hrxapi/core.h"
#include "hrxapi/indicator.h"
#include "hrxapi/nvr.h"
#include "hrxipmi/bytes.h"

namespace {

constexpr char kSource[] = "API/MiscAPI";

// This family's log lines (see LogLine.h: the texts are the interface's).
constexpr struct {
    hrxshared::LogLine flushOutsideImage{DBG_CMD_FAILURE, "[%s:%d]MiscAPI : PM config range outside the image\n"};
    hrxshared::LogLine flushShort{DBG_CMD_FAILURE,
                                  "[%s:%d]MiscAPI : Failed to flush PM config, %d of %u bytes written\n"};
} kLog;

}  // namespace

void *API_GetBMCSharedMem(void)
{
    return SHM_GET(BMC_SHM_KEY, BMC_SHM_SIZE, kSource, __LINE__);
}

// ---- Chassis identification -------------------------------------------------

// The board's porting hook decides what identifying the chassis means.
int API_ChassisIdentify(uint8_t value)
{
    HRX_ChassisIdentify(value);
    return 0;
}

// ---- Non-volatile files and the PM configuration ---------------------------

int API_ReadNVR(const char *name, uint16_t offset, uint16_t length, void *buf)
{
    return ReadWriteNVR(name, buf, offset, length, NVR_READ);
}

int API_WriteNVR(const char *name, uint16_t offset, uint16_t length, void *buf)
{
    return ReadWriteNVR(name, buf, offset, length, NVR_WRITE);
}

uint8_t *API_GetPMConfig(void)
{
    return GetNVRAddr(NVR_PM_CONFIG_OFFSET);
}

// Writes back a range of the image with a fresh checksum: -1 when the
// range is not inside the image (nothing is stamped or written) or when
// fewer bytes than the range reached the file.
int API_FlushPMConfig(const void *start, uint16_t length)
{
    const uint8_t *image = API_GetPMConfig();
    const uintptr_t first = uintptr_t(start), imageStart = uintptr_t(image);
    // Without the image there is no range inside it.
    if (!image || first < imageStart || length > NVR_PM_CONFIG_SIZE ||
        first - imageStart > NVR_PM_CONFIG_SIZE - length) {
        HRX_LOG(kLog.flushOutsideImage);
        return -1;
    }
    CalChksum(image, NVR_PM_CONFIG_SIZE);
    if (!length)
        return 0;
    const auto fileOffset = uint16_t(first - imageStart);
    const int written = ReadWriteNVR(NVR_PM_CONFIG_FILE, const_cast<void *>(start), fileOffset, length, NVR_WRITE);
    if (written != length) {
        HRX_LOG(kLog.flushShort, written > 0 ? written : 0, unsigned(length));
        return -1;
    }
    return 0;
}

// ---- LEDs, beeper and delay --------------------------------------------------

namespace {

constexpr int kIndicatorMutex = 0;
constexpr int kIndicatorMutexWait = 15000;
constexpr int kNotWritten = 0xFF;
constexpr uint8_t kActionOn = 1;
constexpr uint8_t kActionOff = 2;

IndicatorRequest *ledEntry(uint8_t *bmc, uint8_t led)
{
    return reinterpret_cast<IndicatorRequest *>(bmc + BMC_SHM_LED_TABLE + sizeof(IndicatorRequest) * led);
}

void clearReserved(IndicatorRequest *request)
{
    request->Reserved = 0;
    memset(request->Reserved2, 0, sizeof request->Reserved2);
}

// Writers take mutex 0 before they attach BmcSharedMem, readers after;
// both give it back before they detach. Without the segment nothing is
// touched, and the mutex is released wherever it was taken. line is the
// caller's, for the attach's log lines. Null when not attached. (One
// function for the four callers: the attach and its log lines are in
// the library once.)
enum class Access { kRead, kWrite };

__attribute__((noinline)) uint8_t *beginIndicators(Access access, int line)
{
    if (access == Access::kWrite)
        gm_lock_mutex(kIndicatorMutex, kIndicatorMutexWait);
    void *attached = SHM_GET(BMC_SHM_KEY, BMC_SHM_SIZE, kSource, line);
    if (attached == reinterpret_cast<void *>(-1)) {
        if (access == Access::kWrite)
            gm_unlock_mutex(kIndicatorMutex);
        return nullptr;
    }
    if (access == Access::kRead)
        gm_lock_mutex(kIndicatorMutex, kIndicatorMutexWait);
    return static_cast<uint8_t *>(attached);
}

void endIndicators(uint8_t *bmc)
{
    gm_unlock_mutex(kIndicatorMutex);
    shmdt(bmc);
}

}  // namespace

int API_GlowLED(uint8_t led, uint16_t pattern, uint16_t param)
{
    if (led >= BMC_SHM_LED_COUNT)
        return kNotWritten;
    uint8_t *bmc = beginIndicators(Access::kWrite, __LINE__);
    if (!bmc)
        return kNotWritten;
    IndicatorRequest *entry = ledEntry(bmc, led);
    entry->Action = pattern ? kActionOn : kActionOff;
    entry->LedNum = led;
    hrxipmi::storeMsbFirst16(entry->Pattern, pattern);
    hrxipmi::storeMsbFirst16(entry->Param, param);
    clearReserved(entry);
    endIndicators(bmc);
    return 0;
}

int API_GetLEDEnabled(uint8_t led)
{
    if (led >= BMC_SHM_LED_COUNT)
        return 0;
    uint8_t *bmc = beginIndicators(Access::kRead, __LINE__);
    if (!bmc)
        return 0;
    const int enabled = ledEntry(bmc, led)->Action == kActionOn;
    endIndicators(bmc);
    return enabled;
}

int API_GetLEDPattern(uint8_t led)
{
    if (led >= BMC_SHM_LED_COUNT)
        return 0;
    uint8_t *bmc = beginIndicators(Access::kRead, __LINE__);
    if (!bmc)
        return 0;
    const int pattern = hrxipmi::loadMsbFirst16(ledEntry(bmc, led)->Pattern);
    endIndicators(bmc);
    return pattern;
}

// The beep request's LedNum byte is the BMC core's.
int API_GenerateBeep(uint16_t pattern, uint8_t param)
{
    uint8_t *bmc = beginIndicators(Access::kWrite, __LINE__);
    if (!bmc)
        return kNotWritten;
    auto *beep = reinterpret_cast<IndicatorRequest *>(bmc + BMC_SHM_BEEP_REQUEST);
    beep->Action = kActionOn;
    hrxipmi::storeMsbFirst16(beep->Pattern, pattern);
    hrxipmi::storeMsbFirst16(beep->Param, param);
    clearReserved(beep);
    endIndicators(bmc);
    return 0;
}

// One relative sleep: a signal that cuts it short ends the delay early,
// so a task whose stop handler sets a flag can act on it. The time left
// over is not wanted.
int API_OSTimeDelayHMSM(uint8_t hours, uint8_t minutes, uint8_t seconds)
{
    const struct timespec delay = {time_t(3600 * hours + 60 * minutes + seconds), 0};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &delay, nullptr);
    return 0;
}
