#pragma once

// The page commands of the safety checks and the operation plans: `preflight`, and the builds of
// the install, boot and stock-update plans.

#include "commands.hpp"

namespace vd::app {

void add_plan_commands(CommandTable& table);

// The offline boot-profile document this program was linked with: the shipped one (config/) in
// the installer, the one generated for the test releases in the test programs.
std::string_view compiled_boot_profiles_json();

}  // namespace vd::app
