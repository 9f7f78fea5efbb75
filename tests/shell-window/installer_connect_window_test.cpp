// The installer in a real window under Xvfb connecting to the simulated tablet: the password is
// typed into the page's own field with real key presses, the risk box and Connect are clicked, and
// the tablet actions stage shows the tablet's facts. Screenshots are kept for a person to look at.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_config.hpp"
#include "commands.hpp"
#include "device/awake_helper.hpp"
#include "device/host_trust.hpp"
#include "shell/gtk_backend.hpp"
#include "tablet_bench.hpp"
#include "test_boot_profiles.hpp"
#include "window_driver.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;
using window_test::page_becomes;
using window_test::page_json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto relative = fs::weakly_canonical(path).lexically_relative(fs::weakly_canonical(folder));
  return !relative.empty() && *relative.begin() != "..";
}

// What the page shows once connected, read in one go.
constexpr const char* kActionsView = R"({
  visible: Array.from(document.querySelectorAll('section.stage'))
      .filter((s) => !s.hidden).map((s) => s.dataset.stage),
  heading: document.querySelector('section[data-stage="actions"] h1').textContent,
  summary: document.getElementById('actions-summary').textContent,
  pendingShown: !document.getElementById('actions-pending').hidden,
  errorShown: !document.getElementById('actions-error').hidden,
  details: ['action-stock-detail', 'action-android-detail', 'action-install-detail',
            'action-uninstall-detail'].map((id) => document.getElementById(id).textContent),
  enabled: ['action-stock', 'boot-installed', 'action-install', 'action-uninstall']
      .map((id) => !document.getElementById(id).disabled),
  installTitle: document.getElementById('action-install-title').textContent,
  installLabel: document.getElementById('action-install').textContent,
  activeStep: document.querySelector('#stepper li.active .label').textContent,
  completeSteps: Array.from(document.querySelectorAll('#stepper li.complete'))
      .map((li) => li.dataset.stage),
  passwordLength: document.getElementById('password').value.length,
  connectLabel: document.getElementById('connect').textContent
})";

