// The stock readiness wait with a scripted tablet and a clock of the test's own: how it settles,
// what it logs, and what ends it.

#include "recovery/stock_readiness.hpp"

#include <gtest/gtest.h>

#include "facts/fact_samples.hpp"
#include "fake_tablet.hpp"
#include "recovery/recovery_fixtures.hpp"

namespace vd::runtime {
namespace {

using namespace std::chrono_literals;
using core::DeviceFacts;
using core::Slot;
using testing::fails;
using testing::FakeClock;
using testing::FakeTablet;
using testing::gives;

// The clean sample runs stock on slot a, so slot a's error count is the running slot's counter,
// the value that has to fall to 0 before the wait settles.
DeviceFacts stock_with_errors(std::uint32_t errors) {
  DeviceFacts f = core::samples::clean_paper_pro_facts();  // stock on slot a
  f.root_a_errors = errors;
  return f;
}

class StockReadiness : public ::testing::Test {
 protected:
  // Builds a wait for stock on slot a whose observer counts into observed_ and whose events go to
  // log_. The observer captures this, so the returned wait must not outlive the fixture.
  StockReadinessWait wait(std::chrono::milliseconds deadline = 120s) {
    StockReadinessWait w;
    w.reference = core::samples::clean_paper_pro_facts();
    w.stock_slot = Slot::A;
    w.deadline = deadline;
    w.observer = [this] { ++observed_; };
    w.logger = log_;
    return w;
  }
  std::vector<json::Ordered> readiness_events() {
    return testing::events_named(log_, "stock_recovery_readiness");
  }

  // Must stay declared before log_, whose initializer uses its path. Members are destroyed in
  // reverse order, so the log also goes before its folder.
  vd::testing::TempDir dir_;
  DiagnosticLogger log_ = testing::open_test_log(dir_.path());
  FakeTablet tablet_;
  FakeClock clock_;
  int observed_ = 0;
};

TEST_F(StockReadiness, CountersSettlingAreLoggedOnChangeAndTheReadyReadingIsAnswered) {
  // 2, 2, 1, 1, 0: the same counter is logged once; a pause of 2 seconds follows every poll
  // that is not ready.
  for (std::uint32_t e : {2u, 2u, 1u, 1u, 0u})
    tablet_.readings.push_back(gives(stock_with_errors(e)));
  DeviceFacts last = stock_with_errors(0);
  last.battery_percent = 42;  // the answer is that reading, not the reference
  // Replaces the fifth reading, so the script still holds five, and the battery level shows which
  // facts came back.
  tablet_.readings.back() = gives(last);

  auto settled = wait_for_stock_healthy_boot(tablet_, wait(), clock_);
  ASSERT_TRUE(settled) << settled.error().joined();
  EXPECT_EQ(settled->battery_percent, 42u);
  EXPECT_EQ(observed_, 5);
  // Four readings are not ready (2, 2, 1, 1), and 4 pauses of 2 seconds make 8. The fifth reading
  // is answered without a pause.
  EXPECT_EQ(clock_.elapsed(), 8s);
  const auto events = readiness_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(
      json::compact(events[0]),
      R"({"phase":"waiting_for_boot_acknowledgement","running_slot_errors":2,"stock_slot":"a"})");
  EXPECT_EQ(events[1]["running_slot_errors"], 1);
  EXPECT_EQ(json::compact(events[2]),
            R"({"phase":"ready","running_slot_errors":0,"stock_slot":"a"})");
}

// A reading handed in by the caller counts as the first poll. It is still logged, so the one event
// here is the ready one.
TEST_F(StockReadiness, AlreadySettledFirstReadingNeedsNoReadAndNoPause) {
  StockReadinessWait w = wait();
  w.first_reading = stock_with_errors(0);
  auto settled = wait_for_stock_healthy_boot(tablet_, w, clock_);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(tablet_.calls().empty());
  EXPECT_EQ(clock_.pauses(), 0);
  EXPECT_EQ(readiness_events().size(), 1u);
}

TEST_F(StockReadiness, StillOnAndroidIsWaitingForStockWithNullCounter) {
  DeviceFacts android = stock_with_errors(0);
  android.android_running = true;
  // Slot b is both running and selected, as on a tablet that has not yet left Android. The stock
  // counter is already 0 here, but that must not count as ready while Android runs.
  android.running_slot = android.selected_slot = Slot::B;
  tablet_.readings = {gives(android), gives(android), gives(stock_with_errors(0))};
  auto settled = wait_for_stock_healthy_boot(tablet_, wait(), clock_);
  ASSERT_TRUE(settled);
  const auto events = readiness_events();
  // Three readings give two events, because the second Android reading repeats the first one's
  // phase and null counter.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "waiting_for_stock");
  EXPECT_TRUE(events[0]["running_slot_errors"].is_null());
  EXPECT_EQ(events[1]["phase"], "ready");
}

TEST_F(StockReadiness, ReadsFailingUntilTheDeadlineTimeOutWithoutEvents) {
  for (auto deadline : {120s, 240s}) {
    SCOPED_TRACE(deadline.count());
    // A fresh clock and tablet for each deadline keep the elapsed time and the call count from
    // adding up across rounds.
    FakeClock clock;
    FakeTablet tablet;
    tablet.readings = {fails()};
    auto settled = wait_for_stock_healthy_boot(tablet, wait(deadline), clock);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(), kStockBootTimeout);
    // For 120 seconds the reads fall at 0, 2 and so on up to 118, which makes 60. The pause that
    // reaches the deadline ends the wait with no further read.
    EXPECT_EQ(clock.elapsed(), deadline);
    // One read per 2 seconds, the first at once.
    EXPECT_EQ(tablet.calls().size(), static_cast<std::size_t>(deadline / 2s));
  }
  // The log and observed_ are shared by both rounds, so these checks cover both. A failed read
  // reaches neither the log nor the observer.
  EXPECT_TRUE(readiness_events().empty());
  EXPECT_EQ(observed_, 0);
}

TEST_F(StockReadiness, ASlowReadPastTheDeadlineEndsTheWait) {
  // The read itself moves the clock to 130 seconds, past the default 120. Its facts are ready, yet
  // the timeout wins, so the deadline has to be checked again after a read returns.
  tablet_.readings = {[this] {
    clock_.advance(130s);
    return Result<DeviceFacts>(stock_with_errors(0));
  }};
  auto settled = wait_for_stock_healthy_boot(tablet_, wait(), clock_);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().message(), kStockBootTimeout);
}

