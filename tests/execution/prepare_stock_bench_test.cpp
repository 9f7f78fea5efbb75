// The stock preparation script on the tablet bench: settings, Xovi, pending update, runtime masks
// and the stock interface, and every exit a bench state can provoke.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "script_bench.hpp"

namespace vd::script_bench {
namespace {

namespace fs = std::filesystem;
using core::Slot;

constexpr const char* kSettings = "/home/root/.config/remarkable/xochitl.conf";
const core::Step kPrepare = core::steps::PrepareStock{"/dev/mmcblk0", Slot::A};
const char* kUpdaterUnits[] = {"update-engine.service", "swupdate.service", "swupdate.socket",
                               "rm-apply-ota.service"};

struct TabletState {
  std::string settings;
  bool copy = false;
  std::string copy_text;
  bool kill_switch = false;
  bool marker = false;
  int masks = 0;
  std::map<std::string, std::string> units;
};

TabletState read_state(ScriptBench& b) {
  TabletState s;
  s.settings = b.sh(std::string("cat ") + kSettings);
  s.copy = b.sh(std::string("[ -f ") + kSettings + ".pre-verdane ] && echo y || true") == "y\n";
  if (s.copy) s.copy_text = b.sh(std::string("cat ") + kSettings + ".pre-verdane");
  s.kill_switch = b.sh("[ -f /home/root/.xovi-boot/disable ] && echo y || true") == "y\n";
  s.marker = b.sh("[ -f /home/root/.xovi-boot/disable.verdane-owned ] && echo y || true") == "y\n";
  for (const char* unit : kUpdaterUnits) {
    if (b.sh(std::string("readlink /run/systemd/system/") + unit + " || true") == "/dev/null\n") {
      ++s.masks;
    }
  }
  for (const char* unit : {"xochitl.service", "update-engine.service", "swupdate.service"}) {
    s.units[unit] =
        b.sh(std::string("cat /run/tablet-bench/units/") + unit + " 2>/dev/null || echo inactive");
  }
  return s;
}

// A fresh boot with the given settings file and pending-update flag.
void reset(ScriptBench& b, const std::string& settings, int swu_status = 0) {
  ASSERT_TRUE(b.bench().restart().ok());
  b.sh(std::string("rm -rf /home/root/.xovi-boot ") + kSettings + ".pre-verdane");
  b.place(kSettings, settings, "0644");
  b.sh("echo " + std::to_string(swu_status) + " >/sys/devices/platform/lpgpr/swu_status");
  b.sh("rm -f /run/tablet-bench/answers/busctl-GetStatus.custom");
}

std::vector<std::string> calls_of(ScriptBench& b, const std::string& tool) {
  std::vector<std::string> out;
  for (const auto& call : b.bench().calls()) {
    if (call.empty() || call[0] != tool) continue;
    std::string line;
    for (std::size_t i = 1; i < call.size(); ++i) line += (i > 1 ? " " : "") + call[i];
    out.push_back(line);
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(PrepareStockBench, BlocksTheUpdaterForThisBootAndKeepsTheStockSettingsCopy) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  const std::string original =
      "[General]\nAutoUpdate=true\nIdleSuspendDelay=600000\nAutoUpdate=yes\n[Other]\n"
      "AutoUpdate=true\n";
  reset(b, original);
  auto run = b.run_step(kPrepare);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text.substr(run.stdout_text.rfind("VDPREPARE")), "VDPREPARE_STOCK_READY\n");
  EXPECT_TRUE(has_line(run.stdout_text, "VDPREPARE_STOCK_STAGE=restart_update_manager"));
  EXPECT_FALSE(has_line(run.stdout_text, "VDPREPARE_STOCK_STAGE=reuse_idle_updater"));
  auto s = read_state(b);
  // The first AutoUpdate line of [General] becomes false, later ones go, other sections stay.
  EXPECT_EQ(s.settings,
            "[General]\nAutoUpdate=false\nIdleSuspendDelay=600000\n[Other]\nAutoUpdate=true\n");
  EXPECT_EQ(b.sh(std::string("stat -c %a ") + kSettings), "600\n");
  EXPECT_TRUE(s.copy);
  EXPECT_EQ(s.copy_text, original);
  EXPECT_TRUE(s.kill_switch);
  EXPECT_TRUE(s.marker);
  EXPECT_EQ(s.masks, 4);
  EXPECT_EQ(s.units["xochitl.service"], "active\n");
  EXPECT_EQ(s.units["update-engine.service"], "inactive\n");
  EXPECT_EQ(b.sh("stat -c %a /home/root/.xovi-boot /home/root/.xovi-boot/disable"), "700\n600\n");
  EXPECT_TRUE(contains(calls_of(b, "systemctl"), "restart update-engine.service"));
  EXPECT_FALSE(
      b.sh(std::string("ls ") + kSettings + ".verdane.partial 2>/dev/null || true").size());

  // A second preparation in the same boot keeps the blocked updater closed and the first copy.
  b.sh("rm -f /run/tablet-bench/calls.log");
  b.place(kSettings, "[General]\nAutoUpdate=true\n", "0644");
  run = b.run_step(kPrepare);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_TRUE(has_line(run.stdout_text, "VDPREPARE_STOCK_STAGE=reuse_idle_updater"));
  EXPECT_FALSE(contains(calls_of(b, "systemctl"), "restart update-engine.service"));
  s = read_state(b);
  EXPECT_EQ(s.copy_text, original);
  EXPECT_EQ(s.settings, "[General]\nAutoUpdate=false\n");
}

TEST(PrepareStockBench, SettingsWithoutAnAutoUpdateLineGainOneInTheirSection) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  struct Case {
    std::string before, after;
  };
  for (const auto& c :
       {Case{"[General]\nA=1\n[Next]\nB=2\n", "[General]\nA=1\nAutoUpdate=false\n[Next]\nB=2\n"},
        Case{"[Top]\nX=1\n[General]\nA=1\n", "[Top]\nX=1\n[General]\nA=1\nAutoUpdate=false\n"}}) {
    reset(b, c.before);
    auto run = b.run_step(kPrepare);
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_EQ(read_state(b).settings, c.after);
  }
  // A kill switch the user made stays the user's: no ownership marker.
  reset(b, "[General]\n");
  b.sh("mkdir -p /home/root/.xovi-boot && : >/home/root/.xovi-boot/disable");
  EXPECT_EQ(b.run_step(kPrepare).exit_status, 0);
  EXPECT_FALSE(read_state(b).marker);
  EXPECT_TRUE(read_state(b).kill_switch);
}

TEST(PrepareStockBench, APendingUpdateIsResetAndTheFlagCleared) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  reset(b, "[General]\nAutoUpdate=true\n", 1);
  auto run = b.run_step(kPrepare);
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_TRUE(has_line(run.stdout_text, "VDPREPARE_STOCK_STAGE=reset_pending_update"));
  EXPECT_EQ(b.sh("cat /sys/devices/platform/lpgpr/swu_status"), "0\n");
  int resets = 0;
  for (const auto& call : calls_of(b, "busctl")) {
    if (call.find("ResetStatus") != std::string::npos) ++resets;
  }
  EXPECT_EQ(resets, 2);  // the pending update, then the restarted manager
}

