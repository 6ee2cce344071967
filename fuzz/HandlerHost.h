// The fuzz targets' handler host: this process serves every net function
// and command in-process, and each reply is made up from fuzzer bytes.
#ifndef HRXFUZZ_HANDLERHOST_H
#define HRXFUZZ_HANDLERHOST_H

#include <stddef.h>
#include <stdint.h>

#include <fuzzer/FuzzedDataProvider.h>

namespace hrxfuzz {

struct Request {
    uint8_t netFn;
    uint8_t cmd;
    const uint8_t *data;
    uint8_t length;
};

// Writes the reply to res (at most IPMI_MSG_PAYLOAD_MAX bytes) and
// returns the handler's result, which may be anything a faulty handler
// could return.
using Answer = int32_t (*)(const Request &req, uint8_t *res, void *context);

// Creates BmcSharedMem (once) and publishes tables that route every
// command of every net function to answer.
void serveInProcess(Answer answer, void *context);

// A hostile reply drawn from the fuzzer's bytes: mostly plausible
// lengths and success, sometimes an empty, oversized or negative
// result, any completion code, any data. Once the bytes run out every
// reply is a bare success code, which must end every walk too.
int32_t fuzzedReply(FuzzedDataProvider &in, uint8_t *res);

// Raw bytes into a queue, as a broken or hostile writer puts them there:
// false when the pipe refuses them.
bool writeAll(int fd, const uint8_t *p, size_t n);

[[noreturn]] void violated(const char *what);

}  // namespace hrxfuzz

#define HRX_FUZZ_CHECK(cond)            \
    do {                                \
        if (!(cond))                    \
            ::hrxfuzz::violated(#cond); \
    } while (0)

#endif
