/* libHRXAPI: LED and beeper requests, and a blocking delay. */
#ifndef HRXAPI_INDICATOR_H
#define HRXAPI_INDICATOR_H

#include "hrxapi/core.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One LED entry of BmcSharedMem's LED table, and the beep request, which
 * the BMC core carries out. Pattern and Param are MSB first on every
 * host: read and write them byte by byte.
 */
typedef struct __attribute__((packed)) IndicatorRequest {
    uint8_t Action;      /* 1 = on, 2 = off */
    uint8_t LedNum;      /* the entry's index; the beep request's is the BMC core's */
    uint8_t Pattern[2];  /* u16, MSB first */
    uint8_t Param[2];    /* u16, MSB first */
    uint8_t Reserved;    /* 0 in every request */
    uint8_t Reserved2[4];/* u32, 0 in every request */
} IndicatorRequest;

HRX_STATIC_ASSERT(sizeof(IndicatorRequest) == 11, "IndicatorRequest is 11 bytes");
HRX_STATIC_ASSERT(offsetof(IndicatorRequest, LedNum) == 1, "LedNum at 1");
HRX_STATIC_ASSERT(offsetof(IndicatorRequest, Pattern) == 2, "Pattern at 2");
HRX_STATIC_ASSERT(offsetof(IndicatorRequest, Param) == 4, "Param at 4");
HRX_STATIC_ASSERT(offsetof(IndicatorRequest, Reserved) == 6, "Reserved at 6");
HRX_STATIC_ASSERT(offsetof(IndicatorRequest, Reserved2) == 7, "Reserved2 at 7");
HRX_STATIC_ASSERT(BMC_SHM_LED_TABLE + BMC_SHM_LED_COUNT * sizeof(IndicatorRequest) == BMC_SHM_BEEP_REQUEST,
                  "the beep request follows the LED table");

/*
 * The LED and beeper functions hold the host's global mutex 0 (wait
 * limit 15000) around every access to the entries, and attach
 * BmcSharedMem for each call and detach it before they return. When it
 * cannot be attached they log SHM_GET's two DBG_SYS_ERROR lines, with
 * the source path "API/MiscAPI", and touch nothing; they log nothing
 * else.
 */

/*
 * Requests LED led (0 to 47) on with pattern and param, or off when
 * pattern is 0. 0 when the entry was written; 0xFF when led is 48 or
 * more (nothing touched) or BmcSharedMem can't be attached.
 */
HRX_EXPORT int API_GlowLED(uint8_t led, uint16_t pattern, uint16_t param);

/*
 * 1 when LED led's entry asks for on, else 0 (also for led 48 or more
 * and when BmcSharedMem can't be attached).
 */
HRX_EXPORT int API_GetLEDEnabled(uint8_t led);

/*
 * LED led's pattern, 0 to 65535; 0 for led 48 or more and when
 * BmcSharedMem can't be attached.
 */
HRX_EXPORT int API_GetLEDPattern(uint8_t led);

/*
 * Requests a beep with the values pattern and param (the entry's LedNum
 * byte is left alone). 0, or 0xFF when BmcSharedMem can't be attached.
 */
HRX_EXPORT int API_GenerateBeep(uint16_t pattern, uint8_t param);

/*
 * Blocks the calling thread for 3600 * hours + 60 * minutes + seconds
 * whole seconds; a signal that the thread handles ends the wait early.
 * Always 0; logs nothing.
 */
HRX_EXPORT int API_OSTimeDelayHMSM(uint8_t hours, uint8_t minutes, uint8_t seconds);

#ifdef __cplusplus
}
#endif

#endif
