#pragma once

// Standard-alphabet Base64 with canonical "=" padding: unpadded text, non-zero trailing bits and
// any character outside the alphabet are refused.

#include <optional>
#include <string>
#include <string_view>

namespace vd::core {

std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace vd::core
