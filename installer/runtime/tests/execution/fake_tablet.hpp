/*
 * Takes the tablet's place when a plan is executed. A call that reaches the fake is first noted in
 * a shared, locked log and then answered by a handler, a preset value or a fixed reply, so a test
 * can check both the outcome and the order of operations. Operations that a test has not prepared
 * mostly fail with "not scripted" rather than seem to work. The clock, sink and inventory text
 * supply the rest of what a step needs.
 */
#pragma once

// A scripted tablet for plan-execution tests: every call is recorded, commands are answered by
// the test's handler, and the other operations answer what the test set.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/tablet_session.hpp"
#include "execution/step_executor.hpp"
#include "host/progress.hpp"

namespace vd::runtime::exec_testing {

// The status comes before the error text, so a failing command can be written as output("", 1).
// With one argument the command succeeds.
inline CommandOutput output(std::string out, std::uint32_t status = 0, std::string err = {}) {
  return CommandOutput{std::move(out), std::move(err), status};
}

// What a write of at most `byte_count` bytes from the file's position would send.
inline std::string read_up_to(platform::FileHandle& file, std::uint64_t byte_count) {
  std::string bytes;
  char buffer[65536];
  // A read may return less than asked, so the loop goes on until the count is reached. For 100000
  // bytes, a full first read of 65536 leaves a request for 34464, which keeps the file position
  // from passing the limit.
  while (bytes.size() < byte_count) {
    auto n =
        file.read_some(buffer, std::min<std::uint64_t>(sizeof buffer, byte_count - bytes.size()));
    // A read error and the end of the file both end the loop, and the caller gets the bytes so
    // far. A test that must tell them apart has to compare the length.
    if (!n.ok() || *n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

class ScriptedTablet : public TabletDevice {
 public:
  // Without a handler, any command succeeds with empty output.
  std::function<Result<CommandOutput>(std::string_view)> on_command = [](std::string_view) {
    return Result<CommandOutput>(output(""));
  };
  std::function<Status()> on_reconnect = [] { return Status(); };
  // What write_block_device answers, when set; it is given the open file and the byte count.
  std::function<Result<std::uint64_t>(std::string_view, platform::FileHandle&, std::uint64_t)>
      on_write_block_device;
  // What hash_block_device answers for a partition, when set.
  std::function<Result<std::string>(std::string_view)> on_hash_block_device;
  // Returned by remove_temporary_reboot_access, so a test can make the clean-up fail.
  Status reboot_key_removal;
  // Left empty, the call still succeeds and reports that there is no digest.
  std::optional<std::string> remote_digest;  // what remote_file_sha256 answers

  // Returns a copy made under the lock, so a test may look at it while other threads still add
  // calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  // The call log gets only the word "command", which keeps the order against other operations; the
  // text goes to the separate command list.
  Result<CommandOutput> run_command(std::string_view command) override {
    record("command");
    {
      // record() takes the same mutex, which is not recursive, so it has to finish before this
      // lock is taken.
      std::lock_guard lock(mutex_);
      commands_.emplace_back(command);
    }
    // Called with the lock released, so the handler may itself ask for calls() or commands().
    return on_command(command);
  }
  Result<CommandOutput> run_command_observed(std::string_view command,
                                             const StageObserver&) override {
    // The observer is never called, so stages are not reported; the command is logged and answered
    // like a plain one.
    return run_command(command);
  }
  Result<std::uint64_t> write_block_device(std::string_view partition, platform::FileHandle& source,
                                           std::uint64_t byte_count, const ByteProgress&) override {
    record("write " + std::string(partition));
    // The handler gets the open file and can consume it with read_up_to, as a real write would.
    // The progress callback is not passed on.
    if (on_write_block_device) return on_write_block_device(partition, source, byte_count);
    return Error("not scripted");
  }
  Result<std::string> hash_block_device(std::string_view partition, std::uint64_t,
                                        const ByteProgress&) override {
    // Logged before the answer is chosen, so an unscripted attempt also shows up in the calls.
    record("hash " + std::string(partition));
    if (on_hash_block_device) return on_hash_block_device(partition);
    return Error("not scripted");
  }
  Status clone_block_device(std::string_view source, std::string_view, std::uint64_t,
                            const ByteProgress&) override {
    // Only the source is logged; the target and the byte count cannot be checked from the log.
    record("clone " + std::string(source));
    return Error("not scripted");
  }
  Result<std::string> read_block_device(std::string_view partition, std::uint64_t,
                                        const std::filesystem::path&,
                                        const ByteProgress&) override {
    record("read " + std::string(partition));
    return Error("not scripted");
  }
  Result<std::optional<std::string>> remote_file_sha256(std::string_view path) override {
    record("digest " + std::string(path));
    return remote_digest;
  }
  Status upload_to_tablet(const std::filesystem::path&, std::string_view path, std::uint32_t,
                          std::string_view, const ByteProgress&) override {
    // Uploading a file has no handler and always fails, unlike the upload of bytes below, which
    // always succeeds.
    record("upload " + std::string(path));
    return Error("not scripted");
  }
  Status upload_bytes_verified(std::string_view path, std::string_view, std::uint32_t) override {
    // Neither the content nor the mode is kept, so a test can check only the path.
    record("upload bytes " + std::string(path));
    return {};
  }
  Status stage_temporary_reboot_access() override {
    record("stage key");
    return {};
  }
  Status remove_temporary_reboot_access() override {
    record("remove key");
    return reboot_key_removal;
  }
  Status reconnect() override {
    // Logged before the handler runs, so failed attempts count too.
    record("reconnect");
    return on_reconnect();
  }
  void close() override { record("close"); }
  Result<core::DeviceFacts> read_facts() override {
    record("read facts");
    return Error("not scripted");
  }
  // Hands out the same shared object each time and leaves no entry in the log, so a test can act
  // on the cut that the code under test holds.
  std::shared_ptr<ConnectionCut> connection_cut() override { return cut; }

  std::shared_ptr<ConnectionCut> cut = std::make_shared<ConnectionCut>();

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable so that the const getters can lock it. It guards both lists but not the handlers,
  // which should be set before other threads use the tablet.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> commands_;
};

// Time passes only when a step sleeps.
class StepTestClock : public WaitClock {
 public:
  TimePoint now() override { return now_; }
  // No real waiting takes place: the time moves to `until` at once, so long time-outs finish
  // immediately. A stop request does not cut the sleep short.
  bool sleep_until(TimePoint until, std::stop_token) override {
    if (until > now_) now_ = until;
    // Counts sleeps whose target was already reached too, so this is the number of calls, not of
    // time changes.
    ++sleeps;
    return true;
  }
  int sleeps = 0;

 private:
  std::chrono::steady_clock::time_point now_{};
};

class RecordingProgressSink : public ProgressSink {
 public:
  void emit_progress_step(ProgressStep step) override {
    // Steps may arrive from more than one thread; the lock keeps the push_backs apart. Reading the
    // public vectors takes no lock.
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
  // The slot fields must agree with each other: for "a" the root is p2, root a is mounted, root b
  // is not, and both slot fields say a. Changing one of them alone would describe a tablet in a
  // mixed state.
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
  // Gives one key=value line per entry in table order, for example "battery_percent=80", with a
  // line feed after the last one as well.
  for (const auto& line : lines) text += line[0] + "=" + line[1] + "\n";
  return text;
}

}  // namespace vd::runtime::exec_testing
