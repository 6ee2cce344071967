/* libHRXAPI: platform events, LAN alerts and the alert test. */
#ifndef HRXAPI_EVENT_H
#define HRXAPI_EVENT_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
