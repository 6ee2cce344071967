/* libHRXAPI: device queries. */
#ifndef HRXAPI_DEVICE_H
#define HRXAPI_DEVICE_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
