/*
 * Turns a running step's own fraction into a weighted fraction of the whole run and sends it to
 * the sink. Each report first updates the kept step fraction under one mutex, then stores a
 * timestamped copy of the record under another, and emits last. Completion changes only the kept
 * fraction, so it shows in the next report.
 */
#include "execution/step_progress.hpp"

#include <algorithm>
#include <cmath>

#include "execution/step_weights.hpp"

namespace vd::runtime {

double overall_fraction(std::uint64_t completed_weight, std::uint64_t step_weight,
                        std::uint64_t total_weight, double step_fraction) {
  if (total_weight == 0) return 0.0;
  // A NaN would pass through the clamp, fail the test below 1 and count the step as finished, so
  // it becomes 0 first.
  double share = std::isnan(step_fraction) ? 0.0 : std::clamp(step_fraction, 0.0, 1.0);
  const std::uint64_t step_end = core::saturating_add(completed_weight, step_weight);
  // The two converted terms round apart from their exact integer sum: a whole step counts as that
  // sum, and a part of it never more, so the fraction neither falls short of 1 at the end nor steps
  // back when the step completes or the next one begins.
  double done = static_cast<double>(step_end);
  if (share < 1.0)
    done = std::min(
        done, static_cast<double>(step_weight) * share + static_cast<double>(completed_weight));
  // With 30 completed, a step of 20, a total of 100 and a share of 0.5, done is min(50, 10 + 30) =
  // 40, giving 0.4.
  return std::clamp(done / static_cast<double>(total_weight), 0.0, 1.0);
}

StepProgressReporter::StepProgressReporter(std::string title, ProgressSink& sink,
                                           std::uint64_t index, std::uint64_t total,
                                           std::uint64_t completed_weight,
                                           std::uint64_t step_weight, std::uint64_t total_weight)
    : title_(std::move(title)),
      sink_(sink),
      index_(index),
      total_(total),
      completed_weight_(completed_weight),
      step_weight_(step_weight),
      total_weight_(total_weight) {}

void StepProgressReporter::report(std::string_view detail, std::optional<double> fraction,
                                  std::optional<std::uint64_t> bytes_per_second) {
  std::optional<double> reported;
  double overall = 0.0;
  {
    std::lock_guard<std::mutex> lock(fraction_mutex_);
    // Without a fraction the record's own stays empty, while the overall one still uses the last
    // kept value.
    if (fraction) {
      step_fraction_ = advance_step_fraction(step_fraction_, *fraction).value_or(step_fraction_);
      reported = step_fraction_;
    }
    overall = overall_fraction(completed_weight_, step_weight_, total_weight_, step_fraction_);
  }
  ProgressStep step;
  step.index = index_;
  step.total = total_;
  step.title = title_;
  step.state = StepState::Running;
  step.detail = std::string(detail);
  step.fraction = reported;
  step.overall_fraction = overall;
  // The index doubles as the count of steps before this one: at index 2, two are complete.
  step.completed_steps = index_;
  step.bytes_per_second = bytes_per_second;
  {
    std::lock_guard<std::mutex> lock(last_mutex_);
    last_ = Snapshot{step, std::chrono::steady_clock::now()};
  }
  // Emitted with neither mutex held, so a sink that calls `last_report` does not deadlock.
  sink_.emit_progress_step(std::move(step));
}

void StepProgressReporter::mark_complete() {
  std::lock_guard<std::mutex> lock(fraction_mutex_);
  step_fraction_ = 1.0;
}

std::optional<StepProgressReporter::Snapshot> StepProgressReporter::last_report() const {
  std::lock_guard<std::mutex> lock(last_mutex_);
  return last_;
}

}  // namespace vd::runtime
