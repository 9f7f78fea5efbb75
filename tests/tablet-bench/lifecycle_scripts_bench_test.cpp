// The Android storage, runtime removal, stock policy and updater scripts run on the simulated
// tablet under both of its shells (BusyBox sh and dash), against real ext4 images on its home
// partition, real mounts and the recording stubs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/quoting.hpp"
#include "device/remote_command.hpp"
#include "device/ssh_connection.hpp"
#include "device/tablet_session.hpp"
#include "execution/lifecycle_outcomes.hpp"
#include "execution/lifecycle_scripts.hpp"
#include "execution/step_executor.hpp"
#include "execution/step_transport.hpp"
#include "execution/tablet_scripts.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using core::android_health_command;
using core::boot_android_command;
using core::create_storage_command;
using core::remove_runtime_command;
using core::restore_stock_policy_command;
using core::settle_storage_command;
using core::unmask_updater_command;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

constexpr const char* kShells[] = {"sh", "dash"};
constexpr const char* kRuntime = "/home/root/.local/share/verdane/stable";
constexpr const char* kImage = "/home/root/.local/share/verdane/stable/android-data.ext4";
// 8 * 1024 * 1024 = 8388608 bytes, the size a created image must have to the byte.
constexpr std::uint64_t kImageBytes = 8ull * 1024 * 1024;

// What a script left behind. The status stays -1 when the bench could not run the command at all,
// so that case does not look like an exit status of the script.
struct ScriptRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives each test a fresh bench, started from a scenario that a derived fixture may replace.
// Within a test the shells take turns on that one bench, so the loops reset the paths they use
// before a case. Tablet files are reached in two ways: by commands on the tablet and by their host
// path.
class LifecycleScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    TABLET_BENCH_REQUIRE_ROOT();
    // scenario() is virtual and is called here, not in a constructor, so a derived fixture's
    // choice takes effect.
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
    // For dash, `sh -c 'x'` has become `dash -c 'x'`, as substr(2) cuts just the leading sh. The
    // shell is pasted in as plain text, so a caller may put `PATH=...` in front of it.
    auto result = bench_->run_on_tablet(text);
    EXPECT_TRUE(result.ok()) << result.error().joined();
    if (!result.ok()) return {};
    return {result->exit_status, result->stdout_text, result->stderr_text};
  }
  // Runs the command while `systemctl VERB` is held, sends `signal` to the script's shell and then
  // lets the call go on.
  ScriptRun run_signalled(const std::string& shell, const std::string& command,
                          const std::string& verb, const std::string& signal) {
    const std::string hold = "/run/tablet-bench/answers/systemctl-" + verb + ".hold";
    // The hold must exist before the script starts, and the old held file must be gone, or held()
    // could give the pid of an earlier call.
    tablet(": >" + hold + "; rm -f /run/tablet-bench/held-" + verb);
    ScriptRun result;
    // The script blocks inside its systemctl call, so it gets a thread of its own while this one
    // finds and signals it.
    std::thread script([&] { result = run(shell, command); });
    const std::string call = held(verb);
    EXPECT_FALSE(call.empty()) << "systemctl " << verb << " was never called";
    // The signal goes to the script's shell, not to the waiting stub. A shell runs its trap only
    // after the foreground command has ended, so the signal is pending when the hold is lifted.
    if (!call.empty()) tablet("kill -" + signal + " " + parent_of(call));
    // Lifted even when no call was seen, so the script can end and join() returns.
    tablet("rm -f " + hold);
    script.join();
    return result;
  }
  // For setting up and looking around. A non-zero status fails the test, so a command whose
  // failure is expected ends in something that succeeds, such as `; true` or `; echo $?`.
  std::string tablet(const std::string& command) {
    auto result = bench_->run_on_tablet(command);
    EXPECT_TRUE(result.ok() && result->exit_status == 0)
        << command << ": " << (result.ok() ? result->stderr_text : result.error().joined());
    return result.ok() ? result->stdout_text : std::string();
  }
  // The pid of a held call (held-NAME, see the bench's holds), once it waits; empty when no call
  // came to the hold within four seconds.
  std::string held(const std::string& name) {
    std::string pid;
    // 200 rounds of 20 ms give the four seconds, plus the time the commands themselves take.
    for (int i = 0; i < 200 && pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pid = tablet("cat /run/tablet-bench/held-" + name + " 2>/dev/null; true");
    }
    // Cuts the newline, so the pid can go straight into a path or a kill command.
    if (!pid.empty()) pid.pop_back();
    return pid;
  }
  // The script's shell: the parent of the call it waits on.
  std::string parent_of(const std::string& pid) {
    // The status file is there only while the call still waits, so this must be asked before the
    // hold is lifted.
    std::string parent = tablet("awk '/^PPid:/ { print $2 }' /proc/" + pid + "/status");
    if (!parent.empty()) parent.pop_back();
    return parent;
  }
  bool exists(const std::string& path) {
    // -e is false for a link that leads nowhere, so -L is asked too: a dangling link counts as
    // something left behind.
    return bench_->run_on_tablet("[ -e '" + path + "' ] || [ -L '" + path + "' ]")->exit_status ==
           0;
  }
  // Hashes the file through its host path, without the tablet's own tools. A file that cannot be
  // opened gives "unreadable" and not the hash of empty content.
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
// The last field asks for removal: with true the image and its partial file are deleted, with
// false the image is checked and, if need be, repaired in place.
std::string replace_command() { return settle_storage_command({kImage, kImageBytes, true}); }
// The last field is the file system label, which the creation test reads back with dumpe2fs.
std::string create_command() {
  return create_storage_command({kImage, kImageBytes, "VERDANE_DATA"});
}

// For runs that should succeed: a status and output that the host's parser refuses fails the test,
// and Absent is then just a value to go on with.
core::StorageOutcome outcome_of(const ScriptRun& r) {
  auto parsed = core::parse_storage_outcome(static_cast<std::uint32_t>(r.status), r.out);
  EXPECT_TRUE(parsed.ok()) << r.status << " " << r.out << r.err;
  return parsed.ok() ? *parsed : core::StorageOutcome::Absent;
}

