// Runs the embedded inventory script under BusyBox against fake tablets: a chroot with a fake
// /proc and /sys, in a private mount namespace, and a real ext4 loop device for the inactive slot.

#include "device/inventory_script.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "facts/device_facts.hpp"
#include "facts/device_identity.hpp"
#include "facts/inventory.hpp"
#include "facts/runtime_commands.hpp"
#include "host/digest.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using core::DeviceFacts;
using core::Slot;

// Used on the host to list applets and copied into each fake tablet as its shell and tools.
constexpr const char* kBusybox = "/bin/busybox";

// What one run left behind. The status stays at -1 when the harness itself failed. `probe_mounts`
// and `tmp_left` are raw text gathered after the script ended, to show whether it cleaned up: a
// count such as "0\n" and a listing of `/tmp`.
struct ScriptRun {
  int status = -1;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t home_free_bytes = 0;
  std::string probe_mounts;
  std::string tmp_left;
};

// Returns standard output without its trailing newlines. The exit status is not looked at, so a
// command that fails without output gives an empty string, which the caller has to check.
std::string run_capture(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

void mkdirs(const fs::path& p) { fs::create_directories(p); }

// Creates missing parent folders and then sets the mode explicitly, so the result does not depend
// on the umask of the test process.
void put(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  mkdirs(path.parent_path());
  testing::write_file(path, content);
  fs::permissions(path, mode);
}

// The audited commands that the chroot offers: BusyBox applets (its shell finds them without
// links) and the stub files a scenario adds.
std::vector<std::string> audited_commands_present(const std::vector<std::string>& stubs) {
  // The newlines around the list and around each name make the search match whole lines. Without
  // them a short name such as `cat` would also be found inside `zcat`.
  const std::string applets = "\n" + run_capture(std::string(kBusybox) + " --list") + "\n";
  std::vector<std::string> present;
  // Walking the audited list, and not the applets or stubs, keeps the result in the audited order,
  // and the facts are compared in that order. A stub outside the audited list is ignored.
  for (const std::string_view view : core::AUDITED_RUNTIME_COMMANDS) {
    const std::string name(view);
    const bool applet = applets.find("\n" + name + "\n") != std::string::npos;
    const bool stub = std::find(stubs.begin(), stubs.end(), name) != stubs.end();
    if (applet || stub) present.push_back(name);
  }
  return present;
}

// One fake tablet. Its defaults are a stock Paper Pro running from slot b.
struct Tablet {
  // Device tree strings end in a NUL byte, and `compatible` has one between its entries too. The
  // explicit lengths keep those bytes, which a plain literal would cut off: 18 letters and a NUL
  // make 19.
  std::string model = std::string("reMarkable Ferrari\0", 19);
  std::string compatible = std::string("remarkable,ferrari\0fsl,imx8mm\0", 30);
  std::string os_release = "NAME=Codex\nIMG_VERSION=\"3.20.0.92\"\nIMG_VERSION=3.0\n";
  std::string quill = "display library bytes";
  // Running and selected slot come from separate files with different spellings: `root_part` names
  // the slot by letter, while `boot_part` uses 1 for a and 2 for b. A scenario that moves to the
  // other slot has to change both, along with the mount source and its numbers.
  std::string root_part = "b\n";
  std::string boot_part = "2\n";
  std::string mount_source = "/dev/mmcblk0p3";
  std::string root_options = "rw,relatime";
  std::string cmdline = "console=ttymxc0,115200 rootwait";
  std::string root_numbers = "179:3";  // the mount of "/" in the mount table
  bool mount_p2 = false;
  // No value means that the file is absent, and an empty string means that it exists but is empty.
  // The trailing newline is part of the hashed content, so the expected serial hash includes it.
  std::optional<std::string> cid = std::string("150100424a5444345207b2bd3e4d8b00\n");
  std::string roota_errcnt = "0\n", rootb_errcnt = "1\n", swu_status = "0\n", swu_applied = "1\n",
              boot_flow = "regular\n", secboot = "unlocked\n";
  // Sizes in sectors of 512 bytes. They differ by one sector, 3500146688 against 3500147200 bytes,
  // so swapped slots would be noticed.
  std::uint64_t p2_sectors = 6836224, p3_sectors = 6836225;
  // Power supplies by folder name: type, capacity, status.
  std::map<std::string, std::vector<std::string>> supplies = {
      {"max77818-charger", {"USB", "", ""}}, {"max77818_battery", {"Battery", "80", "Charging"}}};
  std::string settings = "[General]\nAutoUpdate=true\n";
  bool masked = false;
  bool android_running = false;
  bool xovi_autostart = false, xovi_kill_switch = false;
  std::vector<std::string> stubs;
  // Android app-data images by channel: size, mode.
  std::vector<std::tuple<std::string, std::uint64_t, unsigned>> data_images;
  bool root_part_missing = false;
  // A real ext4 root for the inactive slot, when set (files relative to its root).
  std::optional<std::map<std::string, std::pair<std::string, unsigned>>> inactive_root;
};

// Builds a fake tablet on disk, runs the script inside it and collects the outcome. `run` does the
// whole sequence and may be called several times in one test. Loop devices made on the way are
// kept until `TearDown`, because they belong to the kernel and not to the private mount namespace
// that ends with each run.
class InventoryScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root (private mount namespace, chroot, loop devices)";
    if (!fs::exists(kBusybox)) GTEST_SKIP() << "needs busybox-static at /bin/busybox";
  }
  void TearDown() override {
    // Runs before the temporary folder is removed, so the backing images still exist while their
    // devices are detached. A leftover device is reported as a failure because it would stay on
    // the host after the test.
    for (const std::string& device : loop_devices_) {
      if (std::system(("losetup -d " + device).c_str()) != 0)
        ADD_FAILURE() << "cannot detach " << device;
    }
  }

  // Each run builds its tablet in a folder of its own.
  ScriptRun run(const Tablet& t) {
    // The counter gives each run a new folder, so nothing from an earlier tablet can leak into the
    // next. `dir_` must be set before `mount_inactive_numbers` is called, since that method builds
    // its image there.
    dir_ = base_.path() / ("run-" + std::to_string(++runs_));
    mkdirs(dir_);
    const fs::path root = dir_ / "root";
    const fs::path staging = dir_ / "home-staging";
    const fs::path out = dir_ / "out";
    for (const char* d : {"bin", "dev", "proc/self", "tmp", "home", "etc", "usr/bin", "run"}) {
      mkdirs(root / d);
    }
    mkdirs(out);
    fs::permissions(root / "tmp", fs::perms(01777));
    fs::copy_file(kBusybox, root / "bin/busybox");
    fs::create_symlink("busybox", root / "bin/sh");
    // BusyBox's shell runs its applets through this link.
    fs::create_symlink("/bin/busybox", root / "proc/self/exe");

    std::string nodes = "null c 1 3\n";
    // These numbers are needed in three places that have to agree: the device node, the mount
    // table and the `dev` file under `/sys/class/block`. They are settled first because a real
    // loop device gets its number when it is attached.
    const std::string p2_numbers = mount_inactive_numbers(t);
    nodes += "mmcblk0p2 b " + majmin_words(p2_numbers) + "\n";
    nodes += "mmcblk0p3 b 179 3\n";

    // One line in the format of `/proc/self/mountinfo`: mount id, parent id, device numbers, root,
    // mount point and options, then the file system type and source after the dash.
    std::string mountinfo = "22 1 " + t.root_numbers + " / / " + t.root_options +
                            " shared:1 - ext4 " + t.mount_source + " rw\n";
    mountinfo += "23 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs devtmpfs rw,mode=755\n";
    if (t.mount_p2) {
      mountinfo +=
          "31 22 " + p2_numbers + " / /mnt/other ro,relatime shared:3 - ext4 /dev/mmcblk0p2 ro\n";
    }
    mountinfo += "30 22 179:5 / /home rw,relatime shared:9 - ext4 /dev/mmcblk0p5 rw\n";
    put(root / "proc/self/mountinfo", mountinfo);
    put(root / "proc/cmdline", t.cmdline + "\n");
    // What df looks up the mount of /home in.
    put(root / "proc/mounts",
        t.mount_source + " / ext4 " + t.root_options + " 0 0\ntmpfs /home tmpfs rw 0 0\n");
    put(root / "proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n");

    const fs::path lpgpr = root / "sys/devices/platform/lpgpr";
    if (!t.root_part_missing) put(lpgpr / "root_part", t.root_part);
    put(lpgpr / "roota_errcnt", t.roota_errcnt);
    put(lpgpr / "rootb_errcnt", t.rootb_errcnt);
    put(lpgpr / "swu_status", t.swu_status);
    put(lpgpr / "swu_applied", t.swu_applied);
    put(lpgpr / "boot_flow", t.boot_flow);
    put(lpgpr / "secboot", t.secboot);
    // A second platform folder that holds no slot files. The expected `lpgpr_dir` is still the
    // folder above.
    put(root / "sys/devices/platform/soc/other/value", "x\n");
    put(root / "sys/firmware/devicetree/base/model", t.model);
    put(root / "sys/firmware/devicetree/base/compatible", t.compatible);
    const fs::path block = root / "sys/class/block";
    put(block / "mmcblk0p2/dev", p2_numbers + "\n");
    // Fixed at 179:3, while the mount table uses `root_numbers`. A scenario that changes
    // `root_numbers` alone therefore makes the root mount and its partition disagree.
    put(block / "mmcblk0p3/dev", "179:3\n");
    put(block / "mmcblk0p2/size", std::to_string(t.p2_sectors) + "\n");
    put(block / "mmcblk0p3/size", std::to_string(t.p3_sectors) + "\n");
    put(block / "mmcblk0/device/boot_part", t.boot_part);
    if (t.cid) put(block / "mmcblk0/device/cid", *t.cid);
    mkdirs(root / "sys/class/power_supply");
    // An empty capacity or status leaves that file out, as for a charger that has no charge level
    // of its own.
    for (const auto& [name, values] : t.supplies) {
      const fs::path s = root / "sys/class/power_supply" / name;
      put(s / "type", values[0] + "\n");
      if (!values[1].empty()) put(s / "capacity", values[1] + "\n");
      if (!values[2].empty()) put(s / "status", values[2] + "\n");
    }

    put(root / "etc/os-release", t.os_release);
    put(root / "usr/lib/plugins/scenegraph/libqsgepaper.so", t.quill);
    mkdirs(root / "run/systemd/system");
    for (const char* unit :
         {"update-engine.service", "swupdate.service", "swupdate.socket", "rm-apply-ota.service"}) {
      if (t.masked) fs::create_symlink("/dev/null", root / "run/systemd/system" / unit);
    }
    // A tablet that is not masked still has one of the four units linked to `/dev/null`. Just the
    // scenario with all four linked expects the updater to be reported as masked, so this guards
    // against taking a partial mask for a full one.
    if (!t.masked) fs::create_symlink("/dev/null", root / "run/systemd/system/swupdate.service");
    if (t.android_running) mkdirs(root / "usr/lib/verdane");
    if (t.xovi_autostart) put(root / "etc/systemd/system/xovi-boot.service", "[Unit]\n");
    for (const std::string& stub : t.stubs) {
      put(root / "usr/bin" / stub, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    }

    // The harness mounts a tmpfs over `/home`, which would hide files written there directly. They
    // are collected here and copied in after the mount.
    mkdirs(staging / "root");
    put(staging / "root/.config/remarkable/xochitl.conf", t.settings);
    if (t.xovi_kill_switch) put(staging / "root/.xovi-boot/disable", "");
    for (const auto& [channel, size, mode] : t.data_images) {
      const fs::path image = staging / "root/.local/share/verdane" / channel / "android-data.ext4";
      put(image, "", fs::perms(mode));
      // Sets the length without writing data, since the scenarios give just a size and a mode for
      // these images.
      fs::resize_file(image, size);
    }

    const fs::path script = dir_ / "inventory.sh";
    testing::write_file(script, std::string(INVENTORY_SCRIPT));
    testing::write_file(dir_ / "nodes", nodes);
    const fs::path harness = dir_ / "harness.sh";
    // Under `set -eu` a failed setup step ends the harness with an error, while the script's own
    // exit code is caught and written to a file, so the two kinds of failure stay apart. The
    // checks after the chroot run in the same mount namespace, where a probe mount that was left
    // behind is still visible. `grep -c` exits with 1 when it counts zero, the good case here,
    // hence its `|| true`.
    testing::write_file(harness, R"(set -eu
root=$1 out=$2 script=$3 staging=$4 nodes=$5
mount -t tmpfs -o size=16m,mode=755 tmpfs "$root/home"
cp -a "$staging/." "$root/home/"
mount -t tmpfs -o mode=755 tmpfs "$root/dev"
while read -r name kind major minor; do mknod "$root/dev/$name" "$kind" "$major" "$minor"; done <"$nodes"
status=0
chroot "$root" /bin/busybox env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/busybox sh -s \
  <"$script" >"$out/stdout" 2>"$out/stderr" || status=$?
echo "$status" >"$out/status"
stat -f -c '%a %S' "$root/home" >"$out/home"
grep -c vd-installer-inactive-probe /proc/self/mountinfo >"$out/probe_mounts" || true
ls -A "$root/tmp" >"$out/tmp_left"
)");
    const std::string command = "unshare --mount --propagation private -- sh " + harness.string() +
                                " " + root.string() + " " + out.string() + " " + script.string() +
                                " " + staging.string() + " " + (dir_ / "nodes").string();
    ScriptRun r;
    // A failure here means that the fake tablet could not be set up, so the run is returned with
    // its defaults and no output file is read.
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "harness failed";
      return r;
    }
    r.status = std::stoi(testing::read_file(out / "status"));
    r.stdout_text = testing::read_file(out / "stdout");
    r.stderr_text = testing::read_file(out / "stderr");
    const std::string home = testing::read_file(out / "home");
    std::uint64_t blocks = 0, size = 0;
    std::sscanf(home.c_str(), "%lu %lu", &blocks, &size);
    // Free space is the number of available blocks times the block size: 4000 blocks of 4096 bytes
    // would give 16384000. It is measured on the mounted tmpfs after the script ran, because the
    // amount depends on the files copied in and cannot be written down in advance.
    r.home_free_bytes = blocks * size;
    r.probe_mounts = testing::read_file(out / "probe_mounts");
    r.tmp_left = testing::read_file(out / "tmp_left");
    return r;
  }

  // The device numbers that slot a's partition shows: a real loop device when the scenario has
  // an inactive root image, else a number nothing uses.
  std::string mount_inactive_numbers(const Tablet& t) {
    if (!t.inactive_root) return "179:2";
    const fs::path tree = dir_ / "inactive-tree";
    for (const auto& [path, content_mode] : *t.inactive_root) {
      put(tree / path, content_mode.first, fs::perms(content_mode.second));
    }
    const fs::path image = dir_ / "inactive.ext4";
    // `-d` fills the new file system from the folder while creating it, so the image never has to
    // be mounted to receive its files.
    if (std::system(
            ("mkfs.ext4 -q -F -d " + tree.string() + " " + image.string() + " 16M >/dev/null 2>&1")
                .c_str()) != 0) {
      ADD_FAILURE() << "mkfs.ext4 failed";
      return "179:2";
    }
    const std::string device = run_capture("losetup -f --show --read-only " + image.string());
    // Recorded before the checks below, so that the device is detached even when one of them
    // fails.
    if (!device.empty()) loop_devices_.push_back(device);
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0) {
      ADD_FAILURE() << "no loop device";
      return "179:2";
    }
    // A first loop device, for example, gives "7:0", which `majmin_words` then turns into the "7
    // 0" that the harness passes to `mknod`.
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }

  // The text must contain a colon, as both the fallback and the loop device form do.
  static std::string majmin_words(const std::string& numbers) {
    std::string words = numbers;
    words[words.find(':')] = ' ';
    return words;
  }

  testing::TempDir base_;
  fs::path dir_;
  int runs_ = 0;
  std::vector<std::string> loop_devices_;
};

