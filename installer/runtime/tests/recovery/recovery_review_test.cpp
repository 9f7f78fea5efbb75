// The recovery review with a scripted tablet and a clock of the test's own: its phases and final
// statuses, the deadline, the refresh's failures, the journal binding and the plans it prepares.

#include "recovery/recovery_review.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "device/cut_off_wait.hpp"
#include "execution/transaction_journal.hpp"
#include "facts/fact_samples.hpp"
#include "fake_tablet.hpp"
#include "plans/prepared_plan.hpp"
#include "plans/stock_plans.hpp"
#include "recovery/recovery_fixtures.hpp"
#include "recovery/stock_readiness.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::DeviceFacts;
using core::Slot;
using testing::fails;
using testing::FakeClock;
using testing::FakePower;
using testing::FakeTablet;
using testing::gives;
using testing::waited_until_cut_off;

constexpr const char* kDevice = "9b74c9897bac";

DeviceFacts stock(std::uint32_t errors = 0) {
  DeviceFacts f = core::samples::clean_paper_pro_facts();  // stock 3.28.0.172 on slot a
  f.root_a_errors = errors;
  return f;
}

core::TransactionJournal interrupted_install(std::string device, std::string base_os, Slot target) {
  core::TransactionJournal j;
  j.session_id = "run-" + device;
  j.device_id = std::move(device);
  j.base_os = std::move(base_os);
  j.running_slot = core::other_slot(target);
  j.target_slot = target;
  j.status = core::JournalStatus::Failed;
  j.root_mutation_started = true;
  j.started_unix_ms = 1765000000000;
  j.updated_unix_ms = 1765000123456;
  return j;
}

core::PreparedPlan earlier_plan() {
  core::OperationPlan plan;
  plan.kind = core::OperationKind::BootAndroid;
  return core::prepare_plan(std::move(plan), stock(), "earlier", core::PlanIdBytes{});
}

// The work state the review locks, guarded by a mutex of its own.
struct TestWork {
  std::mutex mutex;
  FakeTablet tablet;
  bool has_session = true;
  std::optional<DeviceFacts> facts = stock();
  std::optional<core::PreparedPlan> prepared = earlier_plan();
  std::optional<fs::path> restore_set;
};

class RecoveryReview : public ::testing::Test {
 public:
  RecoveryReview() {
    work_.tablet.current_facts = gives(stock());
    setup_.status = status_;
    setup_.logger = log_;
    setup_.clock = clock_;
    setup_.state_dir = state_.path();
    setup_.operation_active = std::make_shared<std::atomic<bool>>(false);
    setup_.sleep = HostSleepSetup{std::make_shared<FakePower>(), 1s};
    setup_.let_go = 300ms;
    setup_.lock_work = [this] {
      struct Held : RecoveryWork {
        std::unique_lock<std::mutex> lock;
      };
      auto held = std::make_shared<Held>();
      held->lock = std::unique_lock(work_.mutex);
      ++work_entered_;
      held->device = work_.has_session ? &work_.tablet : nullptr;
      held->session_logger = log_;
      held->facts = &work_.facts;
      held->prepared_plan = &work_.prepared;
      held->restore_set = work_.restore_set;
      return std::shared_ptr<RecoveryWork>(held);
    };
  }
  void store_journal(const core::TransactionJournal& j) {
    auto paths = prepare_transaction_paths(setup_.state_dir);
    ASSERT_TRUE(paths);
    ASSERT_TRUE(write_transaction_journal(paths->transactions_dir, j).ok());
  }
  Result<core::OperationPlan> review(bool uninstall, bool delete_data = false,
                                     std::string id = "review-1") {
    return build_recovery_plan(setup_, RecoveryPlanRequest{std::move(id), delete_data, uninstall});
  }
  ReviewSnapshot snapshot() {
    auto s = status_->snapshot();
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : ReviewSnapshot{};
  }
  bool prepared() {
    std::lock_guard lock(work_.mutex);
    return work_.prepared.has_value();
  }
  std::vector<std::string> events() { return testing::event_names(log_); }
  // A tablet call that waits until the session's connection is cut off, once the review's
  // deadline has passed on the review's clock.
  template <typename T>
  std::function<T()> waits_past_the_deadline() {
    return [this] {
      clock_->advance(kRecoveryReviewDeadline + 1s);
      if (!waited_until_cut_off(*work_.tablet.cut)) return T(Error("never cut off"));
      return T(Error(std::string(kConnectionCutOff)));
    };
  }