// Walks one image through its life, each step starting from what the last one left: absent,
// created, kept, checked, removed and absent again.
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
    // -n makes e2fsck read-only, so this check cannot mend what it judges; 0 means it found no
    // errors.
    EXPECT_EQ(tablet(std::string("e2fsck -fn ") + kImage + " >/dev/null 2>&1; echo $?"), "0\n");
    EXPECT_NE(tablet(std::string("dumpe2fs -h ") + kImage + " 2>/dev/null")
                  .find("Filesystem volume name:   VERDANE_DATA"),
              std::string::npos);
    EXPECT_FALSE(exists(std::string(kImage) + ".partial"));

    // Hashed now to show that the create and check runs that follow leave the image's bytes alone.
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

    // The first replace finds the image and a stale partial file, the second only a partial file,
    // and both answer REMOVED. Only the third, which finds neither, answers ABSENT.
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

// Damages a fresh image and expects a check either to repair it in place or to give up with an
// error, and in both cases to leave the file there.
TEST_F(LifecycleScripts, StorageRepairPathsOnADamagedImage) {
  struct Case {
    const char* damage;  // a debugfs request
    std::string out;
    int status;
    bool changed;
    std::string text;  // the outcome's step detail or error
  };
  // The numbers are e2fsck's exit codes, which add up as bits: 1 errors corrected, 4 errors left,
  // 8 operational error. A wrong link count on the root inode gives 4, then 1 from the repair and
  // 0 from the last check. With the root inode cleared the check gives 12 = 8 + 4, the repair
  // still leaves 4, and no last check follows.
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
      // Runs on the host and writes straight into the image file, past the tablet and its scripts.
      ASSERT_EQ(std::system(("debugfs -w -R '" + std::string(c.damage) + "' " +
                             host_image.string() + " >/dev/null 2>&1")
                                .c_str()),
                0);
      // Hashed after the damage, so a later difference can only come from the script's repair.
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
      // Nothing is asserted about the bytes when the repair failed, as a failed repair may have
      // written some of them.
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
    // The wrapper counts its runs in a file. Runs 1 and 2, the check and the repair, go on to the
    // real e2fsck; in run 3 the test `3 -lt 3` is false and it exits 8, which is the verify=8
    // expected below.
    tablet(
        "mkdir -p /tmp/fsck-wrap && printf '%s\\n' '#!/bin/sh' "
        "'n=$(cat /tmp/fsck-calls 2>/dev/null || echo 0); n=$((n + 1)); echo $n >/tmp/fsck-calls' "
        "'[ $n -lt 3 ] || exit 8' 'exec /usr/sbin/e2fsck \"$@\"' >/tmp/fsck-wrap/e2fsck && "
        "chmod 0755 /tmp/fsck-wrap/e2fsck");
    const std::string damaged = digest(kImage);
    // PATH is set for the tested shell alone, so the script finds the wrapper first while the
    // tablet() helper keeps the usual tools.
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

TEST_F(LifecycleScripts, AFailedCreationLeavesNoImageAndNoPartialFile) {
  struct Case {
    const char* name;
    std::string mkfs;  // the body of a stand-in mkfs.ext4 that runs first on PATH
    int status;
  };
  // In the second case `for f; do :; done` leaves f at the last argument, and the echo adds two
  // bytes to that file after a real format. mkfs itself succeeds there, so only the script's own
  // size check can answer 83.
  const Case cases[] = {
      {"formatting fails", "exit 1", 1},
      {"the formatted file has another size",
       "/usr/sbin/mkfs.ext4 \"$@\" && for f; do :; done && echo x >>\"$f\"", 83},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      // printf writes each argument as a line: first the #! line, then the body. shell_quote()
      // carries the body's own quotes and dollar signs through unexpanded.
      tablet(
          "rm -rf /home/root/.local/share/verdane /tmp/mkfs-wrap && mkdir /tmp/mkfs-wrap && "
          "printf '%s\\n' '#!/bin/sh' " +
          shell_quote(c.mkfs) +
          " >/tmp/mkfs-wrap/mkfs.ext4 && chmod 0755 /tmp/mkfs-wrap/mkfs.ext4");
      ScriptRun r = run("PATH=/tmp/mkfs-wrap:$PATH " + shell, create_command());
      EXPECT_EQ(r.status, c.status) << r.err;
      // A failed creation prints no marker, so the host cannot take it for a created image.
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(kImage));
      EXPECT_FALSE(exists(std::string(kImage) + ".partial")) << "the trap removed it";
      EXPECT_TRUE(exists(kRuntime)) << "only the channel folder was made";
    }
  }
}

// Starts each case from a valid image, bends one condition and expects a refusal with its own
// status, no output and an unchanged tree.
TEST_F(LifecycleScripts, StorageRefusesWhatItMustNotTouch) {
  // The same folder as kRuntime, as a std::string so that it can be joined into commands.
  const std::string other = "/home/root/.local/share/verdane/stable";
  struct Case {
    const char* name;
    std::string setup;  // run after a valid image was made
    std::string command;
    int status;
  };
  // 81 refuses an image or destination of the wrong type, size, owner or mode, 85 one that is in
  // use through a mount or a loop device, and 87 a path or label of the wrong form or a link in
  // the folder chain. One byte too many, 8388609, is enough for 81.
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
      // The mount goes first, since rm cannot remove a folder that something is mounted on. There
      // may be no mount, so the result of umount is ignored.
      tablet("umount " + other +
             "/mnt 2>/dev/null; rm -rf /home/root/.local/share/verdane "
             "/home/root/real /home/root/elsewhere.ext4 /sys/block/loop7");
      ASSERT_EQ(run(shell, create_command()).status, 0);
      if (!c.setup.empty()) tablet(c.setup);
      // The listing holds names, modes, owners, sizes and times, and the hash adds the image's
      // content. The slash after verdane makes ls follow the link in the case where that folder
      // has become one.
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
      // Each refusal must also be an error to the host's parser and not an outcome.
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
    // Fills the runtime folder with the kinds of entry a removal meets: two images, a rollback
    // file, a dangling link, the app data and its partial file. rollback-dir only serves mkdir -p
    // and is gone again at the end.
    auto fill = [&] {
      tablet(std::string("rm -rf /home/root/.local/share/verdane; mkdir -p ") + kRuntime +
             "/rollback-dir && cd " + kRuntime +
             " && echo r >redroid-rootfs.squashfs && echo o >verdane-overlay.squashfs && "
             "echo x >rollback-1 && ln -s /nowhere rollback-link && echo d >android-data.ext4 && "
             "echo p >android-data.ext4.partial && rmdir rollback-dir");
    };
    fill();
    const std::string kept_data = digest(kImage);
    // With false the app data stays, its partial file included, and only the runtime line is
    // printed.
    ScriptRun keep = run(shell, remove_runtime_command({kRuntime, false}));
    EXPECT_EQ(keep.status, 0) << keep.err;
    EXPECT_EQ(keep.out, "VDINSTALLER_RUNTIME_REMOVED\n");
    EXPECT_TRUE(core::check_runtime_removal_output(keep.out, false).ok());
    // The same output must not pass for a removal with app data, because the user data line is
    // missing.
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
    // Removal stops at the channel folder; the folder above it stays.
    EXPECT_TRUE(exists("/home/root/.local/share/verdane"));

    // Nothing there: nothing to remove, and the removal is still confirmed.
    ScriptRun none = run(shell, remove_runtime_command({kRuntime, true}));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "VDINSTALLER_USERDATA_REMOVED\nVDINSTALLER_RUNTIME_REMOVED\n");
  }
}

