#pragma once

// The clock of the recovery waits: readings and pauses, so that tests drive the waits with a
// clock of their own.

#include <chrono>
#include <memory>
#include <stop_token>

namespace vd::runtime {

class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual TimePoint now() = 0;
  // Pauses until `until`; false when `stop` was requested first.
  virtual bool sleep_until(TimePoint until, std::stop_token stop) = 0;
};

// The monotonic clock of the system.
std::shared_ptr<WaitClock> system_wait_clock();

}  // namespace vd::runtime
