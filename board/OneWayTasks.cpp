// The chassis-control and PEF tasks of the demo board: they show what
// the library posts to them.
#include "OneWayTasks.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Tasks.h"
#include "hrxapi/core.h"

namespace hrxboard {

int runOneWayTask(const std::string &stateDir, const std::string &name, const char *queue)
{
    int fd = open(queue, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(queue);
        return 1;
    }
    announceReady(stateDir, name);
    static IpmiMsg msg;
    constexpr int kPollMs = 200;  // to notice a stop request
    constexpr uint32_t kShown = 32;
    while (!stopRequested()) {
        if (GetMsg(&msg, fd, kPollMs) != 0)
            continue;
        const uint32_t length = msg.Length;
        fprintf(stderr, "%s: MsgType %u, Cmd 0x%02x, Length %u:", name.c_str(), unsigned(msg.MsgType), msg.Cmd,
                unsigned(length));
        for (uint32_t i = 0; i < length && i < kShown; i++)
            fprintf(stderr, " %02x", msg.Payload[i]);
        fprintf(stderr, "%s\n", length > kShown ? " ..." : "");
    }
    close(fd);
    return 0;
}

}  // namespace hrxboard
