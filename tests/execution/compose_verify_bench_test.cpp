// Root composition, the composed-root verification and the installed-Android verification on the
// tablet bench, with the kit's release: the success path of all three on the same slot, and each
// exit the bench can provoke, with the partition checked after.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "script_bench.hpp"

namespace vd::script_bench {
namespace {

using core::Slot;

// The partition that the Slot::B steps in these tests work on. Edits, saved images and digests all
// refer to it.
constexpr const char* kInactive = "/dev/mmcblk0p3";
// The last folder is the runtime channel, "stable"; the cases that change runtime_channel make the
// script build a different path from this one.
constexpr const char* kRuntimeDir = "/home/root/.local/share/verdane/stable";

// The fixed files of a composition, as the executor uploads them.
void place_compose_files(ScriptBench& b, const release_kit::ReleaseKit& kit,
                         const core::steps::ComposeAndroidRoot& step) {
  b.place(std::string(core::kBootWritersPath), read_host(kit.boot_writers.path), "0444");
  b.place(std::string(core::kPayloadArchivePath), read_host(kit.host_payload.path), "0444");
  // The text comes from the step, so a case that changes its step has to do so before calling
  // this.
  b.place(std::string(core::kDeviceEnvPath), release_kit::device_env_text(step.device_env), "0600");
}

// Both verifications compare the mounted root with these two lists. They are placed again for each
// case, because kPaddedConfigLine edits the file manifest where it lies.
void place_manifests(ScriptBench& b, const std::string& files, const std::string& permissions) {
  b.place(std::string(core::kPayloadManifestPath), files, "0444");
  b.place(std::string(core::kPayloadPermissionsPath), permissions, "0444");
}

// The runtime files an installation leaves in the stock home folder.
void place_runtime(ScriptBench& b, const release_kit::ReleaseKit& kit) {
  // Starting from an empty folder keeps the appended bytes and changed modes of one case out of
  // the next.
  b.sh(std::string("rm -rf ") + kRuntimeDir + " && mkdir -p " + kRuntimeDir);
  b.place(std::string(kRuntimeDir) + "/redroid-rootfs.squashfs", read_host(kit.runtime_rootfs.path),
          "0600");
  b.place(std::string(kRuntimeDir) + "/verdane-overlay.squashfs",
          read_host(kit.runtime_overlay.path), "0600");
  // With count=0 nothing is written: seeking data_bytes blocks of one byte makes a sparse file of
  // exactly that length. The verification wants that size and mode 600, so even an appended "x"
  // and newline make it fail with 127.
  b.sh(std::string("dd if=/dev/zero of=") + kRuntimeDir +
       "/android-data.ext4 bs=1 count=0 seek=" + std::to_string(kit.release.data_bytes) +
       " 2>/dev/null && chmod 600 " + kRuntimeDir + "/android-data.ext4");
}

// The file handed to the slot tool as --root-state, inside the bench's state folder.
std::string sd_root_part(ScriptBench& b) { return b.state_dir() + "/root_part"; }

// Returns the count as text with its newline, so "0\n" means not mounted. The spaces in the
// pattern keep longer path names from matching, and `|| true` covers grep's exit status 1 when it
// counts none.
std::string mounted_targets(ScriptBench& b) {
  return b.sh("grep -c ' /tmp/vd-installer-target ' /proc/mounts || true");
}

// The configuration's manifest line holds its digest and nothing else before the two spaces; this
// one has more, though its first word is the right digest.
const std::string kPaddedConfigLine =
    "sed -i 's|  usr/lib/verdane/oci/config.json$| x&|' /tmp/vd-installer-payload.sha256";

TEST(ComposeVerifyBench, CompositionThenBothVerificationsOfTheSameSlotPass) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  release_kit::KitOptions options;
  // This unit is masked on top of the kit's usual ones, and is read back below as one of the three
  // links to /dev/null.
  options.android_slot_masks = {"mdm-software-force-restart.service"};
  Kit k(options);
  const auto compose = release_kit::compose_step(k.kit, Slot::B, b.state_dir());
  place_compose_files(b, k.kit, compose);
  // The boot state is read as text before and after, to show that composing a slot does not select
  // it for booting.
  const std::string boot_state_before = b.sh("cat /sys/devices/platform/lpgpr/* 2>/dev/null");

