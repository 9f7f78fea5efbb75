/*
 * Gives plans their outward forms: names, titles, change flags, JSON and confirmation tokens. A
 * step's variant index serves as its `StepKind` and as the position of its name, so the variant,
 * the enum and the name table must keep one order. Serializing goes from the plan to each step and
 * on to `FieldWriter`, which appends the fields of the held record; a path that can't be written
 * as UTF-8 ends the whole plan with an error. Titles are chosen from the record itself, while the
 * change flags look at the kind alone.
 */
#include "plans/operation_plan.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace vd::core {

namespace {

// Indexed by the value of `OperationKind` and searched for the way back, so the order must follow
// the enum. These spellings use underscores and differ from the prefixes of the confirmation
// tokens.
constexpr std::array<std::string_view, 5> kOperationKindNames = {
    "install", "boot_android", "update_stock", "restore", "uninstall"};

// Must follow the order of `StepKind`. One name too many fails to compile, but one too few would
// leave an empty name at the end, and a swapped pair would label steps wrongly without any error.
constexpr std::array<std::string_view, kStepKindCount> kStepKindNames = {
    "rebind",
    "download",
    "backup_slot",
    "verify_restore_backup",
    "clone_stock_root",
    "verify_cloned_root",
    "restore_inactive_root",
    "verify_restored_root",
    "prepare_stock",
    "verify_inactive_root",
    "normalize_inactive_filesystem",
    "verify_inactive_filesystem",
    "compose_android_root",
    "verify_composed_root",
    "verify_installed_android",
    "settle_existing_android_storage",
    "create_android_storage",
    "remove_android_runtime",
    "restore_stock_policy",
    "stage_slot_tool",
    "install_runtime_asset",
    "boot_android",
    "confirm_android_healthy",
    "unmask_updater",
};

std::string slot_string(Slot slot) { return std::string(slot_text(slot)); }

// Every failed conversion gets the same fixed message, without the path in it.
Result<std::string> path_text(const std::filesystem::path& path) {
  auto text = path_utf8(path);
  if (!text) return Error(std::string(kInvalidPathText));
  return std::move(*text);
}

// An empty environment is still written, as an empty object, unlike an empty list of masks.
json::Ordered env_json(const std::map<std::string, std::string>& env) {
  json::Ordered out = json::Ordered::object();
  for (const auto& [key, value] : env) out[key] = value;  // the map already holds byte order
  return out;
}

// The key lands wherever the caller has got to in its fields, so the place of the call decides its
// place in the JSON.
void put_masks(json::Ordered& out, const std::vector<std::string>& masks) {
  if (!masks.empty()) out["android_slot_masks"] = masks;
}

// The fields of one kind, appended to an object that already holds "kind".
struct FieldWriter {
  // Refers to the object owned by `step_json`. Keys keep the order in which they are added, so
  // reordering assignments in the overloads below changes the serialized plan.
  json::Ordered& o;

