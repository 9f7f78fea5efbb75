// The installer itself in a real window under Xvfb: its own page from the embedded scheme, the
// page's start-up calls answered, and a screenshot of what a person sees.

#include <gtest/gtest.h>

#include <filesystem>

#include "app_config.hpp"
#include "commands.hpp"
#include "shell/gtk_backend.hpp"
#include "test_boot_profiles.hpp"
#include "window_driver.hpp"

namespace vd::app {
namespace {

// Starts the installer's window and drives it from the GTK loop. A script reads the page's
// build-info element again and again until the text begins as expected or the tries run out. Then
// the title is read, a picture taken and the window asked to close, which lets run_with_watchdog
// return. The callbacks fill locals of the test, and the checks read them only after the loop has
// ended.
TEST(InstallerWindow, ShowsTheEmbeddedPageWithTheBuildIdentity) {
  auto owned = std::make_unique<shell::GtkBackend>();
  // Taken before the move below, because the app then owns the backend and `owned` is empty.
  shell::GtkBackend* gtk = owned.get();
  shell::App app(installer_app_config(), std::move(owned));
  SetupSources sources{compiled_build_settings, {}, vd::testing::test_boot_profiles_json()};
  const auto artifact = std::filesystem::path(VD_ARTIFACT_DIR) / "installer-window.png";
  std::filesystem::create_directories(artifact.parent_path());
  // With the old picture gone, the size check at the end can pass only on one written by this run.
  std::filesystem::remove(artifact);

  std::string build_info, title;
  std::optional<Status> shot;
  bool timed_out = false;
  std::function<void(int)> poll = [&](int tries) {
    webkit_web_view_evaluate_javascript(
        gtk->web_view("main"), "document.getElementById('build-info').textContent", -1, nullptr,
        nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* state = static_cast<std::pair<std::string*, std::function<void(bool)>*>*>(data);
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          bool done = false;
          if (value) {
            char* text = jsc_value_to_string(value);
            *state->first = text ? text : "";
            g_free(text);
            g_object_unref(value);
            // A match at position 0 makes this a prefix test: an element still empty keeps the
            // polling going. The full text is compared after the run.
            done = state->first->rfind("Installer 0.1.0", 0) == 0;
          }
          (*state->second)(done);
          delete state;
        },
        new std::pair<std::string*, std::function<void(bool)>*>(
            &build_info, new std::function<void(bool)>([&, tries](bool done) {
              // With poll(100) there are up to 100 repeats, 100 ms apart. After the last one the
              // steps below still run, so a wrong text fails its own check instead of running into
              // the watchdog.
              if (!done && tries > 0) {
                window_test::after(100, [&, tries] { poll(tries - 1); });
                return;
              }
              title = gtk_window_get_title(gtk->window_widget("main"));
              // The close request waits inside the callback, so the window is still there while
              // the picture is made.
              gtk->snapshot_png("main", artifact, [&](Status status) {
                shot = status;
                (void)app.request_close("main");
              });
            })));
  };

  app.set_setup([&](shell::App& self) -> Status {
    VD_CHECK(setup_installer_app(self, sources));
    window_test::after(300, [&] { poll(100); });
    return {};
  });
  static const CommandTable commands = installer_commands();
  app.set_command_handler(
      [&](shell::CommandCall& call) { return dispatch_app_command(commands, app, call); });
  auto outcome = window_test::run_with_watchdog(app, timed_out);
  ASSERT_EQ(outcome.failure, shell::Backend::Failure::None)
      << (outcome.error ? outcome.error->joined() : "");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(title, "Verdane - Installer - Unofficial");
  EXPECT_EQ(build_info, "Installer 0.1.0 \u00b7 " + std::string(build_id()));
  // Stays empty when the snapshot callback never ran; the next line dereferences it.
  ASSERT_TRUE(shot);
  EXPECT_TRUE(*shot) << shot->error().joined();
  EXPECT_GT(std::filesystem::file_size(artifact), 1000u);
}

}  // namespace
}  // namespace vd::app
