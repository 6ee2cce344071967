// Porting-code access to the BMC core's segment, and the small helpers
// that need no IPMI exchange.
#include "hrxapi/core.h"

namespace {

constexpr char kSource[] = "API/MiscAPI";

}  // namespace

void *API_GetBMCSharedMem(void)
{
    return SHM_GET(BMC_SHM_KEY, BMC_SHM_SIZE, kSource, __LINE__);
}
