/*
 * Opens, replaces and closes the SSH connection to one tablet, together with the background task
 * that runs beside it. connect_tablet builds a session and starts that task if the options provide
 * one; reconnect_with_pin builds a second session the same way and swaps it in. Throughout, the
 * heartbeat is told to stop before its connection is dropped: release does so without waiting,
 * close_tablet_session waits for the task to end. The remaining TabletSession methods pass the
 * session on to free functions that do the work.
 */
#include "device/tablet_session.hpp"

#include "device/block_devices.hpp"
#include "device/keep_awake.hpp"
#include "device/read_facts.hpp"
#include "device/reboot_access.hpp"
#include "device/remote_command.hpp"
#include "device/uploads.hpp"

namespace vd::runtime {

// The thread starts in the constructor body, once the members exist. It captures the stop token
// and a share of `done_` but never `this`, so the handle can be moved or destroyed while the task
// runs. `body` must not let an exception escape, as that would terminate the process.
ActivityHeartbeat::ActivityHeartbeat(std::function<void(std::stop_token)> body,
                                     std::function<void()> abort)
    : done_(std::make_shared<Done>()), abort_(std::move(abort)) {
  task_ = std::thread([body = std::move(body), token = stop_.get_token(), done = done_] {
    body(token);
    std::lock_guard lock(done->mutex);
    done->ended = true;
    done->cv.notify_all();
  });
}

ActivityHeartbeat::~ActivityHeartbeat() {
  stop_.request_stop();
  // Destroying a joinable std::thread terminates the process, hence the detach. A moved-from
  // handle has no joinable thread and skips it.
  if (task_.joinable()) task_.detach();
}

ActivityHeartbeat& ActivityHeartbeat::operator=(ActivityHeartbeat&& other) noexcept {
  if (this != &other) {
    // The old task must be signalled before `stop_` is overwritten, because the only source that
    // can reach it is lost then. Assigning over a thread that is still joinable would terminate
    // the process.
    stop_.request_stop();
    if (task_.joinable()) task_.detach();
    stop_ = std::move(other.stop_);
    slot_ = std::move(other.slot_);
    done_ = std::move(other.done_);
    abort_ = std::move(other.abort_);
    task_ = std::move(other.task_);
  }
  return *this;
}

// A second call returns at once, since the join below leaves nothing joinable. The destructor then
// has nothing to detach either.
void ActivityHeartbeat::stop_and_wait(std::chrono::milliseconds limit) {
  stop_.request_stop();
  if (!task_.joinable()) return;
  {
    std::unique_lock lock(done_->mutex);
    // The `ended` flag covers a task that finished before this wait began, as well as spurious
    // wake-ups. The result is false only if the limit passed with the task still running.
    if (!done_->cv.wait_for(lock, limit, [&] { return done_->ended; })) {
      // The task needs this mutex to record its end, so it is released before the abort runs.
      lock.unlock();
      if (abort_) abort_();
    }
  }
  // This join has no time limit. It relies on the body returning after its stop signal or the
  // abort.
  task_.join();
}

TabletSession& TabletSession::operator=(TabletSession&& other) noexcept {
  if (this == &other) return *this;
  // A memberwise move would replace `connection` first and so drop it under a running heartbeat.
  // Releasing both in order beforehand avoids that, and the self-check above keeps a session from
  // releasing its own connection.
  release();
  connection = std::move(other.connection);
  heartbeat = std::move(other.heartbeat);
  host_key_fingerprint = std::move(other.host_key_fingerprint);
  address = std::move(other.address);
  user = std::move(other.user);
  credentials = std::move(other.credentials);
  temporary_key = std::move(other.temporary_key);
  temporary_key_comment = std::move(other.temporary_key_comment);
  diagnostics = std::move(other.diagnostics);
  options = std::move(other.options);
  return *this;
}

// The heartbeat hears its stop signal before the connection goes, so the channel's end that
// follows is an ordered stop, not a failure worth logging.
void TabletSession::release() noexcept {
  heartbeat.reset();
  connection.reset();
}

TabletSession::~TabletSession() { release(); }

Result<TabletSession> connect_tablet(std::string address, std::string user,
                                     TabletCredentials credentials, std::optional<std::string> pin,
                                     std::shared_ptr<const SshPrivateKey> temporary_key,
                                     ConnectOptions options) {
  // The request gets copies of the address, user, credentials and key, because the originals move
  // into the session after a successful login.
  ConnectRequest request;
  request.address = address;
  request.port = options.port;
  request.user = user;
  request.credentials = credentials;
  request.temporary_key = temporary_key;
  request.handler.pin = std::move(pin);
  request.timers = options.timers;
  request.cut = options.cut;
  // Taken before `request` is moved into the connect call, after which the handler can no longer
  // be relied on to hold it.
  auto observed = request.handler.observed_fingerprint;
  VD_TRY(auto connection, SshConnection::connect(std::move(request)));

  TabletSession session;
  session.connection = std::move(connection);
  {
    // Read under the mutex that guards it. This value becomes the pin that reconnect_with_pin
    // demands later.
    std::lock_guard lock(observed->mutex);
    session.host_key_fingerprint = observed->value;
  }
  session.address = std::move(address);
  session.user = std::move(user);
  session.credentials = std::move(credentials);
  session.temporary_key = std::move(temporary_key);
  session.options = std::move(options);
  if (session.options.start_keep_awake) {
    // On failure the session goes out of scope here, which ends the connection.
    VD_TRY(auto heartbeat, session.options.start_keep_awake(*session.connection));
    session.heartbeat.emplace(std::move(heartbeat));
  }
  return session;
}

// The new connection is made beside the old one, and `session` is changed only after that has
// succeeded. On an error the caller still holds its earlier session as it was.
Status reconnect_with_pin(TabletSession& session) {
  std::optional<DiagnosticLogger> logger = session.diagnostics;
  if (logger) logger->log_event("device_reconnect_started", Fields::object());
  // A missing and an empty fingerprint are both refused, so that a reconnect never goes out
  // without a pin.
  if (!session.host_key_fingerprint || session.host_key_fingerprint->empty()) {
    return Error("cannot reconnect without the original SSH host-key pin");
  }
  // The arguments are copied from the session, which keeps it intact if this fails. The options
  // carry `start_keep_awake` along, so the new connection gets a heartbeat of its own.
  auto fresh = connect_tablet(session.address, session.user, session.credentials,
                              session.host_key_fingerprint, session.temporary_key, session.options);
  if (!fresh.ok()) {
    if (logger) {
      logger->log_event("device_reconnect_failed", Fields{{"error", fresh.error().joined()}});
    }
    return std::move(fresh).error();
  }
  // connect_tablet does not know this comment; without the copy the swap below would lose it.
  fresh->temporary_key_comment = session.temporary_key_comment;
  if (logger) {
    log_awake_inhibitor_active(*fresh, *logger);
    Fields fields = Fields::object();
    fields["host_key_fingerprint"] =
        fresh->host_key_fingerprint ? Fields(*fresh->host_key_fingerprint) : Fields(nullptr);
    logger->log_event("device_reconnected", std::move(fields));
  }
  // The old session lives in this local until the function returns, so it is released after the
  // new one is in place. Its heartbeat is signalled but not waited for.
  TabletSession old = std::move(session);
  session = std::move(*fresh);
  return ok_status();
}

void close_tablet_session(TabletSession& session) {
  if (session.heartbeat) {
    std::optional<ActivityHeartbeat> heartbeat = std::move(session.heartbeat);
    // Moving from an optional leaves it engaged with an emptied handle. The reset makes the
    // session show no heartbeat, and a second close skips the wait.
    session.heartbeat.reset();
    heartbeat->stop_and_wait(kHeartbeatStopWait);
  }
  // The connection object stays in the session after the disconnect. The pointer is null in a
  // session that was default-constructed or moved from.
  if (session.connection) session.connection->disconnect();
}

Result<CommandOutput> TabletSession::run_command(std::string_view command) {
  return run_remote_command(*this, command, StageObserver());
}

Result<CommandOutput> TabletSession::run_command_observed(std::string_view command,
                                                          const StageObserver& observer) {
  return run_remote_command(*this, command, observer);
}

Status TabletSession::reconnect() { return reconnect_with_pin(*this); }

void TabletSession::close() { close_tablet_session(*this); }

// The namespace is spelled out here and below because the bare name would find the member function
// itself instead of the free function.
Result<core::DeviceFacts> TabletSession::read_facts() { return vd::runtime::read_facts(*this); }

Result<std::uint64_t> TabletSession::write_block_device(std::string_view partition,
                                                        platform::FileHandle& source,
                                                        std::uint64_t byte_count,
                                                        const ByteProgress& progress) {
  return vd::runtime::write_block_device(*this, partition, source, byte_count, progress);
}
Result<std::string> TabletSession::hash_block_device(std::string_view partition,
                                                     std::uint64_t byte_count,
                                                     const ByteProgress& progress) {
  return vd::runtime::hash_block_device(*this, partition, byte_count, progress);
}
Status TabletSession::clone_block_device(std::string_view source, std::string_view target,
                                         std::uint64_t byte_count, const ByteProgress& progress) {
  return vd::runtime::clone_block_device(*this, source, target, byte_count, progress);
}
Result<std::string> TabletSession::read_block_device(std::string_view partition,
                                                     std::uint64_t byte_count,
                                                     const std::filesystem::path& destination,
                                                     const ByteProgress& progress) {
  return vd::runtime::read_block_device(*this, partition, byte_count, destination, progress);
}
Result<std::optional<std::string>> TabletSession::remote_file_sha256(std::string_view path) {
  return vd::runtime::remote_file_sha256(*this, path);
}
Status TabletSession::upload_to_tablet(const std::filesystem::path& source, std::string_view path,
                                       std::uint32_t mode, std::string_view expected_sha256,
                                       const ByteProgress& progress) {
  return vd::runtime::upload_to_tablet(*this, source, path, mode, expected_sha256, progress);
}
Status TabletSession::upload_bytes_verified(std::string_view path, std::string_view bytes,
                                            std::uint32_t mode) {
  return vd::runtime::upload_bytes_verified(*this, path, bytes, mode);
}
Status TabletSession::stage_temporary_reboot_access() {
  return vd::runtime::stage_temporary_reboot_access(*this);
}
Status TabletSession::remove_temporary_reboot_access() {
  return vd::runtime::remove_temporary_reboot_access(*this);
}

}  // namespace vd::runtime
