// The Android storage, runtime removal, stock policy and updater scripts run on the simulated
// tablet under both of its shells (BusyBox sh and dash), against real ext4 images on its home
// partition, real mounts and the recording stubs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/quoting.hpp"
#include "device/tablet_session.hpp"
#include "execution/lifecycle_outcomes.hpp"
#include "execution/lifecycle_scripts.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

constexpr const char* kShells[] = {"sh", "dash"};
constexpr const char* kRuntime = "/home/root/.local/share/verdane/stable";
constexpr const char* kImage = "/home/root/.local/share/verdane/stable/android-data.ext4";
constexpr std::uint64_t kImageBytes = 8ull * 1024 * 1024;

struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
};

class LifecycleScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    TABLET_BENCH_REQUIRE_ROOT();
    auto bench = TabletBench::start(scenario());
    ASSERT_TRUE(bench.ok()) << bench.error().joined();
    bench_ = std::move(*bench);
  }
  virtual Scenario scenario() { return Scenario::paper_pro(); }

  // The rendered command, with its leading "sh" replaced by the shell under test.
  ScriptRun run(const std::string& shell, const std::string& command) {
    // A command that is a whole script (the updater unmask) goes to the shell as one word.
    const std::string text = command.rfind("sh -c ", 0) == 0
                                 ? shell + command.substr(2)
                                 : shell + " -c " + shell_quote(command);
    auto result = bench_->run_on_tablet(text);
    EXPECT_TRUE(result.ok()) << result.error().joined();
    if (!result.ok()) return {};
    return {result->exit_status, result->stdout_text, result->stderr_text};
  }
  std::string tablet(const std::string& command) {
    auto result = bench_->run_on_tablet(command);
    EXPECT_TRUE(result.ok() && result->exit_status == 0)
        << command << ": " << (result.ok() ? result->stderr_text : result.error().joined());
    return result.ok() ? result->stdout_text : std::string();
  }
  bool exists(const std::string& path) {
    return bench_->run_on_tablet("[ -e '" + path + "' ] || [ -L '" + path + "' ]")->exit_status ==
           0;
  }
  std::string digest(const std::string& path) {
    std::ifstream in(bench_->host_path(path), std::ios::binary);
    if (!in) return "unreadable";
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return sha256_hex(bytes.str());
  }

  std::unique_ptr<TabletBench> bench_;
};

// ---- Android storage ----

std::string check_command() { return settle_storage_command({kImage, kImageBytes, false}); }
std::string replace_command() { return settle_storage_command({kImage, kImageBytes, true}); }
std::string create_command() {
  return create_storage_command({kImage, kImageBytes, "VERDANE_DATA"});
}

core::StorageOutcome outcome_of(const ScriptRun& r) {
  auto parsed = core::parse_storage_outcome(static_cast<std::uint32_t>(r.status), r.out);
  EXPECT_TRUE(parsed.ok()) << r.status << " " << r.out << r.err;
  return parsed.ok() ? *parsed : core::StorageOutcome::Absent;
}

