#include "recovery/stock_return.hpp"

#include "base/text.hpp"
#include "device/command_output.hpp"
#include "device/quoting.hpp"
#include "facts/device_identity.hpp"
#include "host/explainers.hpp"
#include "recovery/stock_readiness.hpp"

namespace vd::runtime {

namespace embedded {
std::string_view stock_return_script_text();
}  // namespace embedded

namespace {

constexpr std::string_view kTabletNotConnected =
    "The tablet is no longer connected. Return to the first step and reconnect.";

}  // namespace

std::string render_stock_return_script(const core::StockReturnValues& values,
                                       const core::DeviceFacts& facts, unsigned watchdog_seconds) {
  const core::TemplateValue filled[] = {
      {"__VD_DEVICE__", shell_quote(facts.mmc_device)},
      {"__VD_ROOT_STATE__", shell_quote(values.root_state_file)},
      {"__VD_ANDROID_SLOT__", shell_quote(core::slot_text(values.android_slot))},
      {"__VD_STOCK_SLOT__", shell_quote(core::slot_text(values.stock_slot))},
      {"__VD_STOCK_PARTITION__", shell_quote(values.stock_partition)},
      {"__VD_BASE_OS__", shell_quote(facts.os_version)},
      {"__VD_QUILL_SHA256__", shell_quote(facts.quill_library_sha256)},
      {"__VD_ERROR_PATH__", shell_quote(values.error_counter_file)},
      {"__VD_BOOT_FLOW_PATH__", shell_quote(values.boot_flow_file)},
      {"__VD_STOCK_FIT_NAME__", shell_quote(values.fit_image_name)},
      {"__VD_RESTORE_CONFIRM__", shell_quote(values.restore_confirmation)},
      {"__VD_SELECT_CONFIRM__", shell_quote(values.select_confirmation)},
      {"__VD_WATCHDOG_DELAY__", std::to_string(watchdog_seconds)},
  };
  return core::fill_template(embedded::stock_return_script_text(), filled);
}

bool has_exact_line(std::string_view output, std::string_view marker) {
  while (!output.empty()) {
    auto end = output.find('\n');
    if (output.substr(0, end) == marker) return true;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return false;
}

Result<core::DeviceFacts> restart_into_stock(TabletDevice& device, const core::DeviceFacts& facts,
                                             std::chrono::milliseconds deadline,
                                             std::optional<DiagnosticLogger> logger,
                                             WaitClock& clock) {
  if (!facts.android_running) return Error("the connected root is not an Android host");
  if (facts.selected_slot != facts.running_slot) {
    return Error("the Android selector is already in transition");
  }
  const core::Slot stock = core::other_slot(facts.running_slot);
  if (stock == core::Slot::A ? facts.root_a_mounted : facts.root_b_mounted) {
    return Error("the candidate stock slot is already mounted");
  }
  VD_CHECK(check_block_device_path(core::root_partition_path(facts.mmc_device, stock)));
  VD_TRY(core::StockReturnValues values, core::stock_return_values(facts));

  VD_CHECK(device.stage_temporary_reboot_access());
  auto output = device.run_command(render_stock_return_script(values, facts));
  if (!output || !has_exact_line(output->stdout_text, kStockRebootQueuedMarker)) {
    (void)device.remove_temporary_reboot_access();
    if (!output) return std::move(output).error();
    const std::string trimmed(trim_unicode_space(output->stderr_text));
    std::string text = "tablet did not confirm the stock reboot (remote status " +
                       std::to_string(output->exit_status) + ")";
    if (!trimmed.empty()) text += ": " + trimmed;
    return Error(std::move(text));
  }
  if (logger) {
    logger->log_event("stock_recovery_reboot_queued",
                      {{"from_slot", core::slot_json(values.android_slot)},
                       {"to_slot", core::slot_json(values.stock_slot)}});
  }
  device.close();
  StockReadinessWait wait{facts, stock, std::nullopt, deadline, {}, logger};
  VD_TRY(core::DeviceFacts settled, wait_for_stock_healthy_boot(device, wait, clock));
  if (logger) {
    logger->log_event("stock_recovery_reboot_completed",
                      {{"running_slot", core::slot_json(stock)},
                       {"boot_acknowledged", true},
                       {"temporary_access_retained_for_recovery", true}});
  }
  return settled;
}

Result<core::DeviceFacts> restart_stock_for_recovery(const StockRecoverySetup& setup) {
  auto inhibitor =
      acquire_host_sleep_inhibitor(HostSleepScope::StockRecoveryReboot, setup.logger, setup.sleep);
  if (!inhibitor) return Error(explain_operation_error(inhibitor.error()));
  auto work = setup.lock_work();
  work->prepared_plan->reset();
  if (!*work->facts || !work->device) return Error(std::string(kTabletNotConnected));
  const core::DeviceFacts previous = **work->facts;
  TabletDevice& device = *work->device;
  setup.logger.log_event("stock_recovery_bridge_started",
                         {{"requires_same_slot_switch_first", true}});
  if (Status reconnected = device.reconnect(); !reconnected) {
    setup.logger.log_error_event("stock_recovery_bridge_reconnect_failed", reconnected.error());
    return Error(explain_connect_error(reconnected.error()));
  }
  auto fresh = device.read_device_facts();
  if (!fresh) {
    setup.logger.log_error_event("stock_recovery_bridge_inventory_failed", fresh.error());
    return Error(facts_unreadable_message());
  }
  if (!core::same_device_identity(previous, *fresh)) {
    return Error(
        "The connected tablet changed. Reconnect the original tablet before using Recovery.");
  }
  if (fresh->android_running) {
    auto restarted = restart_into_stock(device, *fresh, kRebootedStockDeadline,
                                        work->session_logger, *setup.clock);
    if (!restarted) {
      setup.logger.log_error_event("stock_recovery_bridge_failed", restarted.error());
      return Error(
          "Could not restart the untouched stock system. Leave the tablet connected and open the "
          "active log for technical details.");
    }
    if (restarted->running_slot != fresh->running_slot && setup.report_slot_switched) {
      setup.report_slot_switched();
    }
    *work->facts = *restarted;
    setup.logger.log_event("stock_recovery_bridge_completed",
                           {{"running_slot", core::slot_json(restarted->running_slot)}});
    return std::move(*restarted);
  }
  auto settled = wait_for_running_stock(device, *fresh, kRunningStockDeadline, {},
                                        work->session_logger, *setup.clock);
  if (!settled) {
    setup.logger.log_error_event("stock_recovery_readiness_failed", settled.error());
    return Error(
        "Stock has not become ready for recovery. Let reMarkable finish starting, then try again. "
        "Open the active log for technical details.");
  }
  *work->facts = *settled;
  return std::move(*settled);
}

}  // namespace vd::runtime
