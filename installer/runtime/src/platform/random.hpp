#pragma once

// The operating system's cryptographically secure random generator.

#include <cstddef>

#include "base/error.hpp"

namespace vd::platform {

// Fills `size` bytes at `out`; fails rather than hand back weaker bytes.
Status secure_random_bytes(unsigned char* out, std::size_t size);

}  // namespace vd::platform
