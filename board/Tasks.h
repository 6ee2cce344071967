// What every task of the demo board shares: each runs in its own
// process, started by board.sh, reports what it does on standard error
// (its log), marks itself ready and ends its loop when asked to stop.
// Each task's entry point is declared in its own file's header.
#ifndef HRXBOARD_TASKS_H
#define HRXBOARD_TASKS_H

#include <cstdint>
#include <string>

namespace hrxboard {

// Marks a task ready: board.sh waits for STATE/NAME.ready.
void announceReady(const std::string &stateDir, const std::string &name);

// Milliseconds of a clock that only goes forward: for deadlines.
int64_t monotonicMs();

// Ends the task's loop on SIGTERM or SIGINT.
void stopOnSignals();
bool stopRequested();

}  // namespace hrxboard

#endif
