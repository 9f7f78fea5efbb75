/*
 * Builds a small release on disk and describes it in the types the installer's steps take.
 * build_release_kit comes first: it writes a payload tree, archives it, records the tree's digests
 * and modes as manifests, and fills a ReleaseKit with the files and the release entry. The
 * functions after it only read that kit, turning it into the device environment and the inputs of
 * the verify and compose steps. The step functions take the Android slot, while device_env_for
 * takes the stock slot, so callers flip the slot between them.
 */
#include "release_kit.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/quoting.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd::release_kit {

namespace fs = std::filesystem;
using core::Slot;

namespace {

// A path that cannot be opened gives an empty string, not an error. Callers that need the failure
// have to check separately, as kit_file does with file_size.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed create_directories is not reported by itself; it shows up as the failed open. The
// stream is closed before the test so that errors from flushing count too, and the mode is set
// afterwards so that the umask has no say in it.
Status write_file(const fs::path& path, const std::string& content, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) return Error("cannot write " + path.string());
  fs::permissions(path, mode, ec);
  if (ec) return Error("cannot set the mode of " + path.string());
  return ok_status();
}

// Each word is quoted, so a tar transform such as s|.*|x| reaches tar whole instead of becoming a
// shell pipe. The output is discarded, which leaves the command line as the only detail in the
// error. Death by a signal counts as failure, like a non-zero exit.
Status run(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) line += core::shell_quote(word) + " ";
  line += ">/dev/null 2>&1";
  int raw = std::system(line.c_str());
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return Error("command failed: " + line);
  return ok_status();
}

// Digest and size describe the file as it is at the time of the call, so call this after the last
// write to it.
Result<KitFile> kit_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Error("cannot read " + path.string());
  return KitFile{path, runtime::sha256_hex(read_bytes(path)), size};
}

core::Artifact artifact(const KitFile& file, const std::string& name) {
  return {"https://releases.example.org/bench-android-1/" + name, file.sha256, file.size_bytes,
          file.path.string()};
}

std::string partition_of(Slot slot) {
  return slot == Slot::A ? "/dev/mmcblk0p2" : "/dev/mmcblk0p3";
}

// Sorting compares whole lines, digest or mode first: "444 f usr/x" comes before "755 d .". It
// makes the text independent of the order in which the directory iterator returns entries. An
// empty list gives an empty text.
std::string sorted_lines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