  auto run = b.run_step(compose);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // Comparing the whole output, not just looking for the line, makes any additional output fail
  // the test.
  EXPECT_EQ(run.stdout_text, "VDINSTALLER_ROOT_COMPOSED\n");
  EXPECT_EQ(mounted_targets(b), "0\n");
  // The composition unmounts the target but leaves its folder. That matters further down, where
  // the installed check wants to create the folder itself.
  EXPECT_EQ(b.sh("[ -d /tmp/vd-installer-target ] && echo kept"), "kept\n");
  EXPECT_EQ(b.sh("cat /sys/devices/platform/lpgpr/* 2>/dev/null"), boot_state_before);

  // What the composed root holds.
  b.sh("mkdir -p /mnt/look && mount -o ro /dev/mmcblk0p3 /mnt/look");
  // The output is read in order: three masks pointing to /dev/null, the enabled unit's relative
  // link, one configuration line with the real state folder in place of the placeholder, the mode
  // and owner of two files, and the enabled units. The stock interface has no link among those
  // units, yet its unit file is still there. The mount is read-only, so looking does not alter the
  // partition that is verified next.
  const std::string look = b.sh(
      "cd /mnt/look && for l in usr/bin/swupdate etc/systemd/system/rm-sanity.timer "
      "etc/systemd/system/mdm-software-force-restart.service "
      "etc/systemd/system/multi-user.target.wants/verdane-android.service; do readlink $l; "
      "done && "
      "grep -c '\"/sys/devices/platform/lpgpr\"' usr/lib/verdane/oci/config.json && "
      "stat -c '%a %u' etc/verdane/device.env usr/lib/verdane/stock-boot-writers.sha256 && "
      "ls etc/systemd/system/multi-user.target.wants && [ -f "
      "usr/lib/systemd/system/xochitl.service ] "
      "&& echo stock-unit-kept");
  b.sh("umount /mnt/look");
  EXPECT_EQ(look,
            "/dev/null\n/dev/null\n/dev/null\n../../../../usr/lib/systemd/system/"
            "verdane-android.service\n1\n600 0\n444 0\nverdane-android.service\n"
            "verdane-session-broker.service\nstock-unit-kept\n");

  place_manifests(b, k.kit.file_manifest, k.kit.permission_manifest);
  run = b.run_step(release_kit::verify_composed_step(k.kit, Slot::B));
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "VDINSTALLER_ROOT_VERIFIED\n");
  // The verification's temporary copy of the configuration must be gone from /tmp once it has
  // passed.
  EXPECT_EQ(b.sh("ls /tmp | grep -c vd-installer-oci-config || true"), "0\n");

  // Later, before a boot: the installed check stages the authenticated slot tool.
  const auto installed = release_kit::verify_installed_step(k.kit, Slot::B, b.state_dir());
  place_runtime(b, k.kit);
  // The device environment is placed again from the installed step, which compares it with
  // etc/verdane/device.env inside the root.
  b.place(std::string(core::kDeviceEnvPath), release_kit::device_env_text(installed.device_env),
          "0600");
  // The mount point that the composition left behind makes its plain mkdir fail.
  run = b.run_step(installed);
  EXPECT_NE(run.exit_status, 0);
  EXPECT_FALSE(has_line(run.stdout_text, "VDINSTALLER_ANDROID_INSTALL_VERIFIED"));
  // rmdir removes just an empty folder, so this cannot delete anything that was left in the
  // target.
  b.sh("rmdir /tmp/vd-installer-target");
  const std::string partition = b.partition_digest(kInactive);
  run = b.run_step(installed);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // Comparing from the last slot tool stage to the end fixes the order: the tool is checked, then
  // the root is unmounted, and the success line comes last. Were the stage missing, substr would
  // throw and the test would fail.
  EXPECT_EQ(run.stdout_text.substr(run.stdout_text.rfind("VDINSTALLER_STAGE=verify_slot_tool")),
            "VDINSTALLER_STAGE=verify_slot_tool\nVDINSTALLER_STAGE=verify_unmount\n"
            "VDINSTALLER_ANDROID_INSTALL_VERIFIED\n");
  // The staged tool must be executable by its owner alone and match the kit's digest; cut keeps
  // the 64 hex digits and drops the file name.
  EXPECT_EQ(b.sh("stat -c %a /tmp/vd-slotctl && sha256sum /tmp/vd-slotctl | cut -c1-64"),
            "700\n" + k.kit.slotctl.sha256 + "\n");
  EXPECT_EQ(b.sh("[ -e /tmp/vd-installer-target ] || echo removed"), "removed\n");
  // The digest from before the run still holds, so a passing verification leaves the partition as
  // it was.
  EXPECT_EQ(b.partition_digest(kInactive), partition);

