/*
 * Connects the page's commands to the program's state. Setup opens the log, loads the build
 * settings, fills an `AppState` and registers it with the app; from then on the dispatcher looks
 * up each call by name, fetches that state if the entry asks for it, and runs the body on the
 * event loop or on a new thread. The body's result reaches the page through the call's responder.
 * The close handler shares the operation flag and the cancel token with the state, so that closing
 * the window during an operation asks first and then cancels.
 */
#include "commands.hpp"

#include <thread>

#include "app_config.hpp"
#include "catalog/build_config.hpp"
#include "catalog/release_index.hpp"
#include "catalog/release_rules.hpp"
#include "plan_commands.hpp"
#include "recovery_commands.hpp"
#include "run_commands.hpp"
#include "tablet_commands.hpp"
#include "work_commands.hpp"

namespace vd::app {

namespace {

CommandResult current_progress(shell::App&, const std::shared_ptr<AppState>& state,
                               const json::Ordered&) {
  // Two levels of optional give three answers: an empty outer one is an error, an empty inner one
  // means no report is stored and gives null, and otherwise the report itself is sent.
  auto snapshot = state->latest_progress->snapshot();
  if (!snapshot) return Error("the progress snapshot is unavailable");
  if (!*snapshot) return json::Ordered(nullptr);
  return progress_event_json(**snapshot);
}

CommandResult installer_build_identity(shell::App& app, const std::shared_ptr<AppState>&,
                                       const json::Ordered&) {
  // Needs no managed state: before setup the compiled configuration answers directly.
  auto state = app.state<AppState>();
  if (state) return json::Ordered(build_identity_text(state->build));
  VD_TRY(auto build, compiled_build_settings());
  return json::Ordered(build_identity_text(build));
}

CommandResult report_progress_listener_failure(shell::App&, const std::shared_ptr<AppState>& state,
                                               const json::Ordered& args) {
  VD_TRY(auto message, string_argument(args, "report_progress_listener_failure", "message"));
  state->logger.log_event("progress_listener_registration_failed", {{"error", message}});
  return json::Ordered(nullptr);
}

CommandResult open_active_log(shell::App& app, const std::shared_ptr<AppState>& state,
                              const json::Ordered&) {
  auto path = state->logger.current_log_path();
  // A missing path is turned into an error of the same type as a failed open, so both take one
  // branch: the details go to the log and the page gets a fixed sentence.
  Status opened =
      path.empty() ? Status(Error("no active diagnostic log")) : app.opener().open_path(path);
  if (!opened) {
    state->logger.log_event("diagnostic_log_open_failed", {{"error", opened.error().joined()}});
    return Error("Could not open the active log. Please try again.");
  }
  state->logger.log_event("diagnostic_log_opened", runtime::Fields::object());
  return json::Ordered(nullptr);
}

CommandResult open_project_link(shell::App& app, const std::shared_ptr<AppState>& state,
                                const json::Ordered& args) {
  VD_TRY(auto destination, string_argument(args, "open_project_link", "destination"));
  std::string link;
  // The page sends a name, not an address. The link comes from the build settings, and an unknown
  // name is refused before the opener is called.
  if (destination == "github") {
    link = state->build.github_link;
  } else if (destination == "website") {
    link = state->build.website_link;
  } else {
    return Error("Could not open that project page.");
  }
  Status opened = app.opener().open_url(link);
  if (!opened) {
    state->logger.log_event("project_link_open_failed",
                            {{"error", opened.error().joined()}, {"destination", destination}});
    return Error("Could not open the project page in your browser. Please try again.");
  }
  state->logger.log_event("project_link_opened", {{"destination", destination}});
  return json::Ordered(nullptr);
}

CommandResult host_power_environment(shell::App&, const std::shared_ptr<AppState>&,
                                     const json::Ordered&) {
  // The sleep protection works natively here, so the page needs no warning.
  return json::Ordered(nullptr);
}

void answer(const shell::Responder& responder, CommandResult result) {
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error().message());
  }
}

}  // namespace

std::string build_identity_text(const BuildSettings& build) {
  std::string text = "Installer " + std::string(kAppVersion) + " \u00b7 " + std::string(build_id());
  // A test build with id X reads "Installer 0.1.0 · X · TEST"; other modes end after the id.
  if (build.distribution_mode == "test") text += " \u00b7 TEST";
  return text;
}