// Lays out a full runtime for each case, so a removal that began before all checks were done would
// show in the listing.
TEST_F(LifecycleScripts, RuntimeRemovalRefusesBeforeRemovingAnything) {
  struct Case {
    const char* name;
    std::string setup;
    std::string runtime_root;
    std::string user_data;
    int status;
  };
  const std::string base = "/home/root/.local/share/verdane";
  // 90 refuses a runtime path by its form, 91 an answer other than exactly yes or no, 94 a link or
  // a file where a real folder must be, and 95 an image still attached to a loop device.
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
      // rm on a link removes just the link, so the folder that an earlier case moved to
      // /home/root/real is named as well.
      tablet("rm -rf " + base + " /home/root/real /sys/block/loop6; mkdir -p " + kRuntime +
             " && cd " + kRuntime +
             " && echo r >redroid-rootfs.squashfs && echo o >verdane-overlay.squashfs && "
             "echo x >rollback-1 && echo d >android-data.ext4");
      if (!c.setup.empty()) tablet(c.setup);
      const std::string before = tablet("ls -lR " + base + "/ /home/root/real 2>/dev/null; true");
      // Built from the script text and plain words, since remove_runtime_command() takes a bool
      // and could not pass "YES" on.
      const std::string command =
          core::script_command(core::embedded::remove_runtime_script_text(),
                               std::vector<std::string>{c.runtime_root, c.user_data});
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
// The saved stock settings that a restore reads. Without this file the current settings stay as
// they are.
constexpr const char* kSaved = "/home/root/.config/remarkable/xochitl.conf.pre-verdane";

// Builds a command that masks the four updater units the way systemd does, with links to
// /dev/null. Masks under /etc outlast a restart, those under /run end with the boot.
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

// Adds the state the policy tests work on: the settings, their saved copy, the kill switch with
// its ownership marker, and the updater masks.
class StockPolicy : public LifecycleScripts {
 protected:
  // Writes through the host path, so the text arrives byte for byte with no shell quoting in
  // between.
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
    // Gives mode and hash for the files that exist and names the masks in place, so a file that
    // was made, removed or changed alters the text.
    return tablet(std::string("for f in ") + kSettings + " " + kSaved +
                  " /home/root/.xovi-boot/disable /home/root/.xovi-boot/disable.verdane-owned; do "
                  "if [ -e $f ]; then echo \"$f $(stat -c %a $f) $(sha256sum <$f)\"; fi; done; " +
                  kMasksLeft);
  }
  // Puts the tablet into the armed state: a kill switch, masks under /run and the given settings.
  // owned_kill_switch adds the marker that lets the restore remove the switch, and an empty
  // `saved` means no saved copy.
  void arm(const std::string& saved, const std::string& current, bool owned_kill_switch) {
    // Masks left in either folder are removed before the new ones are made, so no case inherits
    // those of the one before.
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
  // The saved copy gives back just the AutoUpdate line, and the rest keeps its current text. In
  // the third case the current [General] lacks the key, so the line goes in at the end of that
  // section, before [Net]. In the last one the first of two lines is replaced, the second is
  // dropped and the one under [B] is left alone.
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
      // The final newline is cut off, so the marker is the last line and becomes the step's
      // detail.
      EXPECT_EQ(core::last_line_detail(r.out.substr(0, r.out.size() - 1)),
                "VDINSTALLER_STOCK_POLICY_RESTORED");
      EXPECT_EQ(get(kSettings), c.restored);
      EXPECT_EQ(tablet(std::string("stat -c %a ") + kSettings), "600\n");
      EXPECT_FALSE(exists(kSaved));
      EXPECT_FALSE(exists(std::string(kSettings) + ".verdane-uninstall.partial"));
      // The switch goes here because arm() was told to add the ownership marker.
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
    // arm() masks under /run only. The /etc masks are added to show that the script tells the two
    // folders apart.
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
  // 94 is for a saved copy whose value is not a single true or false, 1 for settings that do not
  // have exactly one [General] section to write to. Switch, marker and masks are armed as well, so
  // a script that undid them before it found the problem would change policy_state().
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

// The host judges this step by its exit status alone: a signal must never end it with 0.
TEST_F(StockPolicy, AnInterruptedRestoreFailsTheStep) {
  // A shell ended by a signal answers 128 plus its number: HUP is 1, INT 2 and TERM 15, which
  // gives 129, 130 and 143.
  const std::pair<const char*, int> signals[] = {{"HUP", 129}, {"INT", 130}, {"TERM", 143}};
  for (const std::string shell : kShells) {
    for (const auto& [signal, status] : signals) {
      SCOPED_TRACE(shell + ": " + signal);
      arm("[General]\nAutoUpdate=true\n", "[General]\nAutoUpdate=false\n", true);
      // The script is caught inside its `systemctl unmask` call, so the signal comes when the
      // restore has begun but is not yet done.
      ScriptRun r = run_signalled(shell, restore_stock_policy_command(), "unmask", signal);
      EXPECT_EQ(r.status, status) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      // The host's own rule is applied too: a run with such a status must yield no detail line.
      EXPECT_FALSE(last_line_after_success({r.out, r.err, static_cast<std::uint32_t>(r.status)}));
      EXPECT_FALSE(exists(std::string(kSettings) + ".verdane-uninstall.partial"));
    }
  }
}

TEST_F(StockPolicy, UpdaterIsUnmaskedPersistentlyAndForTheRunningBoot) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    // The second round finds no masks, and unmasking must succeed then as well.
    for (const bool masked : {true, false}) {
      if (masked)
        tablet(mask_units("/etc/systemd/system") + " && " + mask_units("/run/systemd/system"));
      ScriptRun r = run(shell, unmask_updater_command());
      EXPECT_EQ(r.status, 0) << r.err;
      // Cuts all trailing newlines, however many there are, so that the last line is not an empty
      // one.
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
  // 2 shells * 2 rounds * 2 calls = 8.
  EXPECT_EQ(unmasks, 8) << "two calls per run, persistent and for the running boot";
}

// ---- guarded first boot and health ----

constexpr const char* kBootState = "/sys/devices/platform/lpgpr";

// Android on slot b beside stock on slot a, the release's slot tool staged at /tmp/vd-slotctl.
class FirstBoot : public LifecycleScripts {
 protected:
  void stage_slot_tool() {
    std::ifstream in(VD_SLOTCTL_STAND_IN, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    tool_sha256_ = sha256_hex(bytes.str());
    std::ofstream(bench_->host_path("/tmp/vd-slotctl"), std::ios::binary) << bytes.str();
    tablet("chmod 0644 /tmp/vd-slotctl");
  }
  // The first field and the two slots come back in the slot tool's confirmation phrase, here
  // ferrari:a->b.
  core::steps::BootAndroid boot_step() const {
    return {"ferrari", "/dev/mmcblk0", core::Slot::A, core::Slot::B, tool_sha256_, 240};
  }
  std::string boot_command() const { return boot_android_command(boot_step(), kBootState); }
  // Built from the script text and plain words, so a test can also pass slots that do not exist,
  // such as "c" or an empty one.
  std::string health_command(const std::string& slot = "b") const {
    return core::script_command(
        core::embedded::android_health_script_text(),
        std::vector<std::string>{slot, std::string(kBootState) + "/root_part"});
  }
  std::string boot_file(const std::string& name) {
    return tablet(std::string("cat ") + kBootState + "/" + name);
  }
  // The slot selected for the next boot, in the disk's numbering: 1 is slot a and 2 is slot b.
  std::string selection() { return tablet("cat /sys/class/block/mmcblk0/device/boot_part"); }
  // Names the sleep targets that have a link in the runtime folder. An empty answer means that
  // sleep is allowed.
  std::string sleep_masks() {
    return tablet(
        "for u in sleep.target suspend.target hibernate.target hybrid-sleep.target "
        "suspend-then-hibernate.target; do if [ -L /run/systemd/system/$u ]; then echo $u; fi; "
        "done");
  }
  // The text comes with its newline, hence "active\n" in the comparisons.
  std::string unit(const std::string& name) {
    return tablet("cat /run/tablet-bench/units/" + name);
  }
  // Searches the whole call log, so a test with a loop must empty calls.log before each round for
  // the answer to be about that round.
  bool called(const std::string& tool, const std::string& verb) {
    for (const auto& call : bench_->calls())
      if (call.size() >= 2 && call[0] == tool && call[1] == verb) return true;
    return false;
  }
  // The slot tool's calls: its operation and confirmation phrase, one call a line.
  std::string slot_tool_calls() {
    return tablet("cat /run/tablet-bench/slotctl.log 2>/dev/null; true");
  }
  // Watches /proc until the process has vanished. The process is looked for before the clock, so
  // one that is already gone counts even when the time is up.
  bool gone_within(const std::string& pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (exists("/proc/" + pid)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Nothing of the boot left armed: stock selected, the counter as it was, sleep allowed, the
  // stock interface running and no watchdog.
  void expect_all_undone(const std::string& counter) {
    EXPECT_EQ(selection(), "1\n");
    EXPECT_EQ(boot_file("rootb_errcnt"), counter);
    EXPECT_EQ(sleep_masks(), "");
    EXPECT_EQ(unit("xochitl.service"), "active\n");
    // Turns the NULs of each command line into spaces and looks for a line that is exactly `sleep
    // 45 `; the last space stands for the NUL after the final argument. That sleep is the
    // watchdog's wait. grep answers 1 when nothing matches, which is the good case, hence `||
    // true`.
    EXPECT_EQ(tablet("for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline; echo; done 2>/dev/null | "
                     "grep -x 'sleep 45 ' || true"),
              "")
        << "no watchdog is left";
  }

  // Runs the boot script over SSH the way the installer does, and waits for the restart it asks
  // for. Answers the output and whether the run itself failed.
  std::pair<std::string, bool> boot_over_ssh(std::vector<std::string>* activities) {
    // Kept for the whole function, as the session has to be used from the client's side of the
    // network.
    auto scope = bench_->enter_client();
    auto session = connect_tablet(tablet_bench::kTabletAddress, "root",
                                  TabletCredentials(bench_->password()), std::nullopt, nullptr);
    EXPECT_TRUE(session.ok()) << session.error().joined();
    if (!session.ok()) return {"", true};
    auto result = session->run_command_observed(
        boot_command(), [&](std::string_view activity) { activities->emplace_back(activity); });
    session->close();
    // Not a test failure here: the restart may cut the connection before the exit status arrives.
    // The caller passes this flag to restart_requested() together with the output.
    if (!result.ok()) return {"", true};
    EXPECT_EQ(result->exit_status, 0u) << result->stderr_text;
    return {result->stdout_text, false};
  }

  // Health over a fresh SSH session, as the installer asks after the restart.
  std::pair<std::string, std::uint32_t> health_over_ssh(const std::string& slot = "b") {
    auto scope = bench_->enter_client();
    auto session = connect_tablet(tablet_bench::kTabletAddress, "root",
                                  TabletCredentials(bench_->password()), std::nullopt, nullptr);
    EXPECT_TRUE(session.ok()) << session.error().joined();
    // 999 is beyond any exit status, so a failed connection cannot be taken for an answer of the
    // script.
    if (!session.ok()) return {"", 999};
    // Read over the same session as the health script, so the slot and the answer come from the
    // same boot.
    auto slot_file = session->run_command(std::string("cat ") + kBootState + "/root_part");
    EXPECT_TRUE(slot_file.ok());
    if (slot_file.ok()) last_root_part_ = slot_file->stdout_text;
    auto result = session->run_command(health_command(slot));
    EXPECT_TRUE(result.ok()) << result.error().joined();
    session->close();
    if (!result.ok()) return {"", 999};
    return {result->stdout_text, result->exit_status};
  }

  std::string tool_sha256_;
  std::string last_root_part_;
  // Written by a script thread and read only after that thread was joined.
  ScriptRun last_run_;
};

// Restart requests are recorded but not carried out, so the tablet stays up and a test can look at
// what a refused or undone boot left behind.
class FirstBootRefusals : public FirstBoot {
 protected:
  Scenario scenario() override {
    Scenario s = Scenario::android_on_inactive_slot();
    s.honour_reboot_requests = false;
    return s;
  }
};

TEST_F(FirstBootRefusals, NothingIsArmedWhenAChecksFails) {
  struct Case {
    const char* name;
    std::string setup;
    bool wrong_tool;
    int status;
  };
  // A counter of 4 is refused with a status of its own, 46, while the tests below start from 3 and
  // get through. The other three cases end with a plain 1.
  const Case cases[] = {
      {"counter out of range", std::string("echo 4 >") + kBootState + "/rootb_errcnt", false, 46},
      {"slot tool of another digest", "", true, 1},
      {"tablet not on its stock slot", std::string("echo b >") + kBootState + "/root_part", false,
       1},
      {"boot flow file missing", std::string("mv ") + kBootState + "/boot_flow /tmp/boot_flow",
       false, 1},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      stage_slot_tool();
      // Both logs are emptied, since called() and slot_tool_calls() would otherwise answer for
      // earlier cases.
      tablet(std::string("echo 0 >") + kBootState + "/rootb_errcnt; echo a >" + kBootState +
             "/root_part; : >/run/tablet-bench/calls.log; rm -f /run/tablet-bench/slotctl.log");
      if (!c.setup.empty()) tablet(c.setup);
      // One more line is enough to give the tool another digest than the one boot_step() carries.
      if (c.wrong_tool) tablet("echo '# changed' >>/tmp/vd-slotctl");
      // Read after the setup, so the case that wrote 4 expects to find 4 again.
      const std::string counter = boot_file("rootb_errcnt");
      ScriptRun r = run(shell, boot_command());
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, "") << "no stage was reached";
      // Puts the moved file back before it is read below, and for the next case.
      tablet(std::string("if [ -e /tmp/boot_flow ]; then mv /tmp/boot_flow ") + kBootState +
             "/boot_flow; fi");
      EXPECT_EQ(boot_file("rootb_errcnt"), counter);
      EXPECT_EQ(boot_file("boot_flow"), "regular\n");
      EXPECT_EQ(selection(), "1\n");
      EXPECT_EQ(sleep_masks(), "");
      EXPECT_EQ(unit("xochitl.service"), "active\n");
      EXPECT_FALSE(called("systemctl", "mask"));
      EXPECT_FALSE(called("systemctl", "stop"));
      EXPECT_EQ(slot_tool_calls(), "");
    }
  }
}

TEST_F(FirstBootRefusals, ARefusedRestartUndoesEverything) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    stage_slot_tool();
    // The 1 in the answers folder makes the stubbed reboot fail when everything is already armed.
    // The counter starts at 3 because arming writes 2, so a restored 3 shows that the old value
    // was put back.
    tablet(std::string("echo 3 >") + kBootState + "/rootb_errcnt; echo 1 >" +
           "/run/tablet-bench/answers/systemctl-reboot; : >/run/tablet-bench/calls.log; "
           "rm -f /run/tablet-bench/slotctl.log");
    ScriptRun r = run(shell, boot_command());
    EXPECT_EQ(r.status, 47) << r.err;
    EXPECT_EQ(r.out, "VDINSTALLER_STAGE=boot_stop_stock_ui\nVDINSTALLER_STAGE=boot_select_slot\n");
    // Both stages were reached, and still the host must not wait for a restart.
    EXPECT_FALSE(core::restart_requested(false, r.out));
    // The undo is an operation of its own, and its phrase names the slots the other way round,
    // b->a.
    EXPECT_EQ(slot_tool_calls(),
              "select\tferrari:a->b\nrestore-running\tferrari:restore-running:b->a\n");
    expect_all_undone("3\n");
    tablet("rm -f /run/tablet-bench/answers/systemctl-reboot");
  }
}

TEST_F(FirstBootRefusals, AFailedUndoOfTheSelectionBecomesTheStatus) {
  stage_slot_tool();
  // Two answers are forced: the reboot is refused, and the slot tool's restore that follows ends
  // with 5.
  tablet(std::string("echo 1 >") + kBootState + "/rootb_errcnt; echo 1 >" +
         "/run/tablet-bench/answers/systemctl-reboot; echo 5 >"
         "/run/tablet-bench/answers/slotctl-restore-running.status");
  ScriptRun r = run("sh", boot_command());
  EXPECT_EQ(r.status, 5) << "not 47: the stock selection was not restored";
  EXPECT_NE(r.err.find("restoring the stock boot selection failed (status 5)"), std::string::npos)
      << r.err;
  // Android is still selected as the restore failed, and that is why its 5 replaces the 47 of the
  // refused restart.
  EXPECT_EQ(selection(), "2\n");
  // The other undo steps still ran.
  EXPECT_EQ(boot_file("rootb_errcnt"), "1\n");
  EXPECT_EQ(sleep_masks(), "");
  EXPECT_EQ(unit("xochitl.service"), "active\n");
}

TEST_F(FirstBootRefusals, ATerminationBeforeTheRestartRequestUndoesWhatWasArmed) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    stage_slot_tool();
    // The script waits inside "systemctl stop xochitl.service" while it is terminated.
    tablet(": >/run/tablet-bench/answers/systemctl-stop.hold; rm -f /run/tablet-bench/held-stop");
    // The script stays blocked in the held stop, so it runs on a thread of its own.
    std::thread script([&] { last_run_ = run(shell, boot_command()); });
    const std::string stop = held("stop");
    ASSERT_FALSE(stop.empty());
    // The signal comes before the hold is lifted, so it is already pending when the stop returns
    // and the shell goes no further.
    tablet("kill -TERM " + parent_of(stop) + "; rm /run/tablet-bench/answers/systemctl-stop.hold");
    script.join();
    EXPECT_EQ(last_run_.status, 48) << last_run_.err;
    EXPECT_EQ(last_run_.out, "VDINSTALLER_STAGE=boot_stop_stock_ui\n");
    // This test does not write the counter, so 0 is the value the scenario started with.
    expect_all_undone("0\n");
    // The script ended before its selection stage, so there was nothing for the slot tool to take
    // back.
    EXPECT_EQ(slot_tool_calls(), "");
  }
}

