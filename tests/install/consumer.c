/*
 * A C program of a board: no BMC core runs, so the first command finds
 * no segment. The library must say so through the host layer's debug
 * output and execute nothing.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <HRXAPI.h>
#include <hrxhost.h>

static char lines[512];

static void keep(int level, const char *line, void *context)
{
    (void)context;
    if (level == DBG_SYS_ERROR)
        strncat(lines, line, sizeof lines - strlen(lines) - 1);
}

int main(void)
{
    static IpmiMsg msg;
    msg.NetFnLun = 0x06 << 2;
    msg.Cmd = 0x01;
    msg.Length = 0;

    setenv("HRX_DEBUG", "off", 1);
    hrxhost_set_debug_sink(keep, NULL);
    int rc = API_ExecuteCmd(&msg);
    if (rc != 0xFF || !strstr(lines, "]Error getting shared memory in GET macro with key 1\n")) {
        fprintf(stderr, "consumer.c: API_ExecuteCmd returned %d, logged:\n%s", rc, lines);
        return 1;
    }
    printf("C program: no BMC segment, nothing executed, as expected\n");
    return 0;
}
