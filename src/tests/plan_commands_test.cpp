// The plan-side page commands through the real dispatcher on the headless backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "facts/fact_samples.hpp"
#include "plans/preflight.hpp"
#include "running_app.hpp"

namespace vd::app {
namespace {

using namespace std::chrono_literals;

// A Paper Pro on stock from slot a whose only blocker is the unprepared stock updater.
core::DeviceFacts paper_pro() {
  core::DeviceFacts f = core::samples::clean_paper_pro_facts();
  f.root_b_errors = 1;  // a warning
  f.auto_update_enabled = true;
  return f;
}

core::ReleaseIndex catalog(std::string os = "3.28.0.172") {
  core::Release r;
  r.id = "android13-ferrari-" + os;
  r.requires_base_os = os;
  r.requires_kernel_release = "6.1.55-imx";
  r.requires_quill_sha256 = std::string(64, 'a');
  r.device = "ferrari";
  r.runtime_rootfs.size_bytes = 1'000'000'000;
  r.data_bytes = 4'000'000'000;
  r.runtime_channel = "android13-ferrari";
  core::ReleaseIndex index;
  index.schema = 5;
  index.releases = {r};
  return index;
}

// Keeps the object's own iteration order, so an ElementsAre check on the result pins the order of
// the keys as well as the exact set.
std::vector<std::string> keys(const json::Ordered& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(PreflightCommand, RefusesWithoutFactsFirstThenWithoutThePackageList) {
  RunningApp app;
  auto state = app.state();
  // Counted once the app is up, so events logged during startup do not disturb the comparison at
  // the end.
  auto lines = log_lines(*state).size();
  auto nothing = app.call("preflight");
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.text,
            "The tablet is no longer connected. Return to the first step and reconnect.");

  // An index alone does not help: the facts are tested first.
  state->lock_work_state().state.releases = catalog();
  auto index_only = app.call("preflight");
  EXPECT_EQ(index_only.text,
            "The tablet is no longer connected. Return to the first step and reconnect.");

  {
    // The inner scope drops the lock before the next call; the command needs the same lock and
    // could not answer while this thread held it.
    auto locked = state->lock_work_state();
    locked.state.releases.reset();
    locked.state.facts = paper_pro();
  }
  auto facts_only = app.call("preflight");
  EXPECT_FALSE(facts_only.ok);
  EXPECT_EQ(facts_only.text,
            "No package list is available. Reload the package list and try again.");
  EXPECT_EQ(log_lines(*state).size(), lines);  // refusals log nothing
}

TEST(PreflightCommand, AnswersTheCompactReportAndLogsItAsTheEvent) {
  RunningApp app;
  auto state = app.state();
  // Kept apart from the state: it feeds the expected report below and later shows that the command
  // left the stored facts unchanged.
  const core::DeviceFacts facts = paper_pro();
  {
    auto locked = state->lock_work_state();
    locked.state.facts = facts;
    locked.state.releases = catalog();
  }
  auto answer = app.call("preflight");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Compared as raw text, so key order and spacing must match too, not just the values.
  EXPECT_EQ(answer.text, json::compact(core::preflight_report_json(
                             core::evaluate_preflight_checks(facts, catalog().releases))));
  auto report = parse_json(answer.text);
  EXPECT_THAT(keys(report), ::testing::ElementsAre("checks", "release_id", "base"));
  EXPECT_EQ(report["release_id"], "android13-ferrari-3.28.0.172");
  EXPECT_EQ(report["base"].dump(),
            R"({"kind":"ready","release_id":"android13-ferrari-3.28.0.172"})");
  // An assertion that stops the test, because fixed positions up to 17, the last of 18, are read
  // below.
  ASSERT_EQ(report["checks"].size(), 18u);
  for (const auto& check : report["checks"]) {
    SCOPED_TRACE(check["id"].get<std::string>());
    // Only a blocked check carries a remedy; for other statuses the key is absent, not null or
    // empty.
    if (check["status"] == "blocked") {
      EXPECT_THAT(keys(check), ::testing::ElementsAre("id", "title", "status", "detail", "remedy"));
    } else {
      EXPECT_THAT(keys(check), ::testing::ElementsAre("id", "title", "status", "detail"));
    }
  }
  // The single root_b_errors count shows up here as a warning, and the base verdict above is still
  // "ready".
  const auto& warn = report["checks"][5];
  EXPECT_EQ(warn["id"], "target_error_counter");
  EXPECT_EQ(warn["status"], "warn");
  const auto& prepared = report["checks"][17];
  EXPECT_EQ(prepared["id"], "stock_prepared");
  EXPECT_EQ(prepared["remedy"].dump(),
            R"({"kind":"automatic","action":"prepare_stock","label":"Run the audited )"
            R"(stock-preparation transaction after final confirmation"})");

  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "preflight");
  // The event's fields are the report itself (the log writes every object's keys in byte order).
  EXPECT_EQ(json::Sorted::parse(last["fields"].dump()), json::Sorted::parse(answer.text));

  // Nothing was stored: the same state answers the same report again.
  auto again = app.call("preflight");
  EXPECT_EQ(again.text, answer.text);
  // Taken only after the last command, since the guard lives to the end of the test.
  auto locked = state->lock_work_state();
  EXPECT_EQ(locked.state.facts, facts);
  EXPECT_FALSE(locked.state.prepared_plan.has_value());
}

TEST(PreflightCommand, WithoutAnExactReleaseTheReleaseIdKeyIsLeftOut) {
  RunningApp app;
  auto state = app.state();
  {
    auto locked = state->lock_work_state();
    locked.state.facts = paper_pro();
    locked.state.releases = catalog("3.29.0.1");
  }
  auto answer = app.call("preflight");
  ASSERT_TRUE(answer.ok) << answer.text;
  auto report = parse_json(answer.text);
  EXPECT_THAT(keys(report), ::testing::ElementsAre("checks", "base"));
  EXPECT_EQ(report["checks"].size(), 16u);
  EXPECT_EQ(report["base"].dump(),
            R"({"kind":"update_stock_first","device_os":"3.28.0.172","needed_os":"3.29.0.1",)"
            R"("release_id":"android13-ferrari-3.29.0.1"})");
  EXPECT_EQ(report["checks"][14]["remedy"].dump(),
            R"({"kind":"update_stock","device_os":"3.28.0.172","needed_os":"3.29.0.1"})");
  // Searching the raw text covers every nesting level: a missing value must drop its key, not
  // appear as null.
  EXPECT_EQ(answer.text.find("null"), std::string::npos);
  auto fields = log_lines(*state).back()["fields"];
  EXPECT_FALSE(fields.contains("release_id"));
  EXPECT_EQ(json::Sorted::parse(fields.dump()), json::Sorted::parse(answer.text));
}

TEST(PreflightCommand, WaitsForTheWorkStateLock) {
  RunningApp app;
  auto state = app.state();
  // Declared outside the locked scope so that the answer can be collected after the lock is
  // released.
  std::future<shell::HeadlessBackend::Answer> pending;
  {
    auto locked = state->lock_work_state();
    locked.state.facts = paper_pro();
    locked.state.releases = catalog();
    // Started without waiting for the answer; a blocking call here would hang, as this thread
    // holds the lock the command needs.
    pending = app.backend().invoke("preflight", json::Ordered::object());
    // Held here, as a plan run holds it: the command cannot answer meanwhile.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  }
  // Checked before get(), which would otherwise wait without limit if the command never finished.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().ok);
}

}  // namespace
}  // namespace vd::app