TEST_F(FirstBootRefusals, ATerminationWhileTheSlotToolRunsUndoesWhatItMayHaveSelected) {
  const std::string both = "select\tferrari:a->b\nrestore-running\tferrari:restore-running:b->a\n";
  struct Case {
    const char* name;
    std::string select_status;  // what the slot tool's select answers; empty: it selects Android
    bool terminate;             // TERM while select runs
    bool terminate_the_undo;    // TERM again while the undo restores the stock selection
    bool selection_unreadable;  // made so while select runs, which then fails
    int status;
    std::string calls;
  };
  // The undo goes by what is selected and not by how select ended. After a select that took effect
  // it restores stock, and after a refusal with stock still selected it makes no call. A
  // termination gives 48, whatever the tool answered, unless the restore itself fails, as in the
  // last case, where its 3 wins.
  const Case cases[] = {
      {"terminated while Android is selected", "", true, false, false, 48, both},
      {"terminated again while the undo restores stock", "", true, true, false, 48, both},
      {"terminated while the slot tool refuses", "3", true, false, false, 48,
       "select\tferrari:a->b\n"},
      {"the slot tool refuses", "3", false, false, false, 3, "select\tferrari:a->b\n"},
      // Nothing tells that stock is still selected: the restore is tried, and its failure told.
      {"terminated while the selection becomes unreadable", "", true, false, true, 3, both},
  };
  const std::string selection_file = "/sys/class/block/mmcblk0/device/boot_part";
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      stage_slot_tool();
      // Clears what the last case may have left: counter, selection, logs, held pids and a forced
      // select status.
      tablet(std::string("echo 1 >") + kBootState + "/rootb_errcnt; echo 1 >" + selection_file +
             "; cd /run/tablet-bench && : >calls.log && rm -f slotctl.log "
             "held-slotctl-select held-slotctl-restore-running answers/slotctl-select.status");
      if (!c.select_status.empty())
        tablet("echo " + c.select_status + " >/run/tablet-bench/answers/slotctl-select.status");
      // The holds are in place before the script starts, so it cannot run past them.
      if (c.terminate) tablet(": >/run/tablet-bench/answers/slotctl-select.hold");
      if (c.terminate_the_undo) tablet(": >/run/tablet-bench/answers/slotctl-restore-running.hold");
      std::thread script([&] { last_run_ = run(shell, boot_command()); });
      if (c.terminate) {
        const std::string select = held("slotctl-select");
        // A check that does not leave the function, so the hold is still lifted and the thread
        // joined below.
        EXPECT_FALSE(select.empty()) << "select was not reached";
        if (!select.empty()) tablet("kill -TERM " + parent_of(select));
        // A folder in place of the file makes reading fail even for root, whom file modes would
        // not stop. It is swapped while select is still held, before the undo looks at it.
        if (c.selection_unreadable) tablet("rm " + selection_file + " && mkdir " + selection_file);
        tablet("rm /run/tablet-bench/answers/slotctl-select.hold");
      }
      if (c.terminate_the_undo) {
        const std::string restore = held("slotctl-restore-running");
        EXPECT_FALSE(restore.empty()) << "the undo did not restore the stock selection";
        // This TERM reaches the shell in the middle of its undo. The case expects the same calls
        // and status as after one TERM, so the undo has to run to its end.
        if (!restore.empty()) tablet("kill -TERM " + parent_of(restore));
        tablet("rm /run/tablet-bench/answers/slotctl-restore-running.hold");
      }
      script.join();
      EXPECT_EQ(last_run_.status, c.status) << last_run_.err;
      EXPECT_EQ(last_run_.out,
                "VDINSTALLER_STAGE=boot_stop_stock_ui\nVDINSTALLER_STAGE=boot_select_slot\n");
      EXPECT_EQ(slot_tool_calls(), c.calls);
      if (c.selection_unreadable) {
        EXPECT_NE(last_run_.err.find("restoring the stock boot selection failed (status 3)"),
                  std::string::npos)
            << last_run_.err;
        // Puts a readable file back with stock selected. In this case the selection check below
        // sees the value written here.
        tablet("rmdir " + selection_file + " && echo 1 >" + selection_file);
      }
      expect_all_undone("1\n");
      tablet("rm -f /run/tablet-bench/answers/slotctl-select.status");
    }
  }
}

