// The installer's program in a real GTK window with its own commands, for the tests that drive it.
#pragma once

#include <functional>
#include <memory>

#include "app_config.hpp"
#include "commands.hpp"
#include "shell/gtk_backend.hpp"
#include "test_boot_profiles.hpp"
#include "window_driver.hpp"

namespace vd::window_test {

struct InstallerWindow {
  InstallerWindow() {
    static const app::CommandTable commands = app::installer_commands();
    app.set_command_handler([this](shell::CommandCall& call) {
      return app::dispatch_app_command(commands, app, call);
    });
  }

  // Sets the program up, runs `steps` on its loop once the window is up, then asks the window to
  // close; with no operation running it closes at once and the run ends.
  shell::Backend::Outcome run_then_close(std::function<void()> steps, bool& timed_out) {
    app.set_setup([this, steps](shell::App& self) -> vd::Result<void> {
      auto ready = app::setup_installer_app(self, sources);
      if (!ready.ok()) return ready;
      after(100, [this, steps] {
        steps();
        (void)app.request_close("main");
      });
      return {};
    });
    return run_with_watchdog(app, timed_out);
  }

  std::unique_ptr<shell::GtkBackend> owned = std::make_unique<shell::GtkBackend>();
  shell::GtkBackend* gtk = owned.get();
  shell::App app{app::installer_app_config(), std::move(owned)};
  app::SetupSources sources{
      app::compiled_build_settings, {}, vd::testing::test_boot_profiles_json()};
};

}  // namespace vd::window_test
