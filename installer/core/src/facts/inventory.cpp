/*
 * Turns the key=value text of the inventory into one `DeviceFacts` and refuses what it does not
 * expect. The text is first split into an `InventoryMap`, whose keys must be on a fixed list and
 * may not repeat. The fields are then pulled out one at a time through the typed readers, and
 * values that name devices, paths or slots are checked on the way. The first problem ends the
 * reading with an error, so a caller gets a full record or none.
 */
#include "facts/inventory.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"

namespace vd::core {
namespace {

// The accepted keys; an unlisted one makes the whole inventory fail. Adding a key takes three
// edits: the name here, the array size, and a read in `parse_inventory`, since a listed key that
// is not read there is accepted and dropped. A size larger than the list leaves empty entries at
// its end, which would let a line such as "=x" through.
constexpr std::array<std::string_view, 41> kInventoryKeys = {"running_slot",
                                                             "selected_slot",
                                                             "mmc_device",
                                                             "root_source",
                                                             "lpgpr_dir",
                                                             "secure_boot",
                                                             "model",
                                                             "compatible",
                                                             "os_version",
                                                             "kernel_release",
                                                             "quill_library_sha256",
                                                             "root_read_only",
                                                             "serial_hash",
                                                             "root_a_errors",
                                                             "root_b_errors",
                                                             "swu_status",
                                                             "swu_applied",
                                                             "boot_flow",
                                                             "battery_percent",
                                                             "battery_status",
                                                             "home_free_bytes",
                                                             "reusable_android_data_channel",
                                                             "reusable_android_data_bytes",
                                                             "root_a_bytes",
                                                             "root_b_bytes",
                                                             "root_a_mounted",
                                                             "root_b_mounted",
                                                             "updater_runtime_masked",
                                                             "android_present",
                                                             "inactive_android_present",
                                                             "inactive_android_os_version",
                                                             "inactive_android_quill_sha256",
                                                             "inactive_android_runtime_channel",
                                                             "inactive_android_release_id",
                                                             "inactive_android_stock_slot",
                                                             "inactive_android_slot",
                                                             "inactive_android_device_family",
                                                             "auto_update_enabled",
                                                             "xovi_autostart_present",
                                                             "xovi_kill_switch",
                                                             "runtime_commands"};

bool is_inventory_key(std::string_view key) {
  return std::find(kInventoryKeys.begin(), kInventoryKeys.end(), key) != kInventoryKeys.end();
}

// Only commas at the end go: "a,b,," becomes "a,b", and text made of commas alone becomes empty.
std::string without_trailing_commas(std::string text) {
  while (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

// The prefix pins the path below the platform device directory, and refusing ".." anywhere keeps
// later parts from climbing back out of it. The prefix test also rules out an empty path.
bool is_safe_lpgpr_dir(std::string_view path) {
  constexpr std::string_view prefix = "/sys/devices/platform/";
  return path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix &&
         path.find("..") == std::string_view::npos && only_safe_path_characters(path);
}

// Cuts at commas and drops empty pieces: "awk,,cat," gives "awk" and "cat", and an empty value
// gives an empty list. The names are not compared with `AUDITED_RUNTIME_COMMANDS` here.
std::vector<std::string> split_commands(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (comma > start) names.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

}  // namespace

// Only a missing key is an error; a key with nothing after "=" yields an empty string, which the
// callers judge for themselves. The map's `std::less<>` lets a string_view be looked up without
// building a string.
Result<std::string> inventory_field(const InventoryMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return Error("inventory is missing '" + std::string(key) + "'");
  return it->second;
}

// Gives no error of its own, as the uses differ: `parse_inventory` refuses a running or selected
// slot that does not parse, but stores "no slot" for the inactive Android ones.
std::optional<Slot> parse_slot_letter(std::string_view text) {
  const std::string_view letter = trim_white_space(text);
  if (letter == "a" || letter == "A") return Slot::A;
  if (letter == "b" || letter == "B") return Slot::B;
  return std::nullopt;
}

// The match is exact, so "Yes", "1" and an empty value are errors rather than false.
Result<bool> inventory_yes_no(const InventoryMap& map, std::string_view key) {
  VD_TRY(const std::string value, inventory_field(map, key));
  if (value == "yes") return true;
  if (value == "no") return false;
  return Error("inventory field '" + std::string(key) + "' is neither yes nor no");
}

// Accepts white space around the number and one leading "+", then digits only; "-1", "0x10" and a
// lone "+" are errors. A number too large gives the same message as a bad character.
Result<std::uint64_t> inventory_u64(const InventoryMap& map, std::string_view key) {
  VD_TRY(const std::string stored, inventory_field(map, key));
  std::string_view digits = trim_white_space(stored);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const Error not_a_number("inventory field '" + std::string(key) + "' is not a number");
  if (digits.empty()) return not_a_number;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return not_a_number;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 just fits the 64-bit maximum, while for 6
    // the bound drops to 1844674407370955160 and the value is refused.
    if (value > (max - digit) / 10) return not_a_number;
    value = value * 10 + digit;
  }
  return value;
}

// Reads at full width first, so that 4294967296 is reported as out of range and not cut down to 0.
Result<std::uint32_t> inventory_u32(const InventoryMap& map, std::string_view key) {
  VD_TRY(const std::uint64_t value, inventory_u64(map, key));
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return Error("inventory field '" + std::string(key) + "' is outside the u32 range");
  }
  return static_cast<std::uint32_t>(value);
}

// Empty text passes, since there is no character to refuse; a caller that needs a non-empty path
// must test that itself.
bool only_safe_path_characters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// Works in two passes: the lines are all checked and stored before a field is interpreted, so an
// unknown or repeated key is reported ahead of a bad value, wherever each stands in the text. The
// order of the lines does not matter.
Result<DeviceFacts> parse_inventory(std::string_view text) {
  InventoryMap map;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_white_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // Splits at the first "=", so a value may itself contain one: "boot_flow=a=b" stores "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return Error("inventory contains a malformed line: " + std::string(line));
    }
    const std::string key(trim_white_space(line.substr(0, equals)));
    if (!is_inventory_key(key)) {
      return Error("inventory contains an unexpected field '" + key + "'");
    }
    // `emplace` leaves an existing entry alone and reports false, so a repeat is caught even when
    // both lines carry the same value.
    if (!map.emplace(key, std::string(trim_white_space(line.substr(equals + 1)))).second) {
      return Error("inventory contains duplicate field '" + key + "'");
    }
  }