  vd::testing::TempDir dir_, state_;
  DiagnosticLogger log_ = testing::open_test_log(dir_.path());
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<ReviewStatusSlot> status_ = std::make_shared<ReviewStatusSlot>(clock_);
  TestWork work_;
  std::atomic<int> work_entered_{0};
  RecoveryReviewSetup setup_;
};

TEST_F(RecoveryReview, UninstallWithoutJournalPassesEveryPhaseAndPreparesThePlan) {
  std::vector<std::string> phases;
  work_.tablet.current_facts = gives(stock(1));
  work_.tablet.readings = {[&] {
    phases.push_back(snapshot().phase);
    return Result<DeviceFacts>(stock(0));
  }};
  work_.tablet.on_reconnect = [&] {
    phases.push_back(snapshot().phase);
    return Status();
  };
  auto plan = review(true, true);
  ASSERT_TRUE(plan) << plan.error().joined();
  EXPECT_EQ(plan->kind, core::OperationKind::Uninstall);
  EXPECT_EQ(phases, (std::vector<std::string>{"connecting", "waiting_for_stock_boot"}));
  ASSERT_TRUE(prepared());
  EXPECT_EQ(work_.prepared->plan, *plan);
  EXPECT_FALSE(work_.prepared->release_id);
  EXPECT_EQ(work_.prepared->id.size(), 32u);

  const ReviewSnapshot s = snapshot();
  EXPECT_EQ(s.request_id, "review-1");
  EXPECT_EQ(s.phase, "building_plan");
  EXPECT_EQ(s.status, "succeeded");
  // 1 at start; connecting, reading_tablet, waiting_for_stock_boot, two polls, checking_safety,
  // reading_recovery_records, building_plan, succeeded.
  EXPECT_EQ(s.sequence, 10u);
  EXPECT_EQ(s.elapsed_seconds, 2u);

  auto started = testing::events_named(log_, "recovery_review_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(json::compact(started[0]), R"({"review_id":"review-1","timeout_seconds":180})");
  auto built = testing::events_named(log_, "plan_built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(json::compact(built[0]),
            R"({"delete_android_data":true,"kind":"uninstall","steps":5})");
  auto finished = testing::events_named(log_, "recovery_review_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["review"]["status"], "succeeded");
  EXPECT_EQ(finished[0]["review"]["sequence"], 10);
  auto refreshed = testing::events_named(log_, "recovery_inventory_refreshed");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(json::compact(refreshed[0]),
            R"({"android_userdata_present":false,"inactive_android_present":false,)"
            R"("running_slot":"a","target_slot":"b"})");

  // Later snapshots keep the final status and sequence while the clocks go on.
  clock_->advance(5s);
  EXPECT_EQ(snapshot().sequence, 10u);
  EXPECT_EQ(snapshot().elapsed_seconds, 7u);
  EXPECT_EQ(snapshot().idle_seconds, 5u);
}

TEST_F(RecoveryReview, RestoreUsesTheChosenSetAndAJournalThatBindsToThisTablet) {
  store_journal(interrupted_install(kDevice, "3.28.0.172", Slot::B));
  // Another tablet's journal, which would not bind, is not this review's business.
  store_journal(interrupted_install("000000000000", "3.20.0.92", Slot::A));
  work_.restore_set = fs::path("/backups/run-1");
  auto plan = review(false);
  ASSERT_TRUE(plan) << plan.error().joined();
  EXPECT_EQ(plan->kind, core::OperationKind::Restore);
  EXPECT_EQ(*plan, core::compose_restore_plan(stock(), "/backups/run-1"));
  EXPECT_TRUE(prepared());
  EXPECT_EQ(snapshot().status, "succeeded");
}

TEST_F(RecoveryReview, BodyFailuresAnswerTheirTextEndFailedAndLeaveNoPlan) {
  struct Case {
    const char* name;
    std::function<void(RecoveryReview&)> arrange;
    bool uninstall;
    bool delete_data;
    std::string text;
    std::string phase;
    std::vector<std::string> events;  // logged between the start and the finish
  } cases[] = {
      {"no session",
       [](RecoveryReview& t) { t.work_.has_session = false; },
       true,
       false,
       "The tablet is no longer connected. Return to the first step and reconnect.",
       "waiting_for_session",
       {}},
      {"reconnect refused",
       [](RecoveryReview& t) {
         t.work_.tablet.on_reconnect = [] {
           return Status(Error("cannot connect to the tablet").context("tablet unreachable"));
         };
       },
       true,
       false,
       "",
       "connecting",
       {"recovery_inventory_reconnect_failed"}},
      {"inventory unreadable",
       [](RecoveryReview& t) { t.work_.tablet.current_facts = fails("inventory failed"); },
       true,
       false,
       "Connected to the tablet, but could not read its system information. Wake the "
       "tablet and try again.",
       "reading_tablet",
       {"recovery_inventory_refresh_failed"}},
      {"another tablet",
       [](RecoveryReview& t) {
         DeviceFacts other = stock();
         other.serial_hash = std::string(64, 'c');
         t.work_.tablet.current_facts = gives(other);
       },
       true,
       false,
       "The connected tablet changed after the earlier operation. Reconnect the "
       "original tablet before using Recovery.",
       "reading_tablet",
       {"recovery_inventory_device_changed"}},
      {"stock selection in transition",
       [](RecoveryReview& t) {
         DeviceFacts f = stock();
         f.selected_slot = Slot::B;
         t.work_.tablet.current_facts = gives(f);
       },
       true,
       false,
       "Stock has not become ready for recovery. Let reMarkable finish starting, then "
       "try again. Open the active log for technical details.",
       "waiting_for_stock_boot",
       {"recovery_stock_readiness_failed"}},
      {"Android still running",
       [](RecoveryReview& t) {
         DeviceFacts f = stock();
         f.android_running = true;
         t.work_.tablet.current_facts = gives(f);
       },
       true,
       false,
       "The tablet is not ready for recovery. Start stock reMarkable OS, then "
       "reconnect and try again.",
       "checking_safety",
       {"recovery_inventory_refreshed", "recovery_plan_refused"}},
      {"journal of another stock version",
       [](RecoveryReview& t) {
         t.store_journal(interrupted_install(kDevice, "3.20.0.92", Slot::B));
       },
       true,
       false,
       "The tablet is not running from the same stock system that anchored the "
       "interrupted operation. Start that stock system, reconnect, and try Recovery "
       "again.",
       "reading_recovery_records",
       {"stock_recovery_readiness", "recovery_inventory_refreshed",
        "recovery_plan_binding_failed"}},
      {"journal whose target now runs",
       [](RecoveryReview& t) {
         t.store_journal(interrupted_install(kDevice, "3.28.0.172", Slot::A));
       },
       false,
       false,
       "The tablet is not running from the same stock system that anchored the "
       "interrupted operation. Start that stock system, reconnect, and try Recovery "
       "again.",
       "reading_recovery_records",
       {"stock_recovery_readiness", "recovery_inventory_refreshed",
        "recovery_plan_binding_failed"}},
      {"unreadable journal",
       [](RecoveryReview& t) {
         auto paths = prepare_transaction_paths(t.setup_.state_dir);
         vd::testing::write_file(paths->transactions_dir / "transaction-x.json", "{");
       },
       true,
       false,
       "Could not read the saved recovery information. Open the active log for "
       "technical details.",
       "reading_recovery_records",
       {"stock_recovery_readiness", "recovery_inventory_refreshed", "recovery_state_scan_failed"}},
      {"restore deleting app data",
       [](RecoveryReview& t) { t.work_.restore_set = fs::path("/backups/run-1"); },
       false,
       true,
       "App data can only be deleted when Android is removed.",
       "building_plan",
       {"stock_recovery_readiness", "recovery_inventory_refreshed"}},
      {"restore without a chosen set",
       [](RecoveryReview&) {},
       false,
       false,
       "Choose the stock-backup folder before continuing.",
       "building_plan",
       {"stock_recovery_readiness", "recovery_inventory_refreshed"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryReview& t = *this;
    // Each case on a fresh state folder and work state.
    t.setup_.state_dir = state_.path() / std::to_string(++index);
    {
      std::lock_guard lock(t.work_.mutex);
      t.work_.has_session = true;
      t.work_.tablet.on_reconnect = [] { return Status(); };
      t.work_.tablet.current_facts = gives(stock());
      t.work_.facts = stock();
      t.work_.prepared = earlier_plan();
      t.work_.restore_set.reset();
    }
    c.arrange(t);
    const std::size_t before = events().size();
    auto plan = review(c.uninstall, c.delete_data);
    ASSERT_FALSE(plan);
    if (!c.text.empty()) {
      EXPECT_EQ(plan.error().message(), c.text);
    }
    EXPECT_FALSE(prepared());
    const ReviewSnapshot s = snapshot();
    EXPECT_EQ(s.status, "failed");
    EXPECT_EQ(s.phase, c.phase);
    auto names = events();
    std::vector<std::string> between;
    for (std::size_t i = before; i < names.size(); ++i) {
      const std::string& n = names[i];
      if (n.rfind("host_sleep_", 0) == 0 || n == "recovery_review_started" ||
          n == "recovery_inventory_refresh_started" || n == "recovery_review_finished") {
        continue;
      }
      between.push_back(n);
    }
    EXPECT_EQ(between, c.events);
  }
}

TEST_F(RecoveryReview, ReconnectFailureAnswersTheConnectSentenceAndLogsTheChain) {
  work_.tablet.on_reconnect = [] {
    return Status(Error("Connection refused").context("cannot reach 10.11.99.1:22"));
  };
  auto plan = review(true);
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(), ::testing::HasSubstr("tablet"));
  auto failed = testing::events_named(log_, "recovery_inventory_reconnect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "cannot reach 10.11.99.1:22: Connection refused");
  // The stored facts stay those of before.
  EXPECT_EQ(work_.facts, stock());
}

TEST_F(RecoveryReview, FreshFactsStayStoredWhenTheReviewFailsAfterTheRefresh) {
  DeviceFacts fresh = stock();
  fresh.battery_percent = 55;
  work_.tablet.current_facts = gives(fresh);
  auto plan = review(false);  // no restore set
  ASSERT_FALSE(plan);
  EXPECT_EQ(work_.facts, fresh);
}

TEST_F(RecoveryReview, DeadlineAnswersTheTimeoutAndALateBodyStoresNoPlan) {
  // The tablet takes 100 seconds to let us in, then stock never acknowledges its boot: the
  // readiness wait (120 s of its own) outlasts the review's 180 s.
  work_.tablet.on_reconnect = [this] {
    clock_->advance(100s);
    return Status();
  };
  work_.tablet.current_facts = gives(stock(1));
  work_.tablet.readings = {gives(stock(1))};
  auto plan = review(true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), kReviewTimedOut);
  EXPECT_EQ(snapshot().status, "timed_out");
  EXPECT_EQ(snapshot().phase, "waiting_for_stock_boot");
  auto finished = testing::events_named(log_, "recovery_review_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["review"]["status"], "timed_out");

  // A body that finishes its work only after the deadline: the answer is the timeout, and the
  // plan it built is not stored, whether the deadline was noticed first or not.
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold);
    std::promise<void> release;
    auto released = release.get_future().share();
    {
      std::lock_guard lock(work_.mutex);
      work_.prepared = earlier_plan();
      work_.tablet.on_reconnect = [] { return Status(); };
      work_.tablet.current_facts = [this, hold, released] {
        clock_->advance(200s);
        if (hold) released.wait();
        return Result<DeviceFacts>(stock());
      };
    }
    auto answer = std::async(std::launch::async, [&] { return review(true, false, "late"); });
    if (hold) {
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    }
    auto late = answer.get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), kReviewTimedOut);
    EXPECT_EQ(snapshot().status, "timed_out");
    release.set_value();
    // The abandoned body gives the work state back without a plan.
    std::unique_lock lock(work_.mutex);
    EXPECT_FALSE(work_.prepared);
  }
  EXPECT_TRUE(testing::events_named(log_, "plan_built").empty());
}