// Exits that the bench can provoke, with what stays on the tablet afterwards.
TEST(PrepareStockBench, RefusalsAndFailuresLeaveTheGuardsTheyPromise) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  const std::string settings = "[General]\nAutoUpdate=true\n";

  // The tablet does not run the stock slot named: nothing changes.
  reset(b, settings);
  auto run = b.run_step(core::steps::PrepareStock{"/dev/mmcblk0", Slot::B});
  EXPECT_EQ(run.exit_status, 1);
  auto s = read_state(b);
  EXPECT_FALSE(s.copy);
  EXPECT_EQ(s.settings, settings);
  EXPECT_EQ(s.units["xochitl.service"], "active\n");

  // An unknown pending-update flag: 43 before any change.
  reset(b, settings);
  b.sh("echo 2 >/sys/devices/platform/lpgpr/swu_status");
  EXPECT_EQ(b.run_step(kPrepare).exit_status, 43);
  EXPECT_FALSE(read_state(b).copy);

  // A required command missing: 41 before any change.
  reset(b, settings);
  b.sh("mv /usr/bin/busctl /usr/bin/busctl.away");
  EXPECT_EQ(b.run_step(kPrepare).exit_status, 41);
  b.sh("mv /usr/bin/busctl.away /usr/bin/busctl");
  EXPECT_FALSE(read_state(b).copy);

  // Two [General] sections: a failed test before the rewrite; the stock interface comes back.
  reset(b, "[General]\nAutoUpdate=true\n[General]\n");
  run = b.run_step(kPrepare);
  EXPECT_EQ(run.exit_status, 1);
  s = read_state(b);
  EXPECT_EQ(s.settings, "[General]\nAutoUpdate=true\n[General]\n");
  EXPECT_TRUE(s.copy);
  EXPECT_EQ(s.units["xochitl.service"], "active\n");
  EXPECT_EQ(s.masks, 0);

  // The restarted manager does not report idle: 42, the updater masked and stopped anyway.
  reset(b, settings);
  b.place("/run/tablet-bench/answers/busctl-GetStatus", "s \"UPDATE_STATUS_DOWNLOADING\"\n",
          "0644");
  EXPECT_EQ(b.run_step(kPrepare).exit_status, 42);
  s = read_state(b);
  EXPECT_EQ(s.masks, 4);
  EXPECT_EQ(s.units["update-engine.service"], "inactive\n");
  EXPECT_EQ(s.units["xochitl.service"], "active\n");
  b.place("/run/tablet-bench/answers/busctl-GetStatus", "s \"UPDATE_STATUS_IDLE\"\n", "0644");

  // Already masked but the engine still runs: 44.
  reset(b, settings);
  b.sh("ln -s /dev/null /run/systemd/system/update-engine.service");
  EXPECT_EQ(b.run_step(kPrepare).exit_status, 44);
  EXPECT_EQ(read_state(b).units["xochitl.service"], "active\n");

  // Already masked with an update pending: the reuse road refuses.
  reset(b, settings, 1);
  b.sh("ln -s /dev/null /run/systemd/system/swupdate.service");
  EXPECT_EQ(b.run_step(kPrepare).exit_status, 1);

  // A stub that fails: the stock interface does not start again; the clean-up still tried.
  reset(b, settings);
  b.sh("echo 1 >/run/tablet-bench/answers/systemctl-start");
  run = b.run_step(kPrepare);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(read_state(b).masks, 4);
  b.sh("rm /run/tablet-bench/answers/systemctl-start");
}

