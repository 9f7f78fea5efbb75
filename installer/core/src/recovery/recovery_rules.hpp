#pragma once

// The recovery road's pure rules: the review identifier, the recovery gates, the binding of an
// interrupted run's journal to the tablet, one poll of the stock readiness wait, and the values
// the return to stock derives from the facts.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "execution/journal_record.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

// 1 to 64 bytes of ASCII letters, digits and "-".
bool valid_review_id(std::string_view id);

// Stock runs unlocked and read-only from the slot it selects, with the inactive root unmounted.
bool recovery_gates_pass(const DeviceFacts& facts);

// The journal belongs to this tablet, was anchored on the stock version it runs, and the tablet
// does not run the slot that the interrupted run was writing.
bool recovery_binding_holds(const DeviceFacts& facts, const UnfinishedInstall& record);

enum class StockReadinessPhase { WaitingForStock, WaitingForBootAcknowledgement, Ready };
// "waiting_for_stock", "waiting_for_boot_acknowledgement", "ready"
std::string_view stock_readiness_phase_text(StockReadinessPhase phase);

inline constexpr std::string_view kReadinessIdentityChanged =
    "a different tablet or root layout appeared while waiting for stock boot";
inline constexpr std::string_view kReadinessSafetyChanged =
    "stock identity or recovery safety state changed while waiting for boot acknowledgement";

// Where one reading stands against the reference; an identity or safety change ends the wait.
Result<StockReadinessPhase> stock_readiness_phase(const DeviceFacts& reading,
                                                  const DeviceFacts& reference, Slot stock_slot);

// The boot-error counter of a slot.
std::uint32_t slot_error_count(const DeviceFacts& facts, Slot slot);

// What the return to stock derives from the facts of a running Android.
struct StockReturnValues {
  Slot android_slot = Slot::A;
  Slot stock_slot = Slot::B;
  std::string stock_partition;
  std::string root_state_file;
  std::string error_counter_file;
  std::string boot_flow_file;
  std::string family;
  std::string fit_image_name;
  std::string select_confirmation;
  std::string restore_confirmation;
};

inline constexpr std::string_view kUnsupportedModel =
    "the connected reMarkable model is unsupported";

// Fails for a tablet of no known family; the partition path is not checked here.
Result<StockReturnValues> stock_return_values(const DeviceFacts& facts);

}  // namespace vd::core
