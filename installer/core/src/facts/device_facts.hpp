#pragma once

// The tablet's state as one reading of the inventory gives it, and its two JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vd::core {

// One of the two root slots: a is partition 2, b partition 3 of the eMMC device.
enum class Slot { A, B };

// The other slot of a is b, of b is a.
constexpr Slot other_slot(Slot slot) { return slot == Slot::A ? Slot::B : Slot::A; }

// "a" or "b".
std::string_view slot_text(Slot slot);
// The JSON string "a" or "b", for diagnostic event fields.
json::Sorted slot_json(Slot slot);

struct DeviceFacts {
  std::string model;
  std::string compatible;
  std::string os_version;
  std::string kernel_release;
  std::string quill_library_sha256;
  std::string root_source;
  bool root_read_only = false;
  std::string mmc_device;
  std::string serial_hash;
  Slot running_slot = Slot::A;
  Slot selected_slot = Slot::A;
  std::uint32_t root_a_errors = 0;
  std::uint32_t root_b_errors = 0;
  std::uint32_t swu_status = 0;
  std::uint32_t swu_applied = 0;
  std::string boot_flow;
  bool secure_boot_unlocked = false;
  std::uint32_t battery_percent = 0;
  bool battery_charging = false;
  std::uint64_t home_free_bytes = 0;
  std::string reusable_android_data_channel;
  std::uint64_t reusable_android_data_bytes = 0;
  std::uint64_t root_a_bytes = 0;
  std::uint64_t root_b_bytes = 0;
  bool root_a_mounted = false;
  bool root_b_mounted = false;
  bool updater_runtime_masked = false;
  bool android_running = false;
  bool inactive_android_present = false;
  std::string inactive_android_os_version;
  std::string inactive_android_quill_sha256;
  std::string inactive_android_runtime_channel;
  std::string inactive_android_release_id;
  std::optional<Slot> inactive_android_stock_slot;
  std::optional<Slot> inactive_android_slot;
  std::string inactive_android_device_family;
  bool auto_update_enabled = false;
  bool xovi_autostart_present = false;
  bool xovi_kill_switch = false;
  std::vector<std::string> runtime_commands;
  std::string lpgpr_dir;

  bool operator==(const DeviceFacts&) const = default;
};

// The size of a slot's root partition, as the facts report it.
inline std::uint64_t root_bytes(const DeviceFacts& facts, Slot slot) {
  return slot == Slot::A ? facts.root_a_bytes : facts.root_b_bytes;
}

// The record as a JSON value with its keys in field order (for answers that embed it).
json::Ordered device_facts_json_value(const DeviceFacts& facts);
// One line without white space.
std::string device_facts_to_json(const DeviceFacts& facts);
// Two-space indentation, no final line feed.
std::string device_facts_to_pretty_json(const DeviceFacts& facts);
// Exactly one JSON object or array, optionally surrounded by white space.
Result<DeviceFacts> device_facts_from_json(std::string_view text);
// The body of a command answer that carries the facts alone.
std::string device_facts_answer(const DeviceFacts& facts);

// The reader of one slot value inside stored records: exactly "a" or "b".
Status read_value(const json::Node& node, Slot& out);

}  // namespace vd::core
