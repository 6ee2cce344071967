/* libHRXAPI: LED and beeper requests, and a blocking delay. */
#ifndef HRXAPI_INDICATOR_H
#define HRXAPI_INDICATOR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
