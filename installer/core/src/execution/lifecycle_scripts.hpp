#pragma once

// The commands of the steps that settle Android's app data, remove its runtime, give the stock
// updater back, start Android once and ask whether it came up.

#include <cstdint>
#include <string>
#include <string_view>

#include "plans/operation_plan.hpp"

namespace vd::core {

// The storage script with its call line, run in `mode` ("check", "replace" or "create").
std::string android_storage_command(std::string_view mode, std::string_view destination,
                                    std::uint64_t size_bytes, std::string_view label);

std::string settle_storage_command(const steps::SettleExistingAndroidStorage& step);
std::string create_storage_command(const steps::CreateAndroidStorage& step);
std::string remove_runtime_command(const steps::RemoveAndroidRuntime& step);
// "sh -c", the quoted script and "vd-installer", nothing after it.
std::string restore_stock_policy_command();
// The one-line script itself.
std::string unmask_updater_command();
// `boot_state_dir` is the `lpgpr_dir` of the facts the run started with.
std::string boot_android_command(const steps::BootAndroid& step, std::string_view boot_state_dir);
std::string android_health_command(const steps::ConfirmAndroidHealthy& step,
                                   std::string_view boot_state_dir);

}  // namespace vd::core
