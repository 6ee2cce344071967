// Platform identity from the settings, and the porting hooks that a
// board replaces with its own (they are weak).
#include <stdlib.h>
#include <string.h>

#include "hrxhost.h"
#include "hrxshared/logline.h"

namespace {

constexpr char kSource[] = "host/platform";

// What the default porting hooks log.
constexpr struct {
    hrxshared::LogLine chassisIdentify{DBG_NOTICE, "[%s:%d]chassis identify %u\n"};
} kLog;

constexpr size_t kPlatformNameSize = 40;

int setting(const char *name, int fallback)
{
    const char *value = getenv(name);
    return value ? int(strtol(value, nullptr, 0)) : fallback;
}

}  // namespace

extern "C" int get_platformid(char *name)
{
    const char *value = getenv("HRX_PLATFORM_NAME");
    strncpy(name, value ? value : "HRX", kPlatformNameSize - 1);
    name[kPlatformNameSize - 1] = '\0';
    return 0;
}

extern "C" int get_platformid_ix(void)
{
    return setting("HRX_PLATFORM_INDEX", 0);
}

extern "C" __attribute__((weak)) int HRX_ChassisIdentify(uint8_t value)
{
    HRX_LOG(kLog.chassisIdentify, value);
    return 0;
}

// The default board has no averaging of its own: the value is the average.
extern "C" __attribute__((weak)) int HRX_SensorAverage(uint8_t, int value, uint8_t *)
{
    return value;
}

extern "C" __attribute__((weak)) int HRX_IsIOXMPresent(void)
{
    return setting("HRX_IOXM_PRESENT", 0);
}
