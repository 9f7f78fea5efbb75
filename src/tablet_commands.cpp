/*
 * Registers the connect command, which reads three arguments, runs the runtime's connect operation
 * and stores the resulting facts and session in the shared work state. The operation takes the
 * work-state lock through a callback and hands the guard back with its result, so the lock stays
 * held until the new session is in place. A bad argument or failed connection returns before this
 * code changes the stored state.
 */
#include "tablet_commands.hpp"

#include "device/connect.hpp"

namespace vd::app {
namespace {

CommandResult connect(shell::App&, const std::shared_ptr<AppState>& state, const json::Ordered& args) {
  VD_TRY(std::string host, string_argument(args, "connect", "host"));
  VD_TRY(std::string password, string_argument(args, "connect", "password"));
  VD_TRY(bool acknowledged, bool_argument(args, "connect", "initialRiskAcknowledged"));

  runtime::TabletConnectRequest request;
  request.host = std::move(host);
  request.password = std::move(password);
  request.initial_risk_acknowledged = acknowledged;
  request.logger = state->logger;
  request.trust_path = state->host_trust_path;
  // The guard travels as a void pointer, and the cast after the call relies on it being exactly a
  // LockedWorkState.
  request.lock_work_state = [state]() -> std::shared_ptr<void> {
    return std::make_shared<LockedWorkState>(state->lock_work_state());
  };
  VD_TRY(runtime::ConnectedTablet connected, runtime::connect_command(std::move(request)));

  // Still under the work-state lock the operation took: the new session replaces (drops) the old.
  auto* locked = static_cast<LockedWorkState*>(connected.work_state_guard.get());
  WorkState& work = locked->state;
  work.clear_restore_set();
  work.shown_recovery_record.reset();
  work.facts = connected.facts;
  work.tablet_session.reset();
  work.tablet_session.emplace(std::move(connected.session));
  json::Ordered answer = json::Ordered::parse(connected.answer);
  // Released only after the last write through `work`, which refers into the guarded state.
  connected.work_state_guard.reset();
  return answer;
}

}  // namespace

Result<bool> bool_argument(const json::Ordered& args, std::string_view command, std::string_view key) {
  auto found = args.find(std::string(key));
  if (found == args.end()) {
    return Error("command " + std::string(command) + " missing required key " + std::string(key));
  }
  // Nothing is converted: the number 1 or the string "true" is refused.
  if (!found->is_boolean()) {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                 "`: expected a boolean");
  }
  return found->get<bool>();
}

void add_tablet_commands(CommandTable& table) { table["connect"] = {RunsOn::Task, true, connect}; }

}  // namespace vd::app
