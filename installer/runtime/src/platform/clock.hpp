#pragma once

#include <cstdint>

namespace vd::platform {

// Wall-clock milliseconds since the Unix epoch, truncated; 0 when the clock reads before it.
std::uint64_t unix_time_ms();

// The current process id.
std::uint64_t process_id();

}  // namespace vd::platform
