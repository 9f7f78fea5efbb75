#pragma once

// What a running plan tells the window (`ProgressStep`, milestones through a `ProgressSink`) and
// the one cancellation flag of the application (`OperationCancelToken`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::runtime {

enum class StepState { Running, Done };
std::string_view step_state_text(StepState state);  // "running", "done"

struct ProgressStep {
  std::uint64_t index = 0;  // zero-based, below `total`
  std::uint64_t total = 0;
  std::string title;
  StepState state = StepState::Running;
  std::string detail;
  std::optional<double> fraction;  // absent when the report carries no new step progress
  double overall_fraction = 0.0;
  std::uint64_t completed_steps = 0;
  std::optional<std::uint64_t> bytes_per_second;
};

// A step's fraction never goes down: the new value is clamped to 0..1 and the larger of it and the
// previous one is kept. A not-a-number previous value counts as none; a not-a-number new value
// leaves the previous one in place.
std::optional<double> advance_step_fraction(std::optional<double> previous, double next);

// For consumers that show a fraction: not-a-number and infinite values count as absent.
std::optional<double> displayable_fraction(std::optional<double> value);

// The byte values are fixed: they travel to the shell's usage counting.
enum class OperationMilestone : std::uint8_t {
  InstallationStarted = 0,
  InstallationSucceeded = 1,
  InstallationFailed = 2,
  ArtifactFetched = 3,
  BuildDownloaded = 4,
  BuildInstalled = 5,
  SlotSwitched = 6,
  AndroidLaunched = 7,
};

// Implemented by the shell; called by plan execution from any worker thread, possibly several at
// once. Neither operation reports a failure: the implementation handles and logs its own.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void emit_progress_step(ProgressStep step) = 0;
  virtual void record_operation_milestone(OperationMilestone milestone) = 0;
};

// Raises `InstallationFailed` when a started install run is left without having completed: an
// error, a cancellation or the run being dropped. Never after `InstallationSucceeded`.
class InstallationRunGuard {
 public:
  explicit InstallationRunGuard(ProgressSink& sink) : sink_(sink) {}
  InstallationRunGuard(const InstallationRunGuard&) = delete;
  InstallationRunGuard& operator=(const InstallationRunGuard&) = delete;
  ~InstallationRunGuard();

  // Raises `InstallationStarted` and arms the guard.
  void arm();
  // Marks the run completed and raises `InstallationSucceeded` when armed.
  void complete();

 private:
  ProgressSink& sink_;
  bool armed_ = false;
  bool completed_ = false;
};

inline constexpr std::string_view kCancelledText =
    "installation cancelled because the installer window was closed";

// The application's one cancellation flag. Copies share one record. `cancel` wakes every waiter at
// once; a notification with nobody waiting is not remembered, the flag is.
class OperationCancelToken {
 public:
  OperationCancelToken();

  void cancel() const;
  void reset() const;
  bool is_cancelled() const;

  // Blocks until the flag is set.
  void cancelled() const;
  // Blocks until the flag is set (true) or the stop token is triggered (false).
  bool cancelled(std::stop_token stop) const;

  enum class WaitOutcome { Cancelled, DeadlineReached, Stopped };
  // Deadline waits that also end on cancellation and, when given, on a stop request.
  WaitOutcome wait_until(std::chrono::steady_clock::time_point deadline,
                         std::stop_token stop = {}) const;
  WaitOutcome wait_for(std::chrono::steady_clock::duration timeout,
                       std::stop_token stop = {}) const;

  // The error every cancelled wait reports.
  static Error cancelled_error();
  // Fails with the cancel text when the flag is set.
  Status check() const;
  // Sleeps the whole duration, or fails with the cancel text as soon as the flag is set.
  Status sleep_cancellable(std::chrono::steady_clock::duration duration) const;

  // Runs `wake` on every `cancel` while the subscription lives, for waits that sleep elsewhere (a
  // poll loop, another subsystem's condition variable). `wake` must not cancel or unsubscribe.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class OperationCancelToken;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vd::runtime