// A chroot shares the kernel of the host, so the script sees the release of the machine that runs
// the test.
std::string kernel_release() {
  struct utsname u {};
  ::uname(&u);
  return u.release;
}

// What the default fake Paper Pro must read as.
DeviceFacts ferrari_expected(const ScriptRun& run, const std::vector<std::string>& stubs) {
  // Written out by hand from the defaults of `Tablet` and not computed from it, so a misreading
  // cannot hide on both sides. Free space, kernel release and commands depend on the host and are
  // taken from the run or looked up. Scenarios adjust just the fields they affect; changing a
  // default in `Tablet` means changing it here as well.
  DeviceFacts f;
  f.model = "reMarkable Ferrari";
  // The NUL bytes are dropped without a separator, so the two entries run together.
  f.compatible = "remarkable,ferrarifsl,imx8mm";
  f.os_version = "3.20.0.92";
  f.kernel_release = kernel_release();
  f.quill_library_sha256 = sha256_hex("display library bytes");
  f.root_source = "/dev/mmcblk0p3";
  f.root_read_only = false;
  f.mmc_device = "/dev/mmcblk0";
  f.serial_hash = sha256_hex("150100424a5444345207b2bd3e4d8b00\n");
  f.running_slot = Slot::B;
  f.selected_slot = Slot::B;
  f.root_a_errors = 0;
  f.root_b_errors = 1;
  f.swu_status = 0;
  f.swu_applied = 1;
  f.boot_flow = "regular";
  f.secure_boot_unlocked = true;
  f.battery_percent = 80;
  f.battery_charging = true;
  f.home_free_bytes = run.home_free_bytes;
  f.root_a_bytes = 6836224ull * 512;
  f.root_b_bytes = 6836225ull * 512;
  f.root_a_mounted = false;
  f.root_b_mounted = true;
  f.auto_update_enabled = true;
  f.runtime_commands = audited_commands_present(stubs);
  f.lpgpr_dir = "/sys/devices/platform/lpgpr";
  return f;
}