// The directory may exist already, but its payload-tree may not. A failure returns at once and
// leaves behind what was written so far, so another try needs a fresh directory.
Result<ReleaseKit> build_release_kit(const fs::path& dir, const KitOptions& options) {
  ReleaseKit kit;
  kit.dir = dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("cannot create " + dir.string());
  const fs::path tree = dir / "payload-tree";
  // Files left from an earlier build would otherwise end up in both the archive and the manifests.
  if (fs::exists(tree)) return Error(tree.string() + " exists already");

  // ---- the payload tree ----
  const std::string slotctl_text =
      read_bytes(fs::path(VD_RELEASE_KIT_SOURCE_DIR) / "slotctl-stand-in.sh");
  struct Member {
    std::string path;
    std::string content;
    unsigned mode;
  };
  // The same slotctl_text supplies the tool in the tree, its .sha256 file and the separate
  // vd-slotctl artifact below, so the three agree.
  std::vector<Member> files = {
      {"usr/bin/runc", "#!/bin/sh\n# container runtime of the bench release\nexit 0\n", 0755},
      {"usr/lib/verdane/ack-android-boot", "#!/bin/sh\nexit 0\n", 0755},
      // The health check of a first boot looks for it on the Android slot.
      {"usr/lib/verdane/device-smoke-test", "#!/bin/sh\nexit 0\n", 0755},
      {"usr/sbin/vd-slotctl", slotctl_text, 0755},
      // The return to stock checks the slot tool against it on the running Android.
      {"usr/sbin/vd-slotctl.sha256", runtime::sha256_hex(slotctl_text) + "  /usr/sbin/vd-slotctl\n",
       0444},
      {"usr/lib/verdane/oci/config.json",
       "{\n  \"mounts\": [\n    {\n      \"destination\": \"/run/vd-boot-state\",\n"
       "      \"source\": \"" +
           std::string(kConfigPlaceholder) +
           "\",\n      \"options\": [\"bind\", \"ro\"]\n    }\n  ]\n}\n",
       0644},
      {"etc/systemd/system/xochitl.service.d/zz-vd-session.conf",
       "[Service]\nExecStart=\nExecStart=/usr/lib/verdane/session-broker xochitl\n", 0644},
      {"usr/lib/verdane/session-broker", "#!/bin/sh\nexec \"$@\"\n", 0755},
      {std::string("usr/lib/systemd/system/") + kAndroidUnit,
       "[Unit]\nDescription=Android container\n[Service]\nExecStart=/usr/bin/runc run android\n",
       0644},
      {std::string("usr/lib/systemd/system/") + kBrokerUnit,
       "[Unit]\nDescription=Display session broker\n", 0644},
      {"usr/share/verdane/release", "bench-android-1\n", 0444},
  };
  // This adds the unit file only; enabled_units below stays the same with or without it.
  if (options.home_unlock) {
    files.push_back({std::string("usr/lib/systemd/system/") + kHomeUnlockUnit,
                     "[Unit]\nDescription=Unlock home with the passcode\n", 0644});
  }
  for (const auto& f : files) {
    VD_CHECK(write_file(tree / f.path, f.content, fs::perms(f.mode)));
  }
  // The edit runs before archiving and before the manifests, so both show its changes. File modes
  // it sets survive, but directory modes are reset just below.
  if (options.edit_tree) options.edit_tree(tree);
  fs::permissions(tree, fs::perms(0755), ec);
  // Directories were created under the umask, which could give 700 instead of 755. Symlinks are
  // skipped because setting permissions follows the link and would change its target.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_directory() && !entry.is_symlink())
      fs::permissions(entry.path(), fs::perms(0755), ec);
  }

  // ---- the archive and the manifests the payload check yields for it ----
  const fs::path archive = dir / "host-payload.tar";
  // Fixed owner, time and name order keep the archive's digest from depending on who builds it,
  // when, or how the file system orders entries.
  VD_CHECK(run({"tar", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner", "--sort=name",
                "--mtime=@0", "-cf", archive.string(), "-C", tree.string(), "."}));
  std::vector<std::string> file_lines;
  // The iterator does not return the tree's root itself, so its line is added by hand; it matches
  // the 0755 set above.
  std::vector<std::string> permission_lines = {"755 d ."};
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    const std::string rel = fs::relative(entry.path(), tree).generic_string();
    // Symlinks go into the archive but have no line in either manifest.
    if (entry.is_symlink()) continue;
    // The mask keeps the setuid, setgid and sticky bits along with the permissions: 0644 prints as
    // "644", 04755 as "4755".
    const auto mode = static_cast<unsigned>(fs::symlink_status(entry.path()).permissions()) & 07777;
    std::ostringstream octal;
    octal << std::oct << mode;
    if (entry.is_directory()) {
      permission_lines.push_back(octal.str() + " d " + rel);
    } else {
      permission_lines.push_back(octal.str() + " f " + rel);
      // Digest, two spaces, path: the line format of sha256sum. Directories have no content to
      // hash and appear only in the permission manifest.
      file_lines.push_back(runtime::sha256_hex(read_bytes(entry.path())) + "  " + rel);
    }
  }
  kit.file_manifest = sorted_lines(file_lines);
  kit.permission_manifest = sorted_lines(permission_lines);
  // These members are appended after the manifests were made, so the manifests do not list them.
  for (const auto& name : options.raw_members) {
    // GNU tar keeps such a name only with --absolute-names; the content is a plain file.
    VD_CHECK(write_file(dir / "raw-member", "raw member\n", fs::perms(0644)));
    // The transform replaces the whole stored name, so "../x" is archived exactly as that. The
    // name is used as a sed replacement: it must not contain "|", and "&" or a backslash would
    // have a special meaning.
    VD_CHECK(run({"tar", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner",
                  "--absolute-names", "--transform", "s|.*|" + name + "|", "-rf", archive.string(),
                  "-C", dir.string(), "raw-member"}));
  }

  // ---- the other artifacts ----
  std::vector<std::string> writer_lines;
  for (const auto& [path, content] : tablet_bench::stock_boot_writers()) {
    writer_lines.push_back(runtime::sha256_hex(content) + "  " + path);
  }
  VD_CHECK(write_file(dir / "boot-writers.sha256", sorted_lines(writer_lines), fs::perms(0644)));
  // Neither size is a multiple of 64 KiB: 3 * 65536 + 17 is 196625, and 65536 + 5 is 65541, to
  // which the append below adds 7 bytes.
  tablet_bench::make_pattern_file(dir / "redroid-rootfs.squashfs", 3 * 65536 + 17);
  tablet_bench::make_pattern_file(dir / "verdane-overlay.squashfs", 65536 + 5);
  {
    // A different pattern for the overlay, so that the two images never share a digest.
    std::ofstream out(dir / "verdane-overlay.squashfs", std::ios::binary | std::ios::app);
    out << "overlay";
  }
  VD_CHECK(write_file(dir / "vd-slotctl", slotctl_text, fs::perms(0755)));

  // The digests are taken only now, after the raw members were appended; taken earlier, the
  // archive's would no longer match the file.
  VD_TRY(kit.host_payload, kit_file(archive));
  VD_TRY(kit.boot_writers, kit_file(dir / "boot-writers.sha256"));
  VD_TRY(kit.runtime_rootfs, kit_file(dir / "redroid-rootfs.squashfs"));
  VD_TRY(kit.runtime_overlay, kit_file(dir / "verdane-overlay.squashfs"));
  VD_TRY(kit.slotctl, kit_file(dir / "vd-slotctl"));

  // ---- the release entry ----
  core::Release& r = kit.release;
  r.name = "Bench Android 1";
  r.id = "bench-android-1";
  r.requires_base_os = options.base_os;
  r.requires_kernel_release = tablet_bench::stock_kernel_release();
  // The library is chosen by the same base_os as requires_base_os, so the two requirements
  // describe one system.
  r.requires_quill_sha256 =
      runtime::sha256_hex(tablet_bench::stock_display_library(options.base_os));
  r.device = options.device_family;
  r.host_payload = artifact(kit.host_payload, "host-payload.tar");
  r.boot_writers = artifact(kit.boot_writers, "boot-writers.sha256");
  r.runtime_rootfs = artifact(kit.runtime_rootfs, "redroid-rootfs.squashfs");
  r.runtime_overlay = artifact(kit.runtime_overlay, "verdane-overlay.squashfs");
  r.slotctl = artifact(kit.slotctl, "vd-slotctl");
  r.data_bytes = options.data_bytes;
  r.runtime_channel = options.runtime_channel;
  r.enabled_units = {kAndroidUnit, kBrokerUnit};
  // device.env is not among the files written above; its values travel separately, in the
  // environment given to the compose step.
  r.required_paths = {"usr/bin/runc", "usr/lib/verdane/ack-android-boot", "etc/verdane/device.env"};
  r.android_slot_masks = options.android_slot_masks;
  // These values do not depend on the slot. device_env_for adds those that do, along with the boot
  // state path.
  r.device_env = {
      {"VD_DEVICE_FAMILY", options.device_family},
      {"VERDANE_VERSION", "1.0.0"},
      {"VERDANE_SDK", "34"},
      {"VERDANE_DEVICE_NAME", "bench"},
      {"VERDANE_KERNEL_RELEASE", tablet_bench::stock_kernel_release()},
      {"VERDANE_RUNTIME_CHANNEL", options.runtime_channel},
      {"VERDANE_DATA_BYTES", std::to_string(options.data_bytes)},
      {"VERDANE_NETWORK", "bridge"},
      {"VERDANE_HOST_ADDRESS", "192.168.250.1"},
      {"VERDANE_GUEST_ADDRESS", "192.168.250.2"},
      {"VERDANE_GATEWAY", "192.168.250.1"},
      {"VERDANE_GPU_MODE", "guest"},
      {"VERDANE_CPU_RENDER_LANES", "2"},
      {"VERDANE_WIDTH", "1620"},
      {"VERDANE_HEIGHT", "2160"},
      {"VERDANE_DPI", "229"},
  };
  r.notes = "test release of the release kit";
  return kit;
}

