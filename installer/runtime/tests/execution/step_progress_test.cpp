/*
 * Feeds progress reports to a StepProgressReporter and checks what reaches its sink. Each test
 * builds a reporter with the step's index and count, then three weights: work done before the
 * step, the step's own weight and the total. report_step_progress stores the largest fraction seen
 * so far, and the overall value follows as (completed + step × stored fraction) / total. The tests
 * read the emitted steps back from a recording sink and look at clamping, rounding at 64-bit
 * limits, order across steps and concurrent callers.
 */
#include "execution/step_progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace vd::runtime {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Keeps emitted steps in arrival order. The mutex is needed because one test reports from four
// threads at once, and steps() returns a copy, so a vector already taken does not change when more
// reports arrive.
class RecordingSink : public ProgressSink {
 public:
  void emit_progress_step(ProgressStep step) override {
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
  }
  void record_operation_milestone(OperationMilestone) override {}
  std::vector<ProgressStep> steps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressStep> steps_;
};

TEST(StepProgressReporter, TurnsARunOfReportsIntoWeightedOverallFractions) {
  RecordingSink sink;
  // Step 2 of 4; 100 of 400 weight units done before it, the step itself weighs 200.
  StepProgressReporter reporter("Back up the inactive root", sink, 2, 4, 100, 200, 400);
  // One call and its expected result: fraction and rate go in, reported and overall come out. With
  // weights 100, 200 and 400, a stored 0.75 gives (100 + 150) / 400 = 0.625, and a full step gives
  // 300 / 400 = 0.75.
  struct Report {
    std::optional<double> fraction;
    std::optional<std::uint64_t> rate;
    std::optional<double> reported;
    double overall;
  } run[] = {
      {std::nullopt, std::nullopt, std::nullopt, 0.25},  // "Starting this task"
      {-0.5, std::nullopt, 0.0, 0.25},
      {kNaN, std::nullopt, 0.0, 0.25},
      {0.5, 1'000'000, 0.5, 0.5},
      {0.4, 0, 0.5, 0.5},  // going down keeps the larger value
      {kNaN, std::nullopt, 0.5, 0.5},
      {std::nullopt, 7, std::nullopt, 0.5},  // no fraction: the stored one still counts
      {0.75, std::nullopt, 0.75, 0.625},
      {1.7, std::nullopt, 1.0, 0.75},
      {-std::numeric_limits<double>::infinity(), std::nullopt, 1.0, 0.75},
  };
  int n = 0;
  for (const Report& r : run)
    report_step_progress(reporter, "detail " + std::to_string(n++), r.fraction, r.rate);

  std::vector<ProgressStep> steps = sink.steps();
  // Has to stop the test on a mismatch, because the loop below uses the same index for steps and
  // run.
  ASSERT_EQ(steps.size(), std::size(run));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const ProgressStep& s = steps[i];
    EXPECT_EQ(s.index, 2u);
    EXPECT_EQ(s.total, 4u);
    EXPECT_EQ(s.title, "Back up the inactive root");
    EXPECT_EQ(s.state, StepState::Running);
    EXPECT_EQ(s.detail, "detail " + std::to_string(i));
    EXPECT_EQ(s.completed_steps, 2u);
    EXPECT_EQ(s.fraction, run[i].reported) << i;
    EXPECT_DOUBLE_EQ(s.overall_fraction, run[i].overall) << i;
    EXPECT_EQ(s.bytes_per_second, run[i].rate) << i;
  }
}

TEST(StepProgressReporter, KeepsTheLastReportWithItsTime) {
  RecordingSink sink;
  StepProgressReporter reporter("t", sink, 0, 1, 0, 10, 10);
  EXPECT_FALSE(reporter.last_report().has_value());
  // Two clock readings bracket both reports. The comparisons below allow equality because
  // neighbouring readings of a steady clock may be the same.
  auto before = std::chrono::steady_clock::now();
  report_step_progress(reporter, "Starting this task");
  report_step_progress(reporter, "hashing", 0.3, 42);
  auto after = std::chrono::steady_clock::now();
  auto last = reporter.last_report();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->step.detail, "hashing");
  EXPECT_EQ(last->step.fraction, 0.3);
  EXPECT_EQ(last->step.bytes_per_second, 42u);
  EXPECT_GE(last->at, before);
  EXPECT_LE(last->at, after);
  // Reading the snapshot neither replaces it nor reaches the sink.
  EXPECT_EQ(reporter.last_report()->step.detail, "hashing");
  EXPECT_EQ(sink.steps().size(), 2u);
}

// With a total of zero the weighted formula would divide zero by zero and give NaN, so the
// expected overall value is a plain 0, even for a finished step.
TEST(StepProgressReporter, TotalWeightZeroGivesZero) {
  RecordingSink sink;
  StepProgressReporter reporter("t", sink, 0, 1, 0, 0, 0);
  report_step_progress(reporter, "a", 0.5);
  report_step_progress(reporter, "b", 1.0);
  for (const ProgressStep& s : sink.steps()) EXPECT_EQ(s.overall_fraction, 0.0);
}

