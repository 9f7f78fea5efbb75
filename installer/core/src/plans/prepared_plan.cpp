/*
 * Ties an operation plan to the tablet state it was made for, by copying the identity hash and
 * both slots, so that facts read later can be checked against it.
 */
#include "plans/prepared_plan.hpp"

#include <utility>

namespace vd::core {

std::string plan_id_hex(const PlanIdBytes& bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High half first, two digits per byte: 0x05 becomes "05", keeping the length fixed.
  for (std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

bool PreparedPlan::matches(const DeviceFacts& facts) const {
  // A change in any one value rejects the plan.
  return facts.serial_hash == serial_hash && facts.running_slot == running_slot &&
         facts.selected_slot == selected_slot;
}

PreparedPlan prepare_plan(OperationPlan plan, const DeviceFacts& facts,
                          std::optional<std::string> release_id, const PlanIdBytes& id) {
  PreparedPlan prepared;
  prepared.id = plan_id_hex(id);
  prepared.plan = std::move(plan);
  prepared.serial_hash = facts.serial_hash;
  prepared.release_id = std::move(release_id);
  prepared.running_slot = facts.running_slot;
  prepared.selected_slot = facts.selected_slot;
  return prepared;
}

}  // namespace vd::core
