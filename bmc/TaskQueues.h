// The named pipes of the BMC's tasks, as the BMC core makes them at start.
#ifndef HRXBMC_TASKQUEUES_H
#define HRXBMC_TASKQUEUES_H

namespace hrxbmc {

// Creates the named pipes of the BMC's tasks under /var (those that
// exist are kept); aborts with the reason when one can't be made.
void makeQueues();

}  // namespace hrxbmc

#endif