// In these cases completed + step equals total, so a fraction of 1.0 must give exactly 1.0, not a
// neighbouring value. That is why the checks use EXPECT_EQ instead of a tolerance.
TEST(StepProgressReporter, TheLastStepEndsAtExactlyOne) {
  struct Case {
    std::uint64_t completed, step, total;
  } cases[] = {
      {300, 100, 400},
      {0, 67'108'864, 67'108'864},
      // The two terms round apart in 64-bit floating point: 2^53 + 1 rounds down to 2^53.
      {(1ull << 53) + 1, 1, (1ull << 53) + 2},
      {kMax - 67'108'864, 67'108'864, kMax},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    StepProgressReporter reporter("last", sink, 3, 4, c.completed, c.step, c.total);
    report_step_progress(reporter, "almost", 0.999999);
    report_step_progress(reporter, "end", 1.0);
    std::vector<ProgressStep> steps = sink.steps();
    // Equality is allowed: with a total of 2^53 + 2 and a step weight of 1, a fraction of 0.999999
    // is already too close to the end for a double to tell it from 1.0.
    EXPECT_LE(steps[0].overall_fraction, steps[1].overall_fraction) << c.completed;
    EXPECT_EQ(steps[1].overall_fraction, 1.0) << c.completed;
    EXPECT_EQ(overall_fraction(c.completed, c.step, c.total, 1.0), 1.0);
  }
}

TEST(StepProgressReporter, NeverGoesBackWithinOrAcrossSteps) {
  // Weights whose floating-point forms round: the end of one step must not exceed the start of the
  // next, and a step's reports must not exceed its own end.
  const std::uint64_t weights[] = {(1ull << 53) + 1, 1, 3, (1ull << 60) + 7, 67'108'864};
  std::uint64_t total = 0;
  for (std::uint64_t w : weights) total += w;
  std::uint64_t completed = 0;
  // Lives outside the loop so that the first report of a step is compared with the last report of
  // the step before it.
  double previous = 0.0;
  for (std::size_t i = 0; i < std::size(weights); ++i) {
    RecordingSink sink;
    StepProgressReporter reporter("s", sink, i, std::size(weights), completed, weights[i], total);
    // Sends 1001 reports, from 0.0 up to exactly 1.0 at k = 1000, so the step reaches its end
    // before the next one starts there.
    for (int k = 0; k <= 1000; ++k) report_step_progress(reporter, "", k / 1000.0);
    for (const ProgressStep& s : sink.steps()) {
      EXPECT_GE(s.overall_fraction, previous) << i;
      previous = s.overall_fraction;
    }
    completed += weights[i];
  }
  EXPECT_EQ(previous, 1.0);
}

// Here completed + step would wrap around in 64 bits. The completed weight alone already equals
// the total, so the result is 1.0 even at fraction 0.0 and must not rise above it.
TEST(StepProgressReporter, SaturatedWeightsStayWithinOne) {
  RecordingSink sink;
  StepProgressReporter reporter("big", sink, 1, 2, kMax, kMax, kMax);
  report_step_progress(reporter, "", 0.0);
  report_step_progress(reporter, "", 0.5);
  for (const ProgressStep& s : sink.steps()) EXPECT_EQ(s.overall_fraction, 1.0);
}

TEST(StepProgressReporter, TheRunnersCompletionRaisesTheStoredFraction) {
  RecordingSink sink;
  StepProgressReporter reporter("t", sink, 0, 2, 0, 100, 200);
  report_step_progress(reporter, "", 0.2);
  // Raises the stored fraction to 1.0 without emitting a step, so steps[1] is "after" and steps[2]
  // is "lower". The former gives (0 + 100) / 200 = 0.5, and the latter's 0.1 is reported as 1.0.
  reporter.mark_complete();
  report_step_progress(reporter, "after");
  report_step_progress(reporter, "lower", 0.1);
  std::vector<ProgressStep> steps = sink.steps();
  EXPECT_DOUBLE_EQ(steps[1].overall_fraction, 0.5);
  EXPECT_EQ(steps[2].fraction, 1.0);
}

TEST(StepProgressReporter, ReportsFromSeveralThreadsAreEachConsistent) {
  RecordingSink sink;
  StepProgressReporter reporter("t", sink, 1, 3, 1000, 1000, 3000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reporter, t] {
      // k * 4 + t gives each thread its own share of the values 0 to 1999. No two reports carry
      // the same fraction, and the largest is (499 × 4 + 3) / 2000.
      for (int k = 0; k < 500; ++k) report_step_progress(reporter, "x", (k * 4 + t) / 2000.0);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<ProgressStep> steps = sink.steps();
  ASSERT_EQ(steps.size(), 2000u);
  double highest = 0.0;
  for (const ProgressStep& s : steps) {
    ASSERT_TRUE(s.fraction.has_value());
    // Both numbers in a step must come from the same stored value, even when another thread
    // reports in between. The order in which steps reach the sink is not checked.
    EXPECT_EQ(s.overall_fraction, overall_fraction(1000, 1000, 3000, *s.fraction));
    highest = std::max(highest, *s.fraction);
  }
  EXPECT_EQ(highest, 1999 / 2000.0);
  report_step_progress(reporter, "after", std::nullopt);
  EXPECT_EQ(sink.steps().back().overall_fraction, overall_fraction(1000, 1000, 3000, highest));
}

}  // namespace
}  // namespace vd::runtime
