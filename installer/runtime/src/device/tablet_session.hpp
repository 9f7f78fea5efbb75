#pragma once

// One connected tablet and the operations the installer runs on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "device/command_output.hpp"
#include "device/credentials.hpp"
#include "device/ssh_connection.hpp"
#include "device/stage_lines.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

// Bytes done so far and the total, for transfers.
using ByteProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The handle of one session's keep-awake heartbeat: its stop signal, the logger slot the task
// reads, and the task itself. Dropping it sends the stop signal and lets the task go on to its end
// without waiting for it.
class ActivityHeartbeat {
 public:
  struct DiagnosticsSlot {
    std::mutex mutex;
    std::optional<DiagnosticLogger> logger;
  };
  // `abort` forces a task that ignores its stop signal to end (for example by closing its
  // channel); the task body must return once it has been called.
  ActivityHeartbeat(std::function<void(std::stop_token)> body, std::function<void()> abort);
  ActivityHeartbeat(ActivityHeartbeat&&) noexcept = default;
  // Replacing a handle drops the earlier one: its task is told to stop and let go.
  ActivityHeartbeat& operator=(ActivityHeartbeat&& other) noexcept;
  ~ActivityHeartbeat();

  std::shared_ptr<DiagnosticsSlot> diagnostics_slot() const { return slot_; }
  // Sends the stop signal, waits up to `limit` for the task, then aborts it and waits for it.
  void stop_and_wait(std::chrono::milliseconds limit);

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
  };
  std::stop_source stop_;
  std::shared_ptr<DiagnosticsSlot> slot_ = std::make_shared<DiagnosticsSlot>();
  std::shared_ptr<Done> done_;
  std::function<void()> abort_;
  std::thread task_;
};

class TabletSession;

// Starts the keep-awake helper on a freshly logged-in connection. The keep-awake orchestration
// provides it; an empty function starts nothing and leaves the session without a heartbeat. The
// connection is lent for the call only: a heartbeat task keeps channels, which stay safe to use
// (they fail) after the session has dropped its connection.
using KeepAwakeStart = std::function<Result<ActivityHeartbeat>(SshConnection& connection)>;

// How `connect_tablet` reaches the tablet beyond the caller's arguments. Production uses the
// defaults; tests point the port at their own server and shorten the timers.
struct ConnectOptions {
  std::uint16_t port = 22;
  ConnectionTimers timers;
  KeepAwakeStart start_keep_awake;
  // Shared by every connection made with these options or a copy of them: a session and its
  // reconnects.
  std::shared_ptr<ConnectionCut> cut = std::make_shared<ConnectionCut>();
};

// The tablet operations. Every one answers its result or an error chain; they block the calling
// task, while the session's connection thread carries the traffic.
class TabletDevice {
 public:
  virtual ~TabletDevice() = default;
  virtual Result<CommandOutput> run_command(std::string_view command) = 0;
  virtual Result<CommandOutput> run_command_observed(std::string_view command,
                                                     const StageObserver& observer) = 0;
  // Streams the open file from its current position into the partition, at most `byte_count`
  // bytes (the progress total); answers the bytes sent, which the caller compares. The caller
  // opens the file, so that what it checked through that handle is what is sent.
  virtual Result<std::uint64_t> write_block_device(std::string_view partition,
                                                   platform::FileHandle& source,
                                                   std::uint64_t byte_count,
                                                   const ByteProgress& progress) = 0;
  virtual Result<std::string> hash_block_device(std::string_view partition,
                                                std::uint64_t byte_count,
                                                const ByteProgress& progress) = 0;
  virtual Status clone_block_device(std::string_view source, std::string_view target,
                                    std::uint64_t byte_count, const ByteProgress& progress) = 0;
  // Streams exactly `byte_count` bytes of the partition into a new file; answers their SHA-256.
  virtual Result<std::string> read_block_device(std::string_view partition,
                                                std::uint64_t byte_count,
                                                const std::filesystem::path& destination,
                                                const ByteProgress& progress) = 0;
  virtual Result<std::optional<std::string>> remote_file_sha256(std::string_view path) = 0;
  virtual Status upload_to_tablet(const std::filesystem::path& source, std::string_view path,
                                  std::uint32_t mode, std::string_view expected_sha256,
                                  const ByteProgress& progress) = 0;
  virtual Status upload_bytes_verified(std::string_view path, std::string_view bytes,
                                       std::uint32_t mode) = 0;
  virtual Status stage_temporary_reboot_access() = 0;
  virtual Status remove_temporary_reboot_access() = 0;
  virtual Status reconnect() = 0;
  virtual void close() = 0;
  // The facts, read after a reconnect with the pinned host key.
  virtual Result<core::DeviceFacts> read_facts() = 0;
  // The facts, read over the current connection: the inventory script through `run_command`.
  virtual Result<core::DeviceFacts> read_device_facts();
  // What lets another thread end a call that waits on the tablet. Taken before that call starts:
  // the session itself is not to be touched while the call runs.
  virtual std::shared_ptr<ConnectionCut> connection_cut() = 0;
};