// A terminate signal while the updater units are being stopped, after the update manager was
// restarted: the clean-up masks and stops them again and brings the stock interface back.
TEST(PrepareStockBench, TerminationInsideTheGuardWindowLeavesTheUpdaterMasked) {
  TABLET_BENCH_REQUIRE_ROOT();
  ScriptBench b;
  ASSERT_TRUE(b.ok());
  reset(b, "[General]\nAutoUpdate=true\n");
  auto transport = core::render_step_transport(kPrepare, b.state_dir());
  b.place("/tmp/prepare-command", transport->as<core::transports::Exec>()->command + "\n", "0644");
  b.place("/run/tablet-bench/answers/systemctl-stop.hold", "update-engine.service", "0644");
  std::thread runner([&] {
    b.sh(
        "sh -s </tmp/prepare-command >/tmp/prepare.out 2>&1 & echo $! >/tmp/prepare.pid; "
        "wait $!; echo $? >/tmp/prepare.status");
  });
  const fs::path held = b.bench().dir() / "state/held-stop";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(held) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string out = b.sh("cat /tmp/prepare.out");
  ASSERT_NE(out.find("VDPREPARE_STOCK_STAGE=stop_updater_services"), std::string::npos) << out;
  EXPECT_NE(out.find("VDPREPARE_STOCK_STAGE=restart_update_manager"), std::string::npos);
  // The stop never completes here: its units stay running and unmasked unless the clean-up acts.
  b.sh("rm -f /run/systemd/system/*.service /run/systemd/system/*.socket");
  // The signal goes to the script's own shell, the "sh -c" that the delivering "sh -s" started.
  b.sh(
      "kill -TERM $(ps -o pid,ppid | awk -v p=\"$(cat /tmp/prepare.pid)\" '$2 == p { print $1 }')");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  b.sh(
      "kill -KILL $(cat /run/tablet-bench/held-stop); rm -f "
      "/run/tablet-bench/answers/systemctl-stop.hold");
  runner.join();
  EXPECT_EQ(b.sh("cat /tmp/prepare.status"), "143\n");
  int masks_calls = 0;
  for (const auto& call : calls_of(b, "systemctl")) {
    if (call.starts_with("mask --runtime update-engine.service")) ++masks_calls;
  }
  EXPECT_EQ(masks_calls, 2);
  auto s = read_state(b);
  EXPECT_EQ(s.masks, 4);
  EXPECT_EQ(s.units["update-engine.service"], "inactive\n");
  EXPECT_EQ(s.units["xochitl.service"], "active\n");
  const std::string final_out = b.sh("cat /tmp/prepare.out");
  EXPECT_FALSE(has_line(final_out, "VDPREPARE_STOCK_READY")) << final_out;
}

}  // namespace
}  // namespace vd::script_bench
