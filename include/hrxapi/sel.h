/* libHRXAPI: System Event Log access. */
#ifndef HRXAPI_SEL_H
#define HRXAPI_SEL_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
