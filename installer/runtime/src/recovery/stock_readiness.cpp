#include "recovery/stock_readiness.hpp"

namespace vd::runtime {

Result<core::DeviceFacts> wait_for_stock_healthy_boot(TabletDevice& device,
                                                      const StockReadinessWait& wait,
                                                      WaitClock& clock, std::stop_token stop) {
  const auto end = clock.now() + wait.deadline;
  auto timed_out = [] { return Error(std::string(kStockBootTimeout)); };
  std::optional<core::StockReadinessPhase> last_phase;
  std::uint32_t last_errors = 0;
  bool first = true;
  while (true) {
    if (stop.stop_requested() || clock.now() >= end) return timed_out();
    std::optional<core::DeviceFacts> reading;
    if (first && wait.first_reading) {
      reading = wait.first_reading;
    } else {
      auto read = device.read_facts();
      if (read) reading = std::move(*read);
    }
    first = false;
    if (stop.stop_requested() || clock.now() >= end) return timed_out();
    if (reading) {
      VD_TRY(auto phase, core::stock_readiness_phase(*reading, wait.reference, wait.stock_slot));
      const std::uint32_t errors = core::slot_error_count(*reading, wait.stock_slot);
      if (wait.observer) wait.observer();
      const bool changed = !last_phase || *last_phase != phase ||
                           (phase == core::StockReadinessPhase::WaitingForBootAcknowledgement &&
                            errors != last_errors);
      if (wait.logger && changed) {
        Fields errors_field = nullptr;
        if (phase == core::StockReadinessPhase::Ready) errors_field = 0;
        if (phase == core::StockReadinessPhase::WaitingForBootAcknowledgement) {
          errors_field = errors;
        }
        wait.logger->log_event("stock_recovery_readiness",
                               {{"stock_slot", core::slot_json(wait.stock_slot)},
                                {"phase", std::string(core::stock_readiness_phase_text(phase))},
                                {"running_slot_errors", std::move(errors_field)}});
      }
      if (phase == core::StockReadinessPhase::Ready) return std::move(*reading);
      last_phase = phase;
      last_errors = errors;
    }
    const auto next = std::min(clock.now() + kReadinessPollPeriod, end);
    if (!clock.sleep_until(next, stop)) return timed_out();
  }
}

Result<core::DeviceFacts> wait_for_running_stock(TabletDevice& device,
                                                 const core::DeviceFacts& fresh,
                                                 std::chrono::milliseconds deadline,
                                                 std::function<void()> observer,
                                                 std::optional<DiagnosticLogger> logger,
                                                 WaitClock& clock, std::stop_token stop) {
  if (fresh.android_running || fresh.running_slot != fresh.selected_slot) {
    return Error(std::string(kBootStockFirst));
  }
  StockReadinessWait wait{fresh,    fresh.running_slot,  fresh,
                          deadline, std::move(observer), std::move(logger)};
  return wait_for_stock_healthy_boot(device, wait, clock, stop);
}

}  // namespace vd::runtime
