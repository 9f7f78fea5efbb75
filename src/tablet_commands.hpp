#pragma once

#include "commands.hpp"

namespace vd::app {

// The commands that reach the tablet: `connect`.
void add_tablet_commands(CommandTable& table);

Result<bool> bool_argument(const json::Ordered& args, std::string_view command, std::string_view key);

}  // namespace vd::app
