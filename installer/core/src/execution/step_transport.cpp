/*
 * Maps each plan step to a transport value, a plain description of a shell command, transfer,
 * upload or local work; nothing is sent or run here. render_step_transport picks the transport by
 * the step's type. For most script steps it puts the shared shell functions, where needed, before
 * the script body and passes the result through exec to script_command, while the lifecycle steps
 * take a finished command from their own builders. The StepTransport methods and is_device_write
 * then work from the rendered value alone, so a change to a script's text can also change how its
 * step is classified.
 */
#include "execution/step_transport.hpp"

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/quoting.hpp"
#include "execution/lifecycle_scripts.hpp"
#include "execution/tablet_scripts.hpp"

namespace vd::core {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out.push_back(' ');
    out += name;
  }
  return out;
}

// Copies the view because script arguments are passed as a vector of std::string.
std::string slot_arg(Slot slot) { return std::string(slot_text(slot)); }

// The shared functions a script calls, each followed by a newline, then the script body.
std::string with_functions(std::initializer_list<std::string_view> functions,
                           std::string_view body) {
  std::string script;
  for (std::string_view function : functions) {
    // The newline keeps the last line of one function from running into the first line of the
    // next. The body goes last because the shell reads from top to bottom and must have met a
    // function's definition before a call to it runs.
    script.append(function);
    script.push_back('\n');
  }
  script.append(body);
  return script;
}

// The composed-root and installed-Android checks share all of theirs.
std::string with_read_back_functions(std::string_view body) {
  // An edit to this list changes the command text of both VerifyComposedRoot and
  // VerifyInstalledAndroid.
  return with_functions(
      {embedded::require_commands_function_text(), embedded::check_boot_state_dir_function_text(),
       embedded::call_on_exit_function_text(), embedded::verify_payload_permissions_function_text(),
       embedded::verify_payload_files_function_text(), embedded::fixed_masks_function_text(),
       embedded::verify_slot_mapping_function_text()},
      body);
}

transports::Exec exec(std::string_view script, std::vector<std::string> arguments) {
  return {script_command(script, arguments)};
}

}  // namespace

std::string_view StepTransport::label() const {
  // Indexed by the variant's tag, so the entries must stay in the order of StepTransport::Variant:
  // a HashBlockDevice has index 4 and gives "hash_block_device". A new alternative needs its label
  // at the same position here.
  static constexpr std::array<std::string_view, 8> kLabels = {
      "remote_command",    "write_block_device", "clone_block_device", "compare_block_devices",
      "hash_block_device", "upload_file",        "read_block_device",  "local"};
  return kLabels[value.index()];
}

std::optional<std::uint64_t> StepTransport::declared_bytes() const {
  return std::visit(
      [](const auto& t) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(t)>;
        // The stream has a branch of its own because its field is called expect_bytes, where the
        // other transfers have byte_count.
        if constexpr (std::is_same_v<T, transports::StreamToBlockDevice>) {
          return t.expect_bytes;
        } else if constexpr (std::is_same_v<T, transports::CloneBlockDevice> ||
                             std::is_same_v<T, transports::CompareBlockDevices> ||
                             std::is_same_v<T, transports::HashBlockDevice> ||
                             std::is_same_v<T, transports::ReadBlockDevice>) {
          return t.byte_count;
        } else {
          // No value means that the kind declares no size, which differs from a transfer that
          // declares 0 bytes and returns 0.
          return std::nullopt;
        }
      },
      value);
}

