// The BMC core's part on the demo board: the segment's owner, and the
// LED and beeper requests that the library leaves in it.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BmcSegment.h"
#include "TaskQueues.h"
#include "Tasks.h"
#include "HRXAPI.h"
#include "hrxhost.h"
#include "hrx/bytes.h"

namespace hrxboard {

namespace {

constexpr size_t kEntry = 11;  // one LED entry or the beep request
constexpr size_t kRegion = BMC_SHM_LED_COUNT * kEntry + kEntry;
constexpr uint8_t kActionOn = 1;
constexpr long kPollNs = 20 * 1000 * 1000;

void show(const char *what, const uint8_t *e)
{
    fprintf(stderr, "bmc-core: %s: action %u (%s), pattern 0x%04x, param 0x%04x\n", what, e[0],
            e[0] == 1 ? "on" : e[0] == 2 ? "off" : "?", hrx::loadMsbFirst16(e + 2), hrx::loadMsbFirst16(e + 4));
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
    hrxsim::makeQueues();
    hrxsim::BmcSegment segment;
    uint8_t *bmc = segment.segment();
    if (!bmc) {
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
    fprintf(stderr, "bmc-core: NVR image loaded from %s, %s and %s\n", NVR_PM_CONFIG_FILE, m_SDRFileName,
            NVR_SEL_FILE);
    announceReady(stateDir, "bmc-core");

    uint8_t seen[kRegion] = {};
    while (!stopRequested()) {
        uint8_t now[kRegion];
        gm_lock_mutex(0, 15000);
        memcpy(now, bmc + BMC_SHM_LED_TABLE, kRegion);
        // A beep is carried out once: the request is then spent.
        if (now[kRegion - kEntry] == kActionOn)
            bmc[BMC_SHM_BEEP_REQUEST] = 0;
        gm_unlock_mutex(0);

        for (unsigned led = 0; led < BMC_SHM_LED_COUNT; led++) {
            const uint8_t *entry = now + led * kEntry;
            if (memcmp(entry, seen + led * kEntry, kEntry) != 0) {
                char what[16];
                snprintf(what, sizeof what, "LED %u", led);
                show(what, entry);
            }
        }
        if (now[kRegion - kEntry] == kActionOn)
            show("beep", now + kRegion - kEntry);
        now[kRegion - kEntry] = 0;
        memcpy(seen, now, kRegion);
        struct timespec ts = {0, kPollNs};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

}  // namespace hrxboard
