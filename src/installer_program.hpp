#pragma once

// The installer's program: its window, set-up and commands, run until the last window closes,
// after which the process ends.

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "shell/framework.hpp"

namespace vd::app {

// `boot_profiles_json` is the offline boot-profile document compiled into the calling program.
// `after_setup`, when given, runs once the program's own set-up has succeeded; a test build
// points the program at a catalog of its own there.
[[noreturn]] void run_installer_program(std::string_view boot_profiles_json,
                                        std::function<Status(shell::App&)> after_setup = {});

}  // namespace vd::app