BuildSettings build_settings(const core::InstallerBuildConfig& config) {
  BuildSettings settings{std::string(core::distribution_mode_name(config.distribution_mode)),
                         config.project_links.github, config.project_links.website};
  // Without a usage section the endpoint stays empty, which means that no counts are sent.
  if (config.usage) settings.usage_endpoint = config.usage->endpoint;
  return settings;
}

Result<BuildSettings> compiled_build_settings() {
  return build_settings(core::compiled_build_config());
}

// The result points into `index`, so it is good only while that list is neither changed nor
// replaced. A caller that passes the shared list must hold the work-state lock for as long as it
// uses the pointer.
const core::Release* release_by_id(const core::ReleaseIndex& index, std::string_view id) {
  for (const auto& release : index.releases) {
    if (release.id == id) return &release;
  }
  return nullptr;
}

std::string missing_state_text(std::string_view command) {
  return "state not managed for command " + std::string(command);
}

Status record_argument(const json::Ordered& args, std::string_view command, std::string_view key,
                       const std::function<Status(const json::Node&)>& read) {
  auto found = args.find(std::string(key));
  if (found == args.end()) {
    return Error("command " + std::string(command) + " missing required key " + std::string(key));
  }
  auto invalid = [&](const Error& error) {
    // The reader's position counts in our own copy of the value, not in what the page sent.
    std::string text = error.message();
    if (auto at = text.rfind(" at line "); at != std::string::npos) text.resize(at);
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                 "`: " + text);
  };
  // The reader works on `json::Node`, not on the ordered JSON of the call, so the value is written
  // out as text and parsed again.
  auto node = json::parse(json::compact(*found));
  if (!node) return invalid(node.error());
  if (Status done = read(*node); !done) return invalid(done.error());
  return {};
}

Result<std::string> string_argument(const json::Ordered& args, std::string_view command,
                                    std::string_view key) {
  auto found = args.find(std::string(key));
  if (found == args.end()) {
    return Error("command " + std::string(command) + " missing required key " + std::string(key));
  }
  if (!found->is_string()) {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                 "`: expected a string");
  }
  return found->get<std::string>();
}

// The flag in each entry says whether the body needs the managed state. Assigning by name means
// that a later entry replaces an earlier one of the same name. The access list is drawn from
// `kCommandNames`, not from this table, so a new command has to be entered in both.
CommandTable installer_commands() {
  CommandTable table;
  table["current_progress"] = {RunsOn::EventLoop, true, current_progress};
  table["installer_build_identity"] = {RunsOn::EventLoop, false, installer_build_identity};
  table["report_progress_listener_failure"] = {RunsOn::EventLoop, true,
                                               report_progress_listener_failure};
  table["open_active_log"] = {RunsOn::EventLoop, true, open_active_log};
  table["open_project_link"] = {RunsOn::EventLoop, true, open_project_link};
  table["host_power_environment"] = {RunsOn::EventLoop, false, host_power_environment};
  add_tablet_commands(table);
  add_task_commands(table);
  add_recovery_commands(table);
  add_plan_commands(table);
  add_run_commands(table);
  return table;
}

// True means that the call has been taken over, even when it is refused; false means that the
// responder was not used and the caller still has to answer.
bool dispatch_app_command(const CommandTable& table, shell::App& app, shell::CommandCall& call) {
  auto found = table.find(call.command);
  if (found == table.end()) return false;
  const CommandEntry& entry = found->second;
  std::shared_ptr<AppState> state;
  if (entry.needs_state) {
    state = app.state<AppState>();
    // The state is registered at the end of setup, so a call that comes earlier is refused here
    // and the body never gets a null state it does not expect.
    if (!state) {
      call.responder.reject(missing_state_text(call.command));
      return true;
    }
  }
  if (entry.runs_on == RunsOn::EventLoop) {
    answer(call.responder, entry.body(app, state, call.args));
    return true;
  }
  // Each task on its own thread: a fixed pool would starve while a long command holds the
  // work-state lock. Nothing waits for the thread; the answer goes through the responder.
  std::thread([&app, body = entry.body, state, args = call.args, responder = call.responder] {
    // This thread can outlive the call and the table lookup, so it holds copies of the body, the
    // arguments and the responder, and a share of the state. `app` is held by reference and must
    // outlive the thread.
    CommandResult result = [&]() -> CommandResult {
      try {
        // An exception that left the thread's function would end the whole process, so a standard
        // one becomes the command's error instead.
        return body(app, state, args);
      } catch (const std::exception& e) {
        return Error(e.what());
      }
    }();
    answer(responder, std::move(result));
  }).detach();
  return true;
}

