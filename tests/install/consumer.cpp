// A C++ program that hosts the command handlers itself: it publishes its
// dispatch table in a BMC segment of its own (the sandbox's private IPC
// namespace has none) and runs Get Device ID by the in-process route.
#include <cstdio>
#include <cstring>

#include <sys/shm.h>
#include <unistd.h>

#include <HRXAPI.h>
#include <hrxhost.h>

namespace {

const uint8_t kDeviceId[] = {0x00, 0x20, 0x81, 0x01, 0x02};

int32_t getDeviceId(uint8_t *, uint8_t, uint8_t *res)
{
    memcpy(res, kDeviceId, sizeof kDeviceId);
    return sizeof kDeviceId;
}

// Table addresses are 32 bits wide: the program is linked without PIE so
// that its static tables lie low on a 64-bit build machine too.
CmdHandlerEntry appCommands[] = {{0x01, {}, HRX_ADDR32(&getDeviceId), 0}, {0, {}, 0, 0}};
NetFnTableEntry netFns[] = {{0x06, {}, HRX_ADDR32(appCommands)}};

void storeNative32(uint8_t *at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

}  // namespace

int main()
{
    int id = shmget(BMC_SHM_KEY, BMC_SHM_SIZE, IPC_CREAT | 0600);
    auto *bmc = static_cast<uint8_t *>(shmat(id, nullptr, 0));
    if (id == -1 || bmc == reinterpret_cast<void *>(-1)) {
        perror("BMC segment");
        return 1;
    }
    storeNative32(bmc + BMC_SHM_HANDLER_HOST_PID, uint32_t(getpid()));
    storeNative32(bmc + BMC_SHM_NETFN_TABLE, HRX_ADDR32(netFns));
    bmc[BMC_SHM_NETFN_COUNT] = 1;

    static IpmiMsg msg;
    msg.NetFnLun = 0x06 << 2;
    msg.Cmd = 0x01;
    msg.Length = 0;
    int rc = API_ExecuteCmd(&msg);
    shmdt(bmc);
    shmctl(id, IPC_RMID, nullptr);

    if (rc != 0 || msg.Length != sizeof kDeviceId || memcmp(msg.Payload, kDeviceId, sizeof kDeviceId) != 0) {
        fprintf(stderr, "consumer.cpp: API_ExecuteCmd returned %d, Length %u\n", rc, unsigned(msg.Length));
        return 1;
    }
    printf("C++ program: Get Device ID in-process, %u reply bytes\n", unsigned(msg.Length));
    return 0;
}