// The client goes away while the script waits on the interface stop: its next stage line goes
// into a closed channel.
TEST_F(FirstBootRefusals, AChannelClosedAfterTheInterfaceStopStillUndoesWhatWasArmed) {
  for (const std::string shell : kShells) {
    SCOPED_TRACE(shell);
    stage_slot_tool();
    // The selection is set by hand as well, and the stop is held so that the client can leave at a
    // known point of the script.
    tablet(std::string("echo 1 >") + kBootState +
           "/rootb_errcnt; echo 1 >/sys/class/block/mmcblk0/device/boot_part; "
           "cd /run/tablet-bench && : >calls.log && rm -f slotctl.log held-stop && "
           ": >answers/systemctl-stop.hold");
    std::string script_shell, sshd;
    {
      auto scope = bench_->enter_client();
      auto session = connect_tablet(tablet_bench::kTabletAddress, "root",
                                    TabletCredentials(bench_->password()), std::nullopt, nullptr);
      ASSERT_TRUE(session.ok()) << session.error().joined();
      auto channel = open_command_channel(*session);
      ASSERT_TRUE(channel.ok()) << channel.error().joined();
      // Delivered as the installer delivers a command of this length.
      const std::string command = shell + boot_command().substr(2);
      // A command over this limit is not sent as the exec request itself but written to the
      // standard input of `sh -s`.
      ASSERT_GT(command.size(), kInlineCommandLimit);
      ASSERT_TRUE(channel_exec(**channel, "sh -s").ok());
      ASSERT_TRUE((*channel)->write(command + "\n").ok());
      ASSERT_TRUE((*channel)->send_eof().ok());
      std::string out;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (out.find("VDINSTALLER_STAGE=boot_stop_stock_ui\n") == std::string::npos) {
        auto message = (*channel)->next_message_until(deadline);
        ASSERT_TRUE(message.ok() && message->has_value()) << out;
        ASSERT_NE((*message)->kind, ChannelMessage::Kind::kClosed) << out;
        if ((*message)->kind == ChannelMessage::Kind::kStdout) out += (*message)->data;
      }
      // Nothing but the first stage line came before the hold, so the next one is still to be
      // written when the channel closes.
      EXPECT_EQ(out, "VDINSTALLER_STAGE=boot_stop_stock_ui\n");
      const std::string stop = held("stop");
      ASSERT_FALSE(stop.empty());
      script_shell = parent_of(stop);
      // Climbs from the script's shell through its parents to the first process whose name starts
      // with sshd, which is the one serving this connection.
      sshd = tablet("p=" + script_shell +
                    "; while [ \"$p\" -gt 1 ]; do case $(cat /proc/$p/comm) in sshd*) echo $p; "
                    "break ;; esac; p=$(awk '/^PPid:/ { print $2 }' /proc/$p/status); done");
      ASSERT_FALSE(sshd.empty());
      sshd.pop_back();
      (*channel)->close_and_wait();
      session->close();
    }
    // The connection's server process is gone, and the script's output with it.
    ASSERT_TRUE(gone_within(sshd, std::chrono::seconds(10)));
    // Lifted only after that sshd has gone, so the script's next stage line meets a closed
    // channel.
    tablet("rm /run/tablet-bench/answers/systemctl-stop.hold");
    ASSERT_TRUE(gone_within(script_shell, std::chrono::seconds(10)));
    EXPECT_EQ(boot_file("boot_flow"), "regular\n");
    EXPECT_EQ(slot_tool_calls(), "") << "nothing was selected";
    expect_all_undone("1\n");
  }
}

