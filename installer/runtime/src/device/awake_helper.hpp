#pragma once

#include <string>
#include <string_view>

namespace vd::runtime {

namespace embedded {
std::string_view activity_helper_bytes();  // generated from the helper's build
}

// The tablet's keep-awake helper exactly as built for it (a static aarch64 executable), carried
// inside the installer for upload.
inline const std::string_view ACTIVITY_HELPER_BYTES = embedded::activity_helper_bytes();

// Lower-case hex SHA-256 of ACTIVITY_HELPER_BYTES, computed when asked.
std::string activity_helper_sha256_hex();

}  // namespace vd::runtime