TEST_F(StockReadiness, SafetyViolationOrIdentityChangeEndsTheWaitAtOnce) {
  struct Case {
    const char* name;
    std::function<void(DeviceFacts&)> change;
    std::string_view error;
  } cases[] = {
      {"boot flow", [](DeviceFacts& f) { f.boot_flow = "recovery"; },
       core::kReadinessSafetyChanged},
      {"other root mounted", [](DeviceFacts& f) { f.root_b_mounted = true; },
       core::kReadinessSafetyChanged},
      {"writable root", [](DeviceFacts& f) { f.root_read_only = false; },
       core::kReadinessSafetyChanged},
      {"root source", [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p3"; },
       core::kReadinessSafetyChanged},
      {"another tablet while Android runs",
       [](DeviceFacts& f) {
         // Android running is no error by itself, so the changed serial hash is what ends this
         // case. Identity is therefore checked even before stock is up.
         f.serial_hash[1] = '0';
         f.android_running = true;
       },
       core::kReadinessIdentityChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeTablet tablet;
    // A counter of 1 means these facts would only be waited on if the case's change were ignored.
    DeviceFacts bad = stock_with_errors(1);
    c.change(bad);
    // A failed read and an unsettled reading are both survived, then the bad one ends the wait.
    // The ready reading after it must never be fetched, or the violation would be hidden by a
    // later good state.
    tablet.readings = {fails(), gives(stock_with_errors(3)), gives(bad),
                       gives(stock_with_errors(0))};
    auto settled = wait_for_stock_healthy_boot(tablet, wait(), clock);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(), c.error);
    EXPECT_EQ(tablet.calls().size(), 3u);
    // Reads fall at 0, 2 and 4 seconds, and no pause follows the third.
    EXPECT_EQ(clock.elapsed(), 4s);
  }
}

TEST_F(StockReadiness, RunningStockWaitRefusesAndroidOrASelectionInTransition) {
  DeviceFacts android = stock_with_errors(0);
  android.android_running = true;
  DeviceFacts switching = stock_with_errors(0);
  // Stock still runs on slot a but slot b is selected, so the next boot would leave stock. A
  // counter of 0 does not make up for that.
  switching.selected_slot = Slot::B;
  for (const DeviceFacts& f : {android, switching}) {
    auto settled = wait_for_running_stock(tablet_, f, 120s, {}, log_, clock_);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(), kBootStockFirst);
  }
  EXPECT_TRUE(tablet_.calls().empty());
  // A settled stock system answers its first reading: no read at all.
  auto settled = wait_for_running_stock(tablet_, stock_with_errors(0), 120s, {}, log_, clock_);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(tablet_.calls().empty());
}

TEST_F(StockReadiness, StopRequestEndsTheWaitAsATimeout) {
  tablet_.readings = {fails()};
  std::stop_source stop;
  // The stop is requested before the wait begins, so not even the first read takes place. The
  // caller gets the same message as for an expired deadline.
  stop.request_stop();
  auto settled = wait_for_stock_healthy_boot(tablet_, wait(), clock_, stop.get_token());
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().message(), kStockBootTimeout);
  EXPECT_TRUE(tablet_.calls().empty());
}

}  // namespace
}  // namespace vd::runtime