TEST_F(FirstBootRefusals, WatchdogUndoesTheSelectionWhenNoRestartFollows) {
  stage_slot_tool();
  tablet(std::string("echo 3 >") + kBootState + "/rootb_errcnt");
  ScriptRun r = run("dash", boot_command());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(core::restart_requested(false, r.out));
  // Armed: Android selected for one attempt, the interface stopped, sleep blocked.
  EXPECT_EQ(selection(), "2\n");
  EXPECT_EQ(boot_file("rootb_errcnt"), "2\n") << "a count of 3 is accepted and replaced by 2";
  EXPECT_EQ(unit("xochitl.service"), "inactive\n");
  EXPECT_NE(sleep_masks(), "");
  // The request was made and recorded, but this scenario does not act on it, which leaves the
  // undoing to the watchdog.
  EXPECT_TRUE(bench_->reboot_requested());

  // The watchdog waits 45 seconds; the other three are for its undo.
  std::this_thread::sleep_for(std::chrono::seconds(48));
  EXPECT_EQ(tablet("cat /tmp/vd-installer-boot-watchdog.log"),
            "no restart within 45 seconds; restoring stock slot a\n"
            "stock boot selection, error counter, sleep and interface restored\n");
  EXPECT_EQ(selection(), "1\n");
  // The value from before the boot script, not the 2 that arming wrote.
  EXPECT_EQ(boot_file("rootb_errcnt"), "3\n");
  EXPECT_EQ(unit("xochitl.service"), "active\n");
  EXPECT_EQ(sleep_masks(), "");
}

