/*
 * Stands in for time, progress output and a device inventory, so that steps can run without
 * waiting and without a tablet. The clock moves forward only through sleeps, the sink keeps what
 * it receives in order, and the inventory text is built from a few arguments that keep its related
 * fields consistent.
 */
#pragma once

// A clock, a progress sink and an inventory text for plan-execution tests.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "execution/step_executor.hpp"
#include "host/progress.hpp"

namespace vd::runtime::exec_testing {

// Time passes only when a step sleeps.
class StepTestClock : public WaitClock {
 public:
  TimePoint now() override { return now_; }
  // Jumps straight to the wanted time. A time already past leaves the clock alone, so it never
  // runs backwards, but still counts as a sleep. The stop token is ignored and the answer is true
  // in either case.
  bool sleep_until(TimePoint until, std::stop_token) override {
    if (until > now_) now_ = until;
    ++sleeps;
    return true;
  }
  int sleeps = 0;

 private:
  // Starts at the clock's epoch, so times in a test are the sums of its sleeps.
  std::chrono::steady_clock::time_point now_{};
};

// The mutex covers the writes only. The vectors are public and read without it, so a test should
// read them once the emitting threads are done.
class RecordingProgressSink : public ProgressSink {
 public:
  void emit_progress_step(ProgressStep step) override {
    std::lock_guard lock(mutex_);
    steps.push_back(std::move(step));
  }
  void record_operation_milestone(OperationMilestone milestone) override {
    std::lock_guard lock(mutex_);
    milestones.push_back(milestone);
  }
  std::vector<ProgressStep> steps;
  std::vector<OperationMilestone> milestones;

 private:
  std::mutex mutex_;
};

// What the inventory script prints for a Paper Pro Move running stock from `running`.
inline std::string inventory_text(std::string_view serial_hash, std::string_view running,
                                  bool android_running) {
  // `running` decides several fields together: "b" gives root partition p3, slot b as both running
  // and selected, and only root b mounted. Any value other than "a" also gives p3.
  // `android_running` changes android_present alone; the inactive slot holds no Android either
  // way.
  const std::string lines[][2] = {
      {"model", "reMarkable Chiappa"},
      {"compatible", "remarkable,chiappafsl,imx93"},
      {"os_version", "3.20.0.92"},
      {"kernel_release", "6.6.23-rm"},
      {"quill_library_sha256", std::string(64, 'c')},
      {"root_source", running == "a" ? "/dev/mmcblk0p2" : "/dev/mmcblk0p3"},
      {"root_read_only", "no"},
      {"mmc_device", "/dev/mmcblk0"},
      {"serial_hash", std::string(serial_hash)},
      {"running_slot", std::string(running)},
      {"selected_slot", std::string(running)},
      {"root_a_errors", "0"},
      {"root_b_errors", "0"},
      {"swu_status", "0"},
      {"swu_applied", "1"},
      {"boot_flow", "regular"},
      {"secure_boot", "unlocked"},
      {"battery_percent", "80"},
      {"battery_status", "Charging"},
      {"home_free_bytes", "9876543210"},
      {"reusable_android_data_channel", ""},
      {"reusable_android_data_bytes", "0"},
      {"root_a_bytes", "3500146688"},
      {"root_b_bytes", "3500146688"},
      {"root_a_mounted", running == "a" ? "yes" : "no"},
      {"root_b_mounted", running == "b" ? "yes" : "no"},
      {"inactive_android_present", "no"},
      {"inactive_android_os_version", ""},
      {"inactive_android_quill_sha256", ""},
      {"inactive_android_runtime_channel", ""},
      {"inactive_android_release_id", ""},
      {"inactive_android_stock_slot", ""},
      {"inactive_android_slot", ""},
      {"inactive_android_device_family", ""},
      {"updater_runtime_masked", "no"},
      {"android_present", android_running ? "yes" : "no"},
      {"auto_update_enabled", "no"},
      {"xovi_autostart_present", "no"},
      {"xovi_kill_switch", "no"},
      {"runtime_commands", "awk,busctl,cat"},
      {"lpgpr_dir", "/sys/devices/platform/lpgpr@30370000"},
  };
  std::string text;
  // Fields without a value still get their line, such as "inactive_android_slot=", so the text has
  // the same keys whatever the arguments.
  for (const auto& line : lines) text += line[0] + "=" + line[1] + "\n";
  return text;
}

}  // namespace vd::runtime::exec_testing
