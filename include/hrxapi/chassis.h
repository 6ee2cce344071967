/* libHRXAPI: chassis control, restart cause and identification. */
#ifndef HRXAPI_CHASSIS_H
#define HRXAPI_CHASSIS_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
