// The rendered return-to-stock script under dash and BusyBox sh against a fake tablet: real ext4
// stock roots on loop devices, the slot tool, device.env and systemctl as recording stubs, all in
// a private mount namespace (root only).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "device/link_fixtures.hpp"
#include "facts/fact_samples.hpp"
#include "host/digest.hpp"
#include "recovery/stock_return.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vd::testing::read_file;
using vd::testing::write_file;

const fs::path kFx = "/tmp/fx";

// The command's standard output without its final line feeds.
std::string sh(const std::string& command) {
  std::string out = vd::testing::shell_output(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void executable(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A stock root as an ext4 image on a loop device; `extra` changes the tree first.
std::string stock_root(const std::string& name, const std::string& extra) {
  const fs::path tree = kFx / name;
  fs::create_directories(tree / "etc");
  fs::create_directories(tree / "boot");
  fs::create_directories(tree / "usr/lib/modules/6.1.55-imx");
  fs::create_directories(tree / "usr/lib/plugins/scenegraph");
  write_file(tree / "etc/os-release", "NAME=Codex\nIMG_VERSION=\"3.28.0.172\"\n");
  write_file(tree / "boot/fitImage", "kernel");
  write_file(tree / "usr/lib/plugins/scenegraph/libqsgepaper.so", "quill");
  if (!extra.empty()) sh("cd " + tree.string() + " && " + extra);
  const std::string image = (kFx / (name + ".img")).string();
  sh("mkfs.ext4 -q -F -d " + tree.string() + " " + image + " 8M 2>&1");
  return sh("losetup -f --show " + image);
}

struct Run {
  int status = -1;
  std::string out, err;
};

// Stock roots that differ from a good one, each by the change made to its tree.
struct RootChange {
  const char* name;
  const char* change;
};
constexpr const char* kTwoModules = "two module folders";
const RootChange kTwoModulesRoot = {kTwoModules, "mkdir usr/lib/modules/6.1.56-imx"};
// The Android host's folder in any form marks a root that is not stock.
const RootChange kNotStock[] = {
    {"verdane folder", "mkdir usr/lib/verdane && touch usr/lib/verdane/ack-android-boot"},
    {"verdane file", "touch usr/lib/verdane"},
    {"verdane link to a folder", "ln -s ../../etc usr/lib/verdane"},
    {"verdane dangling link", "ln -s missing usr/lib/verdane"},
};

class FakeTablet {
 public:
  // Called inside the private mount namespace.
  std::string build() {
    if (sh("mount -t tmpfs tmpfs /tmp && echo ok") != "ok") return "cannot mount /tmp";
    fs::create_directories(kFx / "bin");
    fs::create_directories(kFx / "lpgpr");
    for (const char* layer : {"etc", "sbin"}) {
      fs::create_directories(kFx / "up" / layer);
      fs::create_directories(kFx / "work" / layer);
    }
    if (sh("mount -t overlay overlay -o lowerdir=/etc,upperdir=/tmp/fx/up/etc,workdir=/tmp/fx/work/"
           "etc /etc && mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir=/tmp/fx/up/sbin,"
           "workdir=/tmp/fx/work/sbin /usr/sbin && echo ok") != "ok") {
      return "cannot overlay /etc and /usr/sbin";
    }
    roots_[""] = stock_root("stock", "");
    std::vector<RootChange> changed(std::begin(kNotStock), std::end(kNotStock));
    changed.push_back(kTwoModulesRoot);
    for (std::size_t i = 0; i < changed.size(); ++i) {
      roots_[changed[i].name] = stock_root("stock" + std::to_string(i), changed[i].change);
    }
    for (const auto& [name, loop] : roots_) {
      if (loop.empty()) return "no loop device";
    }
    executable(kFx / "bin/systemctl",
               "#!/bin/sh\necho \"$*\" >> /tmp/fx/systemctl.log\n"
               "case \"$*\" in\n"
               "  '-q is-active verdane-container.service') exit 0 ;;\n"
               "  '--no-block reboot') exit \"$(cat /tmp/fx/reboot_status)\" ;;\n"
               "  is-system-running) echo running ;;\n"
               "esac\nexit 0\n");
    executable("/usr/sbin/vd-slotctl", "#!/bin/sh\necho \"$*\" >> /tmp/fx/slotctl.log\n");
    write_file("/usr/sbin/vd-slotctl.sha256",
               sha256_hex(read_file("/usr/sbin/vd-slotctl")) + "  /usr/sbin/vd-slotctl\n");
    fs::create_directories("/etc/verdane");
    // Every tool but systemctl, for the missing-tool case under dash.
    fs::create_directories(kFx / "partial");
    for (const char* tool : {"cut", "grep", "mkdir", "mount", "readlink", "rm", "rmdir", "sed",
                             "sha256sum", "sleep", "sync", "tail", "tr", "umount", "cat"}) {
      sh("ln -s \"$(command -v " + std::string(tool) + ")\" /tmp/fx/partial/" + tool);
    }
    return "";
  }
  void teardown() {
    for (const auto& [name, loop] : roots_) {
      if (!loop.empty()) sh("losetup -d " + loop);
    }
  }
  // The tablet as Android left it on slot b, and the installed metadata.
  void reset() {
    write_file(kFx / "lpgpr/root_part", "b\n");
    write_file(kFx / "lpgpr/roota_errcnt", "3\n");
    write_file(kFx / "lpgpr/boot_flow", "fallback\n");
    write_file(kFx / "reboot_status", "0");
    write_file("/etc/verdane/device.env",
               "VERDANE_SLOT=a\nVERDANE_SLOT='b'\nVD_STOCK_SLOT=a\n"
               "VD_STOCK_KERNEL_RELEASE='6.1.55-imx'\n");
    fs::remove(kFx / "slotctl.log");
    fs::remove(kFx / "systemctl.log");
    write_file("/usr/sbin/vd-slotctl.sha256",
               sha256_hex(read_file("/usr/sbin/vd-slotctl")) + "  /usr/sbin/vd-slotctl\n");
  }
  // The script on the stock root of that name (the good one when empty).
  Run run(const std::string& shell, const std::string& root = "", const std::string& path = "") {
    core::DeviceFacts f = core::samples::clean_paper_pro_facts();
    f.running_slot = f.selected_slot = core::Slot::B;
    f.android_running = true;
    f.lpgpr_dir = (kFx / "lpgpr").string();
    f.quill_library_sha256 = sha256_hex("quill");
    auto values = core::stock_return_values(f);
    values->stock_partition = roots_.at(root);
    write_file(kFx / "script.sh", render_stock_return_script(*values, f, 1));
    const std::string search = path.empty() ? "/tmp/fx/bin:/usr/sbin:/usr/bin:/sbin:/bin" : path;
    Run r;
    r.status = std::atoi(sh("PATH=" + search + " " + shell +
                            " -s < /tmp/fx/script.sh > /tmp/fx/out 2> /tmp/fx/err; echo $?")
                             .c_str());
    r.out = read_file(kFx / "out");
    r.err = read_file(kFx / "err");
    return r;
  }
  std::string slotctl_log() {
    return fs::exists(kFx / "slotctl.log") ? read_file(kFx / "slotctl.log") : "";
  }
  std::string systemctl_log() {
    return fs::exists(kFx / "systemctl.log") ? read_file(kFx / "systemctl.log") : "";
  }
  // Nothing mounted from the stock roots and no mount point left.
  bool clean() {
    for (const auto& [name, loop] : roots_) {
      if (sh("grep -c '^" + loop + " ' /proc/mounts") != "0") return false;
    }
    return sh("ls -d /tmp/vd-installer-stock-return.* 2>/dev/null") == "";
  }

 private:
  std::map<std::string, std::string> roots_;  // name -> loop device
};

const char* const kSelect =
    "select --device /dev/mmcblk0 --root-state /tmp/fx/lpgpr/root_part --expected-current b "
    "--target a --execute --confirm ferrari:b->a\n";
const char* const kRestore =
    "restore-running --device /dev/mmcblk0 --root-state /tmp/fx/lpgpr/root_part "
    "--expected-selected a --execute --confirm ferrari:restore-running:a->b\n";

// Each check answers an empty text or what went wrong.
std::string check(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

std::string scenarios(FakeTablet& t, const std::string& shell) {
  std::string problems;
  auto fail = [&](const Run& r, int status, const std::string& stage) {
    return check(r.status == status, shell + " " + stage + ": status " + std::to_string(r.status)) +
           check(r.err == "VDINSTALLER_STOCK_REBOOT_FAILED stage=" + stage +
                              " status=" + std::to_string(status) + "\n",
                 shell + " " + stage + ": stderr " + r.err) +
           check(r.out.find("VDINSTALLER_STOCK_REBOOT_QUEUED") == std::string::npos,
                 shell + " " + stage + ": queued") +
           check(t.clean(), shell + " " + stage + ": left mounted");
  };

  // The slot tool differs from its digest file: nothing mounted, nothing selected.
  t.reset();
  write_file("/usr/sbin/vd-slotctl.sha256", std::string(64, '0') + "  /usr/sbin/vd-slotctl\n");
  Run r = t.run(shell);
  problems += fail(r, 1, "slot-tool") + check(t.slotctl_log().empty(), shell + " digest: selected");
  problems += check(read_file(kFx / "lpgpr/boot_flow") == "fallback\n", shell + " digest: wrote");

  // A tool missing.
  t.reset();
  r = t.run(shell, "", "/tmp/fx/partial");
  problems += fail(r, 80, "prerequisites") + check(t.systemctl_log().empty(), shell + " tools");

  // Two module folders on the stock root: refused before anything is written.
  t.reset();
  r = t.run(shell, kTwoModules);
  problems += fail(r, 81, "stock-kernel") + check(t.slotctl_log().empty(), shell + " modules");
  problems += check(read_file(kFx / "lpgpr/roota_errcnt") == "3\n", shell + " modules: wrote");

  // A root that carries the Android host's folder is not stock, whatever form the folder takes.
  for (const RootChange& c : kNotStock) {
    t.reset();
    r = t.run(shell, c.name);
    const std::string what = shell + " " + c.name;
    problems += fail(r, 1, "stock-identity") + check(t.slotctl_log().empty(), what + ": selected");
    problems += check(read_file(kFx / "lpgpr/boot_flow") == "fallback\n" &&
                          read_file(kFx / "lpgpr/roota_errcnt") == "3\n",
                      what + ": wrote the boot state");
  }

  // The installed metadata names another Android slot.
  t.reset();
  write_file("/etc/verdane/device.env", "VERDANE_SLOT='a'\nVD_STOCK_SLOT='b'\n");
  r = t.run(shell);
  problems += fail(r, 1, "installed-metadata");

  // A refused reboot: the selection and the Android runtime are restored, the watchdog stopped.
  t.reset();
  write_file(kFx / "reboot_status", "1");
  r = t.run(shell);
  problems += fail(r, 82, "request-reboot");
  problems += check(t.slotctl_log() == std::string(kSelect) + kRestore,
                    shell + " refused: slot tool " + t.slotctl_log());
  problems += check(t.systemctl_log() ==
                        "-q is-active verdane-container.service\nstop verdane-container.service\n"
                        "--no-block reboot\nstart verdane-container.service\n",
                    shell + " refused: systemctl " + t.systemctl_log());
  std::this_thread::sleep_for(1500ms);
  problems += check(t.slotctl_log() == std::string(kSelect) + kRestore,
                    shell + " refused: watchdog ran " + t.slotctl_log());

  // Queued: the boot-state files prepared, stock selected, and the watchdog, once the tablet has
  // not restarted in time, restores the running slot's selection.
  t.reset();
  r = t.run(shell);
  problems += check(r.status == 0 && r.out == "VDINSTALLER_STOCK_REBOOT_QUEUED\n" && r.err.empty(),
                    shell + " queued: " + std::to_string(r.status) + " " + r.out + r.err);
  problems += check(read_file(kFx / "lpgpr/boot_flow") == "regular\n", shell + " boot flow");
  problems += check(read_file(kFx / "lpgpr/roota_errcnt") == "0\n", shell + " counter");
  problems += check(t.slotctl_log() == kSelect, shell + " queued: slot tool " + t.slotctl_log());
  problems += check(t.clean(), shell + " queued: left mounted");
  std::this_thread::sleep_for(2500ms);
  problems += check(t.slotctl_log() == std::string(kSelect) + kRestore,
                    shell + " watchdog: " + t.slotctl_log());
  return problems;
}

TEST(StockReturnScriptShells, RefusalsRestoresAndTheQueuedRebootUnderDashAndBusybox) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "needs root for mounts and loop devices";
  std::string problems = vd::testing::in_private_mount_namespace([] {
    FakeTablet tablet;
    std::string error = tablet.build();
    if (!error.empty()) {
      tablet.teardown();
      return error;
    }
    std::string found = scenarios(tablet, "/usr/bin/dash") + scenarios(tablet, "/bin/busybox sh");
    tablet.teardown();
    return found;
  });
  EXPECT_EQ(problems, "");
}

}  // namespace
}  // namespace vd::runtime
