#pragma once

// The offline boot profiles the installer ships (config/boot-profiles.json), compiled into each
// program that links vd_boot_profiles_shipped.

#include <string_view>

namespace vd::app {

std::string_view shipped_boot_profiles_json();

}  // namespace vd::app
