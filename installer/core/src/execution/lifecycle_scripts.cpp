/*
 * Turns each lifecycle step into the one command string that carries it out. Most builders pair an
 * embedded script with a list of positional arguments and leave the joining to script_command; the
 * two storage steps share android_storage_command, while the updater step sends its script text
 * bare. Nothing runs here and no value is checked, so the scripts receive the step's fields as
 * they stand.
 */
#include "execution/lifecycle_scripts.hpp"

#include <vector>

#include "execution/step_transport.hpp"
#include "execution/tablet_scripts.hpp"

namespace vd::core {

std::string android_storage_command(std::string_view mode, std::string_view destination,
                                    std::uint64_t size_bytes, std::string_view label) {
  // The quoted "$@" hands the positional arguments to the function one for one, an empty label
  // included, so the size stays third and the label fourth.
  const std::string script =
      std::string(embedded::android_storage_script_text()) + "\nandroid_storage_main \"$@\"\n";
  const std::vector<std::string> arguments = {std::string(mode), std::string(destination),
                                              std::to_string(size_bytes), std::string(label)};
  return script_command(script, arguments);
}

std::string settle_storage_command(const steps::SettleExistingAndroidStorage& step) {
  return android_storage_command(step.replace ? "replace" : "check", step.destination,
                                 step.size_bytes, "");
}

std::string create_storage_command(const steps::CreateAndroidStorage& step) {
  return android_storage_command("create", step.destination, step.size_bytes, step.label);
}

std::string remove_runtime_command(const steps::RemoveAndroidRuntime& step) {
  const std::vector<std::string> arguments = {step.runtime_root,
                                              step.delete_user_data ? "yes" : "no"};
  return script_command(embedded::remove_runtime_script_text(), arguments);
}

std::string restore_stock_policy_command() {
  return script_command(embedded::restore_stock_policy_script_text(), {});
}

std::string unmask_updater_command() {
  // Trailing newlines go because this text is the whole command, without a shell wrapper around
  // it.
  std::string_view line = embedded::unmask_updater_script_text();
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

std::string boot_android_command(const steps::BootAndroid& step, std::string_view boot_state_dir) {
  const std::string dir(boot_state_dir);
  const std::string stock(slot_text(step.stock_slot));
  const std::string android(slot_text(step.android_slot));
  // The script sees these by position, so their order is a contract with it. If slot_text gives
  // "a" for stock and "b" for Android, the fifth ends in ":a->b", the sixth in "/rootb_errcnt" and
  // the eighth in ":restore-running:b->a".
  const std::vector<std::string> arguments = {
      step.mmc_device,
      dir + "/root_part",
      stock,
      android,
      step.device_family + ":" + stock + "->" + android,
      dir + "/root" + android + "_errcnt",
      step.slotctl_sha256,
      step.device_family + ":restore-running:" + android + "->" + stock,
      dir + "/boot_flow"};
  return script_command(embedded::boot_android_script_text(), arguments);
}

std::string android_health_command(const steps::ConfirmAndroidHealthy& step,
                                   std::string_view boot_state_dir) {
  const std::vector<std::string> arguments = {std::string(slot_text(step.android_slot)),
                                              std::string(boot_state_dir) + "/root_part"};
  return script_command(embedded::android_health_script_text(), arguments);
}

}  // namespace vd::core