TEST_F(LifecycleScripts, StorageIsCreatedKeptAndReplacedOnARealImage) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    tablet("rm -rf /home/root/.local/share/verdane");
    ScriptRun absent = run(shell, check_command());
    EXPECT_EQ(absent.status, 0);
    EXPECT_EQ(absent.out, "VDINSTALLER_STORAGE_ABSENT\n");
    EXPECT_EQ(*core::storage_step_detail(core::StorageStep::Settle, outcome_of(absent)),
              "no earlier Android app data on the tablet");
    EXPECT_FALSE(exists(kRuntime)) << "a check creates nothing";

    ScriptRun created = run(shell, create_command());
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "VDINSTALLER_STORAGE_CREATED\n");
    EXPECT_EQ(outcome_of(created), core::StorageOutcome::Created);
    EXPECT_EQ(tablet(std::string("stat -c '%s:%u:%g:%a' ") + kImage),
              std::to_string(kImageBytes) + ":0:0:600\n");
    EXPECT_EQ(tablet(std::string("e2fsck -fn ") + kImage + " >/dev/null 2>&1; echo $?"), "0\n");
    EXPECT_NE(tablet(std::string("dumpe2fs -h ") + kImage + " 2>/dev/null")
                  .find("Filesystem volume name:   VERDANE_DATA"),
              std::string::npos);
    EXPECT_FALSE(exists(std::string(kImage) + ".partial"));

    const std::string made = digest(kImage);
    ScriptRun kept = run(shell, create_command());
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.out,
              "VDINSTALLER_STORAGE_FSCK check=0 repair=none verify=none\n"
              "VDINSTALLER_STORAGE_KEPT\n");
    EXPECT_EQ(*core::storage_step_detail(core::StorageStep::Create, outcome_of(kept)),
              "kept verified existing Android storage");
    ScriptRun checked = run(shell, check_command());
    EXPECT_EQ(outcome_of(checked), core::StorageOutcome::Kept);
    EXPECT_EQ(digest(kImage), made) << "a kept image is not touched";

    tablet(std::string("echo stale >") + kImage + ".partial");
    ScriptRun removed = run(shell, replace_command());
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "VDINSTALLER_STORAGE_REMOVED\n");
    EXPECT_FALSE(exists(kImage));
    EXPECT_FALSE(exists(std::string(kImage) + ".partial"));
    tablet(std::string("echo stale >") + kImage + ".partial");
    EXPECT_EQ(run(shell, replace_command()).out, "VDINSTALLER_STORAGE_REMOVED\n");
    EXPECT_EQ(run(shell, replace_command()).out, "VDINSTALLER_STORAGE_ABSENT\n");
  }
}

TEST_F(LifecycleScripts, StorageRepairPathsOnADamagedImage) {
  struct Case {
    const char* damage;  // a debugfs request
    std::string out;
    int status;
    bool changed;
    std::string text;  // the outcome's step detail or error
  };
  const Case cases[] = {
      {"set_inode_field <2> links_count 7",
       "VDINSTALLER_STORAGE_FSCK check=4 repair=1 verify=0\nVDINSTALLER_STORAGE_REPAIRED\n", 0,
       true, "existing Android app data repaired, checked and kept"},
      {"clri <2>", "VDINSTALLER_STORAGE_FSCK check=12 repair=4 verify=none\n", 82, false,
       "the existing Android app data on the tablet is damaged and could not be repaired "
       "automatically"},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + " " + c.damage);
      tablet("rm -rf /home/root/.local/share/verdane");
      ASSERT_EQ(run(shell, create_command()).status, 0);
      const fs::path host_image = bench_->host_path(kImage);
      ASSERT_EQ(std::system(("debugfs -w -R '" + std::string(c.damage) + "' " +
                             host_image.string() + " >/dev/null 2>&1")
                                .c_str()),
                0);
      const std::string damaged = digest(kImage);
      ScriptRun r = run(shell, check_command());
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
      if (c.status == 0) {
        EXPECT_EQ(*core::storage_step_detail(core::StorageStep::Settle, outcome_of(r)), c.text);
        EXPECT_EQ(tablet(std::string("e2fsck -fn ") + kImage + " >/dev/null 2>&1; echo $?"), "0\n");
      } else {
        auto parsed = core::parse_storage_outcome(static_cast<std::uint32_t>(r.status), r.out);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), c.text);
      }
      EXPECT_TRUE(exists(kImage)) << "a check never removes the image";
      if (c.changed) {
        EXPECT_NE(digest(kImage), damaged);
      }
    }
  }
}

