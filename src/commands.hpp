#pragma once

// The page's command surface: the dispatcher, the commands whose work is built, and the setup step
// that creates the managed state.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app_state.hpp"
#include "shell/framework.hpp"

namespace vd::app {

// A command's answer, or the one text the page shows for its failure (the error's first line).
using CommandResult = Result<json::Ordered>;
// `state` is null for the commands that need none.
using CommandBody = std::function<CommandResult(
    shell::App& app, const std::shared_ptr<AppState>& state, const json::Ordered& args)>;

enum class RunsOn { EventLoop, Task };
struct CommandEntry {
  RunsOn runs_on;
  bool needs_state;
  CommandBody body;
};
using CommandTable = std::map<std::string, CommandEntry, std::less<>>;

// Every command whose work exists in this build; the others are not registered.
CommandTable installer_commands();

// Picks the command by exact name. Event-loop commands answer before this returns; the others run
// on a thread of their own and answer when done. False for a name the table does not hold.
bool dispatch_app_command(const CommandTable& table, shell::App& app, shell::CommandCall& call);

// Argument binding: the framework's texts for a missing or ill-typed argument.
Result<std::string> string_argument(const json::Ordered& args, std::string_view command,
                                    std::string_view key);
std::string missing_state_text(std::string_view command);
// Reads the record argument `key` with `read`; a missing key or a value the reader refuses gives
// the framework's text, carrying the reader's error.
Status record_argument(const json::Ordered& args, std::string_view command, std::string_view key,
                       const std::function<Status(const json::Node&)>& read);

// The refusals of the commands that need the work state's facts or release list.
inline constexpr std::string_view kTabletNotConnected =
    "The tablet is no longer connected. Return to the first step and reconnect.";
inline constexpr std::string_view kNoPackageList =
    "No package list is available. Reload the package list and try again.";
inline constexpr std::string_view kPackageUnavailable =
    "The selected package is no longer available. Reload the package list and try again.";

// The first release of the list whose id is exactly `id`; null when there is none.
const core::Release* release_by_id(const core::ReleaseIndex& index, std::string_view id);

// The seams of the setup step. Each program hands over the offline boot-profile document compiled
// into it; there is no default, so a program cannot be built without choosing one.
struct SetupSources {
  SetupSources(std::function<Result<BuildSettings>()> load_build_config,
               runtime::LogSources log_sources, std::string_view boot_profiles_json)
      : load_build_config(std::move(load_build_config)),
        log_sources(std::move(log_sources)),
        boot_profiles_json(boot_profiles_json) {}

  std::function<Result<BuildSettings>()> load_build_config;
  runtime::LogSources log_sources;
  std::string_view boot_profiles_json;
};

// Runs once on the UI thread after window "main" exists: opens the log, loads the build
// configuration, creates the shared cells, installs the close handler and registers `AppState`.
Status setup_installer_app(shell::App& app, const SetupSources& sources);

// The close confirmation of window "main" while an operation runs.
void install_main_window_close_handler(shell::App& app, const std::shared_ptr<AppState>& state);

std::string build_identity_text(const BuildSettings& build);

// What a build configuration tells the shell.
BuildSettings build_settings(const core::InstallerBuildConfig& config);
// What the compiled build configuration tells the shell; loaded once, and a configuration that
// fails validation stops the program.
Result<BuildSettings> compiled_build_settings();

}  // namespace vd::app
