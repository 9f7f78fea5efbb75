#pragma once

// The offline boot profiles of the test build, generated from the release kit's releases and
// compiled into each program that links vd_boot_profiles_test.

#include <string_view>

namespace vd::testing {

std::string_view test_boot_profiles_json();

}  // namespace vd::testing
