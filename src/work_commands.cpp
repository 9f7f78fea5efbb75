#include "work_commands.hpp"

#include "build_config.hpp"
#include "load_releases.hpp"

namespace vd::app {
namespace {

CommandResult load_releases(shell::App&, const std::shared_ptr<AppState>& state,
                            const json::Ordered&) {
  runtime::LoadReleasesRequest request;
  request.config = &core::compiled_build_config();
  request.state_folder = state->state_dir;
  request.logger = state->logger;
  request.seams = state->https_seams;
  // Fetching and verifying take no lock; only the store waits for a running plan to answer.
  auto index = runtime::load_releases(request);
  if (!index) return Error(index.error().message());
  auto answer = json::Ordered::parse(core::serialize_release_index(*index));
  auto locked = state->lock_work_state();
  locked.state.releases = std::move(index).value();
  return answer;
}

}  // namespace

void add_task_commands(CommandTable& table) {
  table["load_releases"] = {RunsOn::Task, true, load_releases};
}

}  // namespace vd::app
