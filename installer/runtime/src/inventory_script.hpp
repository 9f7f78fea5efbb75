#pragma once

#include <string_view>

namespace vd::runtime {

// The POSIX shell script that reads the tablet's facts (installer/runtime/scripts/inventory.sh,
// embedded at build time). Longer than an inline command may be, so it always travels as the
// standard input of "sh -s".
extern const std::string_view INVENTORY_SCRIPT;

}  // namespace vd::runtime
