/* libHRXAPI: the sensor monitor's control table and the sensor read test. */
#ifndef HRXAPI_SENSOR_H
#define HRXAPI_SENSOR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
