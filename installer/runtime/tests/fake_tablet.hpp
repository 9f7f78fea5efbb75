#pragma once

// The one stand-in for a connected tablet in the unit tests. Each test scripts what it needs
// through the hooks below; every call is recorded in order, with the partition or path it named.
// What a test leaves unscripted answers as a quiet tablet would: commands print nothing and
// succeed, the reboot key and reconnects succeed, no file is there yet, and the block-device
// operations, file uploads and fact readings fail with "not scripted".

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/tablet_session.hpp"

namespace vd::runtime::testing {

inline CommandOutput output(std::string out, std::uint32_t status = 0, std::string err = {}) {
  return CommandOutput{std::move(out), std::move(err), status};
}

// What a write of at most `byte_count` bytes from the file's position would send.
inline std::string read_up_to(platform::FileHandle& file, std::uint64_t byte_count) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < byte_count) {
    auto n =
        file.read_some(buffer, std::min<std::uint64_t>(sizeof buffer, byte_count - bytes.size()));
    if (!n.ok() || *n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

class FakeTablet final : public TabletDevice {
 public:
  using FactsStep = std::function<Result<core::DeviceFacts>()>;

  std::function<Result<CommandOutput>(std::string_view command)> on_command = [](std::string_view) {
    return Result<CommandOutput>(output(""));
  };
  std::function<Status()> on_reconnect = [] { return Status(); };
  std::function<Status()> on_stage_key = [] { return Status(); };
  std::function<Status()> on_remove_key = [] { return Status(); };
  // Given the open file and the byte count; answers the bytes sent.
  std::function<Result<std::uint64_t>(std::string_view partition, platform::FileHandle& source,
                                      std::uint64_t byte_count)>
      on_write_block_device;
  // The digest the tablet reports for a partition.
  std::function<Result<std::string>(std::string_view partition)> on_hash_block_device;
  std::function<Status(const std::filesystem::path& source, std::string_view path,
                       std::uint32_t mode, std::string_view expected_sha256,
                       const ByteProgress& progress)>
      on_upload;
  std::optional<std::string> remote_digest;  // what remote_file_sha256 answers for any path
  // The answers of `read_facts`, one per call; the last one repeats.
  std::deque<FactsStep> readings;
  // The answer of `read_device_facts`, the reading over the current connection.
  FactsStep current_facts;
  std::shared_ptr<ConnectionCut> cut = std::make_shared<ConnectionCut>();

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  Result<CommandOutput> run_command(std::string_view command) override {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back("command");
      commands_.emplace_back(command);
    }
    return on_command(command);
  }
  Result<CommandOutput> run_command_observed(std::string_view command,
                                             const StageObserver&) override {
    return run_command(command);
  }
  Result<std::uint64_t> write_block_device(std::string_view partition, platform::FileHandle& source,
                                           std::uint64_t byte_count, const ByteProgress&) override {
    record("write ", partition);
    if (on_write_block_device) return on_write_block_device(partition, source, byte_count);
    return not_scripted();
  }
  Result<std::string> hash_block_device(std::string_view partition, std::uint64_t,
                                        const ByteProgress&) override {
    record("hash ", partition);
    if (on_hash_block_device) return on_hash_block_device(partition);
    return not_scripted();
  }
  Status clone_block_device(std::string_view source, std::string_view, std::uint64_t,
                            const ByteProgress&) override {
    record("clone ", source);
    return not_scripted();
  }
  Result<std::string> read_block_device(std::string_view partition, std::uint64_t,
                                        const std::filesystem::path&,
                                        const ByteProgress&) override {
    record("read ", partition);
    return not_scripted();
  }
  Result<std::optional<std::string>> remote_file_sha256(std::string_view path) override {
    record("digest ", path);
    return remote_digest;
  }
  Status upload_to_tablet(const std::filesystem::path& source, std::string_view path,
                          std::uint32_t mode, std::string_view expected_sha256,
                          const ByteProgress& progress) override {
    record("upload ", path);
    if (on_upload) return on_upload(source, path, mode, expected_sha256, progress);
    return not_scripted();
  }
  Status upload_bytes_verified(std::string_view path, std::string_view, std::uint32_t) override {
    record("upload bytes ", path);
    return Status();
  }
  Status stage_temporary_reboot_access() override {
    record("stage key");
    return on_stage_key();
  }
  Status remove_temporary_reboot_access() override {
    record("remove key");
    return on_remove_key();
  }
  Status reconnect() override {
    record("reconnect");
    return on_reconnect();
  }
  void close() override { record("close"); }
  Result<core::DeviceFacts> read_facts() override {
    FactsStep step;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back("read facts");
      if (readings.empty()) return not_scripted();
      step = readings.front();
      if (readings.size() > 1) readings.pop_front();
    }
    return step();
  }
  Result<core::DeviceFacts> read_device_facts() override {
    record("read device facts");
    if (!current_facts) return not_scripted();
    return current_facts();
  }
  std::shared_ptr<ConnectionCut> connection_cut() override { return cut; }

 private:
  void record(std::string_view call, std::string_view what = {}) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(call) + std::string(what));
  }
  static Error not_scripted() { return Error("not scripted"); }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> commands_;
};

// A reading that always gives these facts, or always fails.
inline FakeTablet::FactsStep gives(core::DeviceFacts facts) {
  return [facts] { return Result<core::DeviceFacts>(facts); };
}
inline FakeTablet::FactsStep fails(std::string text = "connection refused") {
  return [text] { return Result<core::DeviceFacts>(Error(text)); };
}

}  // namespace vd::runtime::testing