// At the deadline the review's tablet call is cut off: the review gives back the work state and
// the sleep protection before the timeout is answered, stores no plan and logs nothing after its
// finish, and the session may connect again. A review still waiting for the work state is not
// waited for long: its sleep protection goes at once, and it touches nothing once it gets there.
TEST_F(RecoveryReview, AtTheDeadlineTheReviewLetsGoOfWhatItHolds) {
  struct Case {
    const char* name;
    std::function<void(RecoveryReview&)> arrange;
    bool inside = true;  // the review holds the work state when the deadline passes
  } cases[] = {
      {"in the reconnect",
       [](RecoveryReview& t) {
         t.work_.tablet.on_reconnect = t.waits_past_the_deadline<Status>();
       }},
      {"in the inventory read",
       [](RecoveryReview& t) {
         t.work_.tablet.current_facts = t.waits_past_the_deadline<Result<DeviceFacts>>();
       }},
      {"in a readiness poll",
       [](RecoveryReview& t) {
         t.work_.tablet.current_facts = gives(stock(1));
         t.work_.tablet.readings = {t.waits_past_the_deadline<Result<DeviceFacts>>()};
       }},
      {"waiting for the work state", [](RecoveryReview&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(work_.mutex);
      work_.tablet.on_reconnect = [] { return Status(); };
      work_.tablet.current_facts = gives(stock());
      work_.tablet.readings = {gives(stock())};
      work_.prepared = earlier_plan();
    }
    c.arrange(*this);
    const std::size_t before = events().size();
    std::unique_lock others_hold(work_.mutex, std::defer_lock);
    if (!c.inside) others_hold.lock();
    const int entered = work_entered_;
    auto answer = std::async(std::launch::async, [&] { return review(true); });
    if (!c.inside) {
      // The review has started and waits for the work state.
      for (auto s = status_->snapshot(); !(s && *s && (**s).status == "running");
           s = status_->snapshot()) {
        std::this_thread::sleep_for(5ms);
      }
      // It may not have read the clock for its deadline yet: the deadline passes until it answers.
      for (int i = 0; i < 1000 && answer.wait_for(5ms) != std::future_status::ready; ++i) {
        clock_->advance(kRecoveryReviewDeadline + 1s);
      }
    }
    const bool answered = answer.wait_for(5s) == std::future_status::ready;
    if (!answered && others_hold.owns_lock()) others_hold.unlock();  // else the future never ends
    ASSERT_TRUE(answered);
    auto plan = answer.get();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), kReviewTimedOut);
    EXPECT_EQ(snapshot().status, "timed_out");
    if (c.inside) {
      // Given back before the answer.
      std::unique_lock free(work_.mutex, std::try_to_lock);
      EXPECT_TRUE(free.owns_lock());
    } else {
      others_hold.unlock();
      while (work_entered_ == entered) std::this_thread::sleep_for(5ms);
    }
    std::unique_lock after(work_.mutex);  // once the review has let go of it
    // The review empties the plan slot only once it works on the tablet.
    EXPECT_EQ(work_.prepared.has_value(), !c.inside);
    EXPECT_FALSE(waited_until_cut_off(*work_.tablet.cut, 0ms)) << "the session stays cut off";

    const auto names = events();
    const std::vector<std::string> since(names.begin() + static_cast<std::ptrdiff_t>(before),
                                         names.end());
    ASSERT_FALSE(since.empty());
    EXPECT_EQ(since.back(), "recovery_review_finished");
    EXPECT_EQ(std::count(since.begin(), since.end(), "recovery_review_finished"), 1);
    EXPECT_NE(std::find(since.begin(), since.end(), "host_sleep_inhibitor_released"), since.end());
    EXPECT_EQ(std::find(since.begin(), since.end(), "plan_built"), since.end());
  }
}