TEST_F(LifecycleScripts, StorageRepairThatChangedTheImageIsNotReportedAsUnchanged) {
  // The read-only check after a real repair cannot run (e2fsck's operational error, as when the
  // device goes away): the script ends with 86 after the repair rewrote the image.
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    tablet("rm -rf /home/root/.local/share/verdane /tmp/fsck-wrap /tmp/fsck-calls");
    ASSERT_EQ(run(shell, create_command()).status, 0);
    ASSERT_EQ(std::system(("debugfs -w -R 'set_inode_field <2> links_count 7' " +
                           bench_->host_path(kImage).string() + " >/dev/null 2>&1")
                              .c_str()),
              0);
    tablet(
        "mkdir -p /tmp/fsck-wrap && printf '%s\\n' '#!/bin/sh' "
        "'n=$(cat /tmp/fsck-calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n >/tmp/fsck-calls' "
        "'[ $n -lt 3 ] || exit 8' 'exec /usr/sbin/e2fsck \"$@\"' >/tmp/fsck-wrap/e2fsck && "
        "chmod 0755 /tmp/fsck-wrap/e2fsck");
    const std::string damaged = digest(kImage);
    ScriptRun r = run("PATH=/tmp/fsck-wrap:$PATH " + shell, check_command());
    EXPECT_EQ(r.status, 86) << r.err;
    EXPECT_EQ(r.out, "VDINSTALLER_STORAGE_FSCK check=4 repair=1 verify=8\n");
    EXPECT_NE(digest(kImage), damaged) << "the repair changed the image";
    auto parsed = core::parse_storage_outcome(86, r.out);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(),
              "the existing Android app data on the tablet was changed by an automatic repair, "
              "but the repaired image could not be checked");
  }
}

TEST_F(LifecycleScripts, StorageRefusesWhatItMustNotTouch) {
  const std::string other = "/home/root/.local/share/verdane/stable";
  struct Case {
    const char* name;
    std::string setup;  // run after a valid image was made
    std::string command;
    int status;
  };
  const Case cases[] = {
      {"mode 644", std::string("chmod 0644 ") + kImage, check_command(), 81},
      {"other owner", std::string("chown 1:1 ") + kImage, create_command(), 81},
      {"one byte larger", std::string("dd if=/dev/zero bs=1 count=1 2>/dev/null >>") + kImage,
       check_command(), 81},
      {"image is a link",
       std::string("mv ") + kImage +
           " /home/root/elsewhere.ext4 && ln -s /home/root/elsewhere.ext4 " + kImage,
       check_command(), 81},
      {"destination is a folder", std::string("rm -f ") + kImage + " && mkdir " + kImage,
       replace_command(), 81},
      {"mounted below the runtime folder",
       "mkdir -p " + other + "/mnt && mount -t tmpfs none " + other + "/mnt", replace_command(),
       85},
      {"mounted below, check",
       "mkdir -p " + other + "/mnt && mount -t tmpfs none " + other + "/mnt", check_command(), 85},
      {"attached to a loop device",
       "mkdir -p /sys/block/loop7/loop && echo " + std::string(kImage) +
           " >/sys/block/loop7/loop/backing_file",
       replace_command(), 85},
      {"link in the folder chain",
       "mv /home/root/.local/share/verdane /home/root/real && ln -s /home/root/real "
       "/home/root/.local/share/verdane",
       replace_command(), 87},
      {"two folder levels", "",
       settle_storage_command(
           {"/home/root/.local/share/verdane/stable/x/android-data.ext4", kImageBytes, true}),
       87},
      {"dot in the channel", "",
       settle_storage_command(
           {"/home/root/.local/share/verdane/sta.ble/android-data.ext4", kImageBytes, true}),
       87},
      {"empty label", "", create_storage_command({kImage, kImageBytes, ""}), 87},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      tablet("umount " + other +
             "/mnt 2>/dev/null; rm -rf /home/root/.local/share/verdane "
             "/home/root/real /home/root/elsewhere.ext4 /sys/block/loop7");
      ASSERT_EQ(run(shell, create_command()).status, 0);
      if (!c.setup.empty()) tablet(c.setup);
      const std::string before = tablet(
          "ls -lR /home/root/.local/share/verdane/ /home/root/real "
          "2>/dev/null; cat " +
          std::string(kImage) + " 2>/dev/null | sha256sum");
      ScriptRun r = run(shell, c.command);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(tablet("ls -lR /home/root/.local/share/verdane/ /home/root/real 2>/dev/null; cat " +
                       std::string(kImage) + " 2>/dev/null | sha256sum"),
                before)
          << "nothing changed";
      auto parsed = core::parse_storage_outcome(static_cast<std::uint32_t>(r.status), r.out);
      ASSERT_FALSE(parsed.ok());
    }
  }
  tablet("umount " + other + "/mnt 2>/dev/null; rm -rf /sys/block/loop7; true");
}

