/*
 * Judges facts already read from the tablet and derives names and paths from them, without any
 * I/O. Recovery starts from a gate on the current state and a check that an unfinished run belongs
 * to this tablet. The stock wait then compares each new reading with a fixed reference and answers
 * with a phase, or with an error that ends the wait. The return to stock takes its paths and
 * confirmation strings from the same kind of facts, read while Android runs.
 */
#include "recovery/recovery_rules.hpp"

#include "facts/device_identity.hpp"

namespace vd::core {

bool valid_review_id(std::string_view id) {
  // The length is tested first, so the loop looks at 64 bytes at most.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

namespace {

bool slot_mounted(const DeviceFacts& facts, Slot slot) {
  return slot == Slot::A ? facts.root_a_mounted : facts.root_b_mounted;
}

}  // namespace

bool recovery_gates_pass(const DeviceFacts& facts) {
  return !facts.android_running && facts.secure_boot_unlocked && facts.root_read_only &&
         facts.selected_slot == facts.running_slot &&
         !slot_mounted(facts, other_slot(facts.running_slot));
}

bool recovery_binding_holds(const DeviceFacts& facts, const UnfinishedInstall& record) {
  // The journal keeps a 12-character device id, so only that much of the hash is compared. A
  // shorter hash is compared whole, as `substr` cuts at the end.
  return facts.serial_hash.substr(0, 12) == record.device_id &&
         facts.os_version == record.base_os && facts.running_slot != record.target_slot;
}

std::string_view stock_readiness_phase_text(StockReadinessPhase phase) {
  switch (phase) {
    case StockReadinessPhase::WaitingForStock:
      return "waiting_for_stock";
    case StockReadinessPhase::WaitingForBootAcknowledgement:
      return "waiting_for_boot_acknowledgement";
    case StockReadinessPhase::Ready:
      return "ready";
  }
  // Reached only by a value outside the enumeration; it reads as the earliest phase, not as ready.
  return "waiting_for_stock";
}

std::uint32_t slot_error_count(const DeviceFacts& facts, Slot slot) {
  return slot == Slot::A ? facts.root_a_errors : facts.root_b_errors;
}

Result<StockReadinessPhase> stock_readiness_phase(const DeviceFacts& reading,
                                                  const DeviceFacts& reference, Slot stock_slot) {
  // Identity comes first, since no phase means anything for another tablet or another root layout.
  if (reading.serial_hash != reference.serial_hash || reading.model != reference.model ||
      reading.compatible != reference.compatible || reading.mmc_device != reference.mmc_device ||
      reading.root_a_bytes != reference.root_a_bytes ||
      reading.root_b_bytes != reference.root_b_bytes) {
    return Error(std::string(kReadinessIdentityChanged));
  }
  // Must precede the safety test: while another slot or Android runs, a different version or mount
  // state is expected and means waiting, not failure.
  if (reading.running_slot != stock_slot || reading.selected_slot != stock_slot ||
      reading.android_running) {
    return StockReadinessPhase::WaitingForStock;
  }
  // Stock is now up on the right slot, so a mismatch here can no longer be a passing state and
  // ends the wait.
  bool safe = reading.os_version == reference.os_version &&
              reading.quill_library_sha256 == reference.quill_library_sha256 &&
              reading.root_source == root_partition_path(reading.mmc_device, stock_slot) &&
              reading.root_read_only && reading.secure_boot_unlocked &&
              !slot_mounted(reading, other_slot(stock_slot)) && reading.boot_flow == "regular";
  if (!safe) return Error(std::string(kReadinessSafetyChanged));
  // A non-zero counter means the boot is not yet acknowledged. A count of 1 keeps the caller
  // waiting; 0 is ready.
  return slot_error_count(reading, stock_slot) == 0
             ? StockReadinessPhase::Ready
             : StockReadinessPhase::WaitingForBootAcknowledgement;
}

Result<StockReturnValues> stock_return_values(const DeviceFacts& facts) {
  auto family = device_family(facts);
  if (!family) return Error(std::string(kUnsupportedModel));
  StockReturnValues v;
  // Assumes Android is what runs now, so the other slot is stock; this function does not check
  // `android_running`.
  v.android_slot = facts.running_slot;
  v.stock_slot = other_slot(facts.running_slot);
  v.stock_partition = root_partition_path(facts.mmc_device, v.stock_slot);
  const std::string android(slot_text(v.android_slot));
  const std::string stock(slot_text(v.stock_slot));
  v.root_state_file = facts.lpgpr_dir + "/root_part";
  v.error_counter_file = facts.lpgpr_dir + "/root" + stock + "_errcnt";
  v.boot_flow_file = facts.lpgpr_dir + "/boot_flow";
  v.family = std::string(*family);
  v.fit_image_name = v.family == "chiappa" ? "fitImage.ahab" : "fitImage";
  // The arrow gives the direction of the switch, Android to stock here and the reverse in the
  // restore string, so one confirmation cannot stand for the other.
  v.select_confirmation = v.family + ":" + android + "->" + stock;
  v.restore_confirmation = v.family + ":restore-running:" + stock + "->" + android;
  return v;
}

}  // namespace vd::core
