// The named pipes of the BMC's tasks, as the BMC core makes them at start.
#ifndef HRXBMC_QUEUEFIFOS_H
#define HRXBMC_QUEUEFIFOS_H

namespace hrxbmc {

// Creates the named pipes of the BMC's tasks under /var (those that
// exist are kept); aborts with the reason when one can't be made.
void makeQueueFifos();

}  // namespace hrxbmc

#endif
