// run_plan through the real dispatcher against the simulated tablet: a confirmed plan runs under
// its journal and answers the facts read afterwards; a wrong confirmation changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "device/awake_helper.hpp"
#include "execution/transaction_journal.hpp"
#include "host/explainers.hpp"
#include "host/host_sleep.hpp"
#include "plans/prepared_plan.hpp"
#include "running_app.hpp"
#include "tablet_bench.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

// The fixture starts a simulated tablet, connects through the app's own dispatcher and puts a
// prepared plan straight into the locked work state, so run_plan can be called without a planning
// command. Each test calls prepare() first and run() second, then judges the outcome by the
// answer, by what the app keeps in memory or on disk, and by the commands the bench recorded.
// Bench, client scope and app are built in that order and taken down in reverse.
constexpr std::string_view kRunId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Hands out the base-class PowerRequest as it is, so creating a request cannot return an error,
// whatever power service the test machine has.
class AlwaysAwake : public platform::PowerBackend {
 public:
  std::string_view name() const override { return "test_power"; }
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    return std::make_unique<platform::PowerRequest>();
  }
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RunPlanOnBench : public ::testing::Test {
 protected:
  void SetUp() override {
    TABLET_BENCH_REQUIRE_ROOT();
    // The keep-awake helper stands in as the bench's simulator, so connect runs as in the product.
    Scenario scenario = Scenario::paper_pro();
    scenario.awake_simulator = fs::path(VD_AWAKE_SIM_FILE);
    scenario.awake_helper_sha256 = runtime::activity_helper_sha256_hex();
    auto bench = TabletBench::start(std::move(scenario));
    ASSERT_TRUE(bench.ok()) << bench.error().joined();
    bench_ = std::move(*bench);
    // Entered before the app exists and left after it is destroyed, so all the app does falls
    // inside the scope.
    scope_.emplace(bench_->enter_client());
    ASSERT_TRUE(scope_->ok());
    app_ = std::make_unique<RunningApp>();
    app_->state()->sleep_setup = runtime::HostSleepSetup{std::make_shared<AlwaysAwake>()};
    // This connect fills in the session and the facts that prepare() dereferences.
    auto connected = app_->call("connect", {{"host", tablet_bench::kTabletAddress},
                                            {"password", bench_->password()},
                                            {"initialRiskAcknowledged", true}});
    ASSERT_TRUE(connected.ok) << connected.text;
  }
  // Also runs after a SetUp that stopped early, so bench_ may still be null here.
  void TearDown() override {
    app_.reset();
    scope_.reset();
    if (bench_) {
      auto stopped = bench_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  // An uninstall-kind plan of one step that writes to the tablet: the updater unmask.
  std::string prepare() {
    // The lock lasts until this function returns, so run() must come after it and not inside it.
    auto locked = app_->state()->lock_work_state();
    core::OperationPlan plan;
    plan.kind = core::OperationKind::Uninstall;
    plan.steps = {core::steps::UnmaskUpdater{}};
    // The token binds the kind of operation, this tablet's serial hash and slot B; run() has to
    // send back the same text.
    plan.confirmation =
        core::confirmation_token(plan.kind, locked.state.facts->serial_hash, core::Slot::B);
    locked.state.prepared_plan =
        core::prepare_plan(plan, *locked.state.facts, std::nullopt, core::PlanIdBytes{3});
    return plan.confirmation;
  }

  // The risk is acknowledged in both tests, so a refusal can only come from the confirmation or
  // the plan.
  shell::HeadlessBackend::Answer run(const std::string& confirmation) {
    return app_->call("run_plan", {{"runId", std::string(kRunId)},
                                   {"confirmation", confirmation},
                                   {"writeRiskAcknowledged", true}});
  }

  bool unmask_called() const {
    for (const auto& call : bench_->calls()) {
      // The size is tested first because a recorded call may have a single word. Arguments after
      // the second word are not looked at.
      if (call.size() >= 2 && call[0] == "systemctl" && call[1] == "unmask") return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so even without TearDown the app goes before the scope
  // and the scope before the bench.
  std::unique_ptr<TabletBench> bench_;
  std::optional<tablet_bench::ClientScope> scope_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(RunPlanOnBench, AConfirmedPlanRunsAndAnswersTheFactsReadAfterwards) {
  const std::string confirmation = prepare();
  auto answer = run(confirmation);
  ASSERT_TRUE(answer.ok) << answer.text;
  auto parsed = json::Ordered::parse(answer.text);
  ASSERT_TRUE(parsed["facts"].is_object()) << answer.text;
  // The temporary lock is released at the end of this statement, so later reads of the state are
  // not blocked by it.
  EXPECT_EQ(parsed["facts"]["serial_hash"],
            app_->state()->lock_work_state().state.facts->serial_hash);
  EXPECT_TRUE(parsed["verifiedAndroidSlot"].is_null());
  EXPECT_TRUE(parsed["warning"].is_null());
  EXPECT_TRUE(unmask_called());

  auto journals = runtime::read_transaction_journals(app_->state()->state_dir / "transactions");
  ASSERT_TRUE(journals.ok()) << journals.error().joined();
  ASSERT_EQ(journals->size(), 1u);
  EXPECT_EQ(journals->front().second.status, core::JournalStatus::Complete);
  // The plan has one step, so the finished journal counts exactly one.
  EXPECT_EQ(journals->front().second.completed_steps, 1u);

  const auto names = event_names(*app_->state());
  // Gives the index of the first event with that name, or names.size() if there is none. That is
  // above any real index, so a missing event on the left of a comparison below fails it.
  auto at = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(at("gui_plan_started"), at("plan_requested"));
  EXPECT_LT(at("plan_requested"), at("step_completed"));
  EXPECT_LT(at("step_completed"), at("plan_completed"));
  EXPECT_LT(at("plan_completed"), at("post_operation_inventory_completed"));
  EXPECT_LT(at("post_operation_inventory_completed"), at("gui_plan_completed"));
  // The password is in no file the run left.
  EXPECT_EQ(file_text(app_->state()->logger.current_log_path()).find(bench_->password()),
            std::string::npos);
  EXPECT_EQ(file_text(journals->front().first).find(bench_->password()), std::string::npos);
  EXPECT_FALSE(app_->state()->operation_active->load());
}

TEST_F(RunPlanOnBench, AWrongConfirmationIsRefusedBeforeTheTabletIsTouched) {
  prepare();
  // Kind and slot fit the stored plan; the ten zeros stand where the tablet's own serial part
  // belongs.
  auto refused = run("uninstall:0000000000:slot-b");
  ASSERT_FALSE(refused.ok);
  const std::string title = core::Step(core::steps::UnmaskUpdater{}).title();
  // The expected text goes through the same explainer as the answer, so this holds both the core's
  // wording and its translation for the user.
  EXPECT_EQ(refused.text, runtime::explain_operation_error(
                              Error("refusing to run '" + title +
                                    "': the confirmation does not match this tablet and slot")));
  EXPECT_FALSE(unmask_called());
  // The session and facts stay; the plan is gone.
  auto locked = app_->state()->lock_work_state();
  EXPECT_TRUE(locked.state.tablet_session.has_value());
  EXPECT_TRUE(locked.state.facts.has_value());
  // A refused run uses up the plan, so another attempt needs a new prepare().
  EXPECT_FALSE(locked.state.prepared_plan.has_value());
}

}  // namespace
}  // namespace vd::app
