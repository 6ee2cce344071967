// The BMC core's loop on the demo board: it owns the segment and shows
// the LED and beeper requests that the library leaves in it.
#include "BmcCore.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BmcSegment.h"
#include "HRXAPI.h"
#include "QueueFifos.h"
#include "Tasks.h"
#include "hrxhost.h"
#include "hrxipmi/bytes.h"

namespace hrxboard {

namespace {

constexpr long kPollNs = 20 * 1000 * 1000;

using hrxbmc::BmcSegment;

void show(const char *what, const IndicatorRequest &e)
{
    fprintf(stderr, "bmc-core: %s: action %u (%s), pattern 0x%04x, param 0x%04x\n", what, e.Action,
            e.Action == BmcSegment::kActionOn    ? "on"
            : e.Action == BmcSegment::kActionOff ? "off"
                                                 : "?",
            hrxipmi::loadMsbFirst16(e.Pattern), hrxipmi::loadMsbFirst16(e.Param));
}

// The library's debug lines, in the task's log as lines of their own.
void showLibraryLine(int, const char *line, void *)
{
    const size_t n = strlen(line);
    fprintf(stderr, "bmc-core: library: %s%s", line, n && line[n - 1] == '\n' ? "" : "\n");
}

}  // namespace

int runBmcCore(const std::string &stateDir, uint32_t handlerPid)
{
    hrxbmc::makeQueueFifos();
    BmcSegment segment;
    if (!segment.segment()) {
        perror("bmc-core: BmcSharedMem");
        return 1;
    }
    segment.setHandlerHostPid(handlerPid);
    fprintf(stderr, "bmc-core: BmcSharedMem created, message handler pid %u\n", handlerPid);
    // As a board's BMC core does at start: the tools and the porting code
    // then find the configuration, SDR and SEL images loaded.
    hrxhost_set_debug_sink(showLibraryLine, nullptr);
    setenv("HRX_DEBUG", "off", 1);
    InitNVR();
    if (!API_GetPMConfig()) {
        fprintf(stderr, "bmc-core: the NVR image can't be attached\n");
        return 1;
    }
    fprintf(stderr, "bmc-core: NVR image loaded from %s, %s and %s\n", NVR_PM_CONFIG_FILE, m_SDRFileName, NVR_SEL_FILE);
    announceReady(stateDir, "bmc-core");

    BmcSegment::Indicators seen = {};
    while (!stopRequested()) {
        const BmcSegment::Indicators now = segment.takeIndicators();
        for (unsigned led = 0; led < BMC_SHM_LED_COUNT; led++) {
            if (memcmp(&now.led[led], &seen.led[led], sizeof now.led[led]) != 0) {
                char what[16];
                snprintf(what, sizeof what, "LED %u", led);
                show(what, now.led[led]);
            }
        }
        if (now.beep.Action == BmcSegment::kActionOn)
            show("beep", now.beep);
        seen = now;
        struct timespec ts = {0, kPollNs};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

}  // namespace hrxboard
