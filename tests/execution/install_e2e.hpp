// A full-size end-to-end installation bench: the tablet bench with full-size slots and a read-only
// stock root, a signed catalog of the test build's boot-profile release served on the TLS bench
// inside the bench's client network, and the program on the headless backend driven as the page
// drives it: connect -> load_releases -> preflight -> pick_backup_dir -> build_install_plan ->
// run_plan.
//
// A target that includes this header defines VD_AWAKE_SIM_FILE (the vd-awake-sim program) and
// links vd_catalog_bench, vd_tablet_bench, vd_boot_profiles_test and GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/matching.hpp"
#include "catalog_bench.hpp"
#include "device/awake_helper.hpp"
#include "disk_readings.hpp"
#include "host/host_sleep.hpp"
#include "running_app.hpp"
#include "tablet_bench.hpp"
#include "test_support.hpp"

namespace vd::app::e2e {

namespace fs = std::filesystem;

// The checks compare the bench's disk by these readings, each of bytes at rest.
using tablet_bench::file_b2sum;
using tablet_bench::flushed_image_b2sum;
using tablet_bench::flushed_image_fingerprint;
using tablet_bench::flushed_image_fingerprints;

// A reading a check compares: a refused one fails the test and reads as its refusal.
inline std::string taken(const Result<std::string>& reading) {
  EXPECT_TRUE(reading.ok()) << reading.error().joined();
  return reading.ok() ? *reading : "refused: " + reading.error().joined();
}

inline constexpr std::string_view kRunId = "3d7e1f20-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
// The family of the published release (the bench's Paper Pro).
inline constexpr std::string_view kFamily = "ferrari";

class AlwaysAwake : public platform::PowerBackend {
 public:
  std::string_view name() const override { return "test_power"; }
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    return std::make_unique<platform::PowerRequest>();
  }
};

// The full-size tablet a plain install of `release` suits: the stock the release was built
// against, a clean read-only stock boot, a home partition (sparse) that holds the release's
// runtime files and data image, and the keep-awake simulator.
inline tablet_bench::Scenario install_scenario(const core::Release& release) {
  tablet_bench::Scenario scenario = tablet_bench::Scenario::full_size();
  tablet_bench::suit_release(scenario, release);
  scenario.awake_simulator = fs::path(VD_AWAKE_SIM_FILE);
  scenario.awake_helper_sha256 = runtime::activity_helper_sha256_hex();
  return scenario;
}

// One progress report as the page received it.
struct PageProgress {
  std::uint64_t sequence = 0;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string title;
  std::string state;
  double overall_fraction = 0;
  std::uint64_t completed_steps = 0;
};

class InstallBench {
 public:
  // Starts the bench and the catalog and the program inside the bench's client network, from the
  // calling thread (which stays in that network until the bench is destroyed).
  static Result<std::unique_ptr<InstallBench>> start(
      const std::function<void(tablet_bench::Scenario&)>& adjust = {}) {
    std::unique_ptr<InstallBench> b(new InstallBench());
    VD_TRY(b->release_, catalog_bench::boot_profile_release(kFamily));
    tablet_bench::Scenario scenario = install_scenario(b->release_);
    if (adjust) adjust(scenario);
    VD_TRY(b->bench_, tablet_bench::TabletBench::start(std::move(scenario)));
    b->scope_.emplace(b->bench_->enter_client());
    if (!b->scope_->ok()) return Error("cannot enter the bench's client network");
    VD_TRY(b->catalog_, catalog_bench::CatalogBench::start(b->bench_->client_netns_fd()));
    VD_TRY(b->published_, b->catalog_->publish({b->release_}));
    VD_CHECK(b->open_program(std::nullopt));
    return b;
  }

  // In a forked child: the installer started again on the parent program's data folder, with the
  // catalog applied. The parent's program object is given up without its destructor: its threads
  // do not exist in the child, and its data folder must stay.
  Status restart_program_in_child() {
    const fs::path data = app_->user_data_dir();
    (void)app_.release();
    return open_program(data);
  }

  ~InstallBench() {
    app_.reset();
    catalog_.reset();
    scope_.reset();
    if (bench_) (void)bench_->stop();
  }
  InstallBench(const InstallBench&) = delete;
  InstallBench& operator=(const InstallBench&) = delete;

  // Ends the bench and answers what its teardown found.
  Status stop() {
    app_.reset();
    catalog_.reset();
    scope_.reset();
    Status stopped = bench_->stop();
    bench_.reset();
    return stopped;
  }

  tablet_bench::TabletBench& bench() { return *bench_; }
  catalog_bench::CatalogBench& catalog() { return *catalog_; }
  RunningApp& app() { return *app_; }
  std::shared_ptr<AppState> state() { return app_->state(); }
  // The release as the catalog publishes it.
  const core::Release& release() const { return catalog_->published().front(); }
  // The roots and the name mapping that reach the catalog's server (for a reference client).
  const catalog_bench::PublishedCatalog& published() const { return published_; }
  // The folder given to pick_backup_dir.
  const fs::path& chosen_folder() const { return folder_.path(); }