  // The staged stand-in of the slot tool records its phrases and moves the boot selection.
  const std::string selection = "/sys/class/block/mmcblk0/device/boot_part";
  // The phrase after --confirm names the device and the direction, "ferrari:a->b". Slot b reads
  // back as 2 in boot_part, and going back to slot a below gives 1.
  b.sh("/tmp/vd-slotctl select --device /dev/mmcblk0 --root-state " + sd_root_part(b) +
       " --expected-current a --target b --execute --confirm 'ferrari:a->b'");
  EXPECT_EQ(b.sh("cat " + selection), "2\n");
  b.sh("/tmp/vd-slotctl restore-running --device /dev/mmcblk0 --root-state " + sd_root_part(b) +
       " --expected-selected b --execute --confirm 'ferrari:restore-running:b->a'");
  EXPECT_EQ(b.sh("cat " + selection), "1\n");
  // One line for each call, in call order, with the command and its phrase separated by a tab.
  EXPECT_EQ(b.sh(std::string("cat ") + release_kit::kSlotToolLog),
            "select\tferrari:a->b\nrestore-running\tferrari:restore-running:b->a\n");
}

TEST(ComposeVerifyBench, CompositionRefusalsAndFailures) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  Kit k;
  // Each case starts again from this image, because a composition that fails after mounting may
  // already have written to the partition.
  b.save_partition(kInactive, "stock");
  const std::string stock = b.partition_digest(kInactive);
  const auto good = release_kit::compose_step(k.kit, Slot::B, b.state_dir());

  // One way for a composition to fail. `edit` changes the stock root, `change` alters the step,
  // and `kit` points to a kit that has to outlive the table. With `before_mount` set, the exit
  // comes early enough that the partition must be unchanged; for the later exits its content is
  // not checked.
  struct Case {
    std::string name;
    const release_kit::ReleaseKit* kit;
    std::string state_dir;
    std::string edit;  // shell inside the mounted stock root
    std::function<void(core::steps::ComposeAndroidRoot&)> change;
    int status;
    bool before_mount;
  };
  // The appended line puts a second placeholder into the configuration, where the composition
  // accepts just one and exits with 69.
  release_kit::KitOptions twice;
  twice.edit_tree = [](const fs::path& tree) {
    std::ofstream(tree / "usr/lib/verdane/oci/config.json", std::ios::app)
        << "{\"again\": \"@VD_BOOT_STATE_SYSFS_DIR@\"}\n";
  };
  Kit placeholder_twice(twice);
  release_kit::KitOptions no_drop_in;
  no_drop_in.edit_tree = [](const fs::path& tree) {
    fs::remove_all(tree / "etc/systemd/system/xochitl.service.d");
  };
  Kit without_drop_in(no_drop_in);
  release_kit::KitOptions climbing;
  // Raw members enter the archive under the name given. This one climbs out of the root: "usr/.."
  // is the root itself, and the second ".." goes above it.
  climbing.raw_members = {"usr/../../escape"};
  Kit climbing_member(climbing);
  release_kit::KitOptions absolute;
  absolute.raw_members = {"/etc/escape"};
  Kit absolute_member(absolute);

  const std::string sd = b.state_dir();
  // Each row has one fault, so its status points to a single check. The state folder rows cover
  // characters that a shell or a sed expression would treat specially, and a folder outside /sys.
  // The archive rows must be refused before the mount, since unpacking such members could write
  // outside the target.
  const std::vector<Case> cases = {
      {"a state folder with a space", &k.kit, "/sys/devices/lp gpr", "", nullptr, 60, true},
      {"a state folder with a bar", &k.kit, "/sys/devices/lp|gpr", "", nullptr, 60, true},
      {"a state folder with a dollar", &k.kit, "/sys/devices/$lpgpr", "", nullptr, 60, true},
      {"a state folder outside /sys", &k.kit, "/tmp/lpgpr", "", nullptr, 60, true},
      {"another archive digest", &k.kit, sd, "",
       [](auto& s) { s.payload_sha256 = std::string(64, 'a'); }, 61, true},
      {"a climbing member", &climbing_member.kit, sd, "", nullptr, 68, true},
      {"an absolute member", &absolute_member.kit, sd, "", nullptr, 68, true},
      {"an enabled unit without its unit file", &k.kit, sd, "",
       [](auto& s) { s.enabled_units.push_back("absent.service"); }, 63, false},
      {"no session drop-in", &without_drop_in.kit, sd, "", nullptr, 65, false},
      {"no stock interface unit", &k.kit, sd, "rm usr/lib/systemd/system/xochitl.service", nullptr,
       66, false},
      {"a stock sync link elsewhere", &k.kit, sd,
       "mkdir -p usr/lib/systemd/system/sockets.target.wants && ln -s ../rm-sync.service "
       "usr/lib/systemd/system/sockets.target.wants/rm-sync.service",
       nullptr, 67, false},
      {"the placeholder twice", &placeholder_twice.kit, sd, "", nullptr, 69, false},
      {"no modules folder", &k.kit, sd, "rm -r usr/lib/modules", nullptr, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.restore_partition(kInactive, "stock");
    if (!c.edit.empty()) b.edit_partition(kInactive, c.edit);
    // Taken after the edit, so the case's own change to the stock root does not count as a write
    // by the script.
    const std::string before = b.partition_digest(kInactive);
    auto step = release_kit::compose_step(*c.kit, Slot::B, c.state_dir);
    if (c.change) c.change(step);
    // Placed after the change, so the uploaded device environment belongs to the step that is run.
    place_compose_files(b, *c.kit, step);
    auto run = b.run_step(step, c.state_dir);
    EXPECT_EQ(run.exit_status, c.status) << run.stderr_text;
    EXPECT_FALSE(has_line(run.stdout_text, "VDINSTALLER_ROOT_COMPOSED"));
    // Holds for failures after the mount as well: the script has to unmount on each of these
    // exits.
    EXPECT_EQ(mounted_targets(b), "0\n");
    if (c.before_mount) {
      EXPECT_EQ(b.partition_digest(kInactive), before);
    }
  }

  // A mount point that is mounted already: 62 before anything is written.
  b.restore_partition(kInactive, "stock");
  b.sh("mkdir -p /tmp/vd-installer-target && mount -t tmpfs none /tmp/vd-installer-target");
  place_compose_files(b, k.kit, good);
  // The tmpfs stands in for a target that is in use. The partition was restored just before, so
  // its digest can be compared with that of the stock image.
  EXPECT_EQ(b.run_step(good).exit_status, 62);
  b.sh("umount /tmp/vd-installer-target");
  EXPECT_EQ(b.partition_digest(kInactive), stock);
}

