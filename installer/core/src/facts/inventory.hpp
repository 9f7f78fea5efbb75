#pragma once

// The reader of the inventory script's output: 41 key=value lines into one `DeviceFacts`.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "facts/device_facts.hpp"

namespace vd::core {

using InventoryMap = std::map<std::string, std::string, std::less<>>;

// The record, or an error whose one text is the first problem found.
Result<DeviceFacts> parse_inventory(std::string_view text);

Result<std::string> inventory_field(const InventoryMap& map, std::string_view key);
// "a"/"A" and "b"/"B" after trimming; anything else is no slot.
std::optional<Slot> parse_slot_letter(std::string_view text);
Result<bool> inventory_yes_no(const InventoryMap& map, std::string_view key);
Result<std::uint64_t> inventory_u64(const InventoryMap& map, std::string_view key);
Result<std::uint32_t> inventory_u32(const InventoryMap& map, std::string_view key);
// ASCII letters and digits, "@", "-", ".", "/", ":" and "_" only.
bool only_safe_path_characters(std::string_view text);

}  // namespace vd::core
