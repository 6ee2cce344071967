/* Sets the demo board's power restore policy (byte 50 of its PM
 * configuration: 0 stays off, 1 powers on, 2 the last state) and makes
 * it last across a restart of the BMC. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <HRXAPI.h>

#define POWER_RESTORE_POLICY 50

int main(int argc, char **argv)
{
    static const uint8_t zeros[NVR_PM_CONFIG_SIZE];
    static uint8_t file[NVR_PM_CONFIG_SIZE];
    unsigned policy = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 0) : 1;
    uint8_t *pm;

    InitSharedMemNVR(); /* the image that the BMC core loaded (InitNVR) */
    pm = API_GetPMConfig();
    if (!pm || memcmp(pm, zeros, sizeof zeros) == 0) {
        fprintf(stderr, "pm_config: the NVR image is not loaded\n");
        return 1;
    }
    pm[POWER_RESTORE_POLICY] = (uint8_t)policy;
    /* The whole configuration, not byte 50 alone: the flush computes the
     * new checksum into bytes 6 to 9 of the image, and a range without
     * them would leave the file's old checksum beside its new data. */
    if (API_FlushPMConfig(pm, NVR_PM_CONFIG_SIZE) != 0) {
        fprintf(stderr, "pm_config: the flush failed\n");
        return 1;
    }
    if (API_ReadNVR(NVR_PM_CONFIG_FILE, 0, NVR_PM_CONFIG_SIZE, file) != NVR_PM_CONFIG_SIZE ||
        memcmp(file, pm, sizeof file) != 0) {
        fprintf(stderr, "pm_config: %s is not the image\n", NVR_PM_CONFIG_FILE);
        return 1;
    }
    printf("power restore policy %u, in %s with its checksum\n", policy, NVR_PM_CONFIG_FILE);
    return 0;
}