// One difference for the composed-root verification to find. `edit` changes the root itself, while
// `tablet` changes the files placed beside it in /tmp. The last two members have defaults, so most
// rows can end with the status.
struct VerifyCase {
  std::string name;
  std::string edit;  // shell inside the mounted composed root
  std::string state_dir;
  int status;
  bool before_mount = false;
  std::string tablet = "";  // shell on the tablet after the manifests are placed
};

// One composition of the kit onto slot b, kept as an image to start every case from.
void compose_once(ScriptBench& b, const release_kit::ReleaseKit& kit) {
  const auto compose = release_kit::compose_step(kit, Slot::B, b.state_dir());
  place_compose_files(b, kit, compose);
  auto run = b.run_step(compose);
  // A failed assertion leaves just this helper, not the test, which is why the callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  b.save_partition(kInactive, "composed");
}

// Runs the same step against a composed root with one change at a time, and checks that the
// partition is left alone whether the run passes or fails.
TEST(ComposeVerifyBench, ComposedRootVerificationNamesEachDifference) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  Kit k;
  ASSERT_NO_FATAL_FAILURE(compose_once(b, k.kit));
  const std::string sd = b.state_dir();
  const auto step = release_kit::verify_composed_step(k.kit, Slot::B);
  // A copy of the step that asks for one more path, which the composed root lacks. It is run after
  // the table, against an unchanged root, and gives 77.
  auto with_required = step;
  with_required.required_paths.push_back("usr/lib/verdane/absent");
  // The status tells which check stopped the run: a payload file with changed content gives 71,
  // and one with a changed mode gives 80. With usr/bin turned into a link the files can still be
  // reached through it, yet the permission check refuses it. The row for the stock sync link
  // expects 0, because this kit has no passcode unlock; the next test shows the opposite. The last
  // row leaves the root untouched and pads the manifest line instead.
  const std::vector<VerifyCase> cases = {
      {"a state folder with a space", "", "/sys/devices/lp gpr", 69, true},
      {"a state folder outside /sys", "", "/run/lpgpr", 69, true},
      {"a loosely permitted etc", "chmod 700 etc", sd, 80},
      {"a payload file with another mode", "chmod 600 usr/lib/verdane/oci/config.json", sd, 80},
      {"usr/bin a symbolic link", "mv usr/bin usr/bin.real && ln -s bin.real usr/bin", sd, 80},
      {"a changed configuration",
       "sed -i 's/rbind/bind/; s/\"ro\"/\"rw\"/' usr/lib/verdane/oci/config.json", sd, 71},
      {"a changed payload file", "echo changed >>usr/lib/verdane/session-broker", sd, 71},
      {"no device environment", "rm etc/verdane/device.env", sd, 72},
      {"a retired component", ": >usr/sbin/verdane-bootmenu", sd, 74},
      {"the stock interface's boot link",
       "ln -s /usr/lib/systemd/system/xochitl.service "
       "etc/systemd/system/multi-user.target.wants/xochitl.service",
       sd, 75},
      {"an enabled unit's link missing",
       "rm etc/systemd/system/multi-user.target.wants/verdane-session-broker.service", sd, 76},
      {"a stock interface link elsewhere",
       "mkdir -p etc/systemd/system/graphical.target.wants && ln -s "
       "/usr/lib/systemd/system/xochitl.service "
       "etc/systemd/system/graphical.target.wants/xochitl.service",
       sd, 78},
      {"a missing mask", "rm etc/systemd/system/rm-sanity.timer", sd, 79},
      {"a mask to elsewhere", "ln -sfn /bin/true etc/systemd/system/swupdate.socket", sd, 79},
      {"a stock sync link without the passcode unlock",
       "ln -s /usr/lib/systemd/system/rm-sync.service "
       "etc/systemd/system/multi-user.target.wants/rm-sync.service",
       sd, 0},
      {"a configuration line with more than its digest", "", sd, 71, false, kPaddedConfigLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.restore_partition(kInactive, "composed");
    if (!c.edit.empty()) b.edit_partition(kInactive, c.edit);
    place_manifests(b, k.kit.file_manifest, k.kit.permission_manifest);
    // Runs after the manifests are placed, since it edits one of them.
    if (!c.tablet.empty()) b.sh(c.tablet);
    const std::string before = b.partition_digest(kInactive);
    auto run = b.run_step(step, c.state_dir);
    EXPECT_EQ(run.exit_status, c.status) << run.stderr_text;
    // The success line and status 0 must go together: neither may appear without the other.
    EXPECT_EQ(has_line(run.stdout_text, "VDINSTALLER_ROOT_VERIFIED"), c.status == 0);
    EXPECT_EQ(b.partition_digest(kInactive), before);
    EXPECT_EQ(mounted_targets(b), "0\n");
  }
  b.restore_partition(kInactive, "composed");
  place_manifests(b, k.kit.file_manifest, k.kit.permission_manifest);
  EXPECT_EQ(b.run_step(with_required).exit_status, 77);
  // A mount point that is mounted already: 70.
  b.sh("mount -t tmpfs none /tmp/vd-installer-target");
  // The folder is already there to mount on, because the composition and the runs above keep it.
  EXPECT_EQ(b.run_step(step).exit_status, 70);
  b.sh("umount /tmp/vd-installer-target");
}

