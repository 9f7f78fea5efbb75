#pragma once

// A tablet call for fakes that waits as a read on a silent link does: until the session's
// connection is cut off. It gives up after a while, so that a cut that never comes fails the test
// instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "device/ssh_connection.hpp"

namespace vd::runtime::testing {

class CutOffWait final : public Severable {
 public:
  void sever() override {
    std::lock_guard lock(mutex_);
    severed_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds give_up) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, give_up, [&] { return severed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool severed_ = false;
};

// True once the connection was cut off; false when `give_up` passed first. With no time at all it
// tells whether a connection started now would be cut off at once.
inline bool waited_until_cut_off(ConnectionCut& cut,
                                 std::chrono::milliseconds give_up = std::chrono::seconds(10)) {
  auto wait = std::make_shared<CutOffWait>();
  cut.enroll(wait);
  return wait->wait(give_up);
}

}  // namespace vd::runtime::testing