// ---- runtime removal ----

TEST_F(LifecycleScripts, RuntimeIsRemovedWithAndWithoutTheAppData) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    auto fill = [&] {
      tablet(std::string("rm -rf /home/root/.local/share/verdane; mkdir -p ") + kRuntime +
             "/rollback-dir && cd " + kRuntime +
             " && echo r >redroid-rootfs.squashfs && echo o >verdane-overlay.squashfs && "
             "echo x >rollback-1 && ln -s /nowhere rollback-link && echo d >android-data.ext4 && "
             "echo p >android-data.ext4.partial && rmdir rollback-dir");
    };
    fill();
    const std::string kept_data = digest(kImage);
    ScriptRun keep = run(shell, remove_runtime_command({kRuntime, false}));
    EXPECT_EQ(keep.status, 0) << keep.err;
    EXPECT_EQ(keep.out, "VDINSTALLER_RUNTIME_REMOVED\n");
    EXPECT_TRUE(core::check_runtime_removal_output(keep.out, false).ok());
    EXPECT_FALSE(core::check_runtime_removal_output(keep.out, true).ok());
    EXPECT_EQ(tablet(std::string("ls -A ") + kRuntime),
              "android-data.ext4\nandroid-data.ext4.partial\n");
    EXPECT_EQ(digest(kImage), kept_data);

    fill();
    ScriptRun all = run(shell, remove_runtime_command({kRuntime, true}));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "VDINSTALLER_USERDATA_REMOVED\nVDINSTALLER_RUNTIME_REMOVED\n");
    EXPECT_TRUE(core::check_runtime_removal_output(all.out, true).ok());
    EXPECT_FALSE(exists(kRuntime)) << "the emptied folder goes too";
    EXPECT_TRUE(exists("/home/root/.local/share/verdane"));

    // Nothing there: nothing to remove, and the removal is still confirmed.
    ScriptRun none = run(shell, remove_runtime_command({kRuntime, true}));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "VDINSTALLER_USERDATA_REMOVED\nVDINSTALLER_RUNTIME_REMOVED\n");
  }
}

TEST_F(LifecycleScripts, RuntimeRemovalRefusesBeforeRemovingAnything) {
  struct Case {
    const char* name;
    std::string setup;
    std::string runtime_root;
    std::string user_data;
    int status;
  };
  const std::string base = "/home/root/.local/share/verdane";
  const Case cases[] = {
      {"trailing slash", "", std::string(kRuntime) + "/", "yes", 90},
      {"two levels", "", std::string(kRuntime) + "/deeper", "yes", 90},
      {"outside the storage base", "", "/home/root/.local/share/other", "yes", 90},
      {"dot dot", "", base + "/..", "yes", 90},
      {"neither yes nor no", "", kRuntime, "YES", 91},
      {"channel folder is a link",
       "mkdir -p /home/root/real && mv " + std::string(kRuntime) + "/* /home/root/real/ && rmdir " +
           kRuntime + " && ln -s /home/root/real " + kRuntime,
       kRuntime, "yes", 94},
      {"storage base is a link", "mv " + base + " /home/root/real && ln -s /home/root/real " + base,
       kRuntime, "yes", 94},
      {"runtime folder is a file", "rm -rf " + std::string(kRuntime) + " && echo f >" + kRuntime,
       kRuntime, "no", 94},
      {"image attached to a loop device",
       "mkdir -p /sys/block/loop6/loop && echo " + std::string(kImage) +
           " >/sys/block/loop6/loop/backing_file",
       kRuntime, "yes", 95},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      tablet("rm -rf " + base + " /home/root/real /sys/block/loop6; mkdir -p " + kRuntime +
             " && cd " + kRuntime +
             " && echo r >redroid-rootfs.squashfs && echo o >verdane-overlay.squashfs && "
             "echo x >rollback-1 && echo d >android-data.ext4");
      if (!c.setup.empty()) tablet(c.setup);
      const std::string before = tablet("ls -lR " + base + "/ /home/root/real 2>/dev/null; true");
      const std::string command =
          script_command(REMOVE_RUNTIME_SCRIPT, {c.runtime_root, c.user_data});
      ScriptRun r = run(shell, command);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(tablet("ls -lR " + base + "/ /home/root/real 2>/dev/null; true"), before);
    }
  }
  tablet("rm -rf /sys/block/loop6");
}

