// Porting-code access to the BMC core's segment, and the functions that
// need no IPMI exchange: chassis identification, the non-volatile file
// wrappers, LEDs, the beeper and the delay.
#include "hrxapi/chassis.h"
#include "hrxapi/core.h"

namespace {

constexpr char kSource[] = "API/MiscAPI";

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

// ---- LEDs, beeper and delay --------------------------------------------------
