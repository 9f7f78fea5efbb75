/*
 * Holds the progress arithmetic, the milestone guard of an install run and the cancellation token.
 * Token copies share one `State`, in which an atomic flag says whether the operation is cancelled
 * and a generation counter wakes waiters. Waits that sleep elsewhere are reached through
 * subscribed callbacks. `cancel` raises the flag before it wakes anybody, so whoever wakes can
 * read the reason.
 */
#include "host/progress.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vd::runtime {

std::string_view step_state_text(StepState state) {
  return state == StepState::Done ? "done" : "running";
}

std::optional<double> advance_step_fraction(std::optional<double> previous, double next) {
  if (previous && std::isnan(*previous)) previous.reset();
  // Tested before clamping because comparisons with not-a-number are false and it would pass
  // through `clamp`. With 0.4 as the previous value, 0.25 keeps 0.4 and 1.7 gives 1.0.
  if (std::isnan(next)) return previous;
  double clamped = std::clamp(next, 0.0, 1.0);
  if (!previous) return clamped;
  return std::max(*previous, clamped);
}

std::optional<double> displayable_fraction(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

InstallationRunGuard::~InstallationRunGuard() {
  if (armed_ && !completed_)
    sink_.record_operation_milestone(OperationMilestone::InstallationFailed);
}

void InstallationRunGuard::arm() {
  sink_.record_operation_milestone(OperationMilestone::InstallationStarted);
  // Armed only after the start was recorded, so the destructor reports no failure for a run that
  // was never announced.
  armed_ = true;
}

void InstallationRunGuard::complete() {
  if (completed_) return;
  // Set before the sink is called, so the destructor cannot add a failure afterwards.
  completed_ = true;
  if (armed_) sink_.record_operation_milestone(OperationMilestone::InstallationSucceeded);
}

struct OperationCancelToken::State {
  std::atomic<bool> flag{false};
  // The notifier: a waiter registers by reading the generation under the mutex; `cancel` bumps it
  // and wakes everybody, so a cancel between a waiter's look at the flag and its wait is not
  // missed.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::uint64_t generation = 0;
  // External wake-ups; `callbacks_mutex` is held while they run so that an ended subscription
  // never runs afterwards.
  std::mutex callbacks_mutex;
  std::list<std::function<void()>> callbacks;
};

struct OperationCancelToken::Subscription::Impl {
  std::shared_ptr<State> state;
  std::list<std::function<void()>>::iterator entry;
};

OperationCancelToken::OperationCancelToken() : state_(std::make_shared<State>()) {}

void OperationCancelToken::cancel() const {
  state_->flag.store(true);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->generation;
  }
  state_->wake.notify_all();
  std::lock_guard<std::mutex> lock(state_->callbacks_mutex);
  for (auto& callback : state_->callbacks) callback();
}

// The generation stays as it is. A waiter that wakes after the reset finds the flag down and waits
// again.
void OperationCancelToken::reset() const { state_->flag.store(false); }

bool OperationCancelToken::is_cancelled() const { return state_->flag.load(); }

void OperationCancelToken::cancelled() const {
  (void)wait_until(std::chrono::steady_clock::time_point::max());
}

bool OperationCancelToken::cancelled(std::stop_token stop) const {
  return wait_until(std::chrono::steady_clock::time_point::max(), std::move(stop)) ==
         WaitOutcome::Cancelled;
}

OperationCancelToken::WaitOutcome OperationCancelToken::wait_until(
    std::chrono::steady_clock::time_point deadline, std::stop_token stop) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (;;) {
    // Read before the flag. If it is 4 and `cancel` then makes it 5, `woken` holds and the loop
    // looks at the flag again. Had a reset come in between, 5 becomes the new starting point.
    const std::uint64_t registered = state_->generation;
    if (state_->flag.load()) return WaitOutcome::Cancelled;
    if (stop.stop_requested()) return WaitOutcome::Stopped;
    auto woken = [&] { return state_->generation != registered; };
    // wait_until answers false both at the deadline and on a stop request; tell them apart after.
    bool notified;
    // The maximum time point stands for no deadline and is never passed to the timed wait.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      notified = state_->wake.wait(lock, stop, woken);
    } else {
      notified = state_->wake.wait_until(lock, stop, deadline, woken);
    }
    if (notified) continue;  // a wake-up after a reset does not end the wait
    // Checked ahead of the clock, so a cancellation that coincides with the deadline is reported
    // as such.
    if (state_->flag.load()) return WaitOutcome::Cancelled;
    if (stop.stop_requested()) return WaitOutcome::Stopped;
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::DeadlineReached;
  }
}

OperationCancelToken::WaitOutcome OperationCancelToken::wait_for(
    std::chrono::steady_clock::duration timeout, std::stop_token stop) const {
  // The deadline is fixed once, so wake-ups do not prolong the wait.
  return wait_until(std::chrono::steady_clock::now() + timeout, std::move(stop));
}

Error OperationCancelToken::cancelled_error() { return Error(std::string(kCancelledText)); }

Status OperationCancelToken::check() const {
  if (is_cancelled()) return cancelled_error();
  return {};
}

Status OperationCancelToken::sleep_cancellable(std::chrono::steady_clock::duration duration) const {
  if (wait_for(duration) == WaitOutcome::Cancelled) return cancelled_error();
  return {};
}

OperationCancelToken::Subscription OperationCancelToken::subscribe(
    std::function<void()> wake) const {
  Subscription subscription;
  subscription.impl_ = std::make_unique<Subscription::Impl>();
  subscription.impl_->state = state_;
  std::lock_guard<std::mutex> lock(state_->callbacks_mutex);
  // List iterators survive changes to other entries, so `entry` stays valid until its own removal.
  // An earlier `cancel` is not replayed to the new callback.
  subscription.impl_->entry = state_->callbacks.insert(state_->callbacks.end(), std::move(wake));
  return subscription;
}

OperationCancelToken::Subscription::Subscription(Subscription&& other) noexcept = default;

OperationCancelToken::Subscription& OperationCancelToken::Subscription::operator=(
    Subscription&& other) noexcept {
  if (this != &other) {
    // Takes over the old subscription so that its destructor unregisters the callback. Moving
    // straight into `impl_` would free the record and leave the callback in the list.
    Subscription dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

OperationCancelToken::Subscription::~Subscription() {
  if (!impl_) return;
  // Waits for a `cancel` that is running callbacks, so what the callback refers to can be
  // destroyed after this.
  std::lock_guard<std::mutex> lock(impl_->state->callbacks_mutex);
  impl_->state->callbacks.erase(impl_->entry);
}

}  // namespace vd::runtime