// One way the first restart can go: what the bench plays, then the slot files and the health
// answer expected afterwards. `pending` stays empty in the healthy case.
struct FirstBootCase {
  const char* name;
  tablet_bench::FirstBoot first_boot;
  std::string root_part;  // after the restart
  std::string selection;
  std::string counter;
  bool healthy;
  std::string pending;  // the health script's line when not healthy
};

// googletest prints a parameter with this function; without it a failure would show the bytes of
// the struct.
void PrintTo(const FirstBootCase& c, std::ostream* os) { *os << c.name; }

// GetParam() is already set when SetUp() asks for the scenario, so each parameter gets a bench of
// its own.
class FirstBootOutcome : public FirstBoot, public ::testing::WithParamInterface<FirstBootCase> {
 protected:
  Scenario scenario() override { return Scenario::first_boot_into_android(GetParam().first_boot); }
};

// Goes the whole way over SSH: run the boot script, wait for the restart, then ask for health in a
// new session.
TEST_P(FirstBootOutcome, RestartsIntoTheSelectedSlotAndHealthTellsWhatCameUp) {
  const FirstBootCase& c = GetParam();
  stage_slot_tool();
  std::vector<std::string> activities;
  auto [out, run_failed] = boot_over_ssh(&activities);
  EXPECT_TRUE(core::restart_requested(run_failed, out)) << out;
  EXPECT_EQ(activities, (std::vector<std::string>{"Stopping the stock interface before restart",
                                                  "Selecting the verified Android slot"}));
  // The restart is awaited before sshd, as the old sshd could still answer while the tablet has
  // not yet gone down.
  ASSERT_TRUE(bench_->wait_for_restarts(1, std::chrono::seconds(10)));
  ASSERT_TRUE(bench_->wait_for_sshd(std::chrono::seconds(10)).ok());
  auto [health, status] = health_over_ssh();
  EXPECT_EQ(last_root_part_, c.root_part);
  EXPECT_EQ(bench_->running_slot(), c.root_part[0]);
  EXPECT_EQ(selection(), c.selection);
  EXPECT_EQ(boot_file("rootb_errcnt"), c.counter);
  const auto answer = core::parse_health_answer(status, health);
  EXPECT_EQ(answer.healthy, c.healthy) << health;
  if (c.healthy) {
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(health, "VDINSTALLER_ANDROID_HEALTHY\n");
  } else {
    // 3 is the answer for a tablet that is not ready, and the host turns its line into
    // answer.pending.
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(health, c.pending);
    EXPECT_TRUE(answer.pending.has_value());
  }
}

