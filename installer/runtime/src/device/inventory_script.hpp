#pragma once

#include <string_view>

namespace vd::runtime {

namespace embedded {
std::string_view inventory_script_text();
}  // namespace embedded

// The POSIX shell script that reads the tablet's facts (scripts/inventory.sh, embedded at build
// time). Longer than an inline command may be, so it always travels as the standard input of
// "sh -s".
inline const std::string_view INVENTORY_SCRIPT = embedded::inventory_script_text();

}  // namespace vd::runtime
