/*
 * Runs the installer from window to process exit. It builds the shell app on the GTK backend, sets
 * the setup step and the command handler before starting the loop, and turns the loop's outcome
 * into the exit code: 0 after a normal end, 1 when start or setup failed.
 */
#include "installer_program.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app_config.hpp"
#include "commands.hpp"
#include "shell/gtk_backend.hpp"

namespace vd::app {

void run_installer_program(std::string_view boot_profiles_json,
                           std::function<Status(shell::App&)> after_setup) {
  // The dialog and opener facilities come with the backend.
  shell::App app(installer_app_config(), std::make_unique<shell::GtkBackend>());
  SetupSources sources{compiled_build_settings, {}, boot_profiles_json};
  // Capturing the locals by reference works because the loop runs inside this function, which
  // never returns.
  app.set_setup([&sources, &after_setup](shell::App& self) -> Status {
    VD_CHECK(setup_installer_app(self, sources));
    if (after_setup) return after_setup(self);
    return {};
  });
  static const CommandTable commands = installer_commands();
  app.set_command_handler(
      [&app](shell::CommandCall& call) { return dispatch_app_command(commands, app, call); });

  auto outcome = app.run();
  switch (outcome.failure) {
    case shell::Backend::Failure::None:
      break;
    case shell::Backend::Failure::Start:
      std::fprintf(stderr, "failed to start the installer window: %s\n",
                   outcome.error->joined().c_str());
      std::fflush(stderr);
      // `_Exit` runs no destructors or exit handlers and need not flush streams, hence the flush
      // before it.
      std::_Exit(1);
    case shell::Backend::Failure::Setup:
      std::fprintf(stderr, "%s\n", outcome.error->joined().c_str());
      std::fflush(stderr);
      std::_Exit(1);
  }
  // Command threads may still run: leave without static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vd::app
