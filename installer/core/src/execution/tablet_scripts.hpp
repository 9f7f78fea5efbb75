#pragma once

// The tablet scripts, kept as real shell files under installer/runtime/scripts and embedded at
// build time. The shell functions that several scripts share are files of their own; the host
// sends each function a script calls before its body.

#include <string_view>

namespace vd::core {

namespace embedded {
std::string_view inventory_script_text();
std::string_view prepare_stock_script_text();
std::string_view verify_inactive_root_script_text();
std::string_view normalize_inactive_filesystem_script_text();
std::string_view verify_inactive_filesystem_script_text();
std::string_view compose_android_root_script_text();
std::string_view require_commands_function_text();
std::string_view check_boot_state_dir_function_text();
std::string_view call_on_exit_function_text();
std::string_view fixed_masks_function_text();
std::string_view verify_payload_permissions_function_text();
std::string_view verify_payload_files_function_text();
std::string_view verify_slot_mapping_function_text();
std::string_view verify_composed_root_script_text();
std::string_view verify_installed_android_script_text();
std::string_view android_storage_script_text();
std::string_view remove_runtime_script_text();
std::string_view restore_stock_policy_script_text();
// One line, sent as the whole command.
std::string_view unmask_updater_script_text();
std::string_view boot_android_script_text();
std::string_view android_health_script_text();
}  // namespace embedded

// Prints the tablet's facts as key=value lines; longer than an inline command may be, so it
// always travels as the standard input of "sh -s".
inline const std::string_view INVENTORY_SCRIPT = embedded::inventory_script_text();

}  // namespace vd::core
