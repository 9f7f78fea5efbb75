// The GTK/WebKitGTK backend in a real window under Xvfb: the probe page is served from the
// embedded scheme under the content policy and talks to the program both ways.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app_config.hpp"
#include "commands.hpp"
#include "shell/gtk_backend.hpp"
#include "window_driver.hpp"

namespace vd::testing {
// One test runs a small program around a probe page and lets the page set the pace. The page's
// calls go through a command table; its `report` call delivers what the page found and, 300 ms
// later, starts the inspection of the window. That inspection notes title, address and geometry,
// takes a picture, shrinks the window and asks twice for it to close. Everything seen lands in one
// Observed, which is checked after the loop has ended. Without a report nothing here asks for a
// close, and the watchdog ends the run.
shell::AssetTable page_assets();  // the probe page, generated at build time
}

namespace vd::app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Filled by callbacks during the run and read after it. An empty optional means that the step
// never happened, which is different from a step that failed.
struct Observed {
  std::string title;
  std::string uri;
  int width = 0, height = 0, x = 0, y = 0;
  int shrunk_width = 0, shrunk_height = 0;
  int screen_width = 0, screen_height = 0;
  std::optional<Status> screenshot;
  int close_requests = 0;
  bool destroyed = false;
  bool timed_out = false;
  bool echo_off_ui_thread = false;
  std::optional<json::Ordered> report;
};

