#include "device/keep_awake.hpp"

#include <mutex>
#include <optional>

#include "device/awake_helper.hpp"
#include "device/awake_scripts.hpp"
#include "device/command_output.hpp"

namespace vd::runtime {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = ChannelMessage::Kind;

// How often the heartbeat looks at its stop signal while nothing arrives.
constexpr std::chrono::milliseconds kStopPollSlice{50};

std::string status_text(const std::optional<std::uint32_t>& status) {
  return status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
}

std::string trimmed(const std::string& text) { return std::string(trim_unicode_space(text)); }

// Lines end at a line feed (a carriage return before it goes too); the rest counts as a line.
bool has_line(std::string_view text, std::string_view wanted) {
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line == wanted) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

Status stage_helper(SshConnection& connection) {
  const std::string script =
      render_helper_staging_script(kActivityHelperPath, activity_helper_sha256_hex());
  VD_TRY(auto channel, connection.open_channel());
  VD_CHECK(channel->exec(script));
  VD_CHECK(channel->write(ACTIVITY_HELPER_BYTES));
  VD_CHECK(channel->send_eof());
  std::string output;
  std::optional<std::uint32_t> status;
  while (true) {
    VD_TRY(auto message, channel->next_message());
    if (message.kind == Kind::kStdout || message.kind == Kind::kStderr) {
      output += lossy_utf8(message.data);
    } else if (message.kind == Kind::kExitStatus) {
      status = message.exit_status;
    } else if (message.kind == Kind::kClosed) {
      break;
    }
  }
  if (!status || *status != 0) {
    return Error("staging the tablet activity helper failed with status " + status_text(status) +
                 ": " + trimmed(output));
  }
  return ok_status();
}

Result<std::unique_ptr<SshChannel>> start_holder(SshConnection& connection,
                                                 std::chrono::milliseconds readiness_limit) {
  VD_TRY(auto channel, connection.open_channel());
  VD_CHECK(channel->exec(AWAKE_HOLDER_SCRIPT));
  std::string output;
  VD_CHECK(wait_sleep_inhibitor_ready(*channel, output, Clock::now() + readiness_limit));
  return channel;
}

// The heartbeat's view of the logger slot; the slot exists only once the handle is built, and
// nothing can be logged before a logger is attached anyway.
struct SlotCell {
  std::mutex mutex;
  HeartbeatSlot slot;
};

std::optional<DiagnosticLogger> logger_of(SlotCell& cell) {
  HeartbeatSlot slot;
  {
    std::lock_guard lock(cell.mutex);
    slot = cell.slot;
  }
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->logger;
}

struct HeartbeatShared {
  std::shared_ptr<SshChannel> channel;
  SlotCell cell;
  std::atomic<bool> failure_reported{false};
  std::atomic<bool> aborted{false};
};

// A channel that fails or ends after the stop signal was sent is the session going away in
// order (its connection closes right after the signal), not a heartbeat failure.
void report_failure(HeartbeatShared& shared, const std::stop_token& stop,
                    const std::string& reason) {
  if (stop.stop_requested() || shared.aborted.load()) return;
  HeartbeatSlot slot;
  {
    std::lock_guard lock(shared.cell.mutex);
    slot = shared.cell.slot;
  }
  report_heartbeat_failure_once(slot, shared.failure_reported, reason);
}

// A connection cut off on purpose ends the heartbeat as the session's own stop does.
bool cut_off(const Error& error) { return error.message() == kConnectionCutOff; }

void activity_heartbeat_task(HeartbeatShared& shared, std::stop_token stop,
                             std::chrono::milliseconds interval) {
  SshChannel& channel = *shared.channel;
  // The first tick completes at once and is consumed: the first pulse goes out one interval on.
  const Clock::time_point start = Clock::now();
  Clock::time_point next_tick = start + interval;
  std::string buffer;
  bool confirmed = false;
  std::optional<std::uint32_t> exit_status;
  while (true) {
    if (stop.stop_requested() || shared.aborted.load()) break;
    Clock::time_point now = Clock::now();
    if (now >= next_tick && !exit_status) {
      // Missed ticks are skipped: the next one is the first point of the grid after now.
      auto periods = (now - start) / interval + 1;
      next_tick = start + periods * interval;
      auto written = channel.write(kPulseLine);
      if (!written.ok()) {
        if (!cut_off(written.error())) {
          report_failure(
              shared, stop,
              "could not send the 30-second activity pulse: " + written.error().joined());
        }
        break;
      }
      continue;
    }
    auto wait_until =
        exit_status ? now + kStopPollSlice : std::min(next_tick, now + kStopPollSlice);
    auto message = channel.next_message_until(wait_until);
    if (!message.ok()) {
      if (!cut_off(message.error())) {
        report_failure(shared, stop, "tablet activity-helper channel closed unexpectedly");
      }
      break;
    }
    if (!message->has_value()) continue;
    ChannelMessage& m = **message;
    if (m.kind == Kind::kStdout) {
      buffer += lossy_utf8(m.data);
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        std::string line = trimmed(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        if (line == kAwakePulseAnswer && !confirmed) {
          confirmed = true;
          if (auto logger = logger_of(shared.cell)) {
            logger->log_event("tablet_awake_heartbeat_confirmed",
                              Fields{{"input_event", "KEY_WAKEUP"},
                                     {"interval_seconds", kPulseInterval.count()}});
          }
        }
      }
    } else if (m.kind == Kind::kStderr) {
      report_failure(shared, stop,
                     "tablet activity helper reported: " + trimmed(lossy_utf8(m.data)));
    } else if (m.kind == Kind::kExitStatus) {
      // The status can be handed over ahead of output sent before it: it is reported once the
      // channel has ended, after everything the helper wrote, and no pulse goes out meanwhile.
      exit_status = m.exit_status;
    } else if (m.kind == Kind::kClosed) {
      report_failure(shared, stop,
                     exit_status ? helper_exit_reason(*exit_status)
                                 : std::string("tablet activity-helper channel closed "
                                               "unexpectedly"));
      break;
    }
  }
  // End of input tells the helper to stop; the holder then cleans up on the tablet.
  if (!shared.aborted.load()) {
    (void)channel.send_eof();
    channel.request_close();
  }
}

}  // namespace

