/* libHRXAPI: everything that porting code needs. C and C++. */
#ifndef HRXAPI_H
#define HRXAPI_H

#include "hrxapi/host.h"
#include "hrxapi/core.h"
#include "hrxapi/chassis.h"
#include "hrxapi/event.h"
#include "hrxapi/device.h"
#include "hrxapi/sel.h"
#include "hrxapi/sdr.h"
#include "hrxapi/fru.h"
#include "hrxapi/sensor.h"
#include "hrxapi/nvr.h"
#include "hrxapi/indicator.h"

#endif
