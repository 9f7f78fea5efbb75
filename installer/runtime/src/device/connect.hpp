#pragma once

// The operation behind the page's `connect`: the risk and address rules, the saved trust, the
// session, the first reading of the facts and the trust binding. The shell stores what it answers
// in the work state.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/keep_awake.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {

// The one address the installer connects to: the tablet's USB network address.
inline constexpr std::string_view kTabletUsbAddress = "10.11.99.1";

struct TabletConnectRequest {
  std::string host;
  std::string password;  // as typed; registered for redaction before anything is logged
  bool initial_risk_acknowledged = false;
  DiagnosticLogger logger;
  std::filesystem::path trust_path;  // tablet-host-trust.json in the state folder
  // Waits for the work-state lock and answers a guard that holds it; empty takes no lock.
  std::function<std::shared_ptr<void>()> lock_work_state;
  // The product's port, timers and keep-awake start; tests reach their own servers.
  ConnectOptions options = tablet_connect_options();
};

struct ConnectedTablet {
  TabletSession session;
  core::DeviceFacts facts;
  std::string host_fingerprint;
  // The compact answer: `facts` and `hostFingerprint`.
  std::string answer;
  // The work-state lock, still held: the shell stores the session and the facts (and clears the
  // chosen restore set) before dropping it.
  std::shared_ptr<void> work_state_guard;
};

// The connected tablet, or an error whose one message is the text the page shows.
Result<ConnectedTablet> connect_command(TabletConnectRequest request);

std::string connect_answer(const core::DeviceFacts& facts, std::string_view host_fingerprint);

}  // namespace vd::runtime