class TabletSession final : public TabletDevice {
 public:
  TabletSession() = default;
  TabletSession(TabletSession&&) noexcept = default;
  TabletSession& operator=(TabletSession&&) noexcept;
  // Tells the heartbeat to stop first, then ends the connection.
  ~TabletSession() override;

  std::unique_ptr<SshConnection> connection;
  std::optional<ActivityHeartbeat> heartbeat;
  std::optional<std::string> host_key_fingerprint;
  std::string address;
  std::string user;
  TabletCredentials credentials{std::string()};
  std::shared_ptr<const SshPrivateKey> temporary_key;
  std::optional<std::string> temporary_key_comment;
  std::optional<DiagnosticLogger> diagnostics;
  ConnectOptions options;  // kept so that a reconnect reaches the tablet the same way

  Result<CommandOutput> run_command(std::string_view command) override;
  Result<CommandOutput> run_command_observed(std::string_view command,
                                             const StageObserver& observer) override;
  Result<std::uint64_t> write_block_device(std::string_view partition, platform::FileHandle& source,
                                           std::uint64_t byte_count,
                                           const ByteProgress& progress) override;
  Result<std::string> hash_block_device(std::string_view partition, std::uint64_t byte_count,
                                        const ByteProgress& progress) override;
  Status clone_block_device(std::string_view source, std::string_view target,
                            std::uint64_t byte_count, const ByteProgress& progress) override;
  Result<std::string> read_block_device(std::string_view partition, std::uint64_t byte_count,
                                        const std::filesystem::path& destination,
                                        const ByteProgress& progress) override;
  Result<std::optional<std::string>> remote_file_sha256(std::string_view path) override;
  Status upload_to_tablet(const std::filesystem::path& source, std::string_view path,
                          std::uint32_t mode, std::string_view expected_sha256,
                          const ByteProgress& progress) override;
  Status upload_bytes_verified(std::string_view path, std::string_view bytes,
                               std::uint32_t mode) override;
  Status stage_temporary_reboot_access() override;
  Status remove_temporary_reboot_access() override;
  Status reconnect() override;
  void close() override;
  Result<core::DeviceFacts> read_facts() override;
  std::shared_ptr<ConnectionCut> connection_cut() override { return options.cut; }

 private:
  void release() noexcept;
};

// Opens and logs in; the answered session has no logger (its caller attaches one).
Result<TabletSession> connect_tablet(std::string address, std::string user,
                                     TabletCredentials credentials, std::optional<std::string> pin,
                                     std::shared_ptr<const SshPrivateKey> temporary_key,
                                     ConnectOptions options = {});

// Replaces the session's connection in place by a new one pinned to its host key.
Status reconnect_with_pin(TabletSession& session);

inline constexpr std::chrono::milliseconds kHeartbeatStopWait{3000};

// Stops the heartbeat (waiting at most 3 seconds before aborting it), then disconnects.
void close_tablet_session(TabletSession& session);

}  // namespace vd::runtime
