#include "recovery/wait_clock.hpp"

#include <condition_variable>
#include <mutex>

namespace vd::runtime {
namespace {

class SystemWaitClock final : public WaitClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(TimePoint until, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_until(lock, stop, until, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<WaitClock> system_wait_clock() {
  static auto clock = std::make_shared<SystemWaitClock>();
  return clock;
}

}  // namespace vd::runtime
