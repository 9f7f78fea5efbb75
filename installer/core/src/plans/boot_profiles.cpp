/*
 * Turns a JSON document into checked boot profiles, picks the one that fits a device, and builds
 * the plan that starts the Android already on its inactive slot. Loading reads the records first,
 * then applies the schema, release and completeness checks, and one failure rejects the whole
 * document. The profile found supplies the release for the readiness gates and the expected
 * contents for the verify step. The functions keep no state between calls, and composing a plan
 * does not run the gates, so a caller has to run them first.
 */
#include "plans/boot_profiles.hpp"

#include <utility>

#include "base/record.hpp"
#include "base/text.hpp"
#include "catalog/release_rules.hpp"
#include "facts/device_identity.hpp"
#include "plans/install_plan.hpp"
#include "plans/preflight.hpp"

namespace vd::core {
namespace {

using json::Node;
using json::RecordReader;

Status read_boot_profile(const Node& node, BootProfile& out) {
  RecordReader r(node, "BootProfile", RecordReader::DenyUnknown);
  r.custom("release", false, [&out](const Node& n) { return read_release(n, out.release); });
  r.required("payload_manifest", out.payload_manifest);
  r.required("payload_permissions", out.payload_permissions);
  r.required("source_catalog_sha256", out.source_catalog_sha256);
  return r.finish();
}

Status read_boot_profiles(const Node& node, BootProfiles& out) {
  RecordReader r(node, "BootProfiles", RecordReader::DenyUnknown);
  r.required("schema", out.schema);
  r.custom("profiles", false, [&out](const Node& n) -> Status {
    if (n.kind != Node::Kind::Array) return json::invalid_type(n, "a sequence");
    // Starting from an empty list keeps entries already in the caller's object from mixing with
    // those of this array.
    out.profiles.clear();
    for (const Node& item : n.items) {
      BootProfile profile;
      VD_CHECK(read_boot_profile(item, profile));
      out.profiles.push_back(std::move(profile));
    }
    return {};
  });
  return r.finish();
}

// The match is on a whole line: the slot tool's hash, two spaces, then the path. The comparison is
// exact, so a hash in another letter case, a single space or a longer path does not count.
bool lists_slot_tool(const BootProfile& profile) {
  const std::string wanted =
      profile.release.slotctl.sha256 + "  " + std::string(kSlotToolManifestPath);
  std::string_view rest = profile.payload_manifest;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // On a last line without a line feed, end is npos and substr takes all that remains. For
    // "a\nb" the first pass compares "a" and drops two characters, the second compares "b".
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == wanted) return true;
    // This exit must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be
    // removed and the loop would never end.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool is_sha256_hex_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The permissions only need some text other than white space here; their lines are not parsed.
bool complete(const BootProfile& profile) {
  return lists_slot_tool(profile) && !trim_white_space(profile.payload_permissions).empty() &&
         is_sha256_hex_any_case(profile.source_catalog_sha256);
}

}  // namespace

Result<std::vector<BootProfile>> load_boot_profiles(std::string_view document) {
  BootProfiles read;
  {
    VD_TRY(Node node, json::parse(document));
    VD_CHECK(read_boot_profiles(node, read));
  }
  // The schema is compared only after the whole document is read, so a document with another
  // schema and another shape fails with the reader's error instead of this one.
  if (read.schema != kBootProfilesSchema) {
    return Error(std::string(kUnsupportedBootProfileSchemaText));
  }
  // The releases go through the same reader and rules as a downloaded index. A document without
  // profiles has no release to check, and the index reader refuses an empty list.
  if (!read.profiles.empty()) {
    ReleaseIndex index{kReleaseIndexSchema, {}};
    for (const BootProfile& profile : read.profiles) index.releases.push_back(profile.release);
    // Only success or failure is used from this round trip. The profiles returned below keep the
    // releases as first read.
    auto reread = parse_release_index(serialize_release_index(index));
    if (!reread.ok()) return Error(manifest_error_message(reread.error()));
  }
  for (const BootProfile& profile : read.profiles) {
    if (!complete(profile)) return Error(std::string(kIncompleteBootProfileText));
  }
  // A member of a local object is not moved implicitly on return, so without std::move the vector
  // would be copied.
  return std::move(read.profiles);
}

// The pointer refers to an element of the caller's vector and is valid only while that vector
// lives and is not reallocated. Null means an unknown device family or no match; with duplicates
// the first one wins.
const BootProfile* find_boot_profile(const std::vector<BootProfile>& profiles,
                                     const DeviceFacts& facts) {
  const auto family = device_family(facts);
  if (!family) return nullptr;
  for (const BootProfile& profile : profiles) {
    if (profile.release.id == facts.inactive_android_release_id &&
        profile.release.device == *family) {
      return &profile;
    }
  }
  return nullptr;
}

std::optional<std::string> boot_readiness_gates(const DeviceFacts& facts, const Release& release) {
  const Slot running = facts.running_slot;
  const Slot android = other_slot(running);
  // An unknown family becomes empty text, which the last gate refuses for a release that names a
  // device.
  const std::string family(device_family(facts).value_or(""));
  if (facts.android_running) return "Android is already running";
  if (!facts.secure_boot_unlocked) return "developer mode is not enabled";
  const bool inactive_mounted = running == Slot::A ? facts.root_b_mounted : facts.root_a_mounted;
  if (!facts.root_read_only ||
      facts.root_source != root_partition_path(facts.mmc_device, running) || inactive_mounted) {
    return "booting Android requires a clean read-only stock boot with the inactive root "
           "unmounted";
  }
  if (facts.selected_slot != running) {
    return "the boot selector does not match the running stock slot";
  }
  // Because both sizes must be equal, checking the range of A covers B too. Both limits are
  // themselves accepted.
  if (facts.root_a_bytes != facts.root_b_bytes || facts.root_a_bytes < kMinRootBytes ||
      facts.root_a_bytes > kMaxRootBytes) {
    return "the A/B root layout is not the verified reMarkable layout";
  }
  // Only the running slot's error count matters here; errors on the inactive slot do not block the
  // switch.
  const std::uint32_t errors = running == Slot::A ? facts.root_a_errors : facts.root_b_errors;
  if (errors != 0 || facts.boot_flow != "regular") {
    return "the running stock boot is not acknowledged healthy and regular";
  }
  // A staged update (status 1) passes: the plan's stock preparation cancels it.
  if (facts.swu_applied != 0 || facts.swu_status > 1) {
    return "the stock updater is in a state the installer cannot safely cancel";
  }
  // Exactly the floor passes, and a charging battery passes at any level.
  if (facts.battery_percent < kBatteryFloorPercent && !facts.battery_charging) {
    return "battery must be at least " + std::to_string(kBatteryFloorPercent) + "% or charging";
  }
  // The recorded mapping must mirror the present one: with A running, the Android must name A as
  // its stock slot and B as its own.
  if (!facts.inactive_android_present || facts.inactive_android_stock_slot != running ||
      facts.inactive_android_slot != android) {
    return "the inactive slot is not a complete Android host installed for this A/B mapping";
  }
  // A family missing from the installed Android's record is tolerated, but the release must still
  // match the family detected from the device. The other fields must be equal.
  if (release.device != family ||
      (!facts.inactive_android_device_family.empty() &&
       facts.inactive_android_device_family != family) ||
      release.requires_base_os != facts.inactive_android_os_version ||
      release.requires_quill_sha256 != facts.inactive_android_quill_sha256 ||
      release.runtime_channel != facts.inactive_android_runtime_channel ||
      release.id != facts.inactive_android_release_id) {
    return "the signed release does not match the Android installation on the inactive slot";
  }
  return std::nullopt;
}

OperationPlan compose_boot_plan(const DeviceFacts& facts, const BootProfile& profile) {
  const Release& release = profile.release;
  const Slot running = facts.running_slot;
  const Slot android = other_slot(running);
  const bool prepare = stock_preparation_needed(facts);

  steps::VerifyInstalledAndroid verify;
  verify.slot = android;
  verify.partition = root_partition_path(facts.mmc_device, android);
  verify.base_os = release.requires_base_os;
  verify.kernel_release = release.requires_kernel_release;
  verify.quill_sha256 = release.requires_quill_sha256;
  verify.payload_manifest = profile.payload_manifest;
  verify.payload_permissions = profile.payload_permissions;
  verify.slotctl_sha256 = release.slotctl.sha256;
  verify.enabled_units = release.enabled_units;
  verify.required_paths = release.required_paths;
  verify.android_slot_masks = release.android_slot_masks;
  verify.device_env = compose_device_env(facts, release, android);
  verify.runtime_channel = release.runtime_channel;
  verify.runtime_rootfs_sha256 = release.runtime_rootfs.sha256;
  verify.runtime_overlay_sha256 = release.runtime_overlay.sha256;
  verify.data_bytes = release.data_bytes;

  OperationPlan plan;
  plan.kind = OperationKind::BootAndroid;
  // The flag is true only on the plan's last rebind step. Without preparation that is this one;
  // with it, this passes false and the rebind after PrepareStock passes true.
  plan.steps.push_back(rebind_step(facts, !prepare));
  // Verification is placed ahead of PrepareStock and BootAndroid, so the steps that change the
  // device follow the check of the installed files.
  plan.steps.push_back(std::move(verify));
  if (prepare) {
    plan.steps.push_back(steps::PrepareStock{facts.mmc_device, running});
    plan.steps.push_back(rebind_step(facts, true));
  }
  plan.steps.push_back(steps::BootAndroid{release.device, facts.mmc_device, running, android,
                                          release.slotctl.sha256, kBootAndroidTimeoutSeconds});
  plan.steps.push_back(steps::ConfirmAndroidHealthy{android, kAndroidHealthyTimeoutSeconds});
  plan.confirmation = confirmation_token(OperationKind::BootAndroid, facts.serial_hash, android);
  plan.summary = "Verify the existing " + release.name + " installation on inactive slot " +
                 std::string(slot_text(android)) +
                 " against its signed release, then make that slot the persistent boot target. "
                 "No downloads or reinstallation. No root, Android data, or runtime file is "
                 "rewritten.";
  return plan;
}

// The key names must stay in line with the readers above, or load_boot_profiles cannot read the
// result. Nothing is checked on writing: a default BootProfiles is written with schema 0, which
// loading refuses.
std::string write_boot_profiles(const BootProfiles& document) {
  json::Ordered out = json::Ordered::object();
  out["schema"] = document.schema;
  out["profiles"] = json::Ordered::array();
  for (const BootProfile& profile : document.profiles) {
    json::Ordered entry = json::Ordered::object();
    entry["release"] = release_to_json(profile.release);
    entry["payload_manifest"] = profile.payload_manifest;
    entry["payload_permissions"] = profile.payload_permissions;
    entry["source_catalog_sha256"] = profile.source_catalog_sha256;
    out["profiles"].push_back(std::move(entry));
  }
  return json::pretty(out) + "\n";
}

}  // namespace vd::core
