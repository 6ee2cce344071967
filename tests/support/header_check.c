/* The public header must compile as C, with its layout checks. */
#include "HRXAPI.h"

size_t hrxtest_c_record_size(void);
size_t hrxtest_c_record_size(void)
{
    return sizeof(IpmiMsg);
}
