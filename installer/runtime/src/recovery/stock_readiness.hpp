#pragma once

// Fresh, settled facts for recovery: the wait for a healthy stock boot and the facts read over the
// device's current connection.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"
#include "recovery/recovery_rules.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::runtime {

inline constexpr std::chrono::seconds kReadinessPollPeriod{2};
inline constexpr std::chrono::seconds kRunningStockDeadline{120};
inline constexpr std::chrono::seconds kRebootedStockDeadline{240};

inline constexpr std::string_view kStockBootTimeout =
    "timed out waiting for stock reMarkable OS to acknowledge a healthy boot; let stock finish "
    "starting before trying recovery again";
inline constexpr std::string_view kBootStockFirst =
    "boot stock reMarkable OS before waiting for its boot acknowledgement";

struct StockReadinessWait {
  core::DeviceFacts reference;
  core::Slot stock_slot = core::Slot::A;
  std::optional<core::DeviceFacts> first_reading;
  std::chrono::milliseconds deadline = kRunningStockDeadline;
  std::function<void()> observer;
  std::optional<DiagnosticLogger> logger;
};

// Polls the device's `read_facts` every 2 seconds until the stock slot runs with the reference's
// identity and safety state and a zero boot-error counter. A failed read is dropped and retried;
// the deadline covers the whole wait, counted from its start. A read in progress when the deadline
// passes is finished first: it cannot be taken back from the session mid-way. A stop request
// ends the wait as a timeout.
Result<core::DeviceFacts> wait_for_stock_healthy_boot(TabletDevice& device,
                                                      const StockReadinessWait& wait,
                                                      WaitClock& clock, std::stop_token stop = {});

// The wait for a stock system that runs already, with `fresh` as reference and first reading.
Result<core::DeviceFacts> wait_for_running_stock(TabletDevice& device,
                                                 const core::DeviceFacts& fresh,
                                                 std::chrono::milliseconds deadline,
                                                 std::function<void()> observer,
                                                 std::optional<DiagnosticLogger> logger,
                                                 WaitClock& clock, std::stop_token stop = {});

}  // namespace vd::runtime
