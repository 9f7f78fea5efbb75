/*
 * Builds the shell commands of the lifecycle steps: the builders turn a step's fields into
 * positional arguments and pass them, with a script text, to one function that quotes them. The
 * order of the arguments is the contract with the script, so it can only change on both sides at
 * once. The updater command goes another way and is sent as a bare line.
 */
#include "execution/lifecycle_scripts.hpp"

#include "device/quoting.hpp"

namespace vd::runtime {
namespace {

std::string slot_word(core::Slot slot) { return slot == core::Slot::A ? "a" : "b"; }

}  // namespace

std::string script_command(std::string_view script, std::initializer_list<std::string_view> args) {
  // Under sh -c the word after the script becomes $0, so the first real argument is $1. Quoting
  // keeps spaces and shell characters literal and lets an empty argument hold its place.
  std::string command = "sh -c " + shell_quote(script) + " vd-installer";
  for (const std::string_view arg : args) command += " " + shell_quote(arg);
  return command;
}

std::string android_storage_command(std::string_view mode, std::string_view destination,
                                    std::uint64_t size_bytes, std::string_view label) {
  const std::string script =
      std::string(ANDROID_STORAGE_SCRIPT) + "\nandroid_storage_main \"$@\"\n";
  // The four arguments reach the appended call line through "$@", which hands them on as separate
  // words.
  return script_command(script, {mode, destination, std::to_string(size_bytes), label});
}

std::string settle_storage_command(const core::steps::SettleExistingAndroidStorage& step) {
  return android_storage_command(step.replace ? "replace" : "check", step.destination,
                                 step.size_bytes, "");
}

std::string create_storage_command(const core::steps::CreateAndroidStorage& step) {
  return android_storage_command("create", step.destination, step.size_bytes, step.label);
}

std::string remove_runtime_command(const core::steps::RemoveAndroidRuntime& step) {
  return script_command(REMOVE_RUNTIME_SCRIPT,
                        {step.runtime_root, step.delete_user_data ? "yes" : "no"});
}

std::string restore_stock_policy_command() {
  return script_command(RESTORE_STOCK_POLICY_SCRIPT, {});
}

std::string unmask_updater_command() {
  std::string_view line = UNMASK_UPDATER_SCRIPT;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

std::string boot_android_command(const core::steps::BootAndroid& step,
                                 std::string_view boot_state_dir) {
  const std::string dir(boot_state_dir);
  const std::string stock = slot_word(step.stock_slot);
  const std::string android = slot_word(step.android_slot);
  // With stock slot A, Android slot B and family F, the fifth argument is F:a->b, the sixth ends
  // in /rootb_errcnt and the eighth is F:restore-running:b->a.
  return script_command(
      BOOT_ANDROID_SCRIPT,
      {step.mmc_device, dir + "/root_part", stock, android,
       step.device_family + ":" + stock + "->" + android, dir + "/root" + android + "_errcnt",
       step.slotctl_sha256, step.device_family + ":restore-running:" + android + "->" + stock,
       dir + "/boot_flow"});
}

std::string android_health_command(const core::steps::ConfirmAndroidHealthy& step,
                                   std::string_view boot_state_dir) {
  return script_command(ANDROID_HEALTH_SCRIPT,
                        {slot_word(step.android_slot), std::string(boot_state_dir) + "/root_part"});
}

}  // namespace vd::runtime