  // Both requirements are written even when they ask for nothing, as 0 and false.
  Status operator()(const steps::Rebind& s) {
    o["expected"] = device_facts_json_value(s.expected);
    json::Ordered requirements = json::Ordered::object();
    requirements["required_home_bytes"] = s.requirements.required_home_bytes;
    requirements["prepared_stock"] = s.requirements.prepared_stock;
    o["requirements"] = std::move(requirements);
    return {};
  }
  Status operator()(const steps::Download& s) {
    o["artifact"] = s.artifact;
    o["url"] = s.url;
    o["sha256"] = s.sha256;
    o["size_bytes"] = s.size_bytes;
    // A missing local path leaves the key out rather than writing null. If the conversion fails,
    // the fields added so far are dropped, because `step_json` returns the error instead of the
    // object.
    if (s.local_path) {
      VD_TRY(auto text, path_text(*s.local_path));
      o["local_path"] = std::move(text);
    }
    return {};
  }
  Status operator()(const steps::BackupSlot& s) {
    o["slot"] = slot_string(s.slot);
    o["partition"] = s.partition;
    o["size_bytes"] = s.size_bytes;
    return {};
  }
  // The backup folder is a host path, so like the local path of a download it can make this step
  // fail to serialize.
  Status operator()(const steps::VerifyRestoreBackup& s) {
    o["slot"] = slot_string(s.slot);
    VD_TRY(auto text, path_text(s.primary_set));
    o["primary_set"] = std::move(text);
    o["expected"] = device_facts_json_value(s.expected);
    o["size_bytes"] = s.size_bytes;
    return {};
  }
  // The clone step and its verification are separate types with the same field names; sharing one
  // body keeps their JSON alike apart from "kind".
  template <class Pair>
  Status slot_pair(const Pair& s) {
    o["source_slot"] = slot_string(s.source_slot);
    o["target_slot"] = slot_string(s.target_slot);
    o["source_partition"] = s.source_partition;
    o["target_partition"] = s.target_partition;
    o["size_bytes"] = s.size_bytes;
    return {};
  }
  Status operator()(const steps::CloneStockRoot& s) { return slot_pair(s); }
  Status operator()(const steps::VerifyClonedRoot& s) { return slot_pair(s); }
  // Shared by writing a restored root and reading it back. `slot` is the slot being written, and
  // `source_slot` is a field of its own that may name a different one.
  template <class Restore>
  Status restore(const Restore& s) {
    o["slot"] = slot_string(s.slot);
    o["source_slot"] = slot_string(s.source_slot);
    o["partition"] = s.partition;
    o["backup_artifact"] = s.backup_artifact;
    o["size_bytes"] = s.size_bytes;
    return {};
  }
  Status operator()(const steps::RestoreInactiveRoot& s) { return restore(s); }
  Status operator()(const steps::VerifyRestoredRoot& s) { return restore(s); }
  Status operator()(const steps::PrepareStock& s) {
    o["mmc_device"] = s.mmc_device;
    o["stock_slot"] = slot_string(s.stock_slot);
    return {};
  }
  Status operator()(const steps::VerifyInactiveRoot& s) {
    o["slot"] = slot_string(s.slot);
    o["partition"] = s.partition;
    o["base_os"] = s.base_os;
    o["kernel_release"] = s.kernel_release;
    o["quill_sha256"] = s.quill_sha256;
    o["writers_artifact"] = s.writers_artifact;
    o["writers_sha256"] = s.writers_sha256;
    return {};
  }
  template <class Filesystem>
  Status filesystem(const Filesystem& s) {
    o["slot"] = slot_string(s.slot);
    o["partition"] = s.partition;
    return {};
  }
  Status operator()(const steps::NormalizeInactiveFilesystem& s) { return filesystem(s); }
  Status operator()(const steps::VerifyInactiveFilesystem& s) { return filesystem(s); }
  // The environment comes before the units, and masks, if there are any, come last.
  Status operator()(const steps::ComposeAndroidRoot& s) {
    o["slot"] = slot_string(s.slot);
    o["partition"] = s.partition;
    o["payload_artifact"] = s.payload_artifact;
    o["payload_sha256"] = s.payload_sha256;
    o["writers_artifact"] = s.writers_artifact;
    o["writers_sha256"] = s.writers_sha256;
    o["device_env"] = env_json(s.device_env);
    o["enabled_units"] = s.enabled_units;
    put_masks(o, s.android_slot_masks);
    return {};
  }
  // Carries neither the boot writers nor the environment that the compose step has, but adds the
  // required paths.
  Status operator()(const steps::VerifyComposedRoot& s) {
    o["slot"] = slot_string(s.slot);
    o["partition"] = s.partition;
    o["payload_artifact"] = s.payload_artifact;
    o["payload_sha256"] = s.payload_sha256;
    o["enabled_units"] = s.enabled_units;
    o["required_paths"] = s.required_paths;
    put_masks(o, s.android_slot_masks);
    return {};
  }
  Status operator()(const steps::VerifyInstalledAndroid& s) {
    o["slot"] = slot_string(s.slot);
    o["partition"] = s.partition;
    o["base_os"] = s.base_os;
    o["kernel_release"] = s.kernel_release;
    o["quill_sha256"] = s.quill_sha256;
    o["payload_manifest"] = s.payload_manifest;
    o["payload_permissions"] = s.payload_permissions;
    o["slotctl_sha256"] = s.slotctl_sha256;
    o["enabled_units"] = s.enabled_units;
    o["required_paths"] = s.required_paths;
    // Here the masks fall in the middle: when present they stand between "required_paths" and
    // "device_env".
    put_masks(o, s.android_slot_masks);
    o["device_env"] = env_json(s.device_env);
    o["runtime_channel"] = s.runtime_channel;
    o["runtime_rootfs_sha256"] = s.runtime_rootfs_sha256;
    o["runtime_overlay_sha256"] = s.runtime_overlay_sha256;
    o["data_bytes"] = s.data_bytes;
    return {};
  }
  Status operator()(const steps::SettleExistingAndroidStorage& s) {
    o["destination"] = s.destination;
    o["size_bytes"] = s.size_bytes;
    o["replace"] = s.replace;
    return {};
  }
  Status operator()(const steps::CreateAndroidStorage& s) {
    o["destination"] = s.destination;
    o["size_bytes"] = s.size_bytes;
    o["label"] = s.label;
    return {};
  }
  Status operator()(const steps::RemoveAndroidRuntime& s) {
    o["runtime_root"] = s.runtime_root;
    o["delete_user_data"] = s.delete_user_data;
    return {};
  }
  // Has no fields, so its JSON holds nothing but "kind".
  Status operator()(const steps::RestoreStockPolicy&) { return {}; }
  // Shared by the slot tool and the runtime images, which differ in kind but both name an
  // artifact, where it goes and its digest.
  template <class Upload>
  Status upload(const Upload& s) {
    o["artifact"] = s.artifact;
    o["destination"] = s.destination;
    o["sha256"] = s.sha256;
    return {};
  }
  Status operator()(const steps::StageSlotTool& s) { return upload(s); }
  Status operator()(const steps::InstallRuntimeAsset& s) { return upload(s); }
  Status operator()(const steps::BootAndroid& s) {
    o["device_family"] = s.device_family;
    o["mmc_device"] = s.mmc_device;
    o["stock_slot"] = slot_string(s.stock_slot);
    o["android_slot"] = slot_string(s.android_slot);
    o["slotctl_sha256"] = s.slotctl_sha256;
    o["timeout_s"] = s.timeout_s;
    return {};
  }
  Status operator()(const steps::ConfirmAndroidHealthy& s) {
    o["android_slot"] = slot_string(s.android_slot);
    o["timeout_s"] = s.timeout_s;
    return {};
  }
  Status operator()(const steps::UnmaskUpdater&) { return {}; }
};

// Each step kind needs an overload here, or the visit in `Step::title` does not compile. Titles
// don't identify a step: every rebind has the same one, and the install plan's two baseline checks
// on the same slot read alike.
struct TitleOf {
  std::string operator()(const steps::Rebind&) const {
    return "Re-check the tablet and safety gates";
  }
  std::string operator()(const steps::Download& s) const {
    // The parentheses are needed because `+` binds tighter than `?:`; without them a local file
    // would be titled just "Check ", without its name.
    return (s.local_path ? "Check " : "Download ") + s.artifact;
  }
  std::string operator()(const steps::BackupSlot& s) const {
    return "Back up inactive stock slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::VerifyRestoreBackup& s) const {
    return "Verify backup for slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::CloneStockRoot& s) const {
    return "Clone stock slot " + slot_string(s.source_slot) + " to inactive slot " +
           slot_string(s.target_slot);
  }
  std::string operator()(const steps::VerifyClonedRoot& s) const {
    return "Verify slot " + slot_string(s.target_slot) + " matches stock slot " +
           slot_string(s.source_slot);
  }
  std::string operator()(const steps::RestoreInactiveRoot& s) const {
    return "Restore original slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::VerifyRestoredRoot& s) const {
    return "Read back restored slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::PrepareStock&) const { return "Prepare stock update safety"; }
  std::string operator()(const steps::VerifyInactiveRoot& s) const {
    return "Check stock baseline on slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::NormalizeInactiveFilesystem& s) const {
    return "Prepare slot " + slot_string(s.slot) + " filesystem";
  }
  std::string operator()(const steps::VerifyInactiveFilesystem& s) const {
    return "Verify slot " + slot_string(s.slot) + " filesystem";
  }
  std::string operator()(const steps::ComposeAndroidRoot& s) const {
    return "Build Android on slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::VerifyComposedRoot& s) const {
    return "Verify slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::VerifyInstalledAndroid& s) const {
    return "Verify installed Android on slot " + slot_string(s.slot);
  }
  std::string operator()(const steps::SettleExistingAndroidStorage& s) const {
    // The two wordings tell the user whether data is lost, so they have to stay in line with what
    // `replace` means.
    return s.replace ? "Remove existing Android app data" : "Check existing Android app data";
  }
  std::string operator()(const steps::CreateAndroidStorage&) const {
    return "Prepare Android storage";
  }
  std::string operator()(const steps::RemoveAndroidRuntime& s) const {
    return s.delete_user_data ? "Remove Android runtime and app data"
                              : "Remove Android runtime and keep app data";
  }
  std::string operator()(const steps::RestoreStockPolicy&) const {
    return "Restore normal stock update settings";
  }
  std::string operator()(const steps::StageSlotTool&) const { return "Prepare the slot tool"; }
  std::string operator()(const steps::InstallRuntimeAsset& s) const {
    return "Install " + s.artifact;
  }
  std::string operator()(const steps::BootAndroid& s) const {
    return "Make Android slot " + slot_string(s.android_slot) + " the default and boot it";
  }
  std::string operator()(const steps::ConfirmAndroidHealthy&) const {
    return "Confirm Android is healthy";
  }
  std::string operator()(const steps::UnmaskUpdater&) const { return "Re-enable stock updates"; }
};

// The byte length of the first `count` characters of UTF-8 text (the whole text when shorter). A
// byte that starts no valid sequence counts as one character.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  // `i` stays at the start of a character and `taken` counts characters. For "aéb" and a count of
  // 2, "a" moves it to 1 and the two bytes of "é" to 3, which is returned.
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    // Plain `char` may be signed, in which case a lead byte such as 0xC3 would be negative and
    // fail every comparison below.
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The lead byte only suggests a length. A sequence cut off by the end of the text or otherwise
    // invalid falls back to one byte, so the loop always moves on and never passes the end: with
    // 0xE2 0x82 as the last two bytes, the length 3 doesn't fit and each byte counts by itself.
    if (length > 1 && !(i + length <= text.size() && json::is_valid_utf8(text.substr(i, length))))
      length = 1;
    i += length;
  }
  return i;
}

}  // namespace

