#pragma once

#include <string>
#include <string_view>

namespace vd::core {

// One word of a POSIX shell whose value is exactly `text`, whatever bytes it holds.
std::string shell_quote(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped (\", \\,
// \t, \r, \n, \0, \u{7f}); invalid UTF-8 bytes are shown as \x.. escapes.
std::string debug_quote(std::string_view text);

}  // namespace vd::core
