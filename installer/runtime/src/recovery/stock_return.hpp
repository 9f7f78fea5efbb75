#pragma once

// The return to stock: from a running Android, a checked switch of the boot selection to the
// stock slot and a reboot, then the wait for a healthy stock boot; from a running stock system,
// the wait for it to settle.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "host/diagnostics.hpp"
#include "host/host_sleep.hpp"
#include "recovery/recovery_rules.hpp"
#include "recovery/recovery_work.hpp"
#include "recovery/wait_clock.hpp"

namespace vd::runtime {

inline constexpr std::string_view kStockRebootQueuedMarker = "VDINSTALLER_STOCK_REBOOT_QUEUED";
inline constexpr unsigned kStockReturnWatchdogSeconds = 300;

// The stock-return script with the values of `facts` (a running Android) inserted.
std::string render_stock_return_script(const core::StockReturnValues& values,
                                       const core::DeviceFacts& facts,
                                       unsigned watchdog_seconds = kStockReturnWatchdogSeconds);

// True when one line of standard output is exactly the marker, byte for byte.
bool has_exact_line(std::string_view output, std::string_view marker);

// Stages the temporary reboot access, runs the stock-return script, closes the device and waits
// for stock to acknowledge a healthy boot; the access stays staged on success and after a failed
// wait, and is removed when the script did not queue the reboot.
Result<core::DeviceFacts> restart_into_stock(TabletDevice& device, const core::DeviceFacts& facts,
                                             std::chrono::milliseconds deadline,
                                             std::optional<DiagnosticLogger> logger,
                                             WaitClock& clock);

struct StockRecoverySetup {
  DiagnosticLogger logger;
  std::shared_ptr<WaitClock> clock = system_wait_clock();
  HostSleepSetup sleep;
  RecoveryWorkLock lock_work;
  // Starts a usage reporter and queues `slot_switched`.
  std::function<void()> report_slot_switched;
};

// The command's work: the settled facts (also stored), or the one sentence for the page.
Result<core::DeviceFacts> restart_stock_for_recovery(const StockRecoverySetup& setup);

}  // namespace vd::runtime
