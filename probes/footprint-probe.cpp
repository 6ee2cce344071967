// Measures what single library calls cost a caller's process: the stack
// they reach (the call runs on a thread whose stack is painted first, and
// the bytes still painted afterwards were never touched) and the heap
// that the library itself allocates (malloc and friends are interposed
// here and count the calls made from libHRXAPI's code). The calls run
// against the simulated BMC, so run the probe inside the sandbox.
// Prints one tab-separated line per call: name, stack bytes below the
// caller's frame, bytes allocated, blocks allocated, blocks that the
// library still holds afterwards.
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "HRXAPI.h"
#include "HandlerTables.h"
#include "SdrRepository.h"
#include "SensorSegment.h"
#include "SimBmc.h"
#include "hrxipmi/ipmi.h"
#include "hrxipmi/sdr.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

// ---- Heap: allocations whose caller lies in the library -------------------

uintptr_t libraryStart, libraryEnd;

struct HeapCount {
    size_t bytes, blocks, live;
};
HeapCount heap;

constexpr size_t kTracked = 1024;
void *tracked[kTracked];

bool fromLibrary(void *caller)
{
    const auto at = uintptr_t(caller);
    return at >= libraryStart && at < libraryEnd;
}

void noteAllocation(void *caller, void *block, size_t bytes)
{
    if (!block || !fromLibrary(caller))
        return;
    heap.bytes += bytes;
    heap.blocks++;
    for (void *&slot : tracked) {
        if (!slot) {
            slot = block;
            heap.live++;
            return;
        }
    }
}

void noteRelease(void *block)
{
    if (!block)
        return;
    for (void *&slot : tracked) {
        if (slot == block) {
            slot = nullptr;
            heap.live--;
            return;
        }
    }
}

int findLibrary(struct dl_phdr_info *info, size_t, void *)
{
    if (!strstr(info->dlpi_name, "libHRXAPI.so"))
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const auto &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
            libraryStart = info->dlpi_addr + segment.p_vaddr;
            libraryEnd = libraryStart + segment.p_memsz;
        }
    }
    return 1;
}

// ---- Stack: a painted thread stack ----------------------------------------

constexpr size_t kStackSize = 512 * 1024;
constexpr uint8_t kPaint = 0xA5;
alignas(64) uint8_t stackArea[kStackSize];

uintptr_t bodyEntry;

void *runBody(void *body)
{
    // Nothing below this frame has been touched before the body runs.
    volatile uint8_t marker = 0;
    bodyEntry = uintptr_t(&marker);
    (*static_cast<std::function<void()> *>(body))();
    return nullptr;
}

// Bytes of stack that the body touched below the frame that called it.
size_t stackReached(std::function<void()> body)
{
    memset(stackArea, kPaint, sizeof stackArea);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stackArea, sizeof stackArea);
    pthread_t thread;
    if (pthread_create(&thread, &attr, runBody, &body) != 0) {
        perror("pthread_create");
        return 0;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    size_t untouched = 0;
    while (untouched < sizeof stackArea && stackArea[untouched] == kPaint)
        untouched++;
    const uintptr_t lowest = uintptr_t(stackArea + untouched);
    return lowest < bodyEntry ? bodyEntry - lowest : 0;
}

// ---- The calls --------------------------------------------------------------

struct Call {
    const char *name;
    std::function<void()> body;
};

// Every command succeeds with 16 zero bytes of reply data, by either
// route.
constexpr uint32_t kReplyLength = 17;

int32_t succeed(uint8_t *, uint8_t, uint8_t *res)
{
    memset(res, 0, kReplyLength);
    return kReplyLength;
}

CmdHandlerEntry appCommands[] = {hrxdoubles::commandEntry(hrxipmi::kCmdGetDeviceId, &succeed),
                                 hrxdoubles::kEndOfCommands};
NetFnTableEntry appNetFn[] = {hrxdoubles::netFnEntry(hrxipmi::kNetFnApp, appCommands)};

hrxdoubles::Reply succeedByPipe(const hrxdoubles::Request &)
{
    return hrxdoubles::Reply(kReplyLength, 0);
}

IpmiMsg record;

void getDeviceIdByExecuteCmd()
{
    record.NetFnLun = hrxipmi::netFnLunOf(hrxipmi::kCmdGetDeviceId);
    record.Cmd = hrxipmi::numberOf(hrxipmi::kCmdGetDeviceId);
    record.Length = 0;
    API_ExecuteCmd(&record);
}

// A repository of 48 sensors with names of 16 characters, the longest
// that IPMI's ID strings usually carry, and one other record.
hrxdoubles::SdrRepository sensorRepository()
{
    hrxdoubles::SdrRepository repo;
    repo.add(hrxdoubles::otherSdr(hrxipmi::kSdrMcLocator, 0x20));
    for (int n = 0; n < 48; n++) {
        char name[17];
        snprintf(name, sizeof name, "Sensor %02d Temper", n);
        repo.add(n % 2 ? hrxdoubles::compactSensorSdr(uint8_t(0x10 + n), 1, name)
                       : hrxdoubles::fullSensorSdr(uint8_t(0x10 + n), name));
    }
    return repo;
}

void measure(const Call &call)
{
    const HeapCount before = heap;
    const size_t stack = stackReached(call.body);
    printf("%s\t%zu\t%zu\t%zu\t%zu\n", call.name, stack, heap.bytes - before.bytes, heap.blocks - before.blocks,
           heap.live);
}

}  // namespace

