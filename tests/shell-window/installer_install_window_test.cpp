// The installer in its real window under Xvfb, at the window's minimum size, installing the test
// release on the full-size tablet bench through the page alone: real clicks and key presses from
// the connect stage to the done stage, the folder chooser answered by typing, a screenshot of each
// stage kept for a person to look at. A second run is interrupted by a tablet restart while Android
// is being built on the inactive slot, and the recovery stage restores that slot from the backup
// the run recorded. A third is cut by a tablet restart during the backup and starts again from
// Connect.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app_config.hpp"
#include "catalog_bench.hpp"
#include "commands.hpp"
#include "device/awake_helper.hpp"
#include "install_e2e.hpp"
#include "shell/gtk_backend.hpp"
#include "tablet_bench.hpp"
#include "test_boot_profiles.hpp"
#include "window_driver.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tablet_bench::TabletBench;
using window_test::page_becomes;
using window_test::page_json;

bool inside(const fs::path& path, const fs::path& folder) {
  auto relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
  return !relative.empty() && *relative.begin() != "..";
}

// What a person sees of an element: on screen inside the window, not clipped by a scrolled column.
std::string in_view(const std::string& id) {
  return "(() => { const e = document.getElementById('" + id +
         "'); if (!e || e.getClientRects().length === 0) return false; const r = "
         "e.getBoundingClientRect(); const c = document.querySelector('main')"
         ".getBoundingClientRect(); return r.top >= Math.max(0, c.top) - 1 && r.bottom <= "
         "Math.min(window.innerHeight, c.bottom) + 1 && r.left >= 0 && r.right <= "
         "window.innerWidth + 1; })()";
}

std::string stage_shown(const std::string& stage) {
  return "!document.querySelector('section[data-stage=\"" + stage + "\"]').hidden";
}

std::string text_of(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

std::string unquoted(const std::optional<std::string>& json_text) {
  if (!json_text) return "<no answer>";
  auto value = json::Ordered::parse(*json_text);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The page of one program run, at 900 x 640, driven as a person drives it.
class Page {
 public:
  Page(shell::GtkBackend* gtk, fs::path artifacts)
      : gtk_(gtk),
        view_(gtk->web_view("main")),
        window_(gtk->window_widget("main")),
        artifacts_(std::move(artifacts)) {}

  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_; }

  bool at_minimum_size() {
    gtk_window_resize(window_, 900, 640);
    return page_becomes(view_, "window.innerWidth === 900 && window.innerHeight === 640", 10s);
  }

  bool becomes(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return page_becomes(view_, condition, limit);
  }
  std::string text(const std::string& id) { return unquoted(page_json(view_, text_of(id))); }
  std::string error_shown() {
    return unquoted(
        page_json(view_,
                  "Array.from(document.querySelectorAll('section.stage:not([hidden]) .error'))"
                  ".filter((e) => !e.hidden).map((e) => e.id + ': ' + e.textContent).join(' | ')"));
  }
  bool shown_in_view(const std::string& id) {
    return page_json(view_, "!!(" + in_view(id) + ")") == "true";
  }

  // Scrolls the main column with the mouse wheel until the element is in view, as a person
  // would before clicking it.
  bool wheel_into_view(const std::string& id) {
    for (int turn = 0; turn < 40; ++turn) {
      if (shown_in_view(id)) return true;
      const bool below = page_json(view_, "document.getElementById('" + id +
                                              "').getBoundingClientRect().top > 0") == "true";
      auto centre = window_test::element_point(view_, "document.querySelector('main')");
      if (!centre) return false;
      window_test::wheel_at(centre->first, centre->second, below);
      window_test::turn_for(100ms);
    }
    return shown_in_view(id);
  }

  // A click where the element is drawn, through the X server, once it is enabled.
  bool click(const std::string& id) {
    if (!becomes("!document.getElementById('" + id + "').disabled", 10s)) return false;
    if (!wheel_into_view(id)) return false;
    return window_test::click_element(view_, id);
  }

  // Clicks the field and types the text into it, then waits until every key has reached it: keys
  // still on their way to the page would otherwise be overtaken by the next click.
  bool type_into(const std::string& id, const std::string& text) {
    if (!click(id)) return false;
    if (!becomes("document.activeElement.id === '" + id + "'", 5s)) return false;
    const std::string field = "document.getElementById('" + id + "').value";
    auto before = page_json(view_, field + ".length");
    if (!before || !window_test::type_text(text)) return false;
    return becomes(field + ".length === " + *before + " + " + std::to_string(text.size()), 10s);
  }

  // The visible part of the page as a PNG in the artifact folder.
  Status shot(const std::string& name) {
    window_test::turn_for(300ms);  // let the stage paint
    const fs::path path = window_test::fresh_artifact(artifacts_, (name + ".png").c_str());
    std::optional<Status> status;
    gtk_->snapshot_png("main", path, [&](Status s) { status = s; });
    window_test::turn_until([&] { return status.has_value(); }, 10s);
    if (!status) return Error("no snapshot of " + name);
    return *status;
  }

  // What the screen shows, dialogs included.
  Status screen_shot(const std::string& name) {
    const fs::path path = window_test::fresh_artifact(artifacts_, (name + ".png").c_str());
    std::vector<GtkWindow*> windows{window_};
    if (auto* chooser = window_test::file_chooser_dialog()) windows.push_back(GTK_WINDOW(chooser));
    return window_test::screenshot(windows, path);
  }

 private:
  shell::GtkBackend* gtk_;
  WebKitWebView* view_;
  GtkWindow* window_;
  fs::path artifacts_;
};

// What a stage shows a person at 900 x 640: which stage, whether it is at its top with its heading
// in view, its primary button and whether that is in view, the error lines shown and whether they
// are.
constexpr const char* kStageView = R"((() => {
  const column = document.querySelector('main');
  const main = column.getBoundingClientRect();
  const inView = (e) => { const r = e.getBoundingClientRect();
    return r.top >= Math.max(0, main.top) - 1 && r.bottom <= Math.min(innerHeight, main.bottom) + 1; };
  const stage = document.querySelector('section.stage:not([hidden])');
  const primary = Array.from(stage.querySelectorAll('button.primary'))
      .filter((b) => b.getClientRects().length > 0).pop();
  const errors = Array.from(stage.querySelectorAll('.error')).filter((e) => !e.hidden);
  return {stage: stage.dataset.stage, atTop: column.scrollTop === 0 && inView(stage.querySelector('h1')),
          primary: primary ? primary.id : null, primaryInView: primary ? inView(primary) : null,
          errors: errors.map((e) => e.textContent), errorsInView: errors.every(inView)};
})())";

