#pragma once

// The page commands of the safety checks and the operation plans: `preflight`, and the builds of
// the install, boot and stock-update plans.

#include "commands.hpp"

namespace vd::app {

void add_plan_commands(CommandTable& table);

}  // namespace vd::app
