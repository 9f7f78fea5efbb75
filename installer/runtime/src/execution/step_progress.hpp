#pragma once

// One step's progress reporter: turns the step's own reports into complete `ProgressStep`s with the
// weighted fraction of the whole plan, hands each to the shell's sink at once and keeps the last
// one, with its time, for the runner's waiting notices.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/progress.hpp"

namespace vd::runtime {

// The plan's overall fraction inside a step: the completed weight plus the step's share, over the
// total, within 0..1. A step fraction of 1 gives exactly the value a plan's next step starts
// from, and the last step's 1 gives exactly 1. A total weight of 0 gives 0.
double overall_fraction(std::uint64_t completed_weight, std::uint64_t step_weight,
                        std::uint64_t total_weight, double step_fraction);

class StepProgressReporter {
 public:
  // `sink` must outlive the reporter.
  StepProgressReporter(std::string title, ProgressSink& sink, std::uint64_t index,
                       std::uint64_t total, std::uint64_t completed_weight,
                       std::uint64_t step_weight, std::uint64_t total_weight);
  StepProgressReporter(const StepProgressReporter&) = delete;
  StepProgressReporter& operator=(const StepProgressReporter&) = delete;

  // Callable from any thread; the report reaches the sink before this returns.
  void report(std::string_view detail, std::optional<double> fraction,
              std::optional<std::uint64_t> bytes_per_second);

  // Where milestones go.
  ProgressSink& sink() const { return sink_; }

  // For the plan runner: the step has completed.
  void mark_complete();
  struct Snapshot {
    ProgressStep step;
    std::chrono::steady_clock::time_point at;
  };
  // For the plan runner's waiting notices: the last report and when it was made.
  std::optional<Snapshot> last_report() const;

 private:
  const std::string title_;
  ProgressSink& sink_;
  const std::uint64_t index_;
  const std::uint64_t total_;
  const std::uint64_t completed_weight_;
  const std::uint64_t step_weight_;
  const std::uint64_t total_weight_;

  mutable std::mutex fraction_mutex_;
  double step_fraction_ = 0.0;
  mutable std::mutex last_mutex_;
  std::optional<Snapshot> last_;
};

inline void report_step_progress(StepProgressReporter& reporter, std::string_view detail,
                                 std::optional<double> fraction = std::nullopt,
                                 std::optional<std::uint64_t> bytes_per_second = std::nullopt) {
  reporter.report(detail, fraction, bytes_per_second);
}

}  // namespace vd::runtime