struct StageView {
  std::string stage;
  bool at_top = false;
  std::string primary;
  bool primary_in_view = false;
  std::vector<std::string> errors;
  bool errors_in_view = false;
};

// What a person must see of a stage: a stage just opened is read from its top; a primary button
// that has just become usable (or an error) is in view.
enum class Sight { top, primary };

StageView stage_view(Page& page) {
  auto text = page_json(page.view(), kStageView);
  StageView view;
  if (!text) return view;
  auto seen = json::Ordered::parse(*text);
  view.stage = seen["stage"];
  view.at_top = seen["atTop"];
  view.primary = seen["primary"].is_string() ? seen["primary"].get<std::string>() : "";
  view.primary_in_view = seen["primaryInView"].is_boolean() && seen["primaryInView"].get<bool>();
  for (const auto& error : seen["errors"]) view.errors.push_back(error);
  view.errors_in_view = seen["errorsInView"];
  return view;
}

// The stage a person reaches, as `sight` says, with its errors in view, kept as a screenshot.
void expect_stage(Page& page, const std::string& stage, const std::string& primary,
                  const std::string& shot, Sight sight) {
  ASSERT_TRUE(page.becomes(stage_shown(stage), 60s))
      << "never reached the " << stage << " stage; errors: " << page.error_shown();
  window_test::turn_for(200ms);
  StageView view = stage_view(page);
  EXPECT_EQ(view.stage, stage);
  EXPECT_EQ(view.primary, primary) << stage;
  if (sight == Sight::top) {
    EXPECT_TRUE(view.at_top) << stage << " did not open at its top";
  }
  if (sight == Sight::primary) {
    EXPECT_TRUE(view.primary_in_view) << stage << ": " << primary << " is below the fold";
  }
  EXPECT_TRUE(view.errors_in_view) << stage << ": an error is out of view";
  auto saved = page.shot(shot);
  EXPECT_TRUE(saved.ok()) << saved.error().joined();
}

