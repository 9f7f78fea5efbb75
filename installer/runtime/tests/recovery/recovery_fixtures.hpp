#pragma once

// A clock that moves only when told to or when a wait pauses, a power service and the diagnostic
// log's lines, for the recovery logic's tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "host/diagnostics.hpp"
#include "platform/power.hpp"
#include "recovery/wait_clock.hpp"
#include "test_support.hpp"

namespace vd::runtime::testing {

class FakeClock final : public WaitClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(TimePoint until, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    if (until > now_) now_ = until;
    ++pauses_;
    return true;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint());
  }
  int pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  TimePoint now_{};
  int pauses_ = 0;
};

// A power service that grants every request, or refuses them all.
class FakePower final : public platform::PowerBackend {
 public:
  explicit FakePower(bool grants = true) : grants_(grants) {}
  std::string_view name() const override { return "fake_power"; }
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    if (!grants_) return Error("fake power service refused");
    return std::unique_ptr<platform::PowerRequest>(std::make_unique<platform::PowerRequest>());
  }

 private:
  bool grants_;
};

// A diagnostic log in `dir` and its lines as JSON.
inline DiagnosticLogger open_test_log(const std::filesystem::path& dir) {
  auto log =
      open_diagnostic_log(dir, "verdane-installer",
                          LogSources{[](const char*) { return std::optional<std::string>(); },
                                     [] { return std::uint64_t{7}; }});
  EXPECT_TRUE(log.ok()) << log.error().joined();
  return std::move(log).value();
}
inline std::vector<json::Ordered> log_lines(const DiagnosticLogger& log) {
  std::vector<json::Ordered> out;
  for (const auto& line : vd::testing::read_lines(log.current_log_path())) {
    if (!line.empty()) out.push_back(json::Ordered::parse(line));
  }
  return out;
}
// The lines of one event, in order.
inline std::vector<json::Ordered> events_named(const DiagnosticLogger& log, std::string_view name) {
  std::vector<json::Ordered> out;
  for (auto& line : log_lines(log)) {
    if (line["event"] == name) out.push_back(line["fields"]);
  }
  return out;
}
inline std::vector<std::string> event_names(const DiagnosticLogger& log) {
  std::vector<std::string> out;
  for (auto& line : log_lines(log)) out.push_back(line["event"]);
  return out;
}

}  // namespace vd::runtime::testing
