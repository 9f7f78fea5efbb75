/*
 * Turns one reading of the tablet's facts into an ordered step list, a confirmation token and a
 * summary, for restoring the inactive slot, uninstalling Android or preparing a stock update. The
 * functions only build values; the steps act later, when the plan is executed. Each plan starts
 * with a rebind step, and the two that write a root aim at the slot opposite the running one.
 * Uninstall and update can refuse, and do so before they start filling a plan.
 */
#include "plans/stock_plans.hpp"

#include <utility>

#include "catalog/matching.hpp"
#include "facts/device_identity.hpp"
#include "plans/install_plan.hpp"

namespace vd::core {
namespace {

constexpr std::string_view kUnsafeRuntimeFolder =
    "The Android runtime folder is unsafe or belongs to a different tablet model.";

// Lets through ASCII letters, digits, "-" and "_" only, because the name becomes part of a folder
// path: "../x" fails at its first character. An empty name passes, so the caller must supply a
// non-empty one, as the fallbacks in `removal_runtime_channel` do.
bool plain_channel_name(std::string_view channel) {
  for (char c : channel) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

OperationPlan compose_restore_plan(const DeviceFacts& facts,
                                   const std::filesystem::path& restore_set) {
  const Slot t = other_slot(facts.running_slot);
  const std::string partition = root_partition_path(facts.mmc_device, t);
  // The size of the target root goes into the verify, write and re-verify steps alike, so the
  // three work on the same length.
  const std::uint64_t size = root_bytes(facts, t);
  const std::string backup = "stock root " + std::string(slot_text(t));

  OperationPlan plan;
  plan.kind = OperationKind::Restore;
  plan.steps.push_back(rebind_step(facts, false));
  // Comes ahead of the write, so that a bad backup is found while the slot still holds its old
  // contents.
  plan.steps.push_back(steps::VerifyRestoreBackup{t, restore_set, facts, size});
  // A second rebind, because the backup check sits between the first one and the write.
  plan.steps.push_back(rebind_step(facts, false));
  // The slot is given twice since the backup returns to the slot it was taken from; a clone passes
  // two different slots here.
  plan.steps.push_back(steps::RestoreInactiveRoot{t, t, partition, backup, size});
  plan.steps.push_back(steps::VerifyRestoredRoot{t, t, partition, backup, size});
  plan.confirmation = confirmation_token(OperationKind::Restore, facts.serial_hash, t);
  plan.summary = "Restore inactive slot " + std::string(slot_text(t)) +
                 " exactly as it was from its user-selected, device-bound, hash-verified backup. "
                 "Running stock slot " +
                 std::string(slot_text(facts.running_slot)) + " remains untouched and selected.";
  return plan;
}

// Settles which folder an uninstall deletes, so every doubt ends in a refusal: unknown tablet,
// foreign Android, two folders that disagree, or a name that does not belong to this model.
Result<std::string> removal_runtime_channel(const DeviceFacts& facts) {
  const auto family = device_family(facts);
  if (!family) return Error("Unsupported tablet for Android removal.");
  // An empty family means none was read from the inactive slot, which is no conflict.
  if (!facts.inactive_android_device_family.empty() &&
      facts.inactive_android_device_family != *family) {
    return Error("The installed Android device family does not match this tablet.");
  }
  const std::string& installed = facts.inactive_android_runtime_channel;
  const std::string& data = facts.reusable_android_data_channel;
  // Only two non-empty names can disagree. With one of them empty, the other decides below.
  if (!installed.empty() && !data.empty() && installed != data) {
    return Error(
        "Android runtime and app-data folders disagree. Inspect recovery diagnostics before "
        "removing Android.");
  }
  // First non-empty source wins: the installed Android, then the app data, then the family
  // default. With both names empty, a chiappa tablet gets "android13-chiappa" and the other family
  // "android13".
  std::string channel = !installed.empty()     ? installed
                        : !data.empty()        ? data
                        : *family == "chiappa" ? std::string(kChiappaRuntimeChannel)
                                               : std::string(kFerrariRuntimeChannel);
  if (!plain_channel_name(channel)) return Error(std::string(kUnsafeRuntimeFolder));
  // Each family's default is the other model's folder, never this tablet's to remove.
  if ((*family == "chiappa" && channel == kFerrariRuntimeChannel) ||
      (*family == "ferrari" && channel == kChiappaRuntimeChannel)) {
    // A chiappa tablet whose facts name "android13" ends here, while a name that is neither
    // default, such as "android13-b", is accepted.
    return Error(std::string(kUnsafeRuntimeFolder));
  }
  return channel;
}

Result<OperationPlan> compose_uninstall_plan(const DeviceFacts& facts, bool delete_app_data) {
  // Passes the refusal on before any step exists, so a plan is returned only with a settled
  // folder.
  VD_TRY(std::string channel, removal_runtime_channel(facts));
  const Slot t = other_slot(facts.running_slot);
  const Slot r = facts.running_slot;
  const std::string source = root_partition_path(facts.mmc_device, r);
  const std::string target = root_partition_path(facts.mmc_device, t);
  // The length comes from the running slot, as that is the source of the copy; the restore plan
  // measures the target instead.
  const std::uint64_t size = root_bytes(facts, r);

  OperationPlan plan;
  plan.kind = OperationKind::Uninstall;
  plan.steps.push_back(rebind_step(facts, false));
  plan.steps.push_back(steps::CloneStockRoot{r, t, source, target, size});
  plan.steps.push_back(steps::VerifyClonedRoot{r, t, source, target, size});
  // Follows the clone and its verification, so the runtime folder goes only once the inactive slot
  // holds a checked stock root.
  plan.steps.push_back(steps::RemoveAndroidRuntime{android_runtime_root(channel), delete_app_data});
  plan.steps.push_back(steps::RestoreStockPolicy{});
  plan.confirmation = confirmation_token(OperationKind::Uninstall, facts.serial_hash, t);
  plan.summary = "Replace inactive slot " + std::string(slot_text(t)) +
                 " with a fully verified clone of running stock slot " + std::string(slot_text(r)) +
                 ", then " +
                 (delete_app_data ? "permanently remove Android and its app data"
                                  : "remove Android while preserving app data") +
                 ". No host backup is required for uninstall, and the running stock slot remains "
                 "untouched and selected.";
  return plan;
}

bool stock_update_gate(const DeviceFacts& facts) {
  return !facts.android_running && facts.secure_boot_unlocked && facts.root_read_only &&
         facts.selected_slot == facts.running_slot;
}

Result<OperationPlan> compose_update_stock_guidance(const DeviceFacts& facts,
                                                    const std::vector<Release>& releases) {
  // Every outcome other than "update stock first" is refused, including a release that already
  // fits. This test precedes the readiness gate, so a tablet failing both gets the "no upgrade"
  // text.
  const ReleaseMatch match = match_release(releases, release_match_facts(facts));
  if (match.kind != ReleaseMatch::Kind::UpdateStockFirst) {
    return Error(std::string(kNoStockUpgradeText));
  }
  if (!stock_update_gate(facts)) return Error(std::string(kStockUpdateNotReadyText));
  // Refers into `match`, which lives until the function returns, so it stays valid for the
  // guidance and the summary.
  const std::string& needed = match.needed_os;

  OperationPlan plan;
  plan.kind = OperationKind::UpdateStock;
  plan.steps.push_back(rebind_step(facts, false));
  plan.steps.push_back(steps::UnmaskUpdater{});
  // Guidance for the user rather than steps: the plan itself only rebinds and unmasks the updater.
  plan.stock_update = StockUpdateGuidance{
      needed,
      {"On the tablet, open Settings > General > Software and check for updates.",
       "Install only if the offered version is exactly " + needed +
           ". If another version or no update is offered, stop and wait for a compatible Android "
           "release. This installer cannot select, reinstall or downgrade stock firmware.",
       "If the exact version is offered, keep the tablet plugged in while installing it. The "
       "stock updater replaces Android in the inactive slot if it is installed there.",
       "After the update, restart and unlock the tablet. Reconnect with this installer to check "
       "that stock " +
           needed + ", its kernel and display driver match before installing Android again."}};
  // No slot is written, so the token names the selected slot, which the gate has shown to be the
  // running one.
  plan.confirmation =
      confirmation_token(OperationKind::UpdateStock, facts.serial_hash, facts.selected_slot);
  plan.summary = "Re-enable stock updates on " + facts.os_version +
                 ". Afterwards, manually check whether the tablet offers exactly " + needed +
                 ". No firmware is installed by this preparation.";
  return plan;
}

}  // namespace vd::core
