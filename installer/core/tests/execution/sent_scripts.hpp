#pragma once

// The scripts that the host sends with shared functions, spelled out for the tests: each shared
// function the script calls, a newline after each, then the script body.

#include <initializer_list>
#include <string>
#include <string_view>

#include "execution/tablet_scripts.hpp"

namespace vd::core::sent_scripts {

inline std::string joined_by_newlines(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (std::string_view text : texts) {
    if (!out.empty()) out.push_back('\n');
    out.append(text);
  }
  return out;
}

inline std::string verify_inactive_root() {
  return joined_by_newlines({embedded::require_commands_function_text(),
                             embedded::call_on_exit_function_text(),
                             embedded::verify_inactive_root_script_text()});
}

inline std::string compose_android_root() {
  return joined_by_newlines(
      {embedded::require_commands_function_text(), embedded::check_boot_state_dir_function_text(),
       embedded::call_on_exit_function_text(), embedded::fixed_masks_function_text(),
       embedded::compose_android_root_script_text()});
}

// The two read-back checks call the same shared functions.
inline std::string read_back(std::string_view body) {
  return joined_by_newlines(
      {embedded::require_commands_function_text(), embedded::check_boot_state_dir_function_text(),
       embedded::call_on_exit_function_text(), embedded::verify_payload_permissions_function_text(),
       embedded::verify_payload_files_function_text(), embedded::fixed_masks_function_text(),
       embedded::verify_slot_mapping_function_text(), body});
}

inline std::string verify_composed_root() {
  return read_back(embedded::verify_composed_root_script_text());
}

inline std::string verify_installed_android() {
  return read_back(embedded::verify_installed_android_script_text());
}

}  // namespace vd::core::sent_scripts
