// A small signed-release stand-in for tests: from a small tree it builds the host payload (a real
// GNU-tar archive owned by root), the boot-writers manifest of the tablet bench's stock root, two
// runtime images and a slot-tool stand-in, and answers the release entry with their digests and
// sizes, the two manifests the payload check yields, and the plan steps that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "catalog/release_index.hpp"
#include "plans/operation_plan.hpp"

namespace vd::release_kit {

// The units the kit's payload ships and the release enables.
inline constexpr const char* kAndroidUnit = "verdane-android.service";
inline constexpr const char* kBrokerUnit = "verdane-session-broker.service";
inline constexpr const char* kHomeUnlockUnit = "verdane-home-unlock.service";
inline constexpr const char* kConfigPlaceholder = "@VD_BOOT_STATE_SYSFS_DIR@";
// Where the slot-tool stand-in records its calls on the tablet bench: one line per call, the
// operation and its confirmation phrase separated by a tab.
inline constexpr const char* kSlotToolLog = "/run/tablet-bench/slotctl.log";

struct KitOptions {
  // Stock the release was built against (the bench scenario's `os_version`).
  std::string base_os = "3.20.0.92";
  std::string device_family = "ferrari";
  std::string runtime_channel = "stable";
  std::uint64_t data_bytes = 1024 * 1024;
  std::vector<std::string> android_slot_masks;
  // The payload can unlock the home partition with the passcode.
  bool home_unlock = false;
  // Changes the payload tree (relative paths under `tree`) before it is archived.
  std::function<void(const std::filesystem::path& tree)> edit_tree;
  // Member names that GNU tar adds to the archive as given, with --absolute-names (for names
  // that begin with "/" or hold ".."), each a regular file of mode 0644.
  std::vector<std::string> raw_members;
};

struct KitFile {
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

struct ReleaseKit {
  std::filesystem::path dir;
  KitFile host_payload;     // host-payload.tar
  KitFile boot_writers;     // boot-writers.sha256
  KitFile runtime_rootfs;   // redroid-rootfs.squashfs
  KitFile runtime_overlay;  // verdane-overlay.squashfs
  KitFile slotctl;          // vd-slotctl, also inside the payload at usr/sbin/vd-slotctl
  // What the host payload archive check answers for this payload.
  std::string file_manifest;
  std::string permission_manifest;
  // The release entry; every artifact's `local_path` names the kit's file.
  core::Release release;
};

// Builds the kit in `dir` (created; must not hold an earlier kit).
Result<ReleaseKit> build_release_kit(const std::filesystem::path& dir,
                                     const KitOptions& options = {});

// The release's device environment completed for a tablet, as the plan builders do: family,
// eMMC device, boot-state file, stock slot and kernel, Android slot and release id.
std::map<std::string, std::string> device_env_for(const ReleaseKit& kit, core::Slot stock_slot,
                                                  const std::string& boot_state_dir);
// The environment as the device environment file holds it: one "KEY=value" line per key.
std::string device_env_text(const std::map<std::string, std::string>& env);

// The steps of an installation onto `slot` (partition 2 for a, 3 for b of /dev/mmcblk0).
core::steps::VerifyInactiveRoot verify_inactive_root_step(const ReleaseKit& kit, core::Slot slot);
core::steps::ComposeAndroidRoot compose_step(const ReleaseKit& kit, core::Slot slot,
                                             const std::string& boot_state_dir);
core::steps::VerifyComposedRoot verify_composed_step(const ReleaseKit& kit, core::Slot slot);
core::steps::VerifyInstalledAndroid verify_installed_step(const ReleaseKit& kit, core::Slot slot,
                                                          const std::string& boot_state_dir);

}  // namespace vd::release_kit
