#pragma once

// The tablet scripts that settle Android's app data, remove its runtime, give the stock updater
// back, start Android once and ask whether it came up, and the commands that run them.

#include <string>
#include <string_view>

#include "plans/operation_plan.hpp"

namespace vd::runtime {

namespace embedded {
std::string_view android_storage_script_text();
std::string_view remove_runtime_script_text();
std::string_view restore_stock_policy_script_text();
std::string_view unmask_updater_script_text();
std::string_view boot_android_script_text();
std::string_view android_health_script_text();
}  // namespace embedded

inline const std::string_view ANDROID_STORAGE_SCRIPT = embedded::android_storage_script_text();
inline const std::string_view REMOVE_RUNTIME_SCRIPT = embedded::remove_runtime_script_text();
inline const std::string_view RESTORE_STOCK_POLICY_SCRIPT =
    embedded::restore_stock_policy_script_text();
// One line, sent as the whole command.
inline const std::string_view UNMASK_UPDATER_SCRIPT = embedded::unmask_updater_script_text();
inline const std::string_view BOOT_ANDROID_SCRIPT = embedded::boot_android_script_text();
inline const std::string_view ANDROID_HEALTH_SCRIPT = embedded::android_health_script_text();

// "sh -c <script> vd-installer <arguments...>", every word single-quoted.
std::string script_command(std::string_view script, std::initializer_list<std::string_view> args);

// The storage script with its call line, run in `mode` ("check", "replace" or "create").
std::string android_storage_command(std::string_view mode, std::string_view destination,
                                    std::uint64_t size_bytes, std::string_view label);

// Commands of the other step kinds; `boot_state_dir` is the `lpgpr_dir` of the run's first facts.
std::string settle_storage_command(const core::steps::SettleExistingAndroidStorage& step);
std::string create_storage_command(const core::steps::CreateAndroidStorage& step);
std::string remove_runtime_command(const core::steps::RemoveAndroidRuntime& step);
std::string restore_stock_policy_command();
std::string unmask_updater_command();
std::string boot_android_command(const core::steps::BootAndroid& step,
                                 std::string_view boot_state_dir);
std::string android_health_command(const core::steps::ConfirmAndroidHealthy& step,
                                   std::string_view boot_state_dir);

}  // namespace vd::runtime