// The handler returns true to let the window event go ahead and false to keep the window open. In
// a confirmed close the first event opens the dialog and returns false; accepting sets
// `close_confirmed` and requests another close, and that second event returns true.
void install_main_window_close_handler(shell::App& app, const std::shared_ptr<AppState>& state) {
  // Both flags are shared between the handler and the dialog's callback, which can run after the
  // handler has returned, so they cannot be plain locals.
  auto prompt_open = std::make_shared<std::atomic<bool>>(false);
  auto close_confirmed = std::make_shared<std::atomic<bool>>(false);
  auto operation_active = state->operation_active;
  auto logger = state->logger;
  auto token = state->cancel_token;
  std::string window(kMainWindow);

  app.set_window_event_handler(
      window,
      [&app, window, prompt_open, close_confirmed, operation_active, logger,
       token](const shell::WindowEvent& event) -> bool {
        // The window is already gone, so there is nothing left to ask; a running operation is just
        // cancelled.
        if (event.kind == shell::WindowEventKind::Destroyed) {
          if (operation_active->load()) {
            token.cancel();
            logger.log_event("active_operation_window_destroyed",
                             {{"cancellation_signalled", true}});
          }
          return true;
        }
        if (!operation_active->load()) return true;
        // The exchange uses up the confirmation, so one acceptance lets one close through.
        if (close_confirmed->exchange(false)) {
          token.cancel();
          logger.log_event("active_operation_close_confirmed", {{"cancellation_signalled", true}});
          return true;
        }
        // The exchange returns the earlier value: the first close gets false and goes on to open
        // the dialog, while another close during the prompt gets true and stops here without a
        // second dialog.
        if (prompt_open->exchange(true)) return false;
        logger.log_event("active_operation_close_prompted", runtime::Fields::object());
        shell::MessageDialog dialog{"Cancel the active operation?",
                                    "Installation or recovery is still running. Closing now "
                                    "cancels the process and can leave "
                                    "the tablet's inactive system slot unfinished. You may need to "
                                    "reopen the installer and use "
                                    "Recovery.\n\nClose and cancel anyway?",
                                    "Close and cancel", "Keep running", true};
        app.dialogs().show_message(dialog, [&app, window, prompt_open, close_confirmed,
                                            operation_active, logger,
                                            token](std::optional<bool> accepted) {
          // Cleared before the answer is looked at, so that after a refusal the next close asks
          // again.
          prompt_open->store(false);
          // A dialog that ends without an answer counts as "Keep running".
          if (accepted.value_or(false)) {
            // This must be set before the close is requested, or the new close event would find no
            // confirmation and open the dialog again.
            close_confirmed->store(true);
            token.cancel();
            logger.log_event("active_operation_close_accepted", {{"cancellation_signalled", true}});
            (void)app.request_close(window);
            return;
          }
          // The flag is read afresh because the operation may have ended while the dialog was
          // open.
          logger.log_event("active_operation_close_declined",
                           {{"operation_still_running", operation_active->load()}});
        });
        return false;
      });
}

Status setup_installer_app(shell::App& app, const SetupSources& sources) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) {
    return std::move(data_dir).error().context("cannot locate private application data storage");
  }
  // The log is opened ahead of the remaining steps because the start event and the close handler
  // both need it.
  VD_TRY(auto logger,
         runtime::open_diagnostic_log(*data_dir / "logs", kComponent, sources.log_sources));
  VD_TRY(auto build, sources.load_build_config());
  logger.log_event("gui_started", {{"app_version", std::string(kAppVersion)},
                                   {"build_id", std::string(build_id())},
                                   {"distribution_mode", build.distribution_mode}});

  auto state = std::make_shared<AppState>(sources.boot_profiles_json);
  state->logger = logger;
  state->build = build;
  // Checked before the close handler is attached, since that handler is tied to this window's
  // label.
  if (!app.has_window(std::string(kMainWindow))) {
    return Error("cannot find the main installer window");
  }
  install_main_window_close_handler(app, state);
  state->default_downloads_dir = *data_dir / "downloads";
  state->state_dir = *data_dir / "state";
  state->host_trust_path = state->state_dir / "tablet-host-trust.json";
  // Registered last, so commands find either no state or one with its logger, build settings and
  // paths filled in. A setup step that fails earlier registers nothing.
  app.manage(state);
  return {};
}

}  // namespace vd::app
