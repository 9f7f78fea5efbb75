/*
 * Turns the facts read from a tablet and one release into the ordered steps of an installation; it
 * only builds records and changes nothing on the tablet itself. The plan downloads first, backs up
 * the inactive slot, clones the running stock root over it, builds Android there and then boots
 * it. Rebind steps sit between the phases, and each one expects the inactive slot as the steps
 * before it leave it, so moving a step can mean changing the stage of the re-checks after it.
 * Later steps name downloaded files by label, so a label has to be spelled the same in both
 * places.
 */
#include "plans/install_plan.hpp"

#include <utility>
#include <vector>

#include "catalog/matching.hpp"
#include "facts/device_identity.hpp"

namespace vd::core {
namespace {

// The trailing empty braces leave `local_path` unset, and it is filled only when the artifact
// names a local file. The URL is kept either way, but the step's title then starts with "Check"
// instead of "Download".
steps::Download download(std::string label, const Artifact& artifact) {
  steps::Download step{std::move(label), artifact.url, artifact.sha256, artifact.size_bytes, {}};
  if (artifact.local_path) step.local_path = std::filesystem::path(*artifact.local_path);
  return step;
}

}  // namespace

// A channel "stable" gives "/home/root/.local/share/verdane/stable".
std::string android_runtime_root(std::string_view channel) {
  std::string root(kAndroidRuntimeHome);
  root += '/';
  root += channel;
  return root;
}

DeviceFacts facts_for_rebind_stage(const DeviceFacts& facts, const Release& release,
                                   RebindStage stage) {
  // Starting from a full copy means that every fact outside the inactive slot's Android identity
  // is still expected exactly as it was read.
  DeviceFacts expected = facts;
  switch (stage) {
    case RebindStage::Unchanged:
      break;
    // The clone replaces whatever the inactive slot held, so traces of an earlier Android there
    // must be expected gone, even if `facts` lists them.
    case RebindStage::FreshStockClone:
      expected.inactive_android_present = false;
      expected.inactive_android_os_version.clear();
      expected.inactive_android_quill_sha256.clear();
      expected.inactive_android_runtime_channel.clear();
      expected.inactive_android_release_id.clear();
      expected.inactive_android_stock_slot.reset();
      expected.inactive_android_slot.reset();
      expected.inactive_android_device_family.clear();
      break;
    // Sets the same eight fields that the fresh clone clears, so the two cases have to be extended
    // together.
    case RebindStage::ThisRelease:
      expected.inactive_android_present = true;
      expected.inactive_android_os_version = release.requires_base_os;
      expected.inactive_android_quill_sha256 = release.requires_quill_sha256;
      expected.inactive_android_runtime_channel = release.runtime_channel;
      expected.inactive_android_release_id = release.id;
      expected.inactive_android_stock_slot = facts.running_slot;
      expected.inactive_android_slot = other_slot(facts.running_slot);
      expected.inactive_android_device_family = release.device;
      break;
  }
  return expected;
}

Step rebind_step_for_stage(const DeviceFacts& facts, const Release& release, bool prepared_stock,
                           RebindStage stage) {
  // From stock preparation on, the plan's own runtime files take the home space that the earlier
  // re-checks made sure of.
  std::uint64_t home_bytes =
      prepared_stock ? 0 : required_home_bytes(release, release_match_facts(facts));
  // The home space was worked out from the unstaged facts, so the stage changes only what is
  // expected, not how much room is asked for.
  return steps::Rebind{facts_for_rebind_stage(facts, release, stage), {home_bytes, prepared_stock}};
}

Step rebind_step(const DeviceFacts& facts, bool prepared_stock) {
  return steps::Rebind{facts, {0, prepared_stock}};
}

std::map<std::string, std::string> compose_device_env(const DeviceFacts& facts,
                                                      const Release& release, Slot android_slot) {
  // The release's map is the base and the tablet's values are assigned over it; using `insert`
  // below would keep a release value under the same key instead.
  std::map<std::string, std::string> env = release.device_env;
  env["VD_DEVICE_FAMILY"] = release.device;
  env["VD_MMC_DEVICE"] = facts.mmc_device;
  env["VD_ROOT_STATE_SYSFS"] = facts.lpgpr_dir + "/root_part";
  env["VD_STOCK_SLOT"] = std::string(slot_text(facts.running_slot));
  env["VD_STOCK_KERNEL_RELEASE"] = facts.kernel_release;
  env["VERDANE_SLOT"] = std::string(slot_text(android_slot));
  env["VERDANE_RELEASE_ID"] = release.id;
  return env;
}

// One open condition is enough. Xovi counts only while its autostart is present without the kill
// switch, so a tablet with both, no update state, automatic updates off and the updater masked
// needs no preparation.
bool stock_preparation_needed(const DeviceFacts& facts) {
  return facts.swu_status != 0 || facts.swu_applied != 0 || facts.auto_update_enabled ||
         (facts.xovi_autostart_present && !facts.xovi_kill_switch) || !facts.updater_runtime_masked;
}

OperationPlan compose_install_plan(const DeviceFacts& facts, const Release& release,
                                   bool replace_android_data) {
  // `t` is the slot that gets overwritten and `r` the running stock slot it is cloned from;
  // swapping them would aim the root writes at the running system.
  const Slot t = other_slot(facts.running_slot);
  const Slot r = facts.running_slot;
  const std::string target = root_partition_path(facts.mmc_device, t);
  const std::string source = root_partition_path(facts.mmc_device, r);
  const std::string root = android_runtime_root(release.runtime_channel);
  const std::string image = root + "/android-data.ext4";

  // App data about to be deleted no longer counts as reusable: the later re-checks require room
  // for the full app-data image.
  DeviceFacts f = facts;
  // Only data of this release's own channel is discounted, because the settle step below works on
  // that channel's image alone.
  if (replace_android_data && f.reusable_android_data_channel == release.runtime_channel) {
    f.reusable_android_data_channel.clear();
    f.reusable_android_data_bytes = 0;
  }
  auto rebind = [&](bool prepared, RebindStage stage) {
    return rebind_step_for_stage(f, release, prepared, stage);
  };
  // Built once and added twice, after the clone and again after the file system is normalized, so
  // both checks hold the slot to identical requirements.
  const steps::VerifyInactiveRoot baseline{t,
                                           target,
                                           release.requires_base_os,
                                           release.requires_kernel_release,
                                           release.requires_quill_sha256,
                                           "boot writers",
                                           release.boot_writers.sha256};
  // The size of the source root, used for both the copy and its verification. The backup uses the
  // inactive root's own size instead.
  const std::uint64_t clone_bytes = root_bytes(f, r);

  std::vector<Step> s;
  // Expects the original `facts`, since no app data has been deleted at this point, but takes the
  // home space from `f`, so a replacement already has to have room for the full image.
  s.push_back(steps::Rebind{facts, {required_home_bytes(release, release_match_facts(f)), false}});
  // Has to run before the next re-check, which for a replacement expects the reusable app data to
  // be gone.
  s.push_back(steps::SettleExistingAndroidStorage{image, release.data_bytes, replace_android_data});
  // All five downloads come before the first write to the inactive slot, so a failed download
  // leaves that root as it was.
  s.push_back(download("host payload", release.host_payload));
  s.push_back(download("boot writers", release.boot_writers));
  s.push_back(download("container base", release.runtime_rootfs));
  s.push_back(download("device overlay", release.runtime_overlay));
  s.push_back(download("slot tool", release.slotctl));
  s.push_back(rebind(false, RebindStage::Unchanged));
  // Must precede the clone, which overwrites this partition.
  s.push_back(steps::BackupSlot{t, target, root_bytes(f, t)});
  s.push_back(rebind(false, RebindStage::Unchanged));
  // The re-check after this asks for prepared stock whether or not the step is added: when it is
  // skipped, the facts already showed the guards in place.
  if (stock_preparation_needed(f)) s.push_back(steps::PrepareStock{f.mmc_device, r});
  s.push_back(rebind(true, RebindStage::Unchanged));
  s.push_back(steps::CloneStockRoot{r, t, source, target, clone_bytes});
  // Compares the clone with its source before normalization, which rewrites the partition and
  // could make the two differ.
  s.push_back(steps::VerifyClonedRoot{r, t, source, target, clone_bytes});
  s.push_back(baseline);
  s.push_back(rebind(true, RebindStage::FreshStockClone));
  s.push_back(steps::NormalizeInactiveFilesystem{t, target});
  s.push_back(steps::VerifyInactiveFilesystem{t, target});
  s.push_back(baseline);
  // The runtime images go to the channel's home folder and not into the slot's root, so the
  // re-check after them still expects a fresh stock clone.
  s.push_back(steps::InstallRuntimeAsset{"container base", root + "/redroid-rootfs.squashfs",
                                         release.runtime_rootfs.sha256});
  s.push_back(steps::InstallRuntimeAsset{"device overlay", root + "/verdane-overlay.squashfs",
                                         release.runtime_overlay.sha256});
  // Uses the same path and size as the settle step, so app data kept there is the data this step
  // meets.
  s.push_back(
      steps::CreateAndroidStorage{image, release.data_bytes, std::string(kAndroidDataLabel)});
  s.push_back(
      steps::StageSlotTool{"slot tool", std::string(kStagedSlotTool), release.slotctl.sha256});
  s.push_back(rebind(true, RebindStage::FreshStockClone));
  s.push_back(steps::ComposeAndroidRoot{t, target, "host payload", release.host_payload.sha256,
                                        "boot writers", release.boot_writers.sha256,
                                        compose_device_env(f, release, t), release.enabled_units,
                                        release.android_slot_masks});
  // Takes the same payload, units and masks as the compose step, plus the paths that must exist; a
  // change to one call usually belongs in the other.
  s.push_back(steps::VerifyComposedRoot{t, target, "host payload", release.host_payload.sha256,
                                        release.enabled_units, release.required_paths,
                                        release.android_slot_masks});
  // The last gate before the boot target changes: the inactive slot must now identify itself as
  // this release.
  s.push_back(rebind(true, RebindStage::ThisRelease));
  s.push_back(steps::BootAndroid{release.device, f.mmc_device, r, t, release.slotctl.sha256,
                                 kBootAndroidTimeoutSeconds});
  s.push_back(steps::ConfirmAndroidHealthy{t, kAndroidHealthyTimeoutSeconds});

  OperationPlan plan;
  plan.kind = OperationKind::Install;
  plan.steps = std::move(s);
  // The token names the slot being overwritten. Deleting app data changes its prefix, so the token
  // for keeping the data does not match a plan that deletes it.
  plan.confirmation = confirmation_token(OperationKind::Install, facts.serial_hash, t);
  if (replace_android_data) plan.confirmation = app_data_replacement_token(plan.confirmation);
  const std::string slot_t(slot_text(t));
  plan.summary = "Build " + release.name + " on inactive slot " + slot_t +
                 " from a fully verified clone of the running stock " + f.os_version +
                 " root, after preserving the original inactive root in the user-selected "
                 "verified backup folder. Android becomes the persistent boot target and stock "
                 "remains intact on slot " +
                 std::string(slot_text(r)) + " as the automatic failure fallback. " +
                 (replace_android_data
                      ? "Android app data left by an earlier installation is permanently deleted "
                        "first."
                      : "Android app data left by an earlier installation is checked, repaired if "
                        "needed, and kept.");
  return plan;
}

}  // namespace vd::core