// One program run in the real window, commands dispatched inside the bench's client network, the
// catalog applied at set-up; `steps` drive the page, then the window is closed.
void run_installer(TabletBench& bench, const catalog_bench::PublishedCatalog& catalog,
                   const std::function<void(Page&, AppState&)>& steps) {
  auto owned = std::make_unique<shell::GtkBackend>();
  shell::GtkBackend* gtk = owned.get();
  shell::App app(installer_app_config(), std::move(owned));
  // A first start of the program: no journal or trust of an earlier run. Only a folder inside the
  // build tree is wiped.
  auto data_dir = app.app_data_dir();
  ASSERT_TRUE(data_dir.ok());
  const fs::path artifacts(VD_ARTIFACT_DIR);
  ASSERT_TRUE(inside(*data_dir, artifacts))
      << "the program's data folder is outside the build tree";
  fs::remove_all(*data_dir);
  SetupSources sources{compiled_build_settings, {}, vd::testing::test_boot_profiles_json()};
  const CommandTable commands = installer_commands();
  app.set_command_handler([&](shell::CommandCall& call) {
    auto scope = bench.enter_client();
    if (!scope.ok()) {
      call.responder.reject("cannot enter the tablet bench's network");
      return true;
    }
    return dispatch_app_command(commands, app, call);
  });
  bool steps_done = false;
  app.set_setup([&](shell::App& self) -> Status {
    VD_CHECK(setup_installer_app(self, sources));
    auto state = self.state<AppState>();
    catalog_bench::apply_catalog(*state, catalog);
    state->sleep_setup = runtime::HostSleepSetup{std::make_shared<e2e::AlwaysAwake>()};
    // The window at its minimum size before the page first lays its stage out.
    gtk_window_resize(gtk->window_widget("main"), 900, 640);
    window_test::after(100, [&] {
      Page page(gtk, fs::path(VD_ARTIFACT_DIR) / "install-window");
      steps(page, *app.state<AppState>());
      steps_done = true;
      (void)app.request_close("main");
    });
    return {};
  });
  bool timed_out = false;
  auto outcome = window_test::run_with_watchdog(app, timed_out, 20min);
  ASSERT_EQ(outcome.failure, shell::Backend::Failure::None)
      << (outcome.error ? outcome.error->joined() : "");
  EXPECT_FALSE(timed_out) << "the program's run outlived its watchdog";
  EXPECT_TRUE(steps_done);
}

// connect -> actions -> checks; stops at the first step that fails.
void drive_to_checks(Page& page, TabletBench& bench, const std::string& prefix) {
  ASSERT_TRUE(page.becomes(stage_shown("connect") +
                               " && document.getElementById('build-info').textContent"
                               ".startsWith('Installer 0.1.0')",
                           20s));
  ASSERT_TRUE(page.at_minimum_size()) << "the window did not take its minimum size";
  ASSERT_TRUE(window_test::focus_window(page.window()));
  ASSERT_TRUE(page.type_into("password", bench.password()));
  ASSERT_TRUE(page.click("initial-risk"));
  ASSERT_NO_FATAL_FAILURE(
      expect_stage(page, "connect", "connect", prefix + "1-connect", Sight::primary));
  ASSERT_TRUE(page.click("connect"));

  ASSERT_NO_FATAL_FAILURE(
      expect_stage(page, "actions", "action-install", prefix + "2-actions", Sight::top));
  ASSERT_EQ(page.text("action-install"), "Install Android");
  ASSERT_TRUE(page.click("action-install"));

  ASSERT_NO_FATAL_FAILURE(
      expect_stage(page, "checks", "to-choose", prefix + "3-checks", Sight::top));
  // Every check passes or is done by the plan itself; none is blocked without a remedy.
  EXPECT_EQ(page_json(page.view(), "document.querySelectorAll('#checks .check.blocked').length"),
            "0");
  EXPECT_NE(page_json(page.view(), "document.querySelectorAll('#checks .check').length"), "0");
}