// Checks the run before its content: exit code, silent error output, no leftover mount or
// temporary file, and the exact number of output lines. A new line in the script's output
// therefore needs a new count here.
void expect_facts(const ScriptRun& run, const DeviceFacts& expected) {
  ASSERT_EQ(run.status, 0) << run.stderr_text.substr(
                                  run.stderr_text.size() > 1500 ? run.stderr_text.size() - 1500 : 0)
                           << run.stdout_text;
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_EQ(run.probe_mounts, "0\n");
  EXPECT_EQ(run.tmp_left, "");
  EXPECT_NE(run.home_free_bytes, 0u);
  int lines = 0;
  for (char c : run.stdout_text) lines += c == '\n';
  EXPECT_EQ(lines, 41);
  auto parsed = core::parse_inventory(run.stdout_text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().joined() << "\n" << run.stdout_text;
  // Both sides go through the same JSON form, so a difference is reported by field name and one
  // run can show several of them.
  const json::Ordered got = core::device_facts_json_value(*parsed);
  const json::Ordered want = core::device_facts_json_value(expected);
  for (const auto& item : want.items()) {
    EXPECT_EQ(got.at(item.key()), item.value()) << "field " << item.key();
  }
}

TEST_F(InventoryScript, ReadsAStockPaperPro) {
  Tablet t;
  // Within `[General]` the last value counts, giving false. The later true belongs to another
  // section and must not be picked up.
  t.settings = "[General]\nAutoUpdate=true\nAutoUpdate=false\n[Other]\nAutoUpdate=true\n";
  t.stubs = {"systemctl", "busctl"};
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, t.stubs);
  want.auto_update_enabled = false;
  expect_facts(r, want);
  auto parsed = core::parse_inventory(r.stdout_text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(core::device_family(*parsed), "ferrari");
  EXPECT_TRUE(core::same_device_identity(*parsed, want));
}

TEST_F(InventoryScript, ReadsAPaperProMoveWithGuardsAndReusableData) {
  Tablet t;
  t.model = std::string("reMarkable Chiappa\0", 19);
  t.compatible = std::string("remarkable,chiappa\0fsl,imx93\0", 29);
  t.root_part = "a\n";
  t.boot_part = "1\n";
  t.mount_source = "/dev/mmcblk0p2";
  t.root_numbers = "179:2";
  t.secboot = "locked\n";
  t.masked = true;
  t.xovi_autostart = true;
  t.xovi_kill_switch = true;
  t.settings = "[General]\nAutoUpdate=false\n[Other]\nAutoUpdate=true\n";
  // Three candidates of which `alpha` is expected. `0-first` comes first by name but has a
  // different mode and size from the others, and `beta` is listed before `alpha` here, so neither
  // the plain first name nor the order of creation gives the right answer.
  t.data_images = {{"0-first", 1024, 0644}, {"beta", 8192, 0600}, {"alpha", 4096, 0600}};
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, {});
  want.model = "reMarkable Chiappa";
  want.compatible = "remarkable,chiappafsl,imx93";
  want.root_source = "/dev/mmcblk0p2";
  want.running_slot = Slot::A;
  want.selected_slot = Slot::A;
  want.secure_boot_unlocked = false;
  want.root_a_mounted = true;
  want.root_b_mounted = false;
  want.updater_runtime_masked = true;
  want.xovi_autostart_present = true;
  want.xovi_kill_switch = true;
  want.auto_update_enabled = false;
  want.reusable_android_data_channel = "alpha";
  want.reusable_android_data_bytes = 4096;
  expect_facts(r, want);
  auto parsed = core::parse_inventory(r.stdout_text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(core::device_family(*parsed), "chiappa");
}

TEST_F(InventoryScript, ReadsAnUnknownModelWithoutBatteryOrSettings) {
  Tablet t;
  t.model = std::string("reMarkable 2.0\0", 15);
  t.compatible = std::string("remarkable,zero-sugar\0", 22);
  t.supplies = {{"usb", {"USB", "", ""}}};
  // Without an `AutoUpdate` entry the expectation keeps its true: a missing setting reads as
  // updates being enabled.
  t.settings = "";
  t.android_running = true;
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, {});
  want.model = "reMarkable 2.0";
  want.compatible = "remarkable,zero-sugar";
  want.battery_percent = 0;
  want.battery_charging = false;
  want.android_running = true;
  expect_facts(r, want);
  // A charge of 0 that is not charging could also come from an empty battery. The raw output is
  // checked to show that the script reported the status as unknown.
  EXPECT_NE(r.stdout_text.find("\nbattery_status=Unknown\n"), std::string::npos);
  auto parsed = core::parse_inventory(r.stdout_text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(core::device_family(*parsed), std::nullopt);
}

TEST_F(InventoryScript, ReadsAReadOnlyRootFromTheKernelCommandLine) {
  Tablet t;
  t.root_options = "ro,relatime";
  // `/dev/root` does not name a partition, so the script has to turn to the kernel command line.
  // Of its three `root=` entries the last one counts, `/dev/mmcblk0p3`. The `rw` there does not
  // matter: read-only is taken from the options of the actual mount.
  t.mount_source = "/dev/root";
  t.cmdline = "root=/dev/sda1 console=ttymxc0 root=/dev/mmcblk0p2 rootwait root=/dev/mmcblk0p3 rw";
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, {});
  want.root_read_only = true;
  expect_facts(r, want);
}

