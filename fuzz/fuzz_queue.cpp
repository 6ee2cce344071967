// The host layer's queue framing: GetMsg, with a short time-out or none,
// over whatever bytes a broken or hostile writer left in the queue (a
// named pipe opened O_RDWR, as every queue is), whole records and pieces
// of larger ones alike, optionally followed by a well-formed record of
// any Length. Every record
// GetMsg hands out fits its buffer and agrees with its own Length, and
// the reader ends. A reader gives a record's missing bytes a while
// before it drops the record (tests/test_queue_faults.cpp); so that an
// input takes microseconds, a record's worth of zeros follows the bytes:
// every record they start is completed, and what is left of the zeros
// is itself malformed.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "HandlerHost.h"
#include "hrxapi/core.h"

namespace {

constexpr int kPipeBytes = 1 << 20;
constexpr char kQueue[] = "/tmp/FuzzQ";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("HRX_DEBUG", "off", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * sizeof(IpmiMsg))
        return 0;
    FuzzedDataProvider in(data, size);
    const bool thenValid = in.ConsumeBool();
    const uint32_t validLength = in.ConsumeIntegralInRange<uint32_t>(0, IPMI_MSG_PAYLOAD_MAX);
    const int timeout = in.ConsumeIntegralInRange<int>(0, 2);
    const std::vector<uint8_t> garbage = in.ConsumeRemainingBytes<uint8_t>();

    static int queue = -1;
    static std::vector<uint8_t> zeros(sizeof(IpmiMsg) + 8);
    if (queue == -1) {
        mkfifo(kQueue, 0600);
        queue = open(kQueue, O_RDWR | O_CLOEXEC);
        if (queue == -1 || fcntl(queue, F_SETPIPE_SZ, kPipeBytes) == -1)
            abort();
    }
    HRX_FUZZ_CHECK(hrxfuzz::writeAll(queue, garbage.data(), garbage.size()));
    static IpmiMsg sent;
    if (thenValid) {
        memset(&sent, 0x5C, sizeof sent);
        sent.Length = validLength;
        HRX_FUZZ_CHECK(PostMsg(&sent, queue) == 0);
    }
    HRX_FUZZ_CHECK(hrxfuzz::writeAll(queue, zeros.data(), zeros.size()));

    auto *got = static_cast<IpmiMsg *>(malloc(sizeof(IpmiMsg)));
    // Each record read takes at least its 8-byte prefix and 44-byte header.
    const size_t bound = (garbage.size() + 2 * sizeof sent) / 52 + 2;
    size_t reads = 0;
    while (GetMsg(got, queue, timeout) == 0) {
        HRX_FUZZ_CHECK(++reads <= bound);
        HRX_FUZZ_CHECK(got->Length <= IPMI_MSG_PAYLOAD_MAX);
    }
    free(got);
    int unread = -1;
    ioctl(queue, FIONREAD, &unread);
    HRX_FUZZ_CHECK(unread == 0);
    return 0;
}