// ... -> checks -> choose (folder typed into the chooser) -> confirm, token typed; stops at the
// first step that fails.
void drive_to_confirm(Page& page, TabletBench& bench, const fs::path& backup_folder,
                      const std::string& prefix) {
  ASSERT_NO_FATAL_FAILURE(drive_to_checks(page, bench, prefix));
  ASSERT_TRUE(page.click("to-choose"));

  ASSERT_NO_FATAL_FAILURE(
      expect_stage(page, "choose", "to-confirm", prefix + "4-choose", Sight::top));
  EXPECT_EQ(page_json(page.view(), "document.querySelectorAll('#releases button.release').length"),
            "1");
  ASSERT_TRUE(window_test::click_page_element(
      page.view(), "document.querySelector('#releases button.release')"));
  ASSERT_TRUE(page.becomes(
      "document.querySelector('#releases button.release').getAttribute('aria-pressed') === 'true'",
      5s));
  ASSERT_TRUE(page.click("pick-backup-dir"));
  // The folder chooser is the program's own dialog; the path is typed into it.
  ASSERT_TRUE(
      window_test::turn_until([] { return window_test::file_chooser_dialog() != nullptr; }, 10s))
      << "no folder chooser came up";
  if (window_test::file_chooser_dialog()) {
    auto saved = page.screen_shot(prefix + "4-folder-chooser");
    ASSERT_TRUE(saved.ok()) << saved.error().joined();
  }
  auto chosen = window_test::choose_folder(backup_folder);
  if (!chosen.ok()) (void)page.screen_shot(prefix + "debug-after-choose");
  ASSERT_TRUE(chosen.ok()) << chosen.error().joined();
  ASSERT_TRUE(page.becomes("document.getElementById('backup-dir-path').textContent === " +
                               json::Ordered(backup_folder.string()).dump(),
                           20s))
      << "the chosen folder never showed; errors: " << page.error_shown();
  EXPECT_EQ(page.text("review-requirement"),
            "Release and backup folder selected. Ready to review the complete plan.");
  ASSERT_NO_FATAL_FAILURE(
      expect_stage(page, "choose", "to-confirm", prefix + "4-choose-ready", Sight::primary));
  ASSERT_TRUE(page.click("to-confirm"));

  ASSERT_TRUE(page.becomes(stage_shown("confirm"), 60s)) << page.error_shown();
  const std::string token = page.text("token");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(page.click("write-risk"));
  ASSERT_TRUE(page.type_into("confirmation", token));
  ASSERT_TRUE(page.becomes("!document.getElementById('start').disabled", 5s))
      << "the typed token did not enable Start";
  ASSERT_NO_FATAL_FAILURE(
      expect_stage(page, "confirm", "start", prefix + "5-confirm", Sight::primary));
}

// Start clicked; the run stage shows, and its phase line reaches `phase`.
void start_run_until(Page& page, const std::string& phase) {
  ASSERT_TRUE(page.click("start"));
  ASSERT_TRUE(page.becomes(stage_shown("run"), 10s));
  ASSERT_TRUE(page.becomes(
      "document.getElementById('run-phase').textContent === " + json::Ordered(phase).dump(), 10min))
      << "the run never reached " << phase << "; errors: " << page.error_shown();
}

// The run ends on the page: the done stage, or its error.
void wait_for_run_end(Page& page) {
  ASSERT_TRUE(
      page.becomes(stage_shown("done") + " || !document.getElementById('run-error').hidden", 15min))
      << "the run never ended";
}

// The full-size tablet that a plain install of the published release suits, and that catalog.
struct InstallWindowBench {
  void start() {
    auto release = catalog_bench::boot_profile_release(e2e::kFamily);
    ASSERT_TRUE(release.ok()) << release.error().joined();
    tablet_bench::Scenario scenario = e2e::install_scenario(*release);
    scenario.first_boot = tablet_bench::FirstBoot::android_healthy;
    auto started = TabletBench::start(scenario);
    ASSERT_TRUE(started.ok()) << started.error().joined();
    bench = std::move(*started);
    auto served = catalog_bench::CatalogBench::start(bench->client_netns_fd());
    ASSERT_TRUE(served.ok()) << served.error().joined();
    catalog = std::move(*served);
    auto made = catalog->publish({*release});
    ASSERT_TRUE(made.ok()) << made.error().joined();
    published = std::move(*made);
  }
  void stop() {
    catalog.reset();
    if (!bench) return;
    auto stopped = bench->stop();
    EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
  }

