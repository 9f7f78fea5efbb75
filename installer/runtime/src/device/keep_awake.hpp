#pragma once

// Keeps the tablet awake while a connection is open: the helper program is staged and checked on
// the tablet, run under the holder script, and pulsed by a heartbeat task until the session ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/ssh_connection.hpp"
#include "device/tablet_session.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {

inline constexpr std::string_view kPulseLine = "VDINSTALLER_PULSE\n";
inline constexpr std::string_view kAwakeMarker = "VDINSTALLER_AWAKE";
inline constexpr std::string_view kAwakePulseAnswer = "VDINSTALLER_AWAKE_PULSE";
inline constexpr std::chrono::seconds kPulseInterval{30};
inline constexpr std::chrono::seconds kReadinessLimit{10};
inline constexpr unsigned kHelperSilenceSeconds = 600;

// The product uses the defaults; tests shorten the pulse interval.
struct KeepAwakeTimers {
  std::chrono::milliseconds pulse_interval = kPulseInterval;
  std::chrono::milliseconds readiness_limit = kReadinessLimit;
};

// Stages the helper, starts the holder, waits for readiness and starts the heartbeat.
Result<ActivityHeartbeat> start_tablet_keep_awake(SshConnection& connection,
                                                  KeepAwakeTimers timers = {});

// Options for the product's connections: port 22, the product's timers and the keep-awake start.
ConnectOptions tablet_connect_options();

// Reads the holder channel until the helper reports "VDINSTALLER_AWAKE" on a line of its own.
// `output` collects everything read, for the failure texts.
Status wait_sleep_inhibitor_ready(SshChannel& channel, std::string& output,
                                  std::chrono::steady_clock::time_point deadline);

ActivityHeartbeat spawn_activity_heartbeat(
    std::unique_ptr<SshChannel> channel, std::chrono::milliseconds pulse_interval = kPulseInterval);

using HeartbeatSlot = std::shared_ptr<ActivityHeartbeat::DiagnosticsSlot>;

// Logs "tablet_awake_heartbeat_failed" for the first failure of a heartbeat only, and only when
// a logger is attached by then.
void report_heartbeat_failure_once(const HeartbeatSlot& slot, std::atomic<bool>& failure_reported,
                                   const std::string& reason);

std::string helper_exit_reason(std::uint32_t status);

// Attaches the logger to the session and its heartbeat and logs "tablet_awake_inhibitor_active".
DiagnosticLogger log_awake_inhibitor_active(TabletSession& session, DiagnosticLogger logger);

}  // namespace vd::runtime
