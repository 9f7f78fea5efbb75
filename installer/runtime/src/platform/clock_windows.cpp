#include <windows.h>

#include "platform/clock.hpp"

namespace vd::platform {

std::uint64_t unix_time_ms() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  return ticks < kEpochTicks ? 0 : (ticks - kEpochTicks) / 10000u;
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

}  // namespace vd::platform
