/* libHRXAPI: FRU device access. */
#ifndef HRXAPI_FRU_H
#define HRXAPI_FRU_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
