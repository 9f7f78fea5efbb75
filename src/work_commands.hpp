#pragma once

// The page commands that run as tasks: the release list, the chosen folders, the trust reset and
// the log export.

#include "commands.hpp"

namespace vd::app {

void add_task_commands(CommandTable& table);

}  // namespace vd::app
