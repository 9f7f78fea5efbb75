/*
 * Tests cancellation, progress fractions and installation milestones. The token tests put threads
 * into its different waits and check what ends them: a cancel, a deadline or a stop request. The
 * fraction tests feed in out-of-range and non-finite values. The guard tests use a sink that
 * records milestones, so that leaving a scope shows which ones were raised and in what order.
 */
#include "host/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace vd::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds, polling; for checking that a thread has not finished yet.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A cancel is remembered and not just signalled to those already waiting. If it were lost,
// cancelled() would block here for good.
TEST(CancelToken, CancelBeforeAnyWaiterCompletesTheWaitAtOnce) {
  OperationCancelToken token;
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();
  token.cancel();  // idempotent
  EXPECT_TRUE(token.is_cancelled());
  token.cancelled();
  EXPECT_EQ(token.wait_for(10s), OperationCancelToken::WaitOutcome::Cancelled);
}

TEST(CancelToken, OneCancelWakesADozenWaitersOnDifferentThreadsAtOnce) {
  OperationCancelToken token;
  constexpr int kWaiters = 12;
  std::atomic<int> waiting{0};
  // Sized up front so that each thread writes only its own element and needs no lock. The elements
  // are read after the threads have been joined.
  std::vector<Clock::time_point> woke(kWaiters);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      ++waiting;
      // Spreads the three kinds of wait evenly, four threads each: 0, 3, 6 and 9 use cancelled(),
      // 1, 4, 7 and 10 use wait_for, and the rest sleep_cancellable.
      if (i % 3 == 0) {
        token.cancelled();
      } else if (i % 3 == 1) {
        EXPECT_EQ(token.wait_for(60s), OperationCancelToken::WaitOutcome::Cancelled);
      } else {
        EXPECT_FALSE(token.sleep_cancellable(60s).ok());
      }
      woke[i] = Clock::now();
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == kWaiters; }));
  std::this_thread::sleep_for(50ms);  // let every thread reach its wait
  // Taken before the cancel, so a waiter that returned too early shows up as a negative delay.
  const auto cancelled_at = Clock::now();
  token.cancel();
  threads.clear();  // joins
  for (int i = 0; i < kWaiters; ++i) {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(woke[i] - cancelled_at);
    EXPECT_LT(delay.count(), 250) << "waiter " << i;
    EXPECT_GE(delay.count(), 0) << "waiter " << i;
  }
}

// A wait must not end early, while the upper bound is loose to allow for a busy machine.
// sleep_cancellable succeeds when its full time passes, unlike in the cancelled case above.
TEST(CancelToken, DeadlineWaitEndsAtItsDeadline) {
  OperationCancelToken token;
  const auto start = Clock::now();
  const auto deadline = start + 150ms;
  EXPECT_EQ(token.wait_until(deadline), OperationCancelToken::WaitOutcome::DeadlineReached);
  const auto end = Clock::now();
  EXPECT_GE(end, deadline);
  EXPECT_LT(end - deadline, 1s);
  EXPECT_TRUE(token.sleep_cancellable(20ms).ok());
  EXPECT_GE(Clock::now() - end, 20ms);
}

TEST(CancelToken, StopRequestEndsTheWaitWithoutCancelling) {
  OperationCancelToken token;
  std::atomic<int> outcome{-1};
  // jthread passes its own stop token to a callable that accepts one, so request_stop reaches the
  // wait.
  std::jthread waiter(
      [&](std::stop_token stop) { outcome = static_cast<int>(token.wait_for(60s, stop)); });
  std::this_thread::sleep_for(30ms);
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(OperationCancelToken::WaitOutcome::Stopped));
  EXPECT_FALSE(token.is_cancelled());

  // Starts as true, so that reading false proves cancelled() returned and reported a stop, not a
  // cancel.
  std::atomic<bool> cancelled_seen{true};
  std::jthread waiter2([&](std::stop_token stop) { cancelled_seen = token.cancelled(stop); });
  std::this_thread::sleep_for(30ms);
  waiter2.request_stop();
  waiter2.join();
  EXPECT_FALSE(cancelled_seen.load());
}

TEST(CancelToken, ResetMakesTheNextWaitLastUntilTheNextCancel) {
  OperationCancelToken token;
  token.cancel();
  token.reset();
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(token.check().ok());
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    token.cancelled();
    done = true;
  });
  // Still blocked after 100 ms, so the earlier cancel no longer counts.
  EXPECT_FALSE(eventually([&] { return done.load(); }, 100ms));
  // Also lets the test end: the waiter takes no stop token, so without this cancel the jthread
  // destructor would join forever.
  token.cancel();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

