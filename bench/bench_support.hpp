#pragma once

// Measuring helpers shared by the benches.

#include <sys/resource.h>

#include <chrono>

namespace vd::bench {

using Clock = std::chrono::steady_clock;

// The process's peak resident memory so far, in KiB.
inline long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline double seconds_since(Clock::time_point start) {
  return seconds_between(start, Clock::now());
}

}  // namespace vd::bench