  std::unique_ptr<TabletBench> bench;
  std::unique_ptr<catalog_bench::CatalogBench> catalog;
  catalog_bench::PublishedCatalog published;
  vd::testing::TempDir folder;  // the backup folder the user chooses
};

TEST(InstallerInstallWindow, InstallsThroughTheRealPageFromConnectToDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install window test needs root for the tablet bench";
  InstallWindowBench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  TabletBench* bench = b.bench.get();

  run_installer(*bench, b.published, [&](Page& page, AppState& state) {
    ASSERT_NO_FATAL_FAILURE(drive_to_confirm(page, *bench, b.folder.path(), "install-"));
    // A moment of the run as it shows: the backup of the inactive slot under way.
    ASSERT_NO_FATAL_FAILURE(start_run_until(page, "Creating the verified inactive-root backup"));
    auto saved = page.shot("install-6-run");
    EXPECT_TRUE(saved.ok()) << saved.error().joined();

    ASSERT_NO_FATAL_FAILURE(wait_for_run_end(page));
    expect_stage(page, "done", "restart-app", "install-7-done", Sight::top);
    EXPECT_EQ(page.text("done-title"), "Android is running");
    EXPECT_EQ(page_json(page.view(), "document.getElementById('done-warning').hidden"), "true");
    EXPECT_NE(page.text("done-body").find("Android is installed on slot B and started"),
              std::string::npos)
        << page.text("done-body");
    // The page said what the tablet did: Android runs on slot b.
    EXPECT_EQ(bench->running_slot(), 'b');
    auto facts = state.lock_work_state().state.facts;
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->android_running);
  });
  b.stop();
}

// The tablet restarts (its battery gave out, or its power button was held) once the run's phase
// line reads `phase`; the run fails on the page, which shows its error and Inspect recovery status.
void cut_by_a_restart(Page& page, TabletBench& bench, const fs::path& backup_folder,
                      const std::string& prefix, const std::string& phase) {
  ASSERT_NO_FATAL_FAILURE(drive_to_confirm(page, bench, backup_folder, prefix));
  ASSERT_NO_FATAL_FAILURE(start_run_until(page, phase));
  auto restarted = bench.restart();  // boots the stock slot the boot selection still names
  ASSERT_TRUE(restarted.ok()) << restarted.error().joined();

  ASSERT_TRUE(page.becomes("!document.getElementById('run-error').hidden", 5min))
      << "the cut run never failed on the page";
  expect_stage(page, "run", "run-recovery", prefix + "6-run-failed", Sight::primary);
  EXPECT_EQ(page.text("run-recovery"), "Inspect recovery status");
  EXPECT_EQ(page.text("run-phase"), "Stopped");
}