TEST_F(InventoryScript, ReadsALowBattery) {
  Tablet t;
  // The mains supply has a capacity of 100 but is not a battery. Of the two batteries the first by
  // name is expected, so the result is 4 and discharging, not 90 and charging.
  t.supplies = {{"ac", {"Mains", "100", "Full"}},
                {"battery", {"Battery", "4", "Discharging"}},
                {"battery2", {"Battery", "90", "Charging"}}};
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, {});
  want.battery_percent = 4;
  want.battery_charging = false;
  expect_facts(r, want);
}

TEST_F(InventoryScript, IdentifiesAndroidOnTheInactiveSlotWithoutTrustingIt) {
  Tablet t;
  // The settings file mixes usable and unusable lines, and the last usable one for each name
  // counts: `'stable'` replaces `beta`, while `b trailing` does not replace `'a'`. A double-quoted
  // value and a line with `export` are not taken. Both the `$(touch ...)` value and the
  // acknowledgement program would create `/tmp/pwned` if they were executed, and `expect_facts`
  // would then find `/tmp` not empty.
  t.inactive_root = std::map<std::string, std::pair<std::string, unsigned>>{
      {"etc/verdane/device.env",
       {"VERDANE_RUNTIME_CHANNEL=beta\n"
        "VERDANE_RUNTIME_CHANNEL='stable'\n"
        "VERDANE_RELEASE_ID=\"double-quoted\"\n"
        "VD_STOCK_SLOT=b\n"
        "VERDANE_SLOT='a'\n"
        "VERDANE_SLOT=b trailing\n"
        "VD_DEVICE_FAMILY=ferrari\n"
        "VD_DEVICE_FAMILY=$(touch /tmp/pwned)\n"
        "export VD_STOCK_SLOT=a\n",
        0644}},
      {"etc/os-release", {"IMG_VERSION=\"3.18.1.1\"\nIMG_VERSION=\"3.20.0.92\"\n", 0644}},
      {"usr/lib/plugins/scenegraph/libqsgepaper.so", {"inactive display library", 0644}},
      {"boot/fitImage.ahab", {"kernel", 0644}},
      {"usr/bin/runc", {"#!/bin/sh\n", 0755}},
      {"usr/lib/verdane/ack-android-boot", {"#!/bin/sh\ntouch /tmp/pwned\n", 0755}},
  };
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, {});
  want.inactive_android_present = true;
  want.inactive_android_os_version = "3.20.0.92";
  want.inactive_android_quill_sha256 = sha256_hex("inactive display library");
  want.inactive_android_runtime_channel = "stable";
  // The release id is given just in double quotes, so the installation still counts as present but
  // its id stays empty.
  want.inactive_android_release_id = "";
  want.inactive_android_stock_slot = Slot::B;
  want.inactive_android_slot = Slot::A;
  want.inactive_android_device_family = "ferrari";
  expect_facts(r, want);
}

