// The run_plan command through the real dispatcher on the headless backend: its refusals, the
// one-run flag and the prepared plan it consumes.

#include "run_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "facts/fact_samples.hpp"
#include "plans/prepared_plan.hpp"
#include "running_app.hpp"

namespace vd::app {
namespace {

using namespace std::chrono_literals;

// These tests follow `run_plan` through its exits in order: decoding of arguments, the run id, the
// running flag, the wait for the work state, the taking of the prepared plan, then the checks
// against the tablet. A refusal before the plan is taken leaves it in place; a later one uses it
// up. The flag is set before the wait, which lets a second call be refused at once, and it is down
// again after each exit tested here. No test connects a tablet, so no plan is ever carried out.
constexpr std::string_view kRunId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kPlanGone =
    "The prepared operation is no longer available. Return to Checks and prepare it again.";

json::Ordered run_args(std::string_view run_id = kRunId) {
  json::Ordered args = json::Ordered::object();
  args["runId"] = std::string(run_id);
  // The same text as the confirmation in prepared(), so a mismatch between the two cannot be the
  // cause of a refusal.
  args["confirmation"] = "uninstall:0123456789:slot-b";
  args["writeRiskAcknowledged"] = true;
  return args;
}

// Binds the plan to the given facts. A run later compares them with the facts in the work state,
// so a test chooses between match and mismatch by what it puts there.
core::PreparedPlan prepared(core::OperationKind kind, const core::DeviceFacts& facts) {
  core::OperationPlan plan;
  plan.kind = kind;
  plan.steps = {core::steps::UnmaskUpdater{}};
  plan.confirmation = "uninstall:0123456789:slot-b";
  return core::prepare_plan(std::move(plan), facts, std::nullopt, core::PlanIdBytes{7});
}

std::size_t count(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(RunPlanCommand, TheRunIdMustBe36HyphensOrHexDigits) {
  // Only the length and the characters are checked, not where the hyphens stand, so 36 hyphens
  // pass. The refused ids are one too short, one too long, and the right length with a single "g".
  EXPECT_TRUE(valid_run_id(std::string(36, '-')));
  EXPECT_TRUE(valid_run_id(std::string(36, 'F')));
  EXPECT_TRUE(valid_run_id(kRunId));
  EXPECT_FALSE(valid_run_id(std::string(35, 'a')));
  EXPECT_FALSE(valid_run_id(std::string(37, 'a')));
  EXPECT_FALSE(valid_run_id(std::string(35, 'a') + "g"));

  RunningApp app;
  auto state = app.state();
  state->lock_work_state().state.prepared_plan =
      prepared(core::OperationKind::Uninstall, core::samples::clean_paper_pro_facts());
  auto refused = app.call("run_plan", run_args("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "The operation progress identity is invalid. Restart the installer.");
  // No start event, so the id is checked before the run is announced.
  EXPECT_EQ(count(event_names(*state), "gui_plan_started"), 0u);
  EXPECT_TRUE(state->lock_work_state().state.prepared_plan.has_value());  // nothing happened

  // A missing argument is the shell's refusal: the body does not run and the plan stays.
  json::Ordered partial = run_args();
  partial.erase("writeRiskAcknowledged");
  EXPECT_FALSE(app.call("run_plan", partial).ok);
  EXPECT_TRUE(state->lock_work_state().state.prepared_plan.has_value());
}

TEST(RunPlanCommand, ASecondRunIsRefusedAtOnceWhileOneIsRunning) {
  RunningApp app;
  auto state = app.state();
  // Declared outside the block so that the lock is released before the result is awaited. Waiting
  // inside would leave the first run stuck on the lock.
  std::shared_future<shell::HeadlessBackend::Answer> first;
  {
    // The first run stops on the work-state lock, already flagged as running.
    auto held = state->lock_work_state();
    first = app.backend().invoke("run_plan", run_args()).share();
    // The flag goes up on another thread, so poll for it, for about five seconds at most. Calling
    // again too early could let the second run in first.
    for (int i = 0; i < 500 && !state->operation_active->load(); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(state->operation_active->load());
    auto second = app.call("run_plan", run_args());
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, "Another tablet operation is already running.");
    EXPECT_EQ(count(event_names(*state), "gui_plan_started"), 1u);
  }
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // No plan was ever stored, so the first run ends here once it gets the lock.
  EXPECT_EQ(first.get().text, kPlanGone);
  EXPECT_FALSE(state->operation_active->load());
  // After any exit a new run is not refused as busy.
  EXPECT_EQ(app.call("run_plan", run_args()).text, kPlanGone);
}

TEST(RunPlanCommand, EveryRefusalAfterThePlanIsTakenConsumesIt) {
  const core::DeviceFacts facts = core::samples::clean_paper_pro_facts();
  core::DeviceFacts other = facts;
  // A different serial hash with all else equal, so only the tablet's identity can cause the
  // mismatch.
  other.serial_hash = std::string(64, '9');
  struct Case {
    const char* name;
    core::OperationKind kind;
    std::function<void(WorkState&)> arrange;
    std::string refusal;
  };
  // Each case passes the checks of those before it and shows their order. None has a session, yet
  // the second and third get their own refusals, so the tablet match and the backup folder are
  // checked before the session. The last uses Uninstall, which needs no backup folder.
  const std::vector<Case> cases = {
      {"no facts", core::OperationKind::Uninstall, [](WorkState&) {},
       "The tablet is no longer connected. Return to the first step and reconnect."},
      {"another tablet", core::OperationKind::Uninstall, [&](WorkState& w) { w.facts = other; },
       "The tablet state changed after confirmation. Return to Checks and prepare the operation "
       "again."},
      {"install without a backup folder", core::OperationKind::Install,
       [&](WorkState& w) { w.facts = facts; },
       "Choose a folder for the stock backup before continuing."},
      {"no session", core::OperationKind::Uninstall, [&](WorkState& w) { w.facts = facts; },
       "The tablet is no longer connected. Return to the first step and reconnect."},
  };
  for (const auto& c : cases) {
    RunningApp app;
    auto state = app.state();
    {
      // The inner block releases the lock before the call, which would otherwise wait for it
      // forever.
      auto locked = state->lock_work_state();
      locked.state.prepared_plan = prepared(c.kind, facts);
      c.arrange(locked.state);
    }
    auto refused = app.call("run_plan", run_args());
    EXPECT_FALSE(refused.ok) << c.name;
    EXPECT_EQ(refused.text, c.refusal) << c.name;
    EXPECT_FALSE(state->lock_work_state().state.prepared_plan.has_value()) << c.name;
    // The same call now meets an empty slot, so a refused plan cannot be tried again without being
    // prepared anew.
    EXPECT_EQ(app.call("run_plan", run_args()).text, kPlanGone) << c.name;
    EXPECT_FALSE(state->operation_active->load()) << c.name;
  }
}

TEST(RunPlanCommand, TheWarningNamesAndroidOnlyAfterAVerifiedBoot) {
  // The first argument decides whether there is a warning at all, even with the second one true;
  // the second only chooses between the two texts.
  EXPECT_EQ(final_status_warning(false, true), std::nullopt);
  EXPECT_TRUE(final_status_warning(true, true)
                  ->starts_with("Android started successfully and passed its health check, but the "
                                "latest tablet details "
                                "could not be refreshed."));
  EXPECT_TRUE(final_status_warning(true, false)
                  ->starts_with("The operation completed and passed its required checks, but the "
                                "latest tablet details "
                                "could not be refreshed. Do not repeat the operation solely "
                                "because of this warning."));
}

}  // namespace
}  // namespace vd::app
