/* libHRXAPI: non-volatile files, checksums, SDR file selection and the NVR image. */
#ifndef HRXAPI_NVR_H
#define HRXAPI_NVR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
