/*
 * Answers the page's safety check and builds the plans for install, stock update and boot. Each
 * command locks the shared working set, tests the tablet facts and whatever else it depends on,
 * and returns a refusal text at the first thing that fails. A builder then composes the plan, logs
 * it, has it prepared under a fresh id and stores it in the working set, where one prepared plan
 * is kept at a time. The page receives the plan as JSON; the prepared form stays in the working
 * set for a run to take.
 */
#include "plan_commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "facts/device_identity.hpp"
#include "host/secure_random.hpp"
#include "plans/boot_profiles.hpp"
#include "plans/install_plan.hpp"
#include "plans/preflight.hpp"
#include "plans/stock_plans.hpp"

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
    // The log's fields are a different JSON type, so the report is carried over as text.
    fields = runtime::Fields::parse(json::compact(answer));
  } catch (...) {
    // A report that cannot be carried over still leaves its event, with null fields.
  }
  state->logger.log_event("preflight", std::move(fields));
  return answer;
}

// The page's request for an install plan.
struct PlanRequest {
  std::string release_id;
  // A request without this key keeps the Android data setting at false; a request without a
  // release id is refused.
  bool replace_android_data = false;
};

constexpr std::string_view kBuildInstallPlan = "build_install_plan";

Result<PlanRequest> plan_request_argument(const json::Ordered& args) {
  PlanRequest request;
  VD_CHECK(record_argument(args, kBuildInstallPlan, "request", [&](const json::Node& node) {
    // Keys that the reader does not know are passed over, so a page that sends more than these two
    // is still served.
    json::RecordReader reader(node, "PlanRequest", json::RecordReader::IgnoreUnknown);
    reader.required("releaseId", request.release_id);
    reader.defaulted("replaceAndroidData", request.replace_android_data);
    return reader.finish();
  }));
  return request;
}

// Each requirement is tested for equality, not as a minimum: a tablet with a newer system than the
// release names is refused just like one with an older system. A tablet whose family cannot be
// told matches no release.
bool built_for_this_tablet(const core::DeviceFacts& facts, const core::Release& release) {
  auto family = core::device_family(facts);
  return family && *family == release.device && release.requires_base_os == facts.os_version &&
         release.requires_kernel_release == facts.kernel_release &&
         release.requires_quill_sha256 == facts.quill_library_sha256;
}

CommandResult build_install_plan(shell::App&, const std::shared_ptr<AppState>& state,
                                 const json::Ordered& args) {
  // Read before the lock is taken, so a malformed request is refused at once instead of waiting
  // behind another command.
  VD_TRY(PlanRequest request, plan_request_argument(args));
  // Held until the answer: the plan cannot interleave with a run or another build. Every refusal
  // leaves the plan prepared before in place.
  auto locked = state->lock_work_state();
  auto& work = locked.state;
  if (!work.facts) return Error(std::string(kTabletNotConnected));
  const core::DeviceFacts facts = *work.facts;
  if (!work.releases) return Error(std::string(kNoPackageList));
  const std::vector<core::Release>& releases = work.releases->releases;
  // The pointer leads into the shared release list. It stays good to the end because the lock is
  // held and nothing below replaces that list.
  const core::Release* release = release_by_id(*work.releases, request.release_id);
  if (!release) return Error(std::string(kPackageUnavailable));
  if (!built_for_this_tablet(facts, *release)) {
    // The event carries three of the four compared pairs. If all three are equal, the device
    // family was the one that did not match.
    state->logger.log_event("install_package_compatibility_failed",
                            {{"release_id", release->id},
                             {"required_os", release->requires_base_os},
                             {"device_os", facts.os_version},
                             {"required_kernel", release->requires_kernel_release},
                             {"device_kernel", facts.kernel_release},
                             {"required_quill", release->requires_quill_sha256},
                             {"device_quill", facts.quill_library_sha256}});
    return Error("No available package supports this tablet's current stock software.");
  }
  // The checks are evaluated again here, because the facts or the list may have changed since the
  // page last asked for them.
  if (!core::install_allowed(core::evaluate_preflight_checks(facts, releases))) {
    return Error(
        "The current safety checks block installation. Return to Checks and follow the listed "
        "steps.");
  }
  // Either folder being unset gives this same refusal.
  if (!work.downloads_dir || !work.backup_dir) {
    return Error("Choose a folder for the stock backup before continuing.");
  }
  core::OperationPlan plan =
      core::compose_install_plan(facts, *release, request.replace_android_data);
  // The step count has to be read before the plan is moved into the preparation below. The event
  // therefore marks a composed plan, and it is in the log even if the preparation then fails.
  state->logger.log_event("plan_built", {{"kind", core::operation_kind_json(plan.kind)},
                                         {"steps", plan.steps.size()},
                                         {"release_id", release->id},
                                         {"replace_android_data", request.replace_android_data}});
  // A failure returns from here, before the assignment, so the earlier plan is still the one held.
  VD_TRY(auto prepared, runtime::prepare_plan_with_fresh_id(std::move(plan), facts, release->id));
  work.prepared_plan = std::move(prepared);  // the plan held before goes
  // The answer is made from the stored plan, since the local one has been moved from.
  return core::operation_plan_json(work.prepared_plan->plan);
}