TEST(InstallerConnectWindow, PasswordTypedIntoThePageShowsTheTabletActions) {
  if (::geteuid() != 0) GTEST_SKIP() << "the connect window test needs root for the tablet bench";

  Scenario scenario = Scenario::paper_pro_move();
  scenario.running_slot = 'b';
  // The keep-awake helper the program uploads is for the tablet; the bench runs a host stand-in.
  scenario.awake_simulator = fs::path(VD_AWAKE_SIM_FILE);
  scenario.awake_helper_sha256 = runtime::activity_helper_sha256_hex();
  auto started = TabletBench::start(scenario);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  std::unique_ptr<TabletBench> bench = std::move(*started);

  const fs::path artifacts(VD_ARTIFACT_DIR);
  const fs::path typed_shot = artifacts / "installer-window-password-typed.png";
  const fs::path connected_shot = artifacts / "installer-window-connected.png";
  fs::create_directories(artifacts);
  fs::remove(typed_shot);
  fs::remove(connected_shot);

  {
    auto owned = std::make_unique<shell::GtkBackend>();
    shell::GtkBackend* gtk = owned.get();
    shell::App app(installer_app_config(), std::move(owned));
    auto data_dir = app.app_data_dir();
    ASSERT_TRUE(data_dir.ok());
    // A first connect: no trust saved by an earlier run. Only a folder in the build tree is wiped.
    if (inside(*data_dir, artifacts)) fs::remove_all(*data_dir);

    SetupSources sources{compiled_build_settings, {}, vd::testing::test_boot_profiles_json()};
    const CommandTable commands = installer_commands();
    ASSERT_TRUE(commands.contains("pending_recovery"));
    // Commands are dispatched inside the bench's client network, so the task thread that connect
    // runs on reaches the tablet. The window and WebKit's processes stay outside it.
    app.set_command_handler([&](shell::CommandCall& call) {
      auto scope = bench->enter_client();
      if (!scope.ok()) {
        call.responder.reject("cannot enter the tablet bench's network");
        return true;
      }
      return dispatch_app_command(commands, app, call);
    });

    bool steps_done = false;
    bool timed_out = false;
    auto steps = [&] {
      WebKitWebView* view = gtk->web_view("main");
      GtkWindow* window = gtk->window_widget("main");
      ASSERT_TRUE(page_becomes(view,
                               "!document.querySelector('section[data-stage=\"connect\"]').hidden "
                               "&& document.getElementById('build-info').textContent"
                               ".startsWith('Installer 0.1.0')",
                               20s))
          << "the page never showed the connect stage";
      ASSERT_TRUE(window_test::focus_window(window)) << "the window never got the keyboard";

      // The password goes in key by key through the X server, as a keyboard would send it.
      ASSERT_TRUE(window_test::click_element(view, "password"));
      ASSERT_TRUE(page_becomes(view, "document.activeElement.id === 'password'", 5s))
          << "a click on the password field did not focus it";
      ASSERT_TRUE(window_test::type_text(bench->password()));
      const std::string length = std::to_string(bench->password().size());
      ASSERT_TRUE(
          page_becomes(view, "document.getElementById('password').value.length === " + length, 5s))
          << "the typed keys did not reach the password field";
      auto typed = page_json(view, "document.getElementById('password').value");
      ASSERT_TRUE(typed);
      // Compared here and never printed.
      EXPECT_TRUE(json::Ordered::parse(*typed).get<std::string>() == bench->password())
          << "the password field does not hold what was typed";
      EXPECT_EQ(page_json(view,
                          "[document.getElementById('password').type, "
                          "document.getElementById('connect').disabled]"),
                R"(["password",true])")
          << "a masked field, and no Connect before the risk is accepted";

      ASSERT_TRUE(window_test::click_element(view, "initial-risk"));
      ASSERT_TRUE(page_becomes(view,
                               "document.getElementById('initial-risk').checked && "
                               "!document.getElementById('connect').disabled",
                               5s))
          << "ticking the risk box did not enable Connect";
      std::optional<Status> typed_status;
      gtk->snapshot_png("main", typed_shot, [&](Status status) { typed_status = status; });
      window_test::turn_until([&] { return typed_status.has_value(); }, 10s);
      ASSERT_TRUE(typed_status);
      EXPECT_TRUE(*typed_status) << typed_status->error().joined();

      ASSERT_TRUE(window_test::click_element(view, "connect"));
      ASSERT_TRUE(page_becomes(view,
                               "!document.querySelector('section[data-stage=\"actions\"]').hidden"
                               " || !document.getElementById('connect-error').hidden",
                               25s))
          << "connect never answered";
      auto failure = page_json(view,
                               "document.getElementById('connect-error').hidden ? null : "
                               "document.getElementById('connect-error').textContent");
      ASSERT_EQ(failure, "null") << "the connect failed";

      auto shown = page_json(view, kActionsView);
      ASSERT_TRUE(shown);
      auto seen = json::Sorted::parse(*shown);
      EXPECT_EQ(seen["visible"], json::Sorted::parse(R"(["actions"])"));
      EXPECT_EQ(seen["heading"], "What would you like to do?");
      // The bench tablet's own facts: a Paper Pro Move whose stock system runs on slot b.
      EXPECT_EQ(seen["summary"], "Paper Pro Move \u00b7 Stock 3.20.0.92 is running on slot B.");
      EXPECT_EQ(seen["pendingShown"], false);
      EXPECT_EQ(seen["errorShown"], false);
      EXPECT_EQ(seen["details"], json::Sorted::parse(R"([
        "The original stock system is already running.",
        "Android is not installed. Install Android first to enable this option.",
        "Choose a compatible release, back up stock, and review the installation.",
        "Android is not installed. Recovery options are available below."])"));
      EXPECT_EQ(seen["enabled"], json::Sorted::parse("[false, false, true, false]"));
      EXPECT_EQ(seen["installTitle"], "Install Android");
      EXPECT_EQ(seen["installLabel"], "Install Android");
      EXPECT_EQ(seen["activeStep"], "Tablet actions");
      EXPECT_EQ(seen["completeSteps"], json::Sorted::parse(R"(["connect"])"));
      EXPECT_EQ(seen["passwordLength"], 0) << "the password field is emptied after a connect";
      EXPECT_EQ(seen["connectLabel"], "Connect");
      EXPECT_EQ(gtk_window_get_title(window), std::string("Verdane - Installer - Unofficial"));

      window_test::turn_for(300ms);  // let the stage paint
      std::optional<Status> connected_status;
      gtk->snapshot_png("main", connected_shot, [&](Status status) { connected_status = status; });
      window_test::turn_until([&] { return connected_status.has_value(); }, 10s);
      ASSERT_TRUE(connected_status);
      EXPECT_TRUE(*connected_status) << connected_status->error().joined();

      // The program trusted the tablet it reached, and its log keeps no password.
      auto state = app.state<AppState>();
      ASSERT_TRUE(state);
      auto trust = runtime::load_host_trust(state->host_trust_path, tablet_bench::kTabletAddress);
      ASSERT_TRUE(trust.ok()) << trust.error().joined();
      ASSERT_TRUE(trust->has_value());
      EXPECT_EQ((*trust)->fingerprint, bench->host_key_fingerprint());
      const std::string log = file_text(state->logger.current_log_path());
      EXPECT_NE(log.find("\"inventory_received\""), std::string::npos);
      // The page asked the real journal scan, which found the fresh state folder empty.
      EXPECT_TRUE(fs::is_directory(state->state_dir / "transactions"));
      EXPECT_EQ(log.find("recovery_state_scan_failed"), std::string::npos);
      EXPECT_TRUE(log.find(bench->password()) == std::string::npos)
          << "the diagnostic log holds the password";
      steps_done = true;
    };

    app.set_setup([&](shell::App& self) -> Status {
      VD_CHECK(setup_installer_app(self, sources));
      window_test::after(100, [&] {
        steps();
        (void)app.request_close("main");  // no operation runs: closes at once
      });
      return {};
    });
    auto outcome = window_test::run_with_watchdog(app, timed_out);
    ASSERT_EQ(outcome.failure, shell::Backend::Failure::None)
        << (outcome.error ? outcome.error->joined() : "");
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(steps_done);
  }
  // The session and its keep-awake channel ended with the program's state.
  auto stopped = bench->stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
  EXPECT_GT(fs::file_size(connected_shot), 1000u);
}

}  // namespace
}  // namespace vd::app