extern "C" void *malloc(size_t bytes)
{
    void *block = __libc_malloc(bytes);
    noteAllocation(__builtin_return_address(0), block, bytes);
    return block;
}

extern "C" void *calloc(size_t count, size_t size)
{
    void *block = __libc_calloc(count, size);
    noteAllocation(__builtin_return_address(0), block, count * size);
    return block;
}

extern "C" void *realloc(void *old, size_t bytes)
{
    void *block = __libc_realloc(old, bytes);
    if (block) {
        noteRelease(old);
        noteAllocation(__builtin_return_address(0), block, bytes);
    }
    return block;
}

extern "C" void free(void *block)
{
    noteRelease(block);
    __libc_free(block);
}

int main()
{
    setenv("HRX_DEBUG", "off", 1);
    dl_iterate_phdr(findLibrary, nullptr);
    if (!libraryStart) {
        fprintf(stderr, "libHRXAPI.so is not loaded\n");
        return 1;
    }

    hrxdoubles::SimBmc bmc;
    hrxbmc::SensorSegment monitor;
    for (int n = 0; n < 48; n++)
        monitor.addSensor(uint8_t(0x10 + n), uint16_t(n));
    const hrxdoubles::SdrRepository repo = sensorRepository();
    bmc.start(repo.responder(succeedByPipe));

    static uint8_t big[IPMI_MSG_PAYLOAD_MAX];
    static uint8_t small[256];
    SensorReadingRes reading;
    SensorThresholdsRes thresholds;
    SELRepositoryInfo selInfo;
    SELRecord sel = {};
    const uint8_t event[HRX_PLATFORM_EVENT_SIZE] = {0x20, 0x04, 0x01, 0x10, 0x01, 0x00, 0xFF, 0xFF};
    const uint8_t alert[HRX_LAN_ALERT_SIZE] = {};
    const uint8_t reverseRead[6] = {};
    const Call calls[] = {
        {"API_ExecuteCmd, pipe route", getDeviceIdByExecuteCmd},
        {"API_GetBMCSharedMem", [] { shmdt(API_GetBMCSharedMem()); }},
        {"API_ChassisPowerOn", [] { API_ChassisPowerOn(); }},
        {"API_OnSetRestartCause", [] { API_OnSetRestartCause(1, 0); }},
        {"API_ChassisIdentify", [] { API_ChassisIdentify(1); }},
        {"API_PlatformEvtMsg", [&] { API_PlatformEvtMsg(event); }},
        {"API_SendLANAlert", [&] { API_SendLANAlert(alert, 1); }},
        {"API_AlertTest", [] { API_AlertTest(1, 1, small); }},
        {"API_IPMISelfTest", [] { API_IPMISelfTest(); }},
        {"API_ReleaseInfo", [] { API_ReleaseInfo(small); }},
        {"API_GetSELRepositoryInfo", [&] { API_GetSELRepositoryInfo(&selInfo); }},
        {"API_GetFirstSEL", [&] { API_GetFirstSEL(&sel); }},
        {"API_AddSELRecord", [&] { API_AddSELRecord(&sel); }},
        {"API_ReadSELReverse", [&] { API_ReadSELReverse(reverseRead, big); }},
        {"API_GetFirstSDR", [] { API_GetFirstSDR(big); }},
        {"API_GetFRUDeviceSize", [] { API_GetFRUDeviceSize(0); }},
        {"API_ReadFRUDevice, 255 bytes", [] { API_ReadFRUDevice(0, 0, 255, small); }},
        {"API_WriteFRUDevice, 255 bytes", [] { API_WriteFRUDevice(0, 0, 255, small); }},
        {"API_GetSensorSDR, last of 48 sensors", [] { API_GetSensorSDR(0x10 + 47); }},
        {"API_GetSensorNum, first call: builds the name table", [] { API_GetSensorNum("Sensor 47 Temper"); }},
        {"API_GetSensorName, table built", [] { API_GetSensorName(0x10 + 47); }},
        {"API_GetSensorReading", [&] { API_GetSensorReading(0x10, &reading); }},
        {"API_GetSensorThresholds", [&] { API_GetSensorThresholds(0x10, &thresholds); }},
        {"API_GetSensorInfo", [] { API_GetSensorInfo(0x10); }},
        {"API_SetSensorScanning", [] { API_SetSensorScanning(0x10, 1); }},
        {"API_SensorReadTest, list", [] { API_SensorReadTest(1, small); }},
        {"InitNVR", [] { InitNVR(); }},
        {"API_FlushPMConfig, whole configuration", [] { API_FlushPMConfig(API_GetPMConfig(), NVR_PM_CONFIG_SIZE); }},
        {"API_ReadNVR, 255 bytes", [] { API_ReadNVR(NVR_SEL_FILE, 0, 255, small); }},
        {"GetSDRFileName", [] { GetSDRFileName(); }},
        {"API_GlowLED", [] { API_GlowLED(3, 0x0F0F, 1); }},
        {"API_GetLEDPattern", [] { API_GetLEDPattern(3); }},
        {"API_GenerateBeep", [] { API_GenerateBeep(0x00FF, 2); }},
    };
    for (const Call &call : calls)
        measure(call);

    // Last: this process becomes the handler host.
    bmc.stop();
    bmc.publishTables(appNetFn, 1);
    measure({"API_ExecuteCmd, in-process route", getDeviceIdByExecuteCmd});
    return 0;
}
