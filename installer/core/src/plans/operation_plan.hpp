#pragma once

// The typed plan of every tablet operation: its kinds, its 24 step kinds with their titles and
// flags, its JSON form and the confirmation token the user types back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

enum class OperationKind { Install, BootAndroid, UpdateStock, Restore, Uninstall };

// "install", "boot_android", "update_stock", "restore" or "uninstall".
std::string_view operation_kind_name(OperationKind kind);
// The same name as a JSON string, for diagnostic event fields.
json::Sorted operation_kind_json(OperationKind kind);
// The kind written by `operation_kind_name`; nothing for any other text.
std::optional<OperationKind> operation_kind_from_name(std::string_view name);

// What a rebind step requires beyond unchanged facts.
struct RebindRequirements {
  std::uint64_t required_home_bytes = 0;  // free bytes the stock home must still offer; 0: none
  bool prepared_stock = false;            // the stock update guards must already be in place
  bool operator==(const RebindRequirements&) const = default;
};

// One record per step kind, fields in the order of their JSON form. Slots and their partition
// paths always name the same slot; partitions are `root_partition_path` texts.
namespace steps {

struct Rebind {
  DeviceFacts expected;
  RebindRequirements requirements;
  bool operator==(const Rebind&) const = default;
};
struct Download {
  std::string artifact;
  std::string url;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::filesystem::path> local_path;  // a file already on the computer
  bool operator==(const Download&) const = default;
};
struct BackupSlot {
  Slot slot = Slot::A;
  std::string partition;
  std::uint64_t size_bytes = 0;
  bool operator==(const BackupSlot&) const = default;
};
struct VerifyRestoreBackup {
  Slot slot = Slot::A;
  std::filesystem::path primary_set;
  DeviceFacts expected;
  std::uint64_t size_bytes = 0;
  bool operator==(const VerifyRestoreBackup&) const = default;
};
struct CloneStockRoot {
  Slot source_slot = Slot::A;
  Slot target_slot = Slot::B;
  std::string source_partition;
  std::string target_partition;
  std::uint64_t size_bytes = 0;
  bool operator==(const CloneStockRoot&) const = default;
};
struct VerifyClonedRoot {
  Slot source_slot = Slot::A;
  Slot target_slot = Slot::B;
  std::string source_partition;
  std::string target_partition;
  std::uint64_t size_bytes = 0;
  bool operator==(const VerifyClonedRoot&) const = default;
};
struct RestoreInactiveRoot {
  Slot slot = Slot::A;
  Slot source_slot = Slot::A;
  std::string partition;
  std::string backup_artifact;
  std::uint64_t size_bytes = 0;
  bool operator==(const RestoreInactiveRoot&) const = default;
};
struct VerifyRestoredRoot {
  Slot slot = Slot::A;
  Slot source_slot = Slot::A;
  std::string partition;
  std::string backup_artifact;
  std::uint64_t size_bytes = 0;
  bool operator==(const VerifyRestoredRoot&) const = default;
};
struct PrepareStock {
  std::string mmc_device;
  Slot stock_slot = Slot::A;
  bool operator==(const PrepareStock&) const = default;
};
struct VerifyInactiveRoot {
  Slot slot = Slot::A;
  std::string partition;
  std::string base_os;
  std::string kernel_release;
  std::string quill_sha256;
  std::string writers_artifact;
  std::string writers_sha256;
  bool operator==(const VerifyInactiveRoot&) const = default;
};
struct NormalizeInactiveFilesystem {
  Slot slot = Slot::A;
  std::string partition;
  bool operator==(const NormalizeInactiveFilesystem&) const = default;
};
struct VerifyInactiveFilesystem {
  Slot slot = Slot::A;
  std::string partition;
  bool operator==(const VerifyInactiveFilesystem&) const = default;
};
struct ComposeAndroidRoot {
  Slot slot = Slot::A;
  std::string partition;
  std::string payload_artifact;
  std::string payload_sha256;
  std::string writers_artifact;
  std::string writers_sha256;
  std::map<std::string, std::string> device_env;  // byte order of the keys
  std::vector<std::string> enabled_units;
  std::vector<std::string> android_slot_masks;  // left out of the JSON when empty
  bool operator==(const ComposeAndroidRoot&) const = default;
};
struct VerifyComposedRoot {
  Slot slot = Slot::A;
  std::string partition;
  std::string payload_artifact;
  std::string payload_sha256;
  std::vector<std::string> enabled_units;
  std::vector<std::string> required_paths;
  std::vector<std::string> android_slot_masks;  // left out of the JSON when empty
  bool operator==(const VerifyComposedRoot&) const = default;
};
struct VerifyInstalledAndroid {
  Slot slot = Slot::A;
  std::string partition;
  std::string base_os;
  std::string kernel_release;
  std::string quill_sha256;
  std::string payload_manifest;     // the payload's digest lines
  std::string payload_permissions;  // its permission lines
  std::string slotctl_sha256;
  std::vector<std::string> enabled_units;
  std::vector<std::string> required_paths;
  std::vector<std::string> android_slot_masks;  // left out of the JSON when empty
  std::map<std::string, std::string> device_env;
  std::string runtime_channel;
  std::string runtime_rootfs_sha256;
  std::string runtime_overlay_sha256;
  std::uint64_t data_bytes = 0;
  bool operator==(const VerifyInstalledAndroid&) const = default;
};
struct SettleExistingAndroidStorage {
  std::string destination;  // the app-data image on the tablet
  std::uint64_t size_bytes = 0;
  bool replace = false;  // delete the existing app data instead of checking and keeping it
  bool operator==(const SettleExistingAndroidStorage&) const = default;
};
struct CreateAndroidStorage {
  std::string destination;
  std::uint64_t size_bytes = 0;
  std::string label;  // file-system label
  bool operator==(const CreateAndroidStorage&) const = default;
};
struct RemoveAndroidRuntime {
  std::string runtime_root;  // the runtime channel's folder on the tablet
  bool delete_user_data = false;
  bool operator==(const RemoveAndroidRuntime&) const = default;
};
struct RestoreStockPolicy {
  bool operator==(const RestoreStockPolicy&) const = default;
};
struct StageSlotTool {
  std::string artifact;
  std::string destination;
  std::string sha256;
  bool operator==(const StageSlotTool&) const = default;
};
struct InstallRuntimeAsset {
  std::string artifact;
  std::string destination;
  std::string sha256;
  bool operator==(const InstallRuntimeAsset&) const = default;
};
struct BootAndroid {
  std::string device_family;  // "ferrari" or "chiappa"
  std::string mmc_device;
  Slot stock_slot = Slot::A;
  Slot android_slot = Slot::B;
  std::string slotctl_sha256;
  std::uint32_t timeout_s = 0;
  bool operator==(const BootAndroid&) const = default;
};
struct ConfirmAndroidHealthy {
  Slot android_slot = Slot::B;
  std::uint32_t timeout_s = 0;
  bool operator==(const ConfirmAndroidHealthy&) const = default;
};
struct UnmaskUpdater {
  bool operator==(const UnmaskUpdater&) const = default;
};

}  // namespace steps