// The three texts after the kind are the running slot, the selection and the error counter. A
// healthy boot brings the counter to 0 and a half started one leaves the 2 that arming wrote. The
// fallback runs slot a with stock selected again and the counter at 3.
INSTANTIATE_TEST_SUITE_P(
    Bench, FirstBootOutcome,
    ::testing::Values(
        FirstBootCase{"healthy", tablet_bench::FirstBoot::android_healthy, "b\n", "2\n", "0\n",
                      true, ""},
        FirstBootCase{"half_started", tablet_bench::FirstBoot::android_half_started, "b\n", "2\n",
                      "2\n", false,
                      "VDINSTALLER_ANDROID_PENDING slot=b smoke=present "
                      "units=verdane-container=active,verdane-displayd=active,"
                      "verdaned=activating,vd-inkd=activating,verdane-boot-success=activating,"
                      "verdane-sessiond=activating ready=missing session=starting gpu=missing\n"},
        FirstBootCase{"fallback_to_stock", tablet_bench::FirstBoot::falls_back_to_stock, "a\n",
                      "1\n", "3\n", false,
                      "VDINSTALLER_ANDROID_PENDING slot=a smoke=missing "
                      "units=verdane-container=inactive,verdane-displayd=inactive,"
                      "verdaned=inactive,vd-inkd=inactive,verdane-boot-success=inactive,"
                      "verdane-sessiond=inactive ready=missing session=missing gpu=missing\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The restart is carried out, but the tablet does not come back from it.
class FirstBootDark : public FirstBoot {
 protected:
  Scenario scenario() override {
    return Scenario::first_boot_into_android(tablet_bench::FirstBoot::never_answers);
  }
};

TEST_F(FirstBootDark, TheTabletNeverAnswersAgain) {
  stage_slot_tool();
  std::vector<std::string> activities;
  auto [out, run_failed] = boot_over_ssh(&activities);
  EXPECT_TRUE(core::restart_requested(run_failed, out));
  ASSERT_TRUE(bench_->wait_for_restarts(1, std::chrono::seconds(10)));
  // The restart counts as made although no tablet runs after it, so wait_for_restarts() alone does
  // not prove that one can be reached.
  EXPECT_FALSE(bench_->tablet_running());
  EXPECT_FALSE(bench_->wait_for_sshd(std::chrono::seconds(2)).ok());
}

class HealthyAndroid : public FirstBoot {
 protected:
  Scenario scenario() override {
    return Scenario::first_boot_into_android(tablet_bench::FirstBoot::android_healthy);
  }
};

TEST_F(HealthyAndroid, HealthNamesEachInputThatIsNotReady) {
  // Slot b is selected by hand through the bench's sys folder, so a plain restart comes up in
  // Android with no boot script involved.
  std::ofstream(bench_->sys_dir() / "class/block/mmcblk0/device/boot_part") << "2\n";
  ASSERT_TRUE(bench_->restart().ok());
  ASSERT_EQ(bench_->running_slot(), 'b');
  // The units part of the line when all six are active, shared by the cases that leave the units
  // alone.
  const std::string units =
      "units=verdane-container=active,verdane-displayd=active,verdaned=active,vd-inkd=active,"
      "verdane-boot-success=active,verdane-sessiond=active";
  struct Case {
    const char* name;
    std::string setup, undo, slot;
    int status;
    std::string out;
  };
  // A missing GPU status on its own does not make the tablet unhealthy. The gpu part reads
  // selected:reason, so a file with only selected=cpu gives cpu:unknown. An expected slot of "c"
  // or nothing is refused with 100 and no output, which keeps a wrong call apart from the 3 of a
  // tablet that is not ready.
  const Case cases[] = {
      {"healthy", "", "", "b", 0, "VDINSTALLER_ANDROID_HEALTHY\n"},
      {"no GPU status", "mv /run/verdane/gpu-status /tmp/gpu",
       "mv /tmp/gpu /run/verdane/gpu-status", "b", 0, "VDINSTALLER_ANDROID_HEALTHY\n"},
      {"another slot expected", "", "", "a", 3,
       "VDINSTALLER_ANDROID_PENDING slot=b smoke=present " + units +
           " ready=present session=android gpu=gpu:probe-passed\n"},
      {"smoke test missing", "chmod 0644 /usr/lib/verdane/device-smoke-test",
       "chmod 0755 /usr/lib/verdane/device-smoke-test", "b", 3,
       "VDINSTALLER_ANDROID_PENDING slot=b smoke=missing " + units +
           " ready=present session=android gpu=gpu:probe-passed\n"},
      {"not ready, session still starting, GPU reason unknown",
       "rm /run/verdane/android-ready && echo starting >/run/vd-session/state && "
       "echo selected=cpu >/run/verdane/gpu-status",
       ": >/run/verdane/android-ready && echo android >/run/vd-session/state && "
       "printf 'selected=gpu\\nreason=probe-passed\\n' >/run/verdane/gpu-status",
       "b", 3,
       "VDINSTALLER_ANDROID_PENDING slot=b smoke=present " + units +
           " ready=missing session=starting gpu=cpu:unknown\n"},
      {"one unit failed", "echo failed >/run/tablet-bench/units/vd-inkd.service",
       "echo active >/run/tablet-bench/units/vd-inkd.service", "b", 3,
       "VDINSTALLER_ANDROID_PENDING slot=b smoke=present "
       "units=verdane-container=active,verdane-displayd=active,verdaned=active,vd-inkd=failed,"
       "verdane-boot-success=active,verdane-sessiond=active"
       " ready=present session=android gpu=gpu:probe-passed\n"},
      {"slot file unreadable", std::string("mv ") + kBootState + "/root_part /tmp/root_part",
       std::string("mv /tmp/root_part ") + kBootState + "/root_part", "b", 3,
       "VDINSTALLER_ANDROID_PENDING slot=unknown smoke=present " + units +
           " ready=present session=android gpu=gpu:probe-passed\n"},
      {"expected slot c", "", "", "c", 100, ""},
      {"expected slot empty", "", "", "", 100, ""},
  };
  for (const std::string shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      if (!c.setup.empty()) tablet(c.setup);
      // Taken after the setup, so the case's own change is in it. Sizes and times are listed too,
      // so a file that was rewritten would show.
      const std::string before = tablet(
          "ls -lR /run/verdane /run/vd-session /run/systemd /run/tablet-bench/units "
          "/usr/lib/verdane " +
          std::string(kBootState) + " 2>/dev/null; true");
      ScriptRun r = run(shell, health_command(c.slot));
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
      // Only status 0 may count as healthy for the host; 3 and 100 both must not.
      EXPECT_EQ(core::parse_health_answer(static_cast<std::uint32_t>(r.status), r.out).healthy,
                c.status == 0);
      EXPECT_EQ(tablet("ls -lR /run/verdane /run/vd-session /run/systemd /run/tablet-bench/units "
                       "/usr/lib/verdane " +
                       std::string(kBootState) + " 2>/dev/null; true"),
                before)
          << "the health script changes nothing";
      // All cases share one running tablet, so the input is put back before the next one.
      if (!c.undo.empty()) tablet(c.undo);
    }
  }
}

}  // namespace
}  // namespace vd::runtime
