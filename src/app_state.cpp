/*
 * Holds the working parts of the shared state: the JSON form of a progress report, the slot that
 * keeps the latest one, and a lock that serves callers in order. Each slot method takes the slot's
 * own mutex, so a report can be stored on one thread and read on another.
 */
#include "app_state.hpp"

#include <cmath>

namespace vd::app {

json::Ordered progress_event_json(const ProgressEvent& event) {
  const auto& step = event.step;
  json::Ordered out = json::Ordered::object();
  out["runId"] = event.run_id;
  out["sequence"] = event.sequence;
  out["index"] = step.index;
  out["total"] = step.total;
  out["title"] = step.title;
  out["state"] = std::string(runtime::step_state_text(step.state));
  out["detail"] = step.detail;
  if (step.fraction && std::isfinite(*step.fraction)) {
    out["fraction"] = *step.fraction;
  } else {
    out["fraction"] = nullptr;
  }
  out["overallFraction"] = std::isfinite(step.overall_fraction) ? step.overall_fraction : 0.0;
  out["completedSteps"] = step.completed_steps;
  if (step.bytes_per_second) {
    out["bytesPerSecond"] = *step.bytes_per_second;
  } else {
    out["bytesPerSecond"] = nullptr;
  }
  return out;
}

void ProgressSlot::store(const ProgressEvent& event) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    event_ = event;
  } catch (...) {
    broken_ = true;
  }
}

void ProgressSlot::clear() {
  std::lock_guard lock(mutex_);
  if (!broken_) event_.reset();
}

std::optional<std::optional<ProgressEvent>> ProgressSlot::snapshot() const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  return std::optional<std::optional<ProgressEvent>>(event_);
}

void ProgressSlot::break_for_tests() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  // The first caller draws ticket 0 while `serving_` is 0 and passes at once; the next draws 1 and
  // sleeps until an unlock raises `serving_` to 1.
  auto ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

std::uint64_t FifoMutex::queued() {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

void FifoMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // All are woken because just one ticket matches: a single wake-up could reach the wrong waiter
  // and leave the right one asleep.
  turn_.notify_all();
}

}  // namespace vd::app
