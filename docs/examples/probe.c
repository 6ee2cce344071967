/* The board's firmware release and the reading of its sensor 1. */
#include <stdio.h>
#include <HRXAPI.h>

int main(void)
{
    uint8_t info[HRX_RELEASE_INFO_SIZE];
    SensorReadingRes r;
    if (API_ReleaseInfo(info) == 0xFF) {
        fprintf(stderr, "probe: the BMC gave no release information\n");
        return 1;
    }
    printf("firmware %u.%02x\n", info[1] & 0x7F, info[2]);
    if (API_GetSensorReading(1, &r) == 0)
        printf("sensor 1 reads 0x%02x\n", r.Reading);
    return 0;
}