TEST(ComposeVerifyBench, APasscodeUnlockPayloadAllowsNoStockSyncLink) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  release_kit::KitOptions options;
  options.home_unlock = true;
  Kit k(options);
  ASSERT_NO_FATAL_FAILURE(compose_once(b, k.kit));
  place_manifests(b, k.kit.file_manifest, k.kit.permission_manifest);
  const auto step = release_kit::verify_composed_step(k.kit, Slot::B);
  // Passing first shows that the unlock payload itself is accepted, so the failure below comes
  // from the added link.
  EXPECT_EQ(b.run_step(step).exit_status, 0);
  // The link goes into another target's folder than in the table above, so the check has to look
  // beyond multi-user.target.wants. The same kind of link passes there with 0 and is refused here
  // with 75.
  b.edit_partition(kInactive,
                   "mkdir -p etc/systemd/system/timers.target.wants && ln -s "
                   "/usr/lib/systemd/system/rm-sync.service "
                   "etc/systemd/system/timers.target.wants/rm-sync.service");
  EXPECT_EQ(b.run_step(step).exit_status, 75);
}

// Covers the check made before a boot: root, device environment, runtime files and slot tool.
// Besides the status, it checks the stage reached, that the target was unmounted and removed, and
// that the tool is staged by passing runs alone.
TEST(ComposeVerifyBench, InstalledAndroidVerificationNamesEachDifference) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  Kit k;
  ASSERT_NO_FATAL_FAILURE(compose_once(b, k.kit));
  const std::string sd = b.state_dir();
  // The unchanged step; each case works on its own copy.
  const auto good = release_kit::verify_installed_step(k.kit, Slot::B, sd);
  const std::string env = release_kit::device_env_text(good.device_env);

  // One difference for the installed check to find, in the root (`edit`), in the files on the
  // tablet (`tablet`) or in the step (`change`). `stage_before` is compared when it is not empty.
  // `before_mount` marks an exit that comes before the target is created, and skips the check that
  // it was removed.
  struct Case {
    std::string name;
    std::string edit;    // shell inside the mounted root
    std::string tablet;  // shell on the tablet after the runtime files are placed
    std::function<void(core::steps::VerifyInstalledAndroid&)> change;
    int status;
    std::string stage_before = "";  // the stage line printed just before the exit
    bool before_mount = false;
  };
  // The right length with capital letters, so the refusal is due to the case of the letters alone.
  const std::string upper(64, 'A');
  // Status 125 stands for two faults, loose permissions and another runtime root image; the stage
  // line tells them apart, verify_host for the first and verify_rootfs for the second. An
  // environment without the VD_STOCK_KERNEL_RELEASE line still passes, so that earlier
  // installations do. That allowance covers one such line: when the uploaded file has two, the
  // result is 118.
  const std::vector<Case> cases = {
      {"the installation as made", "", "", nullptr, 0},
      {"a channel with a slash", "", "", [](auto& s) { s.runtime_channel = "stable/../x"; }, 110,
       "", true},
      {"a channel with a dot", "", "", [](auto& s) { s.runtime_channel = ".."; }, 110, "", true},
      {"an upper-case digest", "", "", [&](auto& s) { s.runtime_rootfs_sha256 = upper; }, 110, "",
       true},
      {"a data size that is no number", "", "", nullptr, 110, "", true},
      {"the first partition", "", "", [](auto& s) { s.partition = "/dev/mmcblk0p1"; }, 110, "",
       true},
      {"another stock version", "", "", [](auto& s) { s.base_os = "3.19.0.1"; }, 112},
      {"another kernel", "", "", [](auto& s) { s.kernel_release = "0.0.0-other"; }, 113},
      {"no display library", "rm usr/lib/plugins/scenegraph/libqsgepaper.so", "", nullptr, 114},
      {"another display library", "", "", [](auto& s) { s.quill_sha256 = std::string(64, '0'); },
       115},
      {"a changed configuration", "sed -i 's/\"ro\"/\"rw\"/' usr/lib/verdane/oci/config.json", "",
       nullptr, 116},
      {"a configuration line with more than its digest", "", kPaddedConfigLine, nullptr, 116,
       "verify_host"},
      {"a changed payload file", "echo changed >>usr/lib/verdane/session-broker", "", nullptr, 117},
      {"another device environment", "echo VERDANE_EXTRA=1 >>etc/verdane/device.env", "", nullptr,
       118},
      {"no device environment", "rm etc/verdane/device.env", "", nullptr, 118},
      {"an earlier installation without the stock kernel line",
       "sed -i '/^VD_STOCK_KERNEL_RELEASE=/d' etc/verdane/device.env", "", nullptr, 0},
      {"that earlier installation against two stock kernel lines",
       "sed -i '/^VD_STOCK_KERNEL_RELEASE=/d' etc/verdane/device.env",
       "echo VD_STOCK_KERNEL_RELEASE=again >>/tmp/vd-installer-device.env", nullptr, 118},
      {"a retired component", ": >usr/lib/verdane/select-stock-next", "", nullptr, 120},
      {"the stock interface's boot link",
       "ln -s /usr/lib/systemd/system/xochitl.service "
       "etc/systemd/system/multi-user.target.wants/xochitl.service",
       "", nullptr, 121},
      {"a missing mask", "rm etc/systemd/system/update-engine.service", "", nullptr, 122},
      {"an enabled unit's link missing",
       "rm etc/systemd/system/multi-user.target.wants/verdane-android.service", "", nullptr, 123},
      {"a required path missing", "", "",
       [](auto& s) { s.required_paths.push_back("usr/lib/verdane/absent"); }, 124},
      {"a loosely permitted etc", "chmod 700 etc", "", nullptr, 125, "verify_host"},
      {"another runtime root image", "",
       std::string("echo x >>") + kRuntimeDir + "/redroid-rootfs.squashfs", nullptr, 125,
       "verify_rootfs"},
      {"another runtime overlay", "",
       std::string("echo x >>") + kRuntimeDir + "/verdane-overlay.squashfs", nullptr, 126,
       "verify_overlay"},
      {"an app-data image with mode 644", "",
       std::string("chmod 644 ") + kRuntimeDir + "/android-data.ext4", nullptr, 127},
      {"an app-data image of another size", "",
       std::string("echo x >>") + kRuntimeDir + "/android-data.ext4", nullptr, 127},
      {"another slot tool", "", "", [](auto& s) { s.slotctl_sha256 = std::string(64, 'b'); }, 128,
       "verify_slot_tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.restore_partition(kInactive, "composed");
    // The script creates the target with a plain mkdir, so a leftover folder would fail the run.
    // Removing the slot tool makes the check for a staged one speak for this run alone.
    b.sh("rm -rf /tmp/vd-installer-target /tmp/vd-slotctl");
    if (!c.edit.empty()) b.edit_partition(kInactive, c.edit);
    place_runtime(b, k.kit);
    place_manifests(b, k.kit.file_manifest, k.kit.permission_manifest);
    b.place(std::string(core::kDeviceEnvPath), env, "0600");
    // Comes after the files are placed, because these commands change the placed copies.
    if (!c.tablet.empty()) b.sh(c.tablet);
    auto step = good;
    if (c.change) c.change(step);
    const std::string before = b.partition_digest(kInactive);
    // The case is picked out by its name, so the text here must stay the same as in the table.
    auto run = c.name == "a data size that is no number" ? [&] {
      // The renderer writes a number; a hand-made command shows the script's own check.
      auto transport = core::render_step_transport(step, sd);
      std::string command = transport->as<core::transports::Exec>()->command;
      // The number is looked for with its quotes and surrounding spaces, so a size of 4096 matches
      // " '4096' " and not part of a longer argument. The last match is replaced. If there were
      // none, replace would throw rather than let an unchanged command run.
      const std::string size = " '" + std::to_string(step.data_bytes) + "' ";
      command.replace(command.rfind(size), size.size(), " '12x' ");
      // The shell reads the command from its standard input, so it gets a closing newline.
      return *b.bench().run_on_tablet("sh -s", command + "\n");
    }()
                                                         : b.run_step(step);
    EXPECT_EQ(run.exit_status, c.status) << run.stderr_text;
    EXPECT_EQ(has_line(run.stdout_text, "VDINSTALLER_ANDROID_INSTALL_VERIFIED"), c.status == 0);
    if (!c.stage_before.empty()) {
      // The text from the last stage line to the end must be that line alone, so the run stopped
      // in this stage and printed nothing more.
      EXPECT_EQ(run.stdout_text.substr(run.stdout_text.rfind("VDINSTALLER_STAGE=")),
                "VDINSTALLER_STAGE=" + c.stage_before + "\n");
    }
    // Holds for passing and failing runs alike: the check may read the partition but not change
    // it.
    EXPECT_EQ(b.partition_digest(kInactive), before);
    EXPECT_EQ(mounted_targets(b), "0\n");
    if (!c.before_mount) {
      EXPECT_EQ(b.sh("[ -e /tmp/vd-installer-target ] || echo removed"), "removed\n");
    }
    // The slot tool is staged only by a run that passed every check.
    EXPECT_EQ(b.sh("[ -e /tmp/vd-slotctl ] && echo staged || true"),
              c.status == 0 ? "staged\n" : "");
  }

  // A slot tool that is a symbolic link to a matching file, with manifests that do not list it.
  b.restore_partition(kInactive, "composed");
  // This case stands outside the loop, so it has to do the same cleaning up itself.
  b.sh("rm -rf /tmp/vd-installer-target /tmp/vd-slotctl");
  // The link leads to the real tool, so a digest taken through it would match. Just a check of the
  // file type can refuse it.
  b.edit_partition(kInactive,
                   "mv usr/sbin/vd-slotctl usr/sbin/vd-slotctl.real && "
                   "ln -s vd-slotctl.real usr/sbin/vd-slotctl");
  // Drops the manifest lines that name the tool. With them in place, the link could be refused by
  // the earlier manifest checks, and the slot tool's own check would not be reached.
  auto without_tool = [](const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("usr/sbin/vd-slotctl") == std::string::npos) out += line + "\n";
    }
    return out;
  };
  place_runtime(b, k.kit);
  place_manifests(b, without_tool(k.kit.file_manifest), without_tool(k.kit.permission_manifest));
  b.place(std::string(core::kDeviceEnvPath), env, "0600");
  // The step is the unchanged one with the right digest, so 128 is due to the link and not to the
  // content.
  auto run = b.run_step(good);
  EXPECT_EQ(run.exit_status, 128) << run.stderr_text;
  EXPECT_EQ(b.sh("[ -e /tmp/vd-slotctl ] && echo staged || true"), "");
}

}  // namespace
}  // namespace vd::script_bench