TEST_F(InventoryScript, KeepsTheDefaultsForAnIncompleteInstallation) {
  const std::map<std::string, std::pair<std::string, unsigned>> incomplete = {
      {"etc/verdane/device.env", {"VERDANE_SLOT=a\n", 0644}},
      {"etc/os-release", {"IMG_VERSION=1\n", 0644}},
      {"usr/lib/plugins/scenegraph/libqsgepaper.so", {"x", 0644}},
      {"boot/fitImage", {"kernel", 0644}},
      {"usr/bin/runc", {"#!/bin/sh\n", 0644}},  // not executable
      {"usr/lib/verdane/ack-android-boot", {"#!/bin/sh\n", 0755}},
  };
  Tablet t;
  t.inactive_root = incomplete;
  const ScriptRun r = run(t);
  // Exactly the facts of a tablet without an inactive image: a partial installation must not leave
  // single fields filled in, such as its slot or version.
  expect_facts(r, ferrari_expected(r, {}));
}

TEST_F(InventoryScript, ReportsAMountedInactiveRootWithoutProbingIt) {
  Tablet t;
  // This adds the partition to the mount table and nothing else. The expected facts differ from
  // the stock tablet in one field, so nothing is reported about the content of the inactive slot.
  t.mount_p2 = true;
  const ScriptRun r = run(t);
  DeviceFacts want = ferrari_expected(r, {});
  want.root_a_mounted = true;
  expect_facts(r, want);
}