// The step kinds in declaration order; the order of `Step::Variant` is the same.
enum class StepKind {
  Rebind,
  Download,
  BackupSlot,
  VerifyRestoreBackup,
  CloneStockRoot,
  VerifyClonedRoot,
  RestoreInactiveRoot,
  VerifyRestoredRoot,
  PrepareStock,
  VerifyInactiveRoot,
  NormalizeInactiveFilesystem,
  VerifyInactiveFilesystem,
  ComposeAndroidRoot,
  VerifyComposedRoot,
  VerifyInstalledAndroid,
  SettleExistingAndroidStorage,
  CreateAndroidStorage,
  RemoveAndroidRuntime,
  RestoreStockPolicy,
  StageSlotTool,
  InstallRuntimeAsset,
  BootAndroid,
  ConfirmAndroidHealthy,
  UnmaskUpdater,
};
inline constexpr std::size_t kStepKindCount = 24;

// The kind's JSON name, such as "clone_stock_root".
std::string_view step_kind_name(StepKind kind);

// One plan step: a record of one of the 24 kinds.
struct Step {
  using Variant =
      std::variant<steps::Rebind, steps::Download, steps::BackupSlot, steps::VerifyRestoreBackup,
                   steps::CloneStockRoot, steps::VerifyClonedRoot, steps::RestoreInactiveRoot,
                   steps::VerifyRestoredRoot, steps::PrepareStock, steps::VerifyInactiveRoot,
                   steps::NormalizeInactiveFilesystem, steps::VerifyInactiveFilesystem,
                   steps::ComposeAndroidRoot, steps::VerifyComposedRoot,
                   steps::VerifyInstalledAndroid, steps::SettleExistingAndroidStorage,
                   steps::CreateAndroidStorage, steps::RemoveAndroidRuntime,
                   steps::RestoreStockPolicy, steps::StageSlotTool, steps::InstallRuntimeAsset,
                   steps::BootAndroid, steps::ConfirmAndroidHealthy, steps::UnmaskUpdater>;
  static_assert(std::variant_size_v<Variant> == kStepKindCount);

  Variant value;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Step>>>
  Step(T&& kind_record) : value(std::forward<T>(kind_record)) {}  // NOLINT: implicit by design

  StepKind kind() const { return static_cast<StepKind>(value.index()); }
  // The record of kind T, or null when the step is of another kind.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // The title shown in progress, diagnostics and the journal.
  std::string title() const;
  // The step changes the tablet.
  bool is_destructive() const;
  // The step rewrites a root partition.
  bool root_mutation() const;

  bool operator==(const Step&) const = default;
};

bool is_destructive(StepKind kind);
bool root_mutation(StepKind kind);

// What the user must do by hand for a stock update.
struct StockUpdateGuidance {
  std::string required_os;
  std::vector<std::string> instructions;
  bool operator==(const StockUpdateGuidance&) const = default;
};

struct OperationPlan {
  OperationKind kind = OperationKind::Install;
  std::vector<Step> steps;
  std::string confirmation;  // the token the user types
  std::string summary;
  std::optional<StockUpdateGuidance> stock_update;  // update_stock plans only
  bool operator==(const OperationPlan&) const = default;
};

// The failure of the plan writers: a host path that is not valid Unicode.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// One step as its JSON object: "kind" first, then the fields in order.
Result<json::Ordered> step_json(const Step& step);
// The plan as a JSON value with keys in the plan's order.
Result<json::Ordered> operation_plan_json(const OperationPlan& plan);
// One compact line.
Result<std::string> serialize_operation_plan(const OperationPlan& plan);

// "{prefix}:{first 10 characters of serial_hash}:slot-{slot}", the slot being the one the
// operation targets.
std::string confirmation_token(OperationKind kind, std::string_view serial_hash, Slot slot);
// The install token of a plan that replaces the existing Android app data: its first "install:"
// becomes "install-delete-app-data:".
std::string app_data_replacement_token(std::string_view install_token);

}  // namespace vd::core