  // A page call that may take longer than the harness's usual bound.
  shell::HeadlessBackend::Answer call(const std::string& command,
                                      json::Ordered args = json::Ordered::object(),
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = app_->backend().invoke(command, std::move(args));
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer within " << limit.count() << " s";
    }
    return future.get();
  }

  Status connect() {
    return expect_ok("connect", {{"host", tablet_bench::kTabletAddress},
                                 {"password", bench_->password()},
                                 {"initialRiskAcknowledged", true}});
  }
  Status load_releases() { return expect_ok("load_releases"); }
  Result<json::Ordered> preflight() {
    auto answer = call("preflight");
    if (!answer.ok) return Error("preflight: " + answer.text);
    return json::Ordered::parse(answer.text);
  }
  Status pick_backup_dir() {
    app_->backend().scripted_dialogs().folder_answer = [path = folder_.path()] {
      return Result<std::optional<fs::path>>(std::optional<fs::path>(path));
    };
    return expect_ok("pick_backup_dir");
  }
  // The plan as the page receives it.
  Result<json::Ordered> build_install_plan() {
    auto answer = call("build_install_plan", {{"request", {{"releaseId", release().id}}}});
    if (!answer.ok) return Error("build_install_plan: " + answer.text);
    return json::Ordered::parse(answer.text);
  }
  // connect -> load_releases -> preflight (install allowed) -> pick_backup_dir ->
  // build_install_plan: answers the plan.
  Result<json::Ordered> prepare_install() {
    VD_CHECK(connect());
    VD_CHECK(load_releases());
    VD_TRY(auto report, preflight());
    for (const auto& check : report["checks"]) {
      const bool automatic = check.contains("remedy") && check["remedy"]["kind"] == "automatic";
      if (check["status"] == "blocked" && !automatic) {
        return Error("preflight blocks the install: " + json::compact(check));
      }
    }
    VD_CHECK(pick_backup_dir());
    return build_install_plan();
  }
  shell::HeadlessBackend::Answer run_plan(const std::string& confirmation,
                                          std::chrono::seconds limit = std::chrono::seconds(600)) {
    return call("run_plan",
                {{"runId", std::string(kRunId)},
                 {"confirmation", confirmation},
                 {"writeRiskAcknowledged", true}},
                limit);
  }

  // The run's story from the diagnostic log for a failure message: each step's end with its
  // duration, and every event that carries an error. The password is masked all the same.
  std::string run_summary() {
    std::string out;
    for (const auto& line : log_lines(*state())) {
      const std::string event = line["event"];
      const auto& fields = line["fields"];
      const bool has_error =
          fields.is_object() && (fields.contains("error") || fields.contains("error_chain"));
      if (event != "step_completed" && !has_error) continue;
      std::string text = event + " " + json::compact(fields);
      for (std::size_t at; (at = text.find(bench_->password())) != std::string::npos;) {
        text.replace(at, bench_->password().size(), "<password>");
      }
      out += text + "\n";
    }
    return out;
  }

  // The progress reports pushed to the page so far, in order.
  std::vector<PageProgress> progress() {
    app_->backend().drain();
    const std::string prefix = std::string(shell::kPageEventFunction) + "(\"installer://step\",";
    std::vector<PageProgress> out;
    for (const std::string& script : app_->backend().evaluated("main")) {
      if (script.rfind(prefix, 0) != 0 || script.back() != ')') continue;
      auto event =
          json::Ordered::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
      out.push_back({event["sequence"], event["index"], event["total"], event["title"],
                     event["state"], event["overallFraction"], event["completedSteps"]});
    }
    return out;
  }

 private:
  InstallBench() = default;
  Status open_program(const std::optional<fs::path>& user_data_dir) {
    app_ = std::make_unique<RunningApp>(CommandTable{}, RunningApp::production_settings,
                                        user_data_dir);
    auto state = app_->state();
    state->sleep_setup = runtime::HostSleepSetup{std::make_shared<AlwaysAwake>()};
    catalog_bench::apply_catalog(*state, published_);
    if (auto ready = app_->call("ready"); !ready.ok) return Error("ready: " + ready.text);
    return {};
  }
  Status expect_ok(const std::string& command, json::Ordered args = json::Ordered::object()) {
    auto answer = call(command, std::move(args));
    if (!answer.ok) return Error(command + ": " + answer.text);
    return {};
  }

  core::Release release_;
  std::unique_ptr<tablet_bench::TabletBench> bench_;
  std::optional<tablet_bench::ClientScope> scope_;
  std::unique_ptr<catalog_bench::CatalogBench> catalog_;
  catalog_bench::PublishedCatalog published_;
  vd::testing::TempDir folder_;
  std::unique_ptr<RunningApp> app_;
};

}  // namespace vd::app::e2e
