#pragma once

// The plans that take the inactive slot back towards stock: restore from a backup, uninstall, and
// the preparation of a manual stock update.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "catalog/release_index.hpp"
#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"

namespace vd::core {

// The runtime channel each family installs when nothing on the tablet names one.
inline constexpr std::string_view kFerrariRuntimeChannel = "android13";
inline constexpr std::string_view kChiappaRuntimeChannel = "android13-chiappa";

// The refusals of the stock-update preparation.
inline constexpr std::string_view kNoStockUpgradeText =
    "No compatible stock upgrade can be prepared. Return to Checks; this installer cannot "
    "downgrade or reinstall stock.";
inline constexpr std::string_view kStockUpdateNotReadyText =
    "The tablet is not ready to prepare a stock update. Return to Checks and follow the listed "
    "steps.";

// Writes the verified backup in `restore_set` back onto the inactive slot (5 steps).
OperationPlan compose_restore_plan(const DeviceFacts& facts,
                                   const std::filesystem::path& restore_set);

// Replaces the inactive slot with a verified clone of stock and removes Android's runtime folder,
// its app data too when asked (5 steps); the refusal of `removal_runtime_channel` otherwise.
Result<OperationPlan> compose_uninstall_plan(const DeviceFacts& facts, bool delete_app_data);

// The runtime channel folder an uninstall removes: the inactive Android's, else the reusable app
// data's, else the family's default; refused when it is not a plain name of this tablet's model.
Result<std::string> removal_runtime_channel(const DeviceFacts& facts);

// Stock is running, unlocked, read-only and boots the slot it runs from next time too.
bool stock_update_gate(const DeviceFacts& facts);

// Re-enables the stock updater, with the steps the user then takes by hand (2 steps and the
// guidance); one of the two refusal texts above otherwise.
Result<OperationPlan> compose_update_stock_guidance(const DeviceFacts& facts,
                                                    const std::vector<Release>& releases);

}  // namespace vd::core
