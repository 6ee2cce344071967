// Measures what single library calls cost a caller's process: the stack
// they reach (the call runs on a thread whose stack is painted first, and
// the bytes still painted afterwards were never touched) and the heap
// that the library itself allocates (malloc and friends are interposed
// here and count the calls made from libHRXAPI's code). The calls run
// against the simulated BMC, so run the probe inside the sandbox.
// Prints one tab-separated line per call: name, stack bytes, bytes
// allocated, blocks allocated, blocks still held afterwards.
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "HRXAPI.h"
#include "SdrRepository.h"
#include "SensorMonitor.h"
#include "SimBmc.h"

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

void *runBody(void *body)
{
    (*static_cast<std::function<void()> *>(body))();
    return nullptr;
}

// Bytes of the thread's stack that were touched, the thread's own
// descriptor and start-up included.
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
    return sizeof stackArea - untouched;
}

// ---- The calls --------------------------------------------------------------

struct Call {
    const char *name;
    std::function<void()> body;
};

const uint8_t kDeviceId[] = {0x00, 0x20, 0x81, 0x01, 0x02, 0x02, 0xBF, 0x57, 0x01, 0x00, 0x01, 0x00, 0x00};

int32_t getDeviceId(uint8_t *, uint8_t, uint8_t *res)
{
    memcpy(res, kDeviceId, sizeof kDeviceId);
    return sizeof kDeviceId;
}

CmdHandlerEntry appCommands[] = {{0x01, {}, HRX_ADDR32(&getDeviceId), 0}, {0, {}, 0, 0}};
NetFnTableEntry netFns[] = {{0x06, {}, HRX_ADDR32(appCommands)}};

IpmiMsg record;

void getDeviceIdByExecuteCmd()
{
    record.NetFnLun = 0x06 << 2;
    record.Cmd = 0x01;
    record.Length = 0;
    API_ExecuteCmd(&record);
}

// A repository of 48 sensors with names of 16 characters, the longest
// that IPMI's ID strings usually carry, and one other record.
hrxsim::SdrRepository sensorRepository()
{
    hrxsim::SdrRepository repo;
    repo.add(hrxsim::otherSdr(0x12, 0x20));
    for (int n = 0; n < 48; n++) {
        char name[17];
        snprintf(name, sizeof name, "Sensor %02d Temper", n);
        repo.add(n % 2 ? hrxsim::compactSensorSdr(uint8_t(0x10 + n), 1, name)
                       : hrxsim::fullSensorSdr(uint8_t(0x10 + n), name));
    }
    return repo;
}

// Commands other than the SDR repository's succeed with 16 zero bytes.
hrxsim::Reply anyCommand(const hrxsim::Request &request)
{
    if (request.netFnLun >> 2 == 0x06 && request.cmd == 0x01)
        return hrxsim::Reply(kDeviceId, kDeviceId + sizeof kDeviceId);
    return hrxsim::Reply(17, 0);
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

    hrxsim::SimBmc bmc;
    hrxsim::SensorMonitor monitor;
    for (int n = 0; n < 48; n++)
        monitor.addSensor(uint8_t(0x10 + n), uint16_t(n));
    const hrxsim::SdrRepository repo = sensorRepository();
    bmc.start(repo.responder(anyCommand));

    static uint8_t sdr[IPMI_MSG_PAYLOAD_MAX];
    SensorReadingRes reading;
    SensorThresholdsRes thresholds;
    const Call calls[] = {
        {"(the thread alone)", [] {}},
        {"API_ExecuteCmd, pipe route", getDeviceIdByExecuteCmd},
        {"API_GetBMCSharedMem", [] { shmdt(API_GetBMCSharedMem()); }},
        {"API_GetFirstSDR", [] { API_GetFirstSDR(sdr); }},
        {"API_GetSensorSDR, last of 48 sensors", [] { API_GetSensorSDR(0x10 + 47); }},
        {"API_GetSensorNum, first call: builds the name table", [] { API_GetSensorNum("Sensor 47 Temper"); }},
        {"API_GetSensorName, table built", [] { API_GetSensorName(0x10 + 47); }},
        {"API_GetSensorReading", [&] { API_GetSensorReading(0x10, &reading); }},
        {"API_GetSensorThresholds", [&] { API_GetSensorThresholds(0x10, &thresholds); }},
        {"API_GetSensorInfo", [] { API_GetSensorInfo(0x10); }},
        {"API_SetSensorScanning", [] { API_SetSensorScanning(0x10, 1); }},
    };
    for (const Call &call : calls)
        measure(call);

    // Last: this process becomes the handler host.
    bmc.stop();
    bmc.publishTables(netFns, 1);
    measure({"API_ExecuteCmd, in-process route", getDeviceIdByExecuteCmd});
    return 0;
}