  DeviceFacts f;
  VD_TRY(const std::string running, inventory_field(map, "running_slot"));
  const auto running_slot = parse_slot_letter(running);
  if (!running_slot) return Error("running slot is neither a nor b");
  f.running_slot = *running_slot;
  VD_TRY(const std::string selected, inventory_field(map, "selected_slot"));
  const auto selected_slot = parse_slot_letter(selected);
  if (!selected_slot) return Error("selected slot is neither a nor b");
  f.selected_slot = *selected_slot;
  VD_TRY(f.mmc_device, inventory_field(map, "mmc_device"));
  // The device name is pinned to one constant, and the root source below to its second or third
  // partition, the two that `root_partition_path` can name.
  if (f.mmc_device != "/dev/mmcblk0") {
    return Error("inventory names unsupported eMMC device '" + f.mmc_device + "'");
  }
  VD_TRY(f.root_source, inventory_field(map, "root_source"));
  if (f.root_source != "/dev/mmcblk0p2" && f.root_source != "/dev/mmcblk0p3") {
    return Error("inventory names unsupported root device '" + f.root_source + "'");
  }
  VD_TRY(f.lpgpr_dir, inventory_field(map, "lpgpr_dir"));
  if (!is_safe_lpgpr_dir(f.lpgpr_dir)) return Error("inventory has an unsafe LPGPR path");
  VD_TRY(const std::string secure_boot, inventory_field(map, "secure_boot"));
  if (secure_boot == "unlocked") {
    f.secure_boot_unlocked = true;
  } else if (secure_boot == "locked") {
    f.secure_boot_unlocked = false;
  } else {
    return Error("inventory secure_boot is neither unlocked nor locked");
  }
  VD_TRY(const std::string model, inventory_field(map, "model"));
  // `device_family` compares the model for equality after trimming white space only, so a comma
  // left at the end would make a known tablet look unknown.
  f.model = without_trailing_commas(model);
  VD_TRY(const std::string compatible, inventory_field(map, "compatible"));
  f.compatible = without_trailing_commas(compatible);
  VD_TRY(f.os_version, inventory_field(map, "os_version"));
  VD_TRY(f.kernel_release, inventory_field(map, "kernel_release"));
  VD_TRY(f.quill_library_sha256, inventory_field(map, "quill_library_sha256"));
  VD_TRY(f.root_read_only, inventory_yes_no(map, "root_read_only"));
  // Stored as it came; whether it is a usable digest is decided later, by `same_device_identity`.
  VD_TRY(f.serial_hash, inventory_field(map, "serial_hash"));
  VD_TRY(f.root_a_errors, inventory_u32(map, "root_a_errors"));
  VD_TRY(f.root_b_errors, inventory_u32(map, "root_b_errors"));
  VD_TRY(f.swu_status, inventory_u32(map, "swu_status"));
  VD_TRY(f.swu_applied, inventory_u32(map, "swu_applied"));
  VD_TRY(f.boot_flow, inventory_field(map, "boot_flow"));
  VD_TRY(f.battery_percent, inventory_u32(map, "battery_percent"));
  VD_TRY(const std::string battery_status, inventory_field(map, "battery_status"));
  // Any other status, an empty one included, counts as not charging.
  f.battery_charging = battery_status == "Full" || battery_status == "Charging";
  VD_TRY(f.home_free_bytes, inventory_u64(map, "home_free_bytes"));
  VD_TRY(f.reusable_android_data_channel, inventory_field(map, "reusable_android_data_channel"));
  VD_TRY(f.reusable_android_data_bytes, inventory_u64(map, "reusable_android_data_bytes"));
  VD_TRY(f.root_a_bytes, inventory_u64(map, "root_a_bytes"));
  VD_TRY(f.root_b_bytes, inventory_u64(map, "root_b_bytes"));
  VD_TRY(f.root_a_mounted, inventory_yes_no(map, "root_a_mounted"));
  VD_TRY(f.root_b_mounted, inventory_yes_no(map, "root_b_mounted"));
  VD_TRY(f.updater_runtime_masked, inventory_yes_no(map, "updater_runtime_masked"));
  // The key and the field differ in name: "android_present" fills `android_running`, while
  // "inactive_android_present" below fills the field of its own name.
  VD_TRY(f.android_running, inventory_yes_no(map, "android_present"));
  VD_TRY(f.inactive_android_present, inventory_yes_no(map, "inactive_android_present"));
  VD_TRY(f.inactive_android_os_version, inventory_field(map, "inactive_android_os_version"));
  VD_TRY(f.inactive_android_quill_sha256, inventory_field(map, "inactive_android_quill_sha256"));
  VD_TRY(f.inactive_android_runtime_channel,
         inventory_field(map, "inactive_android_runtime_channel"));
  VD_TRY(f.inactive_android_release_id, inventory_field(map, "inactive_android_release_id"));
  VD_TRY(const std::string stock_slot, inventory_field(map, "inactive_android_stock_slot"));
  // Text that is not a slot letter leaves this empty instead of failing, unlike the running slot
  // above; the key itself must still be there.
  f.inactive_android_stock_slot = parse_slot_letter(stock_slot);
  VD_TRY(const std::string android_slot, inventory_field(map, "inactive_android_slot"));
  f.inactive_android_slot = parse_slot_letter(android_slot);
  // The one key that may be missing; the field then keeps its default.
  if (const auto family = map.find("inactive_android_device_family"); family != map.end()) {
    f.inactive_android_device_family = family->second;
  }
  VD_TRY(f.auto_update_enabled, inventory_yes_no(map, "auto_update_enabled"));
  VD_TRY(f.xovi_autostart_present, inventory_yes_no(map, "xovi_autostart_present"));
  VD_TRY(f.xovi_kill_switch, inventory_yes_no(map, "xovi_kill_switch"));
  VD_TRY(const std::string commands, inventory_field(map, "runtime_commands"));
  f.runtime_commands = split_commands(commands);
  return f;
}

}  // namespace vd::core