// A tablet that restarts while Android is being built on its inactive slot (its battery gave out,
// or its power button was held): the tablet's processes die with it, so the composition stops
// half done with none of its clean-up, which neither a closed window (the runner stops only
// between steps) nor a pulled cable (the tablet goes on composing) leaves behind.
TEST(InstallerInstallWindow, AnInstallCutByATabletRestartIsRestoredThroughTheRecoveryStage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install window test needs root for the tablet bench";
  InstallWindowBench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  TabletBench* bench = b.bench.get();
  auto original_slot = e2e::flushed_image_b2sum(*bench, 3);
  ASSERT_TRUE(original_slot.ok()) << original_slot.error().joined();

  run_installer(*bench, b.published, [&](Page& page, AppState&) {
    ASSERT_NO_FATAL_FAILURE(cut_by_a_restart(page, *bench, b.folder.path(), "interrupt-",
                                             "Building the Android system"));
    EXPECT_TRUE(page.click("run-recovery"));

    expect_stage(page, "recovery", "review-recovery", "interrupt-7-recovery", Sight::top);
    EXPECT_EQ(page_json(page.view(), "document.getElementById('pending-recovery').hidden"),
              "false");
    EXPECT_EQ(page.text("pending-recovery-title"), "An earlier installation was interrupted");
    const std::string detail = page.text("pending-recovery-detail");
    // The step's own title, then the slot the journal names.
    EXPECT_NE(detail.find(" reached Build Android on slot b on slot B and did not complete."),
              std::string::npos)
        << detail;
    const std::string recorded = page.text("restore-primary-path");
    EXPECT_EQ(recorded.rfind("Recorded backup selected: " + b.folder.path().string(), 0), 0u)
        << recorded;
    EXPECT_EQ(page.text("review-recovery"), "Restore inactive slot…");
    EXPECT_TRUE(page.click("review-recovery"));
    if (page.becomes("!document.getElementById('recovery-review-progress').hidden && " +
                         stage_shown("recovery"),
                     5s)) {
      auto saved = page.shot("interrupt-8-review");
      EXPECT_TRUE(saved.ok()) << saved.error().joined();
    }

    ASSERT_TRUE(page.becomes(stage_shown("confirm"), 4min))
        << "the review gave no plan; errors: " << page.error_shown();
    EXPECT_EQ(page.text("confirm-title"), "Review before anything is written");
    const std::string token = page.text("token");
    EXPECT_EQ(token.rfind("restore:", 0), 0u) << token;
    EXPECT_TRUE(page.click("write-risk"));
    EXPECT_TRUE(page.type_into("confirmation", token));
    EXPECT_TRUE(page.becomes("!document.getElementById('start').disabled", 5s));
    expect_stage(page, "confirm", "start", "interrupt-9-confirm", Sight::primary);
    // The restore as it shows while it writes the slot back.
    ASSERT_NO_FATAL_FAILURE(start_run_until(page, "Preparing the inactive system slot"));
    EXPECT_EQ(page.text("run-title"), "Restoring stock");
    auto running = page.shot("interrupt-10-run");
    EXPECT_TRUE(running.ok()) << running.error().joined();
    ASSERT_NO_FATAL_FAILURE(wait_for_run_end(page));
    expect_stage(page, "done", "restart-app", "interrupt-11-done", Sight::top);
    EXPECT_EQ(page.text("done-title"), "Stock slot restored");
  });
  // The inactive slot holds again, byte for byte, what it held before the cut install.
  EXPECT_EQ(e2e::taken(e2e::flushed_image_b2sum(*bench, 3)), *original_slot);
  EXPECT_EQ(bench->running_slot(), 'a');
  b.stop();
}

// A run cut the same way while it backs up the inactive slot fails before anything is written to
// the tablet, so it leaves no recovery record, and its session is dead. Inspecting the recovery
// status cannot reach the tablet; Start again leads back to Connect, where a new connect reaches
// the tablet and its actions work.
TEST(InstallerInstallWindow, ARunCutDuringTheBackupStartsAgainFromConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install window test needs root for the tablet bench";
  InstallWindowBench b;
  ASSERT_NO_FATAL_FAILURE(b.start());
  TabletBench* bench = b.bench.get();
  auto original_slot = e2e::flushed_image_b2sum(*bench, 3);
  ASSERT_TRUE(original_slot.ok()) << original_slot.error().joined();

  run_installer(*bench, b.published, [&](Page& page, AppState&) {
    ASSERT_NO_FATAL_FAILURE(cut_by_a_restart(page, *bench, b.folder.path(), "cut-",
                                             "Creating the verified inactive-root backup"));
    EXPECT_TRUE(page.shown_in_view("run-restart"));
    EXPECT_EQ(page.text("run-restart"), "Start again");
    const std::string why = page.text("run-error");

    // No record of the run, and no way to the tablet on its session: the inspection's error comes
    // under the run's own sentence, which stays.
    EXPECT_TRUE(page.click("run-recovery"));
    EXPECT_TRUE(page.becomes("!document.getElementById('run-recovery-error').hidden", 60s))
        << "the inspection never answered";
    EXPECT_EQ(page.text("run-error"), why);
    EXPECT_EQ(page_json(page.view(), "document.getElementById('run-error').hidden"), "false");
    expect_stage(page, "run", "run-recovery", "cut-7-inspection-failed", Sight::primary);

    ASSERT_TRUE(page.click("run-restart"));
    ASSERT_TRUE(page.becomes(
        stage_shown("connect") + " && document.getElementById('run-error').hidden", 20s))
        << "Start again did not lead back to Connect";
    ASSERT_NO_FATAL_FAILURE(drive_to_checks(page, *bench, "cut-8-again-"));
  });
  // Nothing was written to the inactive slot.
  EXPECT_EQ(e2e::taken(e2e::flushed_image_b2sum(*bench, 3)), *original_slot);
  b.stop();
}

}  // namespace
}  // namespace vd::app
