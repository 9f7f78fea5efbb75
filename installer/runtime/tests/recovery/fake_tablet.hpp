#pragma once

// A scripted tablet and a clock that moves only when told to or when a wait pauses, for the
// recovery logic's tests.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "device/tablet_session.hpp"
#include "host/diagnostics.hpp"
#include "platform/power.hpp"
#include "recovery/wait_clock.hpp"
#include "test_support.hpp"

namespace vd::runtime::testing {

class FakeClock final : public WaitClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool sleep_until(TimePoint until, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mutex_);
    if (until > now_) now_ = until;
    ++pauses_;
    return true;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint());
  }
  int pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  TimePoint now_{};
  int pauses_ = 0;
};

// Each operation answers from its script; the calls are recorded by name in order.
class FakeTablet final : public TabletDevice {
 public:
  using FactsStep = std::function<Result<core::DeviceFacts>()>;

  // The readings of `read_facts`, one per call; the last one repeats.
  std::deque<FactsStep> readings;
  // The answer of `read_device_facts` (after a reconnect).
  FactsStep current_facts;
  std::function<Status()> on_reconnect = [] { return Status(); };
  std::function<Status()> on_stage = [] { return Status(); };
  std::function<Result<CommandOutput>(std::string_view)> on_command = [](std::string_view) {
    return Result<CommandOutput>(CommandOutput{});
  };

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string last_command() {
    std::lock_guard lock(mutex_);
    return last_command_;
  }

  Result<CommandOutput> run_command(std::string_view command) override {
    record("run_command");
    {
      std::lock_guard lock(mutex_);
      last_command_ = std::string(command);
    }
    return on_command(command);
  }
  Result<CommandOutput> run_command_observed(std::string_view command,
                                             const StageObserver&) override {
    return run_command(command);
  }
  Result<std::uint64_t> write_block_device(std::string_view, platform::FileHandle&, std::uint64_t,
                                           const ByteProgress&) override {
    return unexpected("write_block_device");
  }
  Result<std::string> hash_block_device(std::string_view, std::uint64_t,
                                        const ByteProgress&) override {
    return unexpected("hash_block_device");
  }
  Status clone_block_device(std::string_view, std::string_view, std::uint64_t,
                            const ByteProgress&) override {
    return unexpected("clone_block_device");
  }
  Result<std::string> read_block_device(std::string_view, std::uint64_t,
                                        const std::filesystem::path&,
                                        const ByteProgress&) override {
    return unexpected("read_block_device");
  }
  Result<std::optional<std::string>> remote_file_sha256(std::string_view) override {
    return unexpected("remote_file_sha256");
  }
  Status upload_to_tablet(const std::filesystem::path&, std::string_view, std::uint32_t,
                          std::string_view, const ByteProgress&) override {
    return unexpected("upload_to_tablet");
  }
  Status upload_bytes_verified(std::string_view, std::string_view, std::uint32_t) override {
    return unexpected("upload_bytes_verified");
  }
  Status stage_temporary_reboot_access() override {
    record("stage_temporary_reboot_access");
    return on_stage();
  }
  Status remove_temporary_reboot_access() override {
    record("remove_temporary_reboot_access");
    return Status();
  }
  Status reconnect() override {
    record("reconnect");
    return on_reconnect();
  }
  void close() override { record("close"); }
  Result<core::DeviceFacts> read_facts() override {
    record("read_facts");
    FactsStep step;
    {
      std::lock_guard lock(mutex_);
      if (readings.empty()) return Error("no reading scripted");
      step = readings.front();
      if (readings.size() > 1) readings.pop_front();
    }
    return step();
  }
  Result<core::DeviceFacts> read_device_facts() override {
    record("read_device_facts");
    if (!current_facts) return Error("no facts scripted");
    return current_facts();
  }
  std::shared_ptr<ConnectionCut> connection_cut() override { return cut; }

  std::shared_ptr<ConnectionCut> cut = std::make_shared<ConnectionCut>();

 private:
  void record(const char* name) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(name);
  }
  Error unexpected(const char* name) {
    record(name);
    return Error(std::string("unexpected call ") + name);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string last_command_;
};

// A reading that always gives these facts, or always fails.
inline FakeTablet::FactsStep gives(core::DeviceFacts facts) {
  return [facts] { return Result<core::DeviceFacts>(facts); };
}
inline FakeTablet::FactsStep fails(std::string text = "connection refused") {
  return [text] { return Result<core::DeviceFacts>(Error(text)); };
}

// A power service that grants every request, or refuses them all.
class FakePower final : public platform::PowerBackend {
 public:
  explicit FakePower(bool grants = true) : grants_(grants) {}
  std::string_view name() const override { return "fake_power"; }
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    if (!grants_) return Error("fake power service refused");
    return std::unique_ptr<platform::PowerRequest>(std::make_unique<platform::PowerRequest>());
  }

 private:
  bool grants_;
};

// A diagnostic log in `dir` and its lines as JSON.
inline DiagnosticLogger open_test_log(const std::filesystem::path& dir) {
  auto log =
      open_diagnostic_log(dir, "verdane-installer",
                          LogSources{[](const char*) { return std::optional<std::string>(); },
                                     [] { return std::uint64_t{7}; }});
  EXPECT_TRUE(log.ok()) << log.error().joined();
  return std::move(log).value();
}
inline std::vector<json::Ordered> log_lines(const DiagnosticLogger& log) {
  std::vector<json::Ordered> out;
  for (const auto& line : vd::testing::read_lines(log.current_log_path())) {
    if (!line.empty()) out.push_back(json::Ordered::parse(line));
  }
  return out;
}
// The lines of one event, in order.
inline std::vector<json::Ordered> events_named(const DiagnosticLogger& log, std::string_view name) {
  std::vector<json::Ordered> out;
  for (auto& line : log_lines(log)) {
    if (line["event"] == name) out.push_back(line["fields"]);
  }
  return out;
}
inline std::vector<std::string> event_names(const DiagnosticLogger& log) {
  std::vector<std::string> out;
  for (auto& line : log_lines(log)) out.push_back(line["event"]);
  return out;
}

}  // namespace vd::runtime::testing
