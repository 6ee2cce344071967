#include "QueueFifos.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "hrxapi/core.h"

namespace hrxbmc {

void makeQueueFifos()
{
    for (const char *q : {HRX_MSGHNDLR_Q, HRX_REPLY_Q, HRX_CHASSISCTRL_Q, HRX_PEFTASK_Q}) {
        if (mkfifo(q, 0666) == -1 && errno != EEXIST) {
            perror(q);
            abort();
        }
    }
}

}  // namespace hrxbmc
