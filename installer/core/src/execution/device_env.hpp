#pragma once

// The device environment file: the release's boot-critical settings and the tablet, slots and
// release an Android root was composed for, as POSIX shell assignments.

#include <map>
#include <string>

#include "base/error.hpp"

namespace vd::core {

inline constexpr std::string_view kUnsafeDeviceEnvText =
    "device environment contains an unsafe key or control character";

// One `KEY='value'` line per entry in ascending byte order of the keys. The same map always gives
// the same bytes: the installed file is later compared by digest.
Result<std::string> render_device_env(const std::map<std::string, std::string>& env);

}  // namespace vd::core