std::string StepTransport::debug_form() const {
  auto text = [](std::string_view s) { return debug_quote(s); };
  auto number = [](std::uint64_t n) { return std::to_string(n); };
  return std::visit(
      [&](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, transports::Exec>) {
          return "Exec { command: " + text(t.command) + " }";
        } else if constexpr (std::is_same_v<T, transports::StreamToBlockDevice>) {
          return "StreamToBlockDevice { partition: " + text(t.partition) +
                 ", expect_bytes: " + number(t.expect_bytes) + " }";
        } else if constexpr (std::is_same_v<T, transports::CloneBlockDevice>) {
          return "CloneBlockDevice { source_partition: " + text(t.source_partition) +
                 ", target_partition: " + text(t.target_partition) +
                 ", byte_count: " + number(t.byte_count) + " }";
        } else if constexpr (std::is_same_v<T, transports::CompareBlockDevices>) {
          return "CompareBlockDevices { source_partition: " + text(t.source_partition) +
                 ", target_partition: " + text(t.target_partition) +
                 ", byte_count: " + number(t.byte_count) + " }";
        } else if constexpr (std::is_same_v<T, transports::HashBlockDevice>) {
          return "HashBlockDevice { partition: " + text(t.partition) +
                 ", byte_count: " + number(t.byte_count) + " }";
        } else if constexpr (std::is_same_v<T, transports::UploadFile>) {
          // The mode is printed in decimal, not octal: 0700 appears as 448 and 0600 as 384.
          return "UploadFile { destination: " + text(t.destination) + ", mode: " + number(t.mode) +
                 " }";
        } else if constexpr (std::is_same_v<T, transports::ReadBlockDevice>) {
          return "ReadBlockDevice { partition: " + text(t.partition) +
                 ", byte_count: " + number(t.byte_count) + " }";
        } else {
          // This branch takes whatever the tests above leave over, so a new alternative needs its
          // own branch before it or it would be printed as Local.
          return "Local";
        }
      },
      value);
}