// There is no range check, so `kind` must be one of the declared enumerators.
std::string_view operation_kind_name(OperationKind kind) {
  return kOperationKindNames[static_cast<std::size_t>(kind)];
}

json::Sorted operation_kind_json(OperationKind kind) {
  return std::string(operation_kind_name(kind));
}

// The match is exact: "boot_android" is found, while the token spelling "boot-android" gives
// nothing. Casting the index back relies on the table following the enum.
std::optional<OperationKind> operation_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOperationKindNames.size(); ++i) {
    if (kOperationKindNames[i] == name) return static_cast<OperationKind>(i);
  }
  return std::nullopt;
}

// As with operation kinds, the value is used directly as an index and must be a declared kind.
std::string_view step_kind_name(StepKind kind) {
  return kStepKindNames[static_cast<std::size_t>(kind)];
}

// A new kind that writes a root partition must be added here, as the default answers false without
// a compiler warning. Booting Android is not listed because it changes the boot target and not a
// root's contents.
bool root_mutation(StepKind kind) {
  switch (kind) {
    case StepKind::CloneStockRoot:
    case StepKind::RestoreInactiveRoot:
    case StepKind::NormalizeInactiveFilesystem:
    case StepKind::ComposeAndroidRoot:
      return true;
    default:
      return false;
  }
}