// ---- stock policy and updater ----

constexpr const char* kSettings = "/home/root/.config/remarkable/xochitl.conf";
constexpr const char* kSaved = "/home/root/.config/remarkable/xochitl.conf.pre-verdane";

std::string mask_units(const std::string& folder) {
  std::string command = "mkdir -p " + folder;
  for (const char* unit :
       {"update-engine.service", "swupdate.service", "swupdate.socket", "rm-apply-ota.service"})
    command += " && ln -sfn /dev/null " + folder + "/" + unit;
  return command;
}

// The updater masks still in place, one path a line.
constexpr const char* kMasksLeft =
    "for u in update-engine.service swupdate.service swupdate.socket rm-apply-ota.service; do "
    "for d in /etc/systemd/system /run/systemd/system; do "
    "if [ -L $d/$u ]; then echo $d/$u; fi; done; done";

class StockPolicy : public LifecycleScripts {
 protected:
  void put(const std::string& path, const std::string& content) {
    std::ofstream(bench_->host_path(path), std::ios::binary) << content;
  }
  std::string get(const std::string& path) {
    std::ifstream in(bench_->host_path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // Everything the policy script may touch, for before-and-after comparisons.
  std::string policy_state() {
    return tablet(std::string("for f in ") + kSettings + " " + kSaved +
                  " /home/root/.xovi-boot/disable /home/root/.xovi-boot/disable.verdane-owned; do "
                  "if [ -e $f ]; then echo \"$f $(stat -c %a $f) $(sha256sum <$f)\"; fi; done; " +
                  kMasksLeft);
  }
  void arm(const std::string& saved, const std::string& current, bool owned_kill_switch) {
    tablet(
        std::string("rm -rf /home/root/.xovi-boot ") + kSaved + "; " + kMasksLeft +
        " | xargs rm -f; mkdir -p /home/root/.xovi-boot && : >/home/root/.xovi-boot/disable && " +
        mask_units("/run/systemd/system"));
    if (owned_kill_switch) tablet(": >/home/root/.xovi-boot/disable.verdane-owned");
    if (!saved.empty()) put(kSaved, saved);
    put(kSettings, current);
  }
};

TEST_F(StockPolicy, SettingsKillSwitchAndMasksGoBackToStock) {
  struct Case {
    const char* name;
    std::string saved, current, restored;
  };
  const std::string stock = "[General]\nAutoUpdate=true\nIdleSuspendDelay=600000\n[Other]\nx=1\n";
  const Case cases[] = {
      {"value back", stock, "[General]\nAutoUpdate=false\nIdleSuspendDelay=600000\n[Other]\nx=1\n",
       stock},
      {"key that stock lacked", "[General]\nIdleSuspendDelay=1\n",
       "[General]\nAutoUpdate=false\nIdleSuspendDelay=1\n", "[General]\nIdleSuspendDelay=1\n"},
      {"key inserted before the next section", "[General]\nAutoUpdate=false\n",
       "[General]\nIdleSuspendDelay=1\n[Net]\na=b\n",
       "[General]\nIdleSuspendDelay=1\nAutoUpdate=false\n[Net]\na=b\n"},
      {"key appended to a last section", "[General]\nAutoUpdate=true\n", "[A]\nb=c\n[General]\n",
       "[A]\nb=c\n[General]\nAutoUpdate=true\n"},
      {"repeated lines dropped", "[General]\nAutoUpdate=true\n",
       "[General]\nAutoUpdate=false\nx=1\nAutoUpdate=false\n[B]\nAutoUpdate=false\n",
       "[General]\nAutoUpdate=true\nx=1\n[B]\nAutoUpdate=false\n"},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      arm(c.saved, c.current, true);
      ScriptRun r = run(shell, restore_stock_policy_command());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "VDINSTALLER_STOCK_POLICY_RESTORED\n");
      EXPECT_EQ(core::last_line_detail(r.out.substr(0, r.out.size() - 1)),
                "VDINSTALLER_STOCK_POLICY_RESTORED");
      EXPECT_EQ(get(kSettings), c.restored);
      EXPECT_EQ(tablet(std::string("stat -c %a ") + kSettings), "600\n");
      EXPECT_FALSE(exists(kSaved));
      EXPECT_FALSE(exists(std::string(kSettings) + ".verdane-uninstall.partial"));
      EXPECT_FALSE(exists("/home/root/.xovi-boot/disable"));
      EXPECT_FALSE(exists("/home/root/.xovi-boot/disable.verdane-owned"));
      EXPECT_EQ(tablet(kMasksLeft), "");
    }
  }
}