CommandResult build_update_plan(shell::App&, const std::shared_ptr<AppState>& state,
                                const json::Ordered&) {
  auto locked = state->lock_work_state();
  auto& work = locked.state;
  // Emptied before any check, so a refusal leaves nothing to run.
  work.prepared_plan.reset();
  if (!work.facts) return Error(std::string(kTabletNotConnected));
  const core::DeviceFacts facts = *work.facts;
  // Tested before the release list, so a tablet that is not ready gets that refusal even when no
  // list is loaded.
  if (!core::stock_update_gate(facts)) {
    state->logger.log_event("stock_update_plan_refused",
                            {{"reason", "tablet state did not satisfy the stock-update gates"}});
    return Error(std::string(core::kStockUpdateNotReadyText));
  }
  if (!work.releases) return Error(std::string(kNoPackageList));
  // Composing this plan can itself fail, and its error then goes to the page as the answer.
  VD_TRY(core::OperationPlan plan,
         core::compose_update_stock_guidance(facts, work.releases->releases));
  state->logger.log_event(
      "plan_built", {{"kind", core::operation_kind_json(plan.kind)}, {"steps", plan.steps.size()}});
  // No release id is recorded, as this plan is not built for one chosen release.
  VD_TRY(auto prepared, runtime::prepare_plan_with_fresh_id(std::move(plan), facts, std::nullopt));
  work.prepared_plan = std::move(prepared);
  return core::operation_plan_json(work.prepared_plan->plan);
}

CommandResult build_boot_plan(shell::App&, const std::shared_ptr<AppState>& state,
                              const json::Ordered&) {
  // Held until the answer; every refusal leaves the plan prepared before in place. The document
  // is read and checked on every call, inside the lock.
  auto locked = state->lock_work_state();
  auto& work = locked.state;
  if (!work.facts) return Error(std::string(kTabletNotConnected));
  const core::DeviceFacts facts = *work.facts;
  // The profiles come from the document held in the state, not from the release list, so a boot
  // plan can be built when no list has been loaded.
  VD_TRY(std::vector<core::BootProfile> profiles,
         core::load_boot_profiles(state->boot_profiles_json));
  const core::BootProfile* profile = core::find_boot_profile(profiles, facts);
  if (!profile) return Error(std::string(core::kNoBootProfileText));
  // A value here is the refusal text and an empty optional means go on. The gates need the release
  // of the matched profile, so the profile has to be found first.
  if (auto refused = core::boot_readiness_gates(facts, profile->release)) {
    return Error(std::move(*refused));
  }
  core::OperationPlan plan = core::compose_boot_plan(facts, *profile);
  state->logger.log_event("plan_built", {{"kind", core::operation_kind_json(plan.kind)},
                                         {"steps", plan.steps.size()},
                                         {"release_id", profile->release.id},
                                         {"root_rewrite", false}});
  VD_TRY(auto prepared,
         runtime::prepare_plan_with_fresh_id(std::move(plan), facts, profile->release.id));
  work.prepared_plan = std::move(prepared);  // the plan held before goes
  return core::operation_plan_json(work.prepared_plan->plan);
}

}  // namespace

// All four take the work-state lock and may wait for as long as another command holds it. They run
// as tasks so that this wait does not block the event loop.
void add_plan_commands(CommandTable& table) {
  table["preflight"] = {RunsOn::Task, true, preflight};
  table["build_install_plan"] = {RunsOn::Task, true, build_install_plan};
  table["build_update_plan"] = {RunsOn::Task, true, build_update_plan};
  table["build_boot_plan"] = {RunsOn::Task, true, build_boot_plan};
}

}  // namespace vd::app