TEST_F(RecoveryReview, StatusPollsSeeTheSequenceRiseDuringTheReadinessWait) {
  std::vector<std::uint64_t> sequences;
  std::vector<std::uint64_t> idle;
  int polls = 0;
  work_.tablet.current_facts = gives(stock(3));
  work_.tablet.readings = {[&] {
    sequences.push_back(snapshot().sequence);
    idle.push_back(snapshot().idle_seconds);
    return Result<DeviceFacts>(stock(++polls < 4 ? 2 : 0));
  }};
  auto plan = review(true);
  ASSERT_TRUE(plan) << plan.error().joined();
  ASSERT_EQ(sequences.size(), 4u);
  for (std::size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
  EXPECT_EQ(idle, (std::vector<std::uint64_t>{2, 2, 2, 2}));
}

TEST_F(RecoveryReview, RefusalsBeforeTheStartChangeNothing) {
  setup_.operation_active->store(true);
  auto refused = review(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Wait for the current operation to finish before reviewing recovery.");
  setup_.operation_active->store(false);
  for (std::string id : {std::string(), std::string(65, 'a'), std::string("review_1")}) {
    refused = review(true, false, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid recovery review identifier.");
  }
  EXPECT_TRUE(prepared());
  EXPECT_FALSE(*status_->snapshot());
  EXPECT_TRUE(events().size() <= 1);  // only the log's own first line
  EXPECT_TRUE(review(true, false, std::string(64, 'a')));
}

TEST_F(RecoveryReview, SecondReviewIsRefusedWhileOneRunsAndStartsAfresh) {
  std::unique_lock hold(work_.mutex);
  auto first = std::async(std::launch::async, [&] { return review(true, false, "first"); });
  // The first waits for the work state in phase "waiting_for_session".
  while (!*status_->snapshot()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(snapshot().phase, "waiting_for_session");
  EXPECT_EQ(snapshot().status, "running");
  auto second = review(true, false, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kReviewAlreadyRunning);
  EXPECT_EQ(snapshot().request_id, "first");
  hold.unlock();
  ASSERT_TRUE(first.get());
  auto third = std::async(std::launch::async, [&] { return review(true, false, "third"); });
  ASSERT_TRUE(third.get());
  EXPECT_EQ(snapshot().request_id, "third");
}

TEST_F(RecoveryReview, SleepProtectionFailureLeavesThePreparedPlan) {
  setup_.sleep = HostSleepSetup{std::make_shared<FakePower>(false), 1s};
  auto plan = review(true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), kHostSleepFailureText);
  EXPECT_TRUE(prepared());
  EXPECT_EQ(snapshot().status, "failed");
  EXPECT_EQ(snapshot().phase, "waiting_for_session");
}

TEST(ReviewStatus, OnlyTheOwnersRunningRecordChangesAndTheGuardInterrupts) {
  auto clock = std::make_shared<FakeClock>();
  auto slot = std::make_shared<ReviewStatusSlot>(clock);
  EXPECT_FALSE(*slot->snapshot());
  auto owner = slot->begin("a");
  ASSERT_TRUE(owner);
  {
    RecoveryReviewGuard guard(slot, *owner);
    slot->set_phase(std::make_shared<const int>(0), "connecting", "running");  // a stranger
    EXPECT_EQ((*slot->snapshot())->sequence, 1u);
    slot->set_phase(*owner, "connecting", "running");
    EXPECT_EQ((*slot->snapshot())->sequence, 2u);
  }
  auto s = **slot->snapshot();
  EXPECT_EQ(s.status, "interrupted");
  EXPECT_EQ(s.phase, "connecting");
  EXPECT_EQ(s.sequence, 3u);
  // A final status stays; a new review may start at once, at sequence 1.
  slot->set_phase(*owner, "building_plan", "succeeded");
  EXPECT_EQ((*slot->snapshot())->status, "interrupted");
  auto next = slot->begin("b");
  ASSERT_TRUE(next);
  EXPECT_EQ((*slot->snapshot())->sequence, 1u);
  EXPECT_EQ(json::compact(review_snapshot_json(**slot->snapshot())),
            R"({"requestId":"b","sequence":1,"phase":"waiting_for_session","status":"running",)"
            R"("elapsedSeconds":0,"idleSeconds":0})");
  // The old owner can no longer touch the new record.
  slot->set_phase(*owner, std::nullopt, "failed");
  EXPECT_EQ((*slot->snapshot())->status, "running");

  slot->break_for_tests();
  auto broken = slot->snapshot();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), kReviewStatusUnavailable);
  auto refused = slot->begin("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kReviewStatusUnavailable);
}

}  // namespace
}  // namespace vd::runtime