// Root mutations count first, so this can't disagree with `root_mutation`. The nine kinds below
// change something else on the tablet. What remains false are re-checks, downloads, the backup,
// the verifications and the health check.
bool is_destructive(StepKind kind) {
  if (root_mutation(kind)) return true;
  switch (kind) {
    case StepKind::PrepareStock:
    // Listed whatever its `replace` flag says, because only the kind is looked at here and keeping
    // the data can still involve repairs.
    case StepKind::SettleExistingAndroidStorage:
    case StepKind::CreateAndroidStorage:
    case StepKind::RemoveAndroidRuntime:
    case StepKind::RestoreStockPolicy:
    case StepKind::StageSlotTool:
    case StepKind::InstallRuntimeAsset:
    case StepKind::BootAndroid:
    case StepKind::UnmaskUpdater:
      return true;
    default:
      return false;
  }
}

std::string Step::title() const { return std::visit(TitleOf{}, value); }
// The `core::` qualifier is required: inside the struct the member of the same name hides the free
// function, and an unqualified call with an argument would not compile.
bool Step::is_destructive() const { return core::is_destructive(kind()); }
bool Step::root_mutation() const { return core::root_mutation(kind()); }

Result<json::Ordered> step_json(const Step& step) {
  json::Ordered out = json::Ordered::object();
  // Written before the visit so that "kind" comes first; the writer only appends after it.
  out["kind"] = std::string(step_kind_name(step.kind()));
  VD_CHECK(std::visit(FieldWriter{out}, step.value));
  return out;
}

