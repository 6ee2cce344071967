/*
 * Routes every command of every net function to one callback in this process, and makes up replies
 * for it from fuzzer bytes. serveInProcess() publishes the tables once; from then on a command
 * reaches anyCommand(), which recovers the net function and command and calls the current answer.
 */
#include "HandlerHost.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "HandlerTables.h"
#include "SimBmc.h"
#include "hrxapi/core.h"

namespace hrxfuzz {

namespace {

constexpr unsigned kNetFns = 64;
constexpr unsigned kCmds = 256;

NetFnTableEntry netFns[kNetFns];
CmdHandlerEntry cmds[kCmds + 1];  // every command, then the end mark
Answer current;
void *currentContext;

// The library passes the caller's own Payload as the request, so the
// command it runs is in the record around it.
int32_t anyCommand(uint8_t *req, uint8_t reqLen, uint8_t *res)
{
    const uint8_t *record = req - offsetof(IpmiMsg, Payload);
    // The two low bits are the LUN: 0x28 >> 2 gives net function 0x0A.
    const Request r = {uint8_t(record[offsetof(IpmiMsg, NetFnLun)] >> 2), record[offsetof(IpmiMsg, Cmd)], req, reqLen};
    return current(r, res, currentContext);
}

}  // namespace

void serveInProcess(Answer answer, void *context)
{
    static hrxdoubles::SimBmc *sim;
    // Set before the early return, so a later call changes the answer while the published tables
    // stay as they are.
    current = answer;
    currentContext = context;
    if (sim)
        return;
    setenv("HRX_DEBUG", "off", 1);
    // The entry after the last command keeps its static zeros, and its null handler ends the
    // table.
    for (unsigned c = 0; c < kCmds; c++)
        cmds[c] = hrxdoubles::commandEntry(uint8_t(c), &anyCommand);
    for (unsigned n = 0; n < kNetFns; n++)
        netFns[n] = hrxdoubles::netFnEntry(uint8_t(n), cmds);
    sim = new hrxdoubles::SimBmc;
    sim->publishTables(netFns, kNetFns);
}

int32_t fuzzedReply(FuzzedDataProvider &in, uint8_t *res)
{
    static const int32_t kExtremes[] = {
        0, -1, INT32_MIN, int32_t(IPMI_MSG_PAYLOAD_MAX), int32_t(IPMI_MSG_PAYLOAD_MAX + 1), 0x10000, INT32_MAX};
    // Once the bytes run out the provider returns 0 here and the range's minimum below, giving
    // length 1 and code 0.
    const uint8_t shape = in.ConsumeIntegral<uint8_t>();
    int32_t length;
    // Six of the eight values (0 to 5) give a short reply.
    switch (shape & 7) {
    case 6: length = in.ConsumeIntegralInRange<int32_t>(65, 2048); break;
    case 7: length = in.PickValueInArray(kExtremes); break;
    default: length = in.ConsumeIntegralInRange<int32_t>(1, 64); break;
    }
    const uint8_t cc = (shape & 0x30) == 0x30 ? in.ConsumeIntegral<uint8_t>() : 0;
    // What is written stays within Payload even when the returned length does not: -1 writes one
    // byte, IPMI_MSG_PAYLOAD_MAX + 1 writes IPMI_MSG_PAYLOAD_MAX.
    const size_t room = length < 1 ? 1 : size_t(length) < IPMI_MSG_PAYLOAD_MAX ? size_t(length) : IPMI_MSG_PAYLOAD_MAX;
    res[0] = cc;
    const std::vector<uint8_t> data = in.ConsumeBytes<uint8_t>(room - 1);
    if (!data.empty())
        memcpy(res + 1, data.data(), data.size());
    // The provider may return fewer bytes than asked for; zeros fill the rest, so nothing from the
    // request shows through.
    memset(res + 1 + data.size(), 0, room - 1 - data.size());
    return length;
}

void violated(const char *what)
{
    fprintf(stderr, "property violated: %s\n", what);
    abort();
}

bool writeAll(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        // A pipe may take only part of the bytes, so the loop goes on from where the write
        // stopped.
        if (put <= 0)
            return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

}  // namespace hrxfuzz
