#include <time.h>
#include <unistd.h>

#include "platform/clock.hpp"

namespace vd::platform {

std::uint64_t unix_time_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(getpid()); }

}  // namespace vd::platform