std::string helper_exit_reason(std::uint32_t status) {
  return "tablet activity helper exited with status " + std::to_string(status);
}

void report_heartbeat_failure_once(const HeartbeatSlot& slot, std::atomic<bool>& failure_reported,
                                   const std::string& reason) {
  if (failure_reported.exchange(true)) return;
  if (!slot) return;
  std::optional<DiagnosticLogger> logger;
  {
    std::lock_guard lock(slot->mutex);
    logger = slot->logger;
  }
  if (logger) logger->log_event("tablet_awake_heartbeat_failed", Fields{{"reason", reason}});
}

Status wait_sleep_inhibitor_ready(SshChannel& channel, std::string& output,
                                  Clock::time_point deadline) {
  std::optional<std::uint32_t> status;
  while (true) {
    VD_TRY(auto message, channel.next_message_until(deadline));
    if (!message) return Error("timed out while activating the tablet sleep inhibitor");
    switch (message->kind) {
      case Kind::kStdout:
        output += lossy_utf8(message->data);
        if (has_line(output, kAwakeMarker)) return ok_status();
        break;
      case Kind::kStderr:
        output += lossy_utf8(message->data);
        break;
      case Kind::kExitStatus:
        // The status can be handed over ahead of output the tablet sent before it; the text
        // is complete once the channel has ended.
        status = message->exit_status;
        break;
      case Kind::kClosed:
        if (status) {
          return Error("tablet sleep inhibitor exited with status " + std::to_string(*status) +
                       ": " + trimmed(output));
        }
        return Error("tablet sleep inhibitor ended before it became active");
      default:
        break;
    }
  }
}

ActivityHeartbeat spawn_activity_heartbeat(std::unique_ptr<SshChannel> channel,
                                           std::chrono::milliseconds pulse_interval) {
  auto shared = std::make_shared<HeartbeatShared>();
  shared->channel = std::move(channel);
  ActivityHeartbeat heartbeat(
      [shared, pulse_interval](std::stop_token stop) {
        activity_heartbeat_task(*shared, stop, pulse_interval);
        // The channel is released on the task, when it ends.
        shared->channel.reset();
      },
      [shared] { shared->aborted.store(true); });
  std::lock_guard lock(shared->cell.mutex);
  shared->cell.slot = heartbeat.diagnostics_slot();
  return heartbeat;
}

Result<ActivityHeartbeat> start_tablet_keep_awake(SshConnection& connection,
                                                  KeepAwakeTimers timers) {
  auto staged = stage_helper(connection);
  if (!staged.ok()) {
    return std::move(staged).error().context("cannot prepare the tablet activity heartbeat");
  }
  auto holder = start_holder(connection, timers.readiness_limit);
  if (!holder.ok()) {
    return std::move(holder).error().context(
        "cannot keep the tablet awake while the installer is connected");
  }
  return spawn_activity_heartbeat(std::move(*holder), timers.pulse_interval);
}

ConnectOptions tablet_connect_options() {
  ConnectOptions options;
  options.start_keep_awake = [](SshConnection& connection) {
    return start_tablet_keep_awake(connection);
  };
  return options;
}

DiagnosticLogger log_awake_inhibitor_active(TabletSession& session, DiagnosticLogger logger) {
  if (session.heartbeat) {
    auto slot = session.heartbeat->diagnostics_slot();
    std::lock_guard lock(slot->mutex);
    slot->logger = logger;
  }
  logger.log_event("tablet_awake_inhibitor_active",
                   Fields{{"heartbeat_interval_seconds", kPulseInterval.count()},
                          {"heartbeat_timeout_seconds", kHelperSilenceSeconds},
                          {"input_event", "KEY_WAKEUP"},
                          {"persistent_change", false},
                          {"scope", "ssh_connection"},
                          {"what",
                           "30-second KEY_WAKEUP heartbeat + logind idle/sleep + kernel wakelock + "
                           "runtime sleep targets"}});
  session.diagnostics = logger;
  return logger;
}

}  // namespace vd::runtime