Result<json::Ordered> operation_plan_json(const OperationPlan& plan) {
  json::Ordered out = json::Ordered::object();
  out["kind"] = std::string(operation_kind_name(plan.kind));
  json::Ordered list = json::Ordered::array();
  for (const Step& step : plan.steps) {
    // The first step that fails ends the function with its error, so a caller never gets a plan
    // with steps left out.
    VD_TRY(auto one, step_json(step));
    list.push_back(std::move(one));
  }
  out["steps"] = std::move(list);
  out["confirmation"] = plan.confirmation;
  out["summary"] = plan.summary;
  // The key is missing, not null, for plans without guidance.
  if (plan.stock_update) {
    json::Ordered guidance = json::Ordered::object();
    guidance["required_os"] = plan.stock_update->required_os;
    guidance["instructions"] = plan.stock_update->instructions;
    out["stock_update"] = std::move(guidance);
  }
  return out;
}

Result<std::string> serialize_operation_plan(const OperationPlan& plan) {
  VD_TRY(auto value, operation_plan_json(plan));
  return json::compact(value);
}

// The prefixes are spelled out separately from the JSON names: here it is "boot-android" and
// "update", there "boot_android" and "update_stock". An install with the hash "0123456789abcdef"
// gives "install:0123456789:slot-" followed by the slot's text.
std::string confirmation_token(OperationKind kind, std::string_view serial_hash, Slot slot) {
  std::string_view prefix;
  // Without a default case, compilers can warn when a new operation kind has no prefix.
  switch (kind) {
    case OperationKind::Install:
      prefix = "install";
      break;
    case OperationKind::BootAndroid:
      prefix = "boot-android";
      break;
    case OperationKind::UpdateStock:
      prefix = "update";
      break;
    case OperationKind::Restore:
      prefix = "restore";
      break;
    case OperationKind::Uninstall:
      prefix = "uninstall";
      break;
  }
  std::string token(prefix);
  token += ':';
  // Cuts after ten characters rather than ten bytes, so a multi-byte character is not split; a
  // shorter hash is used whole.
  token += serial_hash.substr(0, utf8_prefix_bytes(serial_hash, 10));
  token += ":slot-";
  token += slot_text(slot);
  return token;
}

// Expects a token made for an install. Text without "install:" comes back unchanged, but the
// search also matches inside "uninstall:", so tokens of other operations don't belong here.
std::string app_data_replacement_token(std::string_view install_token) {
  std::string token(install_token);
  constexpr std::string_view kFrom = "install:";
  auto at = token.find(kFrom);
  // Replaces the eight characters of the prefix including its colon, and leaves the hash and slot
  // after it as they were.
  if (at != std::string::npos) token.replace(at, kFrom.size(), "install-delete-app-data:");
  return token;
}

}  // namespace vd::core
