// The chassis-control and PEF tasks of the demo board: the tasks that
// take the library's one-way messages.
#ifndef HRXBOARD_ONEWAYTASKS_H
#define HRXBOARD_ONEWAYTASKS_H

#include <string>

namespace hrxboard {

// The chassis-control or the PEF task (name): shows every record that
// arrives on its queue.
int runOneWayTask(const std::string &stateDir, const std::string &name, const char *queue);

}  // namespace hrxboard

#endif
