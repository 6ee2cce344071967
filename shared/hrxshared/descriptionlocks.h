// Open file description locks where the kernel has them. A kernel before
// Linux 3.15 refuses them with EINVAL; from the first refusal on, each
// user takes the process's own locks instead and makes up for what they
// lack in its own way (the exchange, the file transfers, the large
// writers of a queue). Each library keeps its own record.
#ifndef HRXSHARED_DESCRIPTIONLOCKS_H
#define HRXSHARED_DESCRIPTIONLOCKS_H

#include <errno.h>
#include <fcntl.h>

#include <atomic>

namespace hrxshared {

class DescriptionLocks {
public:
    bool refused() const { return refused_.load(std::memory_order_relaxed); }

    // The fcntl command that sets a lock: the description's until the
    // kernel has refused them, the process's after.
    int command(bool wait) const
    {
        return refused() ? (wait ? F_SETLKW : F_SETLK) : (wait ? F_OFD_SETLKW : F_OFD_SETLK);
    }

    // After a failed command: true when it was the kernel's refusal of
    // description locks, which is now remembered.
    bool refusedBy(int command, int error)
    {
        if (error != EINVAL || (command != F_OFD_SETLK && command != F_OFD_SETLKW))
            return false;
        refused_.store(true, std::memory_order_relaxed);
        return true;
    }

private:
    std::atomic<bool> refused_{false};
};

}  // namespace hrxshared

#endif