TEST_F(InventoryScript, GivesNoIdentityWhenTheRegisterCannotBeRead) {
  // The first value leaves the file out and the second creates it empty. Both have to give an
  // empty hash; hashing the missing bytes would produce a proper-looking digest shared by all such
  // tablets.
  for (const std::optional<std::string>& cid :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    Tablet t;
    t.cid = cid;
    const ScriptRun r = run(t);
    DeviceFacts want = ferrari_expected(r, {});
    want.serial_hash = "";
    expect_facts(r, want);
    auto parsed = core::parse_inventory(r.stdout_text);
    ASSERT_TRUE(parsed.ok());
    // Another tablet of the same model would read exactly the same: it must not pass for this one.
    EXPECT_FALSE(core::same_device_identity(*parsed, *parsed));
  }
}

TEST_F(InventoryScript, RefusesRootsAndSlotFilesItCannotUse) {
  // `prints_nothing` set to false means that the output is not checked, not that it must have
  // content. A null `parse_message` skips the parser, which makes sense just for a script that
  // ended with success.
  struct Case {
    const char* what;
    std::function<void(Tablet&)> change;
    int status;
    bool prints_nothing;
    const char* parse_message;
  } cases[] = {
      {"root not on the eMMC",
       [](Tablet& t) {
         // The command line mentions an eMMC partition first, but its last `root=` agrees with the
         // mount on `/dev/sda2`. Accepting the earlier entry would report a root that is not in
         // use.
         t.mount_source = "/dev/sda2";
         t.cmdline = "root=/dev/mmcblk0p2 console=ttymxc0 root=/dev/sda2";
       },
       31, true, nullptr},
      {"running-slot file neither a nor b", [](Tablet& t) { t.root_part = "c\n"; }, 32, false,
       nullptr},
      {"no running-slot file", [](Tablet& t) { t.root_part_missing = true; }, 1, true, nullptr},
      {"boot selection unknown", [](Tablet& t) { t.boot_part = "0\n"; }, 0, false,
       "selected slot is neither a nor b"},
      {"device numbers differ", [](Tablet& t) { t.root_numbers = "179:9"; }, 1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tablet t;
    c.change(t);
    const ScriptRun r = run(t);
    EXPECT_EQ(r.status, c.status) << r.stderr_text;
    if (c.prints_nothing) {
      EXPECT_EQ(r.stdout_text, "");
    }
    if (c.parse_message) {
      auto parsed = core::parse_inventory(r.stdout_text);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().joined(), c.parse_message);
    }
    // The clean-up has to hold on the early exits too, whichever check ended the script.
    EXPECT_EQ(r.tmp_left, "");
    EXPECT_EQ(r.probe_mounts, "0\n");
  }
}

}  // namespace
}  // namespace vd::runtime