// Works on a copy, so the kit's own map stays as built. For stock slot A, VD_STOCK_SLOT names A
// and VERDANE_SLOT names B. The directory is given without a trailing slash, since "/root_part" is
// appended.
std::map<std::string, std::string> device_env_for(const ReleaseKit& kit, Slot stock_slot,
                                                  const std::string& boot_state_dir) {
  auto env = kit.release.device_env;
  env["VD_DEVICE_FAMILY"] = kit.release.device;
  env["VD_MMC_DEVICE"] = "/dev/mmcblk0";
  env["VD_ROOT_STATE_SYSFS"] = boot_state_dir + "/root_part";
  env["VD_STOCK_SLOT"] = std::string(core::slot_text(stock_slot));
  env["VD_STOCK_KERNEL_RELEASE"] = kit.release.requires_kernel_release;
  env["VERDANE_SLOT"] = std::string(core::slot_text(core::other_slot(stock_slot)));
  env["VERDANE_RELEASE_ID"] = kit.release.id;
  return env;
}

// The map yields its keys in order, so equal maps give equal text. Values are written unquoted,
// one per line, as in VERDANE_DPI=229, so a value must not contain a newline.
std::string device_env_text(const std::map<std::string, std::string>& env) {
  std::string text;
  for (const auto& [key, value] : env) text += key + "=" + value + "\n";
  return text;
}

