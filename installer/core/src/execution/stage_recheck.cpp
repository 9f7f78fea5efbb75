/*
 * Decides whether a tablet is still fit for the next installation stage and whether a root clone
 * is aimed at the right partitions. recheck_device_facts first compares fresh facts with the
 * expected ones through changed_fields, then tests the fresh facts against fixed conditions, with
 * stricter ones once stock has been prepared. check_root_clone_binding separately ties a clone's
 * slots, paths and length to the facts it is given. Both only read their arguments and report the
 * first condition that fails.
 */
#include "execution/stage_recheck.hpp"

#include <string>
#include <vector>

#include "facts/device_identity.hpp"

namespace vd::core {
namespace {

// Both bounds are inclusive and in decimal bytes, so a root of exactly 3.5 or 4.5 GB passes.
constexpr std::uint64_t kMinRootBytes = 3'500'000'000;
constexpr std::uint64_t kMaxRootBytes = 4'500'000'000;

// Returns the names of all differing fields, not just the first. The views refer to string
// literals, so they outlive the facts. Values that drift in normal use, such as battery charge and
// free space, are not compared here; the caller holds them to limits instead.
std::vector<std::string_view> changed_fields(const DeviceFacts& e, const DeviceFacts& c,
                                             bool prepared_stock) {
  std::vector<std::string_view> changed;
  auto compare = [&changed](std::string_view name, const auto& left, const auto& right) {
    // Needs nothing but equality from a field's type, so one lambda serves strings, numbers, flags
    // and slots alike.
    if (!(left == right)) changed.push_back(name);
  };
  compare("model", e.model, c.model);
  compare("compatible", e.compatible, c.compatible);
  compare("os_version", e.os_version, c.os_version);
  compare("kernel_release", e.kernel_release, c.kernel_release);
  compare("quill_library_sha256", e.quill_library_sha256, c.quill_library_sha256);
  compare("root_source", e.root_source, c.root_source);
  compare("root_read_only", e.root_read_only, c.root_read_only);
  compare("mmc_device", e.mmc_device, c.mmc_device);
  compare("serial_hash", e.serial_hash, c.serial_hash);
  compare("running_slot", e.running_slot, c.running_slot);
  compare("selected_slot", e.selected_slot, c.selected_slot);
  compare("root_a_bytes", e.root_a_bytes, c.root_a_bytes);
  compare("root_b_bytes", e.root_b_bytes, c.root_b_bytes);
  compare("root_a_mounted", e.root_a_mounted, c.root_a_mounted);
  compare("root_b_mounted", e.root_b_mounted, c.root_b_mounted);
  compare("secure_boot_unlocked", e.secure_boot_unlocked, c.secure_boot_unlocked);
  compare("android_running", e.android_running, c.android_running);
  compare("inactive_android_present", e.inactive_android_present, c.inactive_android_present);
  compare("inactive_android_os_version", e.inactive_android_os_version,
          c.inactive_android_os_version);
  compare("inactive_android_quill_sha256", e.inactive_android_quill_sha256,
          c.inactive_android_quill_sha256);
  compare("inactive_android_runtime_channel", e.inactive_android_runtime_channel,
          c.inactive_android_runtime_channel);
  compare("inactive_android_release_id", e.inactive_android_release_id,
          c.inactive_android_release_id);
  compare("inactive_android_stock_slot", e.inactive_android_stock_slot,
          c.inactive_android_stock_slot);
  compare("inactive_android_slot", e.inactive_android_slot, c.inactive_android_slot);
  compare("inactive_android_device_family", e.inactive_android_device_family,
          c.inactive_android_device_family);
  compare("lpgpr_dir", e.lpgpr_dir, c.lpgpr_dir);
  // Preparing stock may legitimately touch the reusable data it reports; before that it must hold.
  if (!prepared_stock) {
    compare("reusable_android_data_channel", e.reusable_android_data_channel,
            c.reusable_android_data_channel);
    compare("reusable_android_data_bytes", e.reusable_android_data_bytes,
            c.reusable_android_data_bytes);
  }
  return changed;
}

}  // namespace

Status recheck_device_facts(const DeviceFacts& expected, const DeviceFacts& current,
                            std::uint64_t required_home_bytes, bool prepared_stock) {
  std::vector<std::string_view> changed = changed_fields(expected, current, prepared_stock);
  if (!changed.empty()) {
    // Gathers every changed field into one message, for example "os_version, running_slot".
    std::string names;
    for (std::string_view name : changed) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return Error(
        "device identity or safety-critical state changed unexpectedly for this installation "
        "stage: " +
        names);
  }

  // Matching facts only show that nothing moved; an expected state that was already unfit would
  // match too. The conditions below are therefore tested on the current facts themselves.
  const DeviceFacts& c = current;
  if (!device_family(c) || !c.root_read_only || !c.secure_boot_unlocked || c.android_running)
    return Error("the tablet is no longer a clean, unlocked supported reMarkable stock boot");
  if (c.selected_slot != c.running_slot)
    return Error("the eMMC selector no longer matches the running stock slot");
  // The inactive root is the opposite one: with A running, it is B's mount that counts.
  bool inactive_mounted = c.running_slot == Slot::A ? c.root_b_mounted : c.root_a_mounted;
  if (c.root_source != root_partition_path(c.mmc_device, c.running_slot) || inactive_mounted)
    return Error("live-root identity changed or the inactive root became mounted");
  // Once the two sizes are known to be equal, checking the range of A covers B as well.
  if (c.root_a_bytes != c.root_b_bytes || c.root_a_bytes < kMinRootBytes ||
      c.root_a_bytes > kMaxRootBytes)
    return Error("the A/B root layout is not the verified equal reMarkable layout");
  // Only the running slot's error count matters here; the other slot's is not looked at.
  std::uint32_t running_errors = c.running_slot == Slot::A ? c.root_a_errors : c.root_b_errors;
  if (running_errors != 0)
    return Error("the running stock slot no longer has a clean boot acknowledgement");
  if (c.boot_flow != "regular") return Error("stock boot flow changed from regular");
  // Status 1 is tolerated at this point but no longer once stock is prepared, where the check
  // further down accepts only 0.
  if (c.swu_applied != 0 || (c.swu_status != 0 && c.swu_status != 1))
    return Error("stock OTA state is outside the audited idle/pending-reboot states");
  // Either condition is enough: 50 percent passes without a charger, and 49 percent passes only
  // while charging.
  if (c.battery_percent < 50 && !c.battery_charging)
    return Error("battery fell below the safe threshold and is not charging");
  if (c.home_free_bytes < required_home_bytes)
    return Error("encrypted home no longer has enough free space for this release");
  if (prepared_stock) {
    // Xovi counts as inhibited when its autostart is absent or when the kill switch is set; one of
    // the two suffices.
    bool xovi_inhibited = !c.xovi_autostart_present || c.xovi_kill_switch;
    if (c.swu_status != 0 || c.auto_update_enabled || !xovi_inhibited || !c.updater_runtime_masked)
      return Error(
          "stock preparation did not leave OTA idle, automatic updates off, Xovi inhibited, and "
          "update services runtime-masked");
  }
  return {};
}

Status check_root_clone_binding(const DeviceFacts& facts, Slot source_slot, Slot target_slot,
                                std::string_view source_partition,
                                std::string_view target_partition, std::uint64_t byte_count,
                                std::uint64_t size_bytes) {
  // With two slots, a target that differs from the running source can only be the inactive one.
  if (source_slot != facts.running_slot || target_slot == source_slot)
    return Error("root clone is not bound from the running stock slot to the inactive slot");
  // The paths are derived again from the device and slot, so a plan carrying the right slots but
  // another device's partitions is refused.
  if (source_partition != root_partition_path(facts.mmc_device, source_slot) ||
      target_partition != root_partition_path(facts.mmc_device, target_slot))
    return Error("root clone partitions do not match the rebound tablet slot layout");
  // Compares with the root source as reported too, so the mounted root is protected even if its
  // path does not follow from the running slot.
  if (target_partition == source_partition || target_partition == facts.root_source)
    return Error("refusing a root clone that could write the running stock root");
  // All four lengths must be equal, so the copy fills the target exactly, neither stopping short
  // nor running past its end.
  if (byte_count != size_bytes || facts.root_a_bytes != size_bytes ||
      facts.root_b_bytes != size_bytes)
    return Error("root clone length does not match both verified root partitions");
  return {};
}

}  // namespace vd::core
