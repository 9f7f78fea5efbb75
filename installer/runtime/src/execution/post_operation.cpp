/*
 * Reads the tablet's facts again after a run and hands them on only when they belong to the tablet
 * the run started from. Each attempt runs on its own thread under a time limit, and a failed first
 * attempt is followed by one over a new connection. Both attempts use the same device session, so
 * one has to end before the next begins. A failure comes back as an empty optional with a log
 * entry, not as an error.
 */
#include "execution/post_operation.hpp"

#include <future>
#include <string>

#include "device/inventory_script.hpp"
#include "facts/device_identity.hpp"
#include "facts/inventory.hpp"

namespace vd::runtime {

namespace {

void log(const std::optional<DiagnosticLogger>& logger, std::string_view event, Fields fields) {
  if (logger) logger->log_event(event, std::move(fields));
}

Result<core::DeviceFacts> bounded_attempt(TabletDevice& device, bool fresh, int attempt,
                                          std::chrono::milliseconds limit) {
  // Fetched before the worker starts, so this thread can break the connection without calling into
  // the session the worker is using. It may be null.
  const std::shared_ptr<ConnectionCut> cut = device.connection_cut();
  std::future<Result<core::DeviceFacts>> read = std::async(
      std::launch::async, [&device, fresh] { return post_operation_inventory(device, fresh); });
  if (read.wait_for(limit) == std::future_status::ready) return read.get();
  // The session cannot be shared between two reads, so the abandoned one must let go of it
  // before anything else uses it: cut off from the tablet, it fails at once, and the next attempt
  // reconnects. Its result is dropped.
  if (cut) cut->cut();
  read.wait();
  // Resumed after the worker has ended; sooner, the abandoned read could carry on over a working
  // connection.
  if (cut) cut->resume();
  return Error("final tablet status attempt " + std::to_string(attempt) +
               " timed out after 15 seconds");
}

}  // namespace

Result<core::DeviceFacts> post_operation_inventory(TabletDevice& device, bool fresh_ssh_session) {
  if (fresh_ssh_session) VD_CHECK(device.reconnect());
  VD_TRY(CommandOutput output, device.run_command(INVENTORY_SCRIPT));
  VD_TRY(std::string text, checked_stdout(output));
  return core::parse_inventory(text);
}

std::optional<core::Slot> verified_android_slot(const std::vector<core::Step>& steps) {
  if (steps.empty()) return std::nullopt;
  // The last step alone decides: a health check earlier in the plan gives no slot.
  if (const auto* health = steps.back().as<core::steps::ConfirmAndroidHealthy>()) {
    return health->android_slot;
  }
  return std::nullopt;
}

std::optional<core::DeviceFacts> read_final_tablet_status(
    TabletDevice& device, const std::optional<DiagnosticLogger>& logger,
    const core::DeviceFacts& started_from, const std::vector<core::Step>& steps,
    std::chrono::milliseconds limit) {
  log(logger, "post_operation_inventory_started", Fields::object());
  auto failed = [&](const Error& error) -> std::optional<core::DeviceFacts> {
    log(logger, "post_operation_inventory_failed", {{"error", error.joined()}});
    return std::nullopt;
  };
  // Each failed attempt replaces this, so the final log entry carries the error of the last
  // attempt.
  Error pending("final tablet status is unavailable");
  std::optional<core::DeviceFacts> fresh;
  for (int attempt = 1; attempt <= 2 && !fresh; ++attempt) {
    const bool reconnect = attempt == 2;
    log(logger, "post_operation_inventory_attempt",
        {{"attempt", attempt}, {"fresh_ssh_session", reconnect}, {"timeout_seconds", 15}});
    auto read = bounded_attempt(device, reconnect, attempt, limit);
    if (read) {
      fresh = std::move(*read);
    } else {
      pending = std::move(read).error();
      log(logger, "post_operation_inventory_attempt_failed",
          {{"attempt", attempt}, {"error", pending.joined()}});
    }
  }
  if (!fresh) return failed(pending);
  if (!core::same_device_identity(started_from, *fresh)) {
    return failed(Error("final status belongs to a different physical tablet"));
  }
  if (auto android = verified_android_slot(steps)) {
    // With a plan that ended healthy on slot b, facts that show slot a running, or Android not
    // running, are refused.
    if (fresh->running_slot != *android || !fresh->android_running) {
      return failed(Error("tablet state changed after Android's verified boot"));
    }
  }
  log(logger, "post_operation_inventory_completed", Fields::object());
  return fresh;
}

}  // namespace vd::runtime