// The values are matched to the step's fields by position. Most neighbours are strings, so a
// swapped pair would still compile.
core::steps::VerifyInactiveRoot verify_inactive_root_step(const ReleaseKit& kit, Slot slot) {
  const auto& r = kit.release;
  return {slot,
          partition_of(slot),
          r.requires_base_os,
          r.requires_kernel_release,
          r.requires_quill_sha256,
          "boot writers",
          r.boot_writers.sha256};
}

// The slot is the one Android goes to: for B the partition is /dev/mmcblk0p3 and the environment
// is made for stock slot A.
core::steps::ComposeAndroidRoot compose_step(const ReleaseKit& kit, Slot slot,
                                             const std::string& boot_state_dir) {
  const auto& r = kit.release;
  return {slot,
          partition_of(slot),
          "host payload",
          r.host_payload.sha256,
          "boot writers",
          r.boot_writers.sha256,
          device_env_for(kit, core::other_slot(slot), boot_state_dir),
          r.enabled_units,
          r.android_slot_masks};
}

core::steps::VerifyComposedRoot verify_composed_step(const ReleaseKit& kit, Slot slot) {
  const auto& r = kit.release;
  return {slot,
          partition_of(slot),
          "host payload",
          r.host_payload.sha256,
          r.enabled_units,
          r.required_paths,
          r.android_slot_masks};
}

// Pass the same kit, slot and boot state directory as to compose_step; otherwise the device_env
// expected here differs from the one composed.
core::steps::VerifyInstalledAndroid verify_installed_step(const ReleaseKit& kit, Slot slot,
                                                          const std::string& boot_state_dir) {
  const auto& r = kit.release;
  core::steps::VerifyInstalledAndroid step;
  step.slot = slot;
  step.partition = partition_of(slot);
  step.base_os = r.requires_base_os;
  step.kernel_release = r.requires_kernel_release;
  step.quill_sha256 = r.requires_quill_sha256;
  // The manifests go in as full text, where the compose step has the archive's digest.
  step.payload_manifest = kit.file_manifest;
  step.payload_permissions = kit.permission_manifest;
  step.slotctl_sha256 = r.slotctl.sha256;
  step.enabled_units = r.enabled_units;
  step.required_paths = r.required_paths;
  step.android_slot_masks = r.android_slot_masks;
  step.device_env = device_env_for(kit, core::other_slot(slot), boot_state_dir);
  step.runtime_channel = r.runtime_channel;
  step.runtime_rootfs_sha256 = r.runtime_rootfs.sha256;
  step.runtime_overlay_sha256 = r.runtime_overlay.sha256;
  step.data_bytes = r.data_bytes;
  return step;
}

}  // namespace vd::release_kit
