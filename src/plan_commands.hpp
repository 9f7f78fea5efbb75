#pragma once

// The page commands of the safety checks and the operation plans: `preflight`.

#include "commands.hpp"

namespace vd::app {

void add_plan_commands(CommandTable& table);

}  // namespace vd::app