// Cancelling through the copy is seen through the original, and check() turns the flag into an
// error with a fixed message.
TEST(CancelToken, CopiesShareOneFlag) {
  OperationCancelToken token;
  OperationCancelToken copy = token;
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  auto status = token.check();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "installation cancelled because the installer window was closed");
}

// The callback runs on each cancel, even when the token is already cancelled, and has finished by
// the time cancel returns. Once the subscription is destroyed, a further cancel leaves the count
// at 2.
TEST(CancelToken, SubscriptionsRunOnCancelUntilTheyEnd) {
  OperationCancelToken token;
  int calls = 0;
  {
    auto subscription = token.subscribe([&] { ++calls; });
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 2);
  }
  token.cancel();
  EXPECT_EQ(calls, 2);
}

TEST(StepFraction, NeverGoesDownAndIgnoresNotANumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(advance_step_fraction(std::nullopt, 0.4), 0.4);
  EXPECT_EQ(advance_step_fraction(0.6, 0.4), 0.6);
  EXPECT_EQ(advance_step_fraction(0.6, 1.7), 1.0);
  EXPECT_EQ(advance_step_fraction(std::nullopt, -3.0), 0.0);
  EXPECT_EQ(advance_step_fraction(0.5, nan), 0.5);
  EXPECT_EQ(advance_step_fraction(std::nullopt, nan), std::nullopt);
  EXPECT_EQ(advance_step_fraction(nan, 0.2), 0.2);
}

TEST(StepFraction, NonFiniteValuesAreNotShown) {
  EXPECT_EQ(displayable_fraction(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(displayable_fraction(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(displayable_fraction(std::nullopt), std::nullopt);
  EXPECT_EQ(displayable_fraction(0.25), 0.25);
  EXPECT_EQ(step_state_text(StepState::Running), "running");
  EXPECT_EQ(step_state_text(StepState::Done), "done");
}

// Stores milestones as integers, so the guard tests can compare them with plain number lists.
class RecordingSink : public ProgressSink {
 public:
  void emit_progress_step(ProgressStep step) override { steps.push_back(std::move(step)); }
  void record_operation_milestone(OperationMilestone milestone) override {
    milestones.push_back(static_cast<int>(milestone));
  }
  std::vector<ProgressStep> steps;
  std::vector<int> milestones;
};

// Pins each number, so reordering the enumerators or inserting one in the middle fails here.
TEST(MilestoneBytes, AreFixed) {
  EXPECT_EQ(static_cast<int>(OperationMilestone::InstallationStarted), 0);
  EXPECT_EQ(static_cast<int>(OperationMilestone::InstallationSucceeded), 1);
  EXPECT_EQ(static_cast<int>(OperationMilestone::InstallationFailed), 2);
  EXPECT_EQ(static_cast<int>(OperationMilestone::ArtifactFetched), 3);
  EXPECT_EQ(static_cast<int>(OperationMilestone::BuildDownloaded), 4);
  EXPECT_EQ(static_cast<int>(OperationMilestone::BuildInstalled), 5);
  EXPECT_EQ(static_cast<int>(OperationMilestone::SlotSwitched), 6);
  EXPECT_EQ(static_cast<int>(OperationMilestone::AndroidLaunched), 7);
}

// A guard that was never armed raises nothing. Arming raises 0 (started) at once, and leaving the
// scope without completing adds 2 (failed).
TEST(InstallationRunGuard, RaisesFailedOnceWhenAStartedRunIsLeftUnfinished) {
  RecordingSink sink;
  { InstallationRunGuard unarmed(sink); }
  EXPECT_TRUE(sink.milestones.empty());
  {
    InstallationRunGuard guard(sink);
    guard.arm();
  }
  EXPECT_EQ(sink.milestones, (std::vector<int>{0, 2}));
}

// The second complete() adds nothing, and neither does the destructor, which leaves 0 (started)
// and 1 (succeeded).
TEST(InstallationRunGuard, CompletedRunRaisesSucceededAndNeverFailed) {
  RecordingSink sink;
  {
    InstallationRunGuard guard(sink);
    guard.arm();
    guard.complete();
    guard.complete();
  }
  EXPECT_EQ(sink.milestones, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace vd::runtime
