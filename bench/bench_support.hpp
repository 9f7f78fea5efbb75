#pragma once

// Measuring helpers shared by the benches.

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace vd::bench {

using Clock = std::chrono::steady_clock;

// The process's peak resident memory so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Free bytes for an unprivileged writer on the file system of `path`; 0 when it cannot be read.
inline std::uint64_t free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline double seconds_since(Clock::time_point start) {
  return seconds_between(start, Clock::now());
}

}  // namespace vd::bench