bool is_device_write(const StepTransport& transport) {
  if (transport.as<transports::StreamToBlockDevice>() ||
      transport.as<transports::CloneBlockDevice>() || transport.as<transports::UploadFile>()) {
    return true;
  }
  // The kinds that remain besides Exec are compare, hash, read and local work, and none of them
  // counts as a write.
  const auto* exec = transport.as<transports::Exec>();
  if (!exec) return false;
  // A plain substring search over the whole command, including the shared functions and the
  // arguments. A marker inside a shared function would therefore turn each step that includes it
  // into a write, and a script that loses its marker text stops counting as one, so scripts and
  // marker list have to change together.
  for (std::string_view marker : device_write_command_markers) {
    if (exec->command.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string script_command(std::string_view script, std::span<const std::string> arguments) {
  // With "sh -c" the first word after the script becomes $0. The fixed name fills that place so
  // that the first real argument arrives as $1.
  std::string command = "sh -c " + shell_quote(script) + " vd-installer";
  for (const auto& argument : arguments) {
    command.push_back(' ');
    // Each argument is quoted by itself, so a list built by joined reaches the script as a single
    // positional parameter despite its spaces.
    command += shell_quote(argument);
  }
  return command;
}

std::optional<StepTransport> render_step_transport(const Step& step,
                                                   std::string_view boot_state_dir) {
  const std::string state_dir(boot_state_dir);
  // Only PrepareStock uses this path; the other scripts that need the directory get state_dir
  // itself.
  const std::string root_state_file = state_dir + "/root_part";
  return std::visit(
      [&](const auto& s) -> std::optional<StepTransport> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, steps::Rebind>) {
          // The bare script text, not a "sh -c" line from script_command, because the inventory
          // travels as standard input.
          return transports::Exec{std::string(INVENTORY_SCRIPT)};
        } else if constexpr (std::is_same_v<T, steps::Download> ||
                             std::is_same_v<T, steps::VerifyRestoreBackup>) {
          return transports::Local{};
        } else if constexpr (std::is_same_v<T, steps::BackupSlot>) {
          return transports::ReadBlockDevice{s.partition, s.size_bytes};
        } else if constexpr (std::is_same_v<T, steps::CloneStockRoot>) {
          // The fields are filled by position and both partitions are strings, so swapping them
          // would still compile and would reverse the direction of the copy.
          return transports::CloneBlockDevice{s.source_partition, s.target_partition, s.size_bytes};
        } else if constexpr (std::is_same_v<T, steps::VerifyClonedRoot>) {
          return transports::CompareBlockDevices{s.source_partition, s.target_partition,
                                                 s.size_bytes};
        } else if constexpr (std::is_same_v<T, steps::RestoreInactiveRoot>) {
          return transports::StreamToBlockDevice{s.partition, s.size_bytes};
        } else if constexpr (std::is_same_v<T, steps::VerifyRestoredRoot>) {
          return transports::HashBlockDevice{s.partition, s.size_bytes};
        } else if constexpr (std::is_same_v<T, steps::PrepareStock>) {
          // The argument order in this and the following branches is a contract with the shell
          // files: here $1 is the root state file, $2 the eMMC device and $3 the stock slot.
          return exec(embedded::prepare_stock_script_text(),
                      {root_state_file, s.mmc_device, slot_arg(s.stock_slot)});
        } else if constexpr (std::is_same_v<T, steps::VerifyInactiveRoot>) {
          return exec(with_functions({embedded::require_commands_function_text(),
                                      embedded::call_on_exit_function_text()},
                                     embedded::verify_inactive_root_script_text()),
                      {s.partition, s.base_os, s.kernel_release, s.quill_sha256,
                       std::string(kBootWritersPath)});
        } else if constexpr (std::is_same_v<T, steps::NormalizeInactiveFilesystem>) {
          return exec(embedded::normalize_inactive_filesystem_script_text(), {s.partition});
        } else if constexpr (std::is_same_v<T, steps::VerifyInactiveFilesystem>) {
          return exec(embedded::verify_inactive_filesystem_script_text(), {s.partition});
        } else if constexpr (std::is_same_v<T, steps::ComposeAndroidRoot>) {
          // Eight arguments, with state_dir as $7 and the slot masks as $8. Inserting one in the
          // middle shifts all those after it, so new arguments are easiest to add at the end.
          return exec(with_functions({embedded::require_commands_function_text(),
                                      embedded::check_boot_state_dir_function_text(),
                                      embedded::call_on_exit_function_text(),
                                      embedded::fixed_masks_function_text()},
                                     embedded::compose_android_root_script_text()),
                      {s.partition, std::string(kPayloadArchivePath), s.payload_sha256,
                       std::string(kBootWritersPath), std::string(kDeviceEnvPath),
                       joined(s.enabled_units), state_dir, joined(s.android_slot_masks)});
        } else if constexpr (std::is_same_v<T, steps::VerifyComposedRoot>) {
          return exec(with_read_back_functions(embedded::verify_composed_root_script_text()),
                      {s.partition, std::string(kPayloadManifestPath), joined(s.enabled_units),
                       joined(s.required_paths), state_dir, joined(s.android_slot_masks)});
        } else if constexpr (std::is_same_v<T, steps::VerifyInstalledAndroid>) {
          // Fifteen arguments, so the script has to write ${10} to ${15} with braces from the
          // runtime channel on; the shell reads $10 as $1 followed by a 0. The data size, the
          // thirteenth, travels as decimal text.
          return exec(
              with_read_back_functions(embedded::verify_installed_android_script_text()),
              {s.partition, s.base_os, s.kernel_release, s.quill_sha256,
               std::string(kPayloadManifestPath), joined(s.enabled_units), joined(s.required_paths),
               state_dir, std::string(kDeviceEnvPath), s.runtime_channel, s.runtime_rootfs_sha256,
               s.runtime_overlay_sha256, std::to_string(s.data_bytes), s.slotctl_sha256,
               joined(s.android_slot_masks)});
        } else if constexpr (std::is_same_v<T, steps::SettleExistingAndroidStorage>) {
          // From here to UnmaskUpdater the helper returns the complete command, so it goes into
          // Exec directly; passing it through exec would wrap it in a second "sh -c".
          return transports::Exec{settle_storage_command(s)};
        } else if constexpr (std::is_same_v<T, steps::CreateAndroidStorage>) {
          return transports::Exec{create_storage_command(s)};
        } else if constexpr (std::is_same_v<T, steps::RemoveAndroidRuntime>) {
          return transports::Exec{remove_runtime_command(s)};
        } else if constexpr (std::is_same_v<T, steps::RestoreStockPolicy>) {
          return transports::Exec{restore_stock_policy_command()};
        } else if constexpr (std::is_same_v<T, steps::BootAndroid>) {
          return transports::Exec{boot_android_command(s, boot_state_dir)};
        } else if constexpr (std::is_same_v<T, steps::ConfirmAndroidHealthy>) {
          return transports::Exec{android_health_command(s, boot_state_dir)};
        } else if constexpr (std::is_same_v<T, steps::UnmaskUpdater>) {
          return transports::Exec{unmask_updater_command()};
        } else if constexpr (std::is_same_v<T, steps::StageSlotTool>) {
          // The slot tool gets owner execute permission (0700), while the runtime assets below are
          // only readable and writable by the owner (0600).
          return transports::UploadFile{s.destination, kSlotToolMode};
        } else {
          // Makes a new step kind fail to compile until it gets a branch above, instead of being
          // treated as a runtime asset upload.
          static_assert(std::is_same_v<T, steps::InstallRuntimeAsset>);
          return transports::UploadFile{s.destination, kRuntimeAssetMode};
        }
      },
      step.value);
}

}  // namespace vd::core
