#pragma once

// The install plan: the whole installation of one release as reviewed steps, the re-checks of the
// tablet between its phases and the device environment written into the composed root.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "catalog/release_index.hpp"
#include "facts/device_facts.hpp"
#include "plans/operation_plan.hpp"

namespace vd::core {

// Where the runtime channels live in the stock home folder.
inline constexpr std::string_view kAndroidRuntimeHome = "/home/root/.local/share/verdane";
// Where the install plan stages the slot tool.
inline constexpr std::string_view kStagedSlotTool = "/tmp/vd-slotctl";
// The file-system label of newly created app-data storage (an ext4 label holds 16 bytes).
inline constexpr std::string_view kAndroidDataLabel = "VERDANE_DATA";
inline constexpr std::uint32_t kBootAndroidTimeoutSeconds = 240;
inline constexpr std::uint32_t kAndroidHealthyTimeoutSeconds = 300;

// The runtime home folder, a slash and the channel; the channel is taken as it is.
std::string android_runtime_root(std::string_view channel);

// What the inactive slot holds when a rebind step re-checks the tablet.
enum class RebindStage {
  Unchanged = 0,        // the facts as read
  FreshStockClone = 1,  // a fresh clone of the running stock root
  ThisRelease = 2,      // the release composed onto it
};

// The facts a rebind step of that stage expects: a copy of `facts` with the inactive slot's
// Android identity as the stage leaves it.
DeviceFacts facts_for_rebind_stage(const DeviceFacts& facts, const Release& release,
                                   RebindStage stage);

// A rebind step expecting the facts of the stage; it requires the release's home space unless
// the stock guards are already in place (`prepared_stock`), when it requires none.
Step rebind_step_for_stage(const DeviceFacts& facts, const Release& release, bool prepared_stock,
                           RebindStage stage);

// A rebind step expecting the facts unchanged and no home space.
Step rebind_step(const DeviceFacts& facts, bool prepared_stock);

// The release's device environment with the tablet's seven keys put in (theirs win).
std::map<std::string, std::string> compose_device_env(const DeviceFacts& facts,
                                                      const Release& release, Slot android_slot);

// True when a staged update, automatic updates, an active Xovi autostart or an unmasked updater
// still needs the plan's stock-preparation step.
bool stock_preparation_needed(const DeviceFacts& facts);

// The install plan of 28 steps, or 29 with stock preparation.
OperationPlan compose_install_plan(const DeviceFacts& facts, const Release& release,
                                   bool replace_android_data);

}  // namespace vd::core
