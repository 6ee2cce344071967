// hrx-exchange-probe: the named-pipe exchange beside its floor, without
// the benchmark library, so that it runs on both targets.
//   hrx-exchange-probe time COUNT LENGTH [CALLER_CPU HANDLER_CPU]
//                                            medians of COUNT interleaved
//                                            exchanges and floors, ratio;
//                                            caller and handler pinned to
//                                            the processors given (the same
//                                            one: a BMC's regime)
//   hrx-exchange-probe contend CALLERS COUNT LENGTH
//                                            CALLERS processes, COUNT exchanges
//                                            each, against one handler: the
//                                            library's throughput ÷ the locked
//                                            floor's
//   hrx-exchange-probe serve LENGTH          the handler alone, until killed
//                                            (its pid first)
//   hrx-exchange-probe library COUNT LENGTH  COUNT exchanges alone, or
//   hrx-exchange-probe floor COUNT LENGTH    floors, against serve
// The last three let scripts/syscalls.sh trace each side in its own
// process. Run it inside tests/sandbox.sh.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PipeExchange.h"
#include "SimBmc.h"

namespace {

double median(std::vector<double> &v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Exchanges per second of callers processes of count exchanges each.
double throughput(int callers, int count, uint32_t length, bool library)
{
    const double t0 = hrxbench::nowNs();
    std::vector<pid_t> started;
    for (int c = 0; c < callers; c++) {
        const pid_t pid = fork();
        if (pid == 0) {
            static IpmiMsg msg;
            int failed = 0;
            for (int i = 0; i < count; i++) {
                if (library)
                    failed += !hrxbench::libraryExchange(msg, length, length);
                else
                    hrxbench::floorExchange(length, length, true);
            }
            _exit(failed ? 1 : 0);
        }
        started.push_back(pid);
    }
    bool ok = true;
    for (pid_t pid : started) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    const double seconds = (hrxbench::nowNs() - t0) / 1e9;
    return ok ? callers * count / seconds : 0;
}

int contend(int callers, int count, uint32_t length)
{
    hrxdoubles::SimBmc bmc;
    const pid_t handler = hrxbench::startHandler(length);
    bmc.setHandlerHostPid(uint32_t(handler));
    throughput(callers, 20, length, true);  // warm-up
    const double library = throughput(callers, count, length, true);
    const double floor = throughput(callers, count, length, false);
    hrxbench::stopHandler(handler);
    printf("Callers %d, Length %u: library %.0f/s, floor %.0f/s, ratio %.3f\n", callers, length, library, floor,
           floor > 0 ? library / floor : 0.0);
    return library > 0 && floor > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3 && atoi(argv[2]) > 0 && atoi(argv[2]) <= 4000) {
        printf("%d\n", int(getpid()));  // for whoever stops it
        fflush(stdout);
        hrxbench::serve(uint32_t(atoi(argv[2])));
    }
    if (mode == "contend" && argc == 5 && atoi(argv[2]) > 0 && atoi(argv[3]) > 0 && atoi(argv[4]) > 0 &&
        atoi(argv[4]) <= 4000)
        return contend(atoi(argv[2]), atoi(argv[3]), uint32_t(atoi(argv[4])));
    const bool alone = mode == "library" || mode == "floor";
    const bool pinned = mode == "time" && argc == 6;
    if ((argc != 4 && !pinned) || atoi(argv[2]) <= 0 || atoi(argv[3]) <= 0 || atoi(argv[3]) > 4000) {
        fprintf(stderr,
                "usage: %s time|library|floor COUNT LENGTH | time COUNT LENGTH CALLER_CPU HANDLER_CPU | serve LENGTH\n"
                "       (LENGTH 1 to 4000)\n",
                argv[0]);
        return 2;
    }
    const int count = atoi(argv[2]);
    const uint32_t length = uint32_t(atoi(argv[3]));
    hrxdoubles::SimBmc bmc;
    // Alone, the handler is another process's: any pid but ours will do.
    const pid_t handler = alone ? getpid() ^ 1 : hrxbench::startHandler(length);
    bmc.setHandlerHostPid(uint32_t(handler));
    if (pinned && !hrxbench::pin(atoi(argv[4]), atoi(argv[5]), handler)) {
        perror("sched_setaffinity");
        hrxbench::stopHandler(handler);
        return 2;
    }
    static IpmiMsg msg;
    int failed = 0;
    if (mode == "time") {
        std::vector<double> exchange, floor;
        for (int i = 0; i < count + 100; i++) {
            double t0 = hrxbench::nowNs();
            failed += !hrxbench::libraryExchange(msg, length, length);
            double t1 = hrxbench::nowNs();
            hrxbench::floorExchange(length, length);
            double t2 = hrxbench::nowNs();
            if (i >= 100) {  // after the warm-up
                exchange.push_back(t1 - t0);
                floor.push_back(t2 - t1);
            }
        }
        const double e = median(exchange), f = median(floor);
        printf("Length %u: exchange %.2f us, floor %.2f us, ratio %.3f (medians of %d)\n", length, e / 1e3, f / 1e3,
               e / f, count);
    } else if (alone) {
        for (int i = 0; i < count; i++) {
            if (mode == "library")
                failed += !hrxbench::libraryExchange(msg, length, length);
            else
                hrxbench::floorExchange(length, length);
        }
    } else {
        fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
        return 2;
    }
    if (!alone)
        hrxbench::stopHandler(handler);
    if (failed)
        fprintf(stderr, "%d exchanges failed\n", failed);
    return failed ? 1 : 0;
}