TEST_F(StockPolicy, WithoutSavedCopyOrMarkerOnlyTheRuntimeMasksGo) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    arm("", "[General]\nAutoUpdate=false\n", false);
    tablet(mask_units("/etc/systemd/system"));
    ScriptRun r = run(shell, restore_stock_policy_command());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VDINSTALLER_STOCK_POLICY_RESTORED\n");
    EXPECT_EQ(get(kSettings), "[General]\nAutoUpdate=false\n");
    EXPECT_TRUE(exists("/home/root/.xovi-boot/disable")) << "the user's own kill switch stays";
    EXPECT_EQ(tablet(kMasksLeft),
              "/etc/systemd/system/update-engine.service\n/etc/systemd/system/swupdate.service\n"
              "/etc/systemd/system/swupdate.socket\n/etc/systemd/system/rm-apply-ota.service\n")
        << "persistent masks are not this script's";
    tablet(std::string(kMasksLeft) + " | xargs rm -f");
  }
}

TEST_F(StockPolicy, ARefusedSavedCopyLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string saved, current;
    int status;
  };
  const Case cases[] = {
      {"value yes", "[General]\nAutoUpdate=yes\n", "[General]\nAutoUpdate=false\n", 94},
      {"two values", "[General]\nAutoUpdate=true\nAutoUpdate=false\n",
       "[General]\nAutoUpdate=false\n", 94},
      {"two General sections in the settings", "[General]\nAutoUpdate=true\n",
       "[General]\nAutoUpdate=false\n[General]\n", 1},
      {"no General section in the settings", "[General]\nAutoUpdate=true\n", "[Other]\n", 1},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      arm(c.saved, c.current, true);
      const std::string before = policy_state();
      ScriptRun r = run(shell, restore_stock_policy_command());
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(policy_state(), before);
      EXPECT_FALSE(exists(std::string(kSettings) + ".verdane-uninstall.partial"));
    }
  }
}

TEST_F(StockPolicy, UpdaterIsUnmaskedPersistentlyAndForTheRunningBoot) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    for (const bool masked : {true, false}) {
      if (masked)
        tablet(mask_units("/etc/systemd/system") + " && " + mask_units("/run/systemd/system"));
      ScriptRun r = run(shell, unmask_updater_command());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(core::last_line_detail(r.out.substr(0, r.out.find_last_not_of('\n') + 1)),
                "unmasked");
      EXPECT_EQ(tablet(kMasksLeft), "");
    }
  }
  const auto calls = bench_->calls();
  int unmasks = 0;
  for (const auto& call : calls) {
    if (call.size() >= 2 && call[0] == "systemctl" && call[1] == "unmask") ++unmasks;
  }
  EXPECT_EQ(unmasks, 8) << "two calls per run, persistent and for the running boot";
}

}  // namespace
}  // namespace vd::runtime
