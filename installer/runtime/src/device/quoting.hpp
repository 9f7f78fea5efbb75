#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::runtime {

// One word of a POSIX shell whose value is exactly `text`, whatever bytes it holds.
std::string shell_quote(std::string_view text);

// Only the two root partitions of the tablet's eMMC may be read, written, hashed or cloned.
Status check_block_device_path(std::string_view path);

// The text in double quotes with quotes, backslashes and control characters escaped (\", \\,
// \t, \r, \n, \0, \u{7f}); invalid UTF-8 bytes are shown as \x.. escapes.
std::string debug_quote(std::string_view text);

}  // namespace vd::runtime
