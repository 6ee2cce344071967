/* libHRXAPI: SDR repository access and sensor lookup. */
#ifndef HRXAPI_SDR_H
#define HRXAPI_SDR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
