#include "plan_commands.hpp"

#include "plans/preflight.hpp"

namespace vd::app {
namespace {

CommandResult preflight(shell::App&, const std::shared_ptr<AppState>& state, const json::Ordered&) {
  // Held until the answer, so the facts and the release list cannot be replaced meanwhile.
  auto locked = state->lock_work_state();
  const auto& work = locked.state;
  if (!work.facts) return Error(std::string(kTabletNotConnected));
  if (!work.releases) return Error(std::string(kNoPackageList));
  auto report = core::evaluate_preflight_checks(*work.facts, work.releases->releases);
  json::Ordered answer = core::preflight_report_json(report);
  runtime::Fields fields = nullptr;
  try {
    fields = runtime::Fields::parse(json::compact(answer));
  } catch (...) {
    // A report that cannot be carried over still leaves its event, with null fields.
  }
  state->logger.log_event("preflight", std::move(fields));
  return answer;
}

}  // namespace

void add_plan_commands(CommandTable& table) {
  table["preflight"] = {RunsOn::Task, true, preflight};
}

}  // namespace vd::app