TEST(ShellWindow, ServesThePageUnderItsPolicyAndCarriesCommandsEventsAndCloses) {
  shell::AppConfig config;
  config.product_name = "Verdane";
  config.version = "0.1.0";
  config.identifier = "org.example.verdane.window-test";
  config.windows = {main_window_config()};
  // Replaces the installer's own start page; the address checked below ends in this path.
  config.windows[0].start_path = "index.html";
  config.assets = vd::testing::page_assets();
  // Only these three commands are open to the window "main". The page also tries not_on_the_list,
  // and the refusal text is checked below.
  config.access = shell::AccessList({{"echo", "main"}, {"failing", "main"}, {"report", "main"}});

  auto owned = std::make_unique<shell::GtkBackend>();
  shell::GtkBackend* gtk = owned.get();
  shell::App app(config, std::move(owned));
  Observed seen;
  const auto artifact = std::filesystem::path(VD_ARTIFACT_DIR) / "shell-window.png";
  std::filesystem::create_directories(artifact.parent_path());
  std::filesystem::remove(artifact);

  app.set_setup([&](shell::App& self) {
    self.set_window_event_handler("main", [&](const shell::WindowEvent& event) {
      // Answered before the counter is touched, so that close_requests counts only the other
      // events.
      if (event.kind == shell::WindowEventKind::Destroyed) {
        seen.destroyed = true;
        return true;
      }
      // The count rises before the comparison: the first request gives 1 and is refused, the
      // second gives 2 and is let through.
      return ++seen.close_requests >= 2;  // the first request is refused
    });
    return Status();
  });

  auto inspect_and_close = [&] {
    GtkWindow* window = gtk->window_widget("main");
    seen.title = gtk_window_get_title(window);
    seen.uri = webkit_web_view_get_uri(gtk->web_view("main"));
    gtk_window_get_size(window, &seen.width, &seen.height);
    gtk_window_get_position(window, &seen.x, &seen.y);
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    seen.screen_width = area.width;
    seen.screen_height = area.height;
    // The picture comes before the resize, so it shows the window at its opening size; the
    // remaining steps wait in the callback for it to be done.
    gtk->snapshot_png("main", artifact, [&](Status status) {
      seen.screenshot = status;
      // Deliberately smaller than the window may become: the checks expect it to stop at 900 by
      // 640.
      gtk_window_resize(gtk->window_widget("main"), 300, 200);
      // The new size arrives with the window system's answer; give it up to five seconds.
      auto* wait_for_size = new std::function<void(int)>();
      *wait_for_size = [&, wait_for_size](int tries) {
        gtk_window_get_size(gtk->window_widget("main"), &seen.shrunk_width, &seen.shrunk_height);
        // A width other than 1080, the opening width, is the sign that the resize has arrived.
        // When the tries run out the closing goes ahead, and the size checks report the old
        // values.
        if (seen.shrunk_width == 1080 && tries > 0) {
          // The timer copies the pointer, not the function, so the function has to stay allocated
          // until its last round.
          window_test::after(100, [wait_for_size, tries] { (*wait_for_size)(tries - 1); });
          return;
        }
        (void)app.request_close("main");  // refused by the handler
        // This second request is the one the handler accepts, and it ends the run.
        window_test::after(100, [&] { (void)app.request_close("main"); });
        delete wait_for_size;  // last: nothing of this closure is used after it
      };
      window_test::after(100, [wait_for_size] { (*wait_for_size)(50); });
    });
  };

  CommandTable table;
  table["echo"] = {RunsOn::Task, false,
                   [&](shell::App& self, const std::shared_ptr<AppState>&,
                       const json::Ordered& args) -> CommandResult {
                     // Recorded on the thread that runs the command; RunsOn::Task is expected to
                     // keep it off the UI thread.
                     seen.echo_off_ui_thread = !self.backend().on_ui_thread();
                     // Pushed before the page is ready: it must wait for it.
                     auto pushed = self.emit("probe://event", {{"from", "echo"}});
                     if (!pushed) return std::move(pushed).error();
                     return args;
                   }};
  table["failing"] = {
      RunsOn::EventLoop, false,
      [](shell::App&, const std::shared_ptr<AppState>&, const json::Ordered&) -> CommandResult {
        // The page receives this text as the reason of its failed call and sends it back in the
        // report.
        return Error("The probe failed on purpose.");
      }};
  table["report"] = {RunsOn::EventLoop, false,
                     [&](shell::App&, const std::shared_ptr<AppState>&,
                         const json::Ordered& args) -> CommandResult {
                       seen.report = args;
                       // The timer fires on a later turn of the loop, so this command returns its
                       // answer before the inspection begins.
                       window_test::after(300, inspect_and_close);  // let the page paint first
                       return json::Ordered(nullptr);
                     }};
  app.set_command_handler(
      [&](shell::CommandCall& call) { return dispatch_app_command(table, app, call); });
  auto outcome = window_test::run_with_watchdog(app, seen.timed_out);
  ASSERT_EQ(outcome.failure, shell::Backend::Failure::None)
      << (outcome.error ? outcome.error->joined() : "");
  ASSERT_FALSE(seen.timed_out) << "the page never reported";
  // Must hold before the report is dereferenced on the next line.
  ASSERT_TRUE(seen.report);
  const auto& report = *seen.report;

  EXPECT_EQ(seen.title, "Verdane - Installer - Unofficial");
  EXPECT_EQ(seen.uri, "verdane://localhost/index.html");
  EXPECT_EQ(seen.width, 1080);
  EXPECT_EQ(seen.height, 820);
  // The window is expected in the middle of the primary monitor, give or take 2 pixels: on a
  // screen 1280 wide, x is (1280 - 1080) / 2 = 100.
  EXPECT_NEAR(seen.x, (seen.screen_width - 1080) / 2, 2);
  EXPECT_NEAR(seen.y, (seen.screen_height - 820) / 2, 2);
  EXPECT_EQ(seen.shrunk_width, 900);
  EXPECT_EQ(seen.shrunk_height, 640);

  // The policy: the inline script and handler never ran, the off-origin fetch was refused.
  EXPECT_EQ(report["inlineRan"], false);
  EXPECT_EQ(report["handlerRan"], false);
  EXPECT_EQ(report["fetch"], "refused");
  std::vector<std::string> violations = report["violations"];
  // A substring is enough here, so a longer directive such as script-src-elem also counts;
  // connect-src below has to match exactly.
  EXPECT_THAT(violations, Contains(HasSubstr("script-src")));
  EXPECT_THAT(violations, Contains("connect-src"));

  // Key order is not kept across the page boundary; the values are.
  EXPECT_EQ(json::Sorted::parse(report["echo"].dump()),
            json::Sorted::parse(R"({"text": "round trip", "n": 7})"));
  EXPECT_TRUE(seen.echo_off_ui_thread);
  EXPECT_EQ(report["refusal"], "Command not_on_the_list not allowed by ACL");
  EXPECT_EQ(report["failure"], "The probe failed on purpose.");
  EXPECT_EQ(report["event"],
            json::Ordered({{"name", "probe://event"}, {"payload", {{"from", "echo"}}}}));

  ASSERT_TRUE(seen.screenshot);
  EXPECT_TRUE(*seen.screenshot) << seen.screenshot->error().joined();
  EXPECT_GT(std::filesystem::file_size(artifact), 1000u);
  // One refused and one accepted request; a missing second one would leave the window open.
  EXPECT_EQ(seen.close_requests, 2);
  EXPECT_TRUE(seen.destroyed);
}

}  // namespace
}  // namespace vd::app
