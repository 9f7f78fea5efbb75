/*
 * Converts the tablet facts to JSON and back. Both text forms are built from the one value that
 * device_facts_json_value makes, and device_facts_from_json reads the same keys into a new record.
 * Writer and reader each spell out the keys, so a new field has to be added to both, under the
 * same name. Slots travel as the letters from slot_text, which read_value turns back into the
 * enum.
 */
#include "facts/device_facts.hpp"

#include "base/record.hpp"

namespace vd::core {

// The views point at string literals, so they stay valid for the whole run. The same letters go
// into script arguments and stored records, so changing them affects both.
std::string_view slot_text(Slot slot) { return slot == Slot::A ? "a" : "b"; }

json::Sorted slot_json(Slot slot) { return std::string(slot_text(slot)); }

namespace {

// An unset slot becomes an explicit null, so the key stays in the record and absence is not
// confused with slot a.
json::Ordered optional_slot_value(const std::optional<Slot>& slot) {
  if (!slot) return nullptr;
  return std::string(slot_text(*slot));
}

}  // namespace

json::Ordered device_facts_json_value(const DeviceFacts& f) {
  // Keys appear in the order of these assignments, which follows the fields of DeviceFacts; moving
  // a line changes the text that is written.
  json::Ordered o = json::Ordered::object();
  o["model"] = f.model;
  o["compatible"] = f.compatible;
  o["os_version"] = f.os_version;
  o["kernel_release"] = f.kernel_release;
  o["quill_library_sha256"] = f.quill_library_sha256;
  o["root_source"] = f.root_source;
  o["root_read_only"] = f.root_read_only;
  o["mmc_device"] = f.mmc_device;
  o["serial_hash"] = f.serial_hash;
  // Written as a letter, not as the enum's number, so the stored form does not depend on the order
  // of the enumerators.
  o["running_slot"] = std::string(slot_text(f.running_slot));
  o["selected_slot"] = std::string(slot_text(f.selected_slot));
  o["root_a_errors"] = f.root_a_errors;
  o["root_b_errors"] = f.root_b_errors;
  o["swu_status"] = f.swu_status;
  o["swu_applied"] = f.swu_applied;
  o["boot_flow"] = f.boot_flow;
  o["secure_boot_unlocked"] = f.secure_boot_unlocked;
  o["battery_percent"] = f.battery_percent;
  o["battery_charging"] = f.battery_charging;
  o["home_free_bytes"] = f.home_free_bytes;
  o["reusable_android_data_channel"] = f.reusable_android_data_channel;
  o["reusable_android_data_bytes"] = f.reusable_android_data_bytes;
  o["root_a_bytes"] = f.root_a_bytes;
  o["root_b_bytes"] = f.root_b_bytes;
  o["root_a_mounted"] = f.root_a_mounted;
  o["root_b_mounted"] = f.root_b_mounted;
  o["updater_runtime_masked"] = f.updater_runtime_masked;
  o["android_running"] = f.android_running;
  o["inactive_android_present"] = f.inactive_android_present;
  o["inactive_android_os_version"] = f.inactive_android_os_version;
  o["inactive_android_quill_sha256"] = f.inactive_android_quill_sha256;
  o["inactive_android_runtime_channel"] = f.inactive_android_runtime_channel;
  o["inactive_android_release_id"] = f.inactive_android_release_id;
  o["inactive_android_stock_slot"] = optional_slot_value(f.inactive_android_stock_slot);
  o["inactive_android_slot"] = optional_slot_value(f.inactive_android_slot);
  o["inactive_android_device_family"] = f.inactive_android_device_family;
  o["auto_update_enabled"] = f.auto_update_enabled;
  o["xovi_autostart_present"] = f.xovi_autostart_present;
  o["xovi_kill_switch"] = f.xovi_kill_switch;
  o["runtime_commands"] = f.runtime_commands;
  o["lpgpr_dir"] = f.lpgpr_dir;
  return o;
}

std::string device_facts_to_json(const DeviceFacts& facts) {
  return json::compact(device_facts_json_value(facts));
}

std::string device_facts_to_pretty_json(const DeviceFacts& facts) {
  return json::pretty(device_facts_json_value(facts));
}

// The same compact text as device_facts_to_json, under a name of its own for command answers.
std::string device_facts_answer(const DeviceFacts& facts) { return device_facts_to_json(facts); }

// Has to accept just the letters that slot_text writes, or records written here could not be read
// back.
Status read_value(const json::Node& node, Slot& out) {
  return json::read_enum(node, out, {{"a", Slot::A}, {"b", Slot::B}});
}

Result<DeviceFacts> device_facts_from_json(std::string_view text) {
  VD_TRY(json::Node node, json::parse(text));
  // Starts from the initial values in the struct: false, 0, empty strings, slot a, and no value
  // for the two optional slots.
  DeviceFacts f;
  // Extra keys (the inventory's own names among them) are skipped, as older and newer
  // writers of this record may add some.
  json::RecordReader r(node, "DeviceFacts", json::RecordReader::IgnoreUnknown);
  // Fields are matched by key name, so the order of these calls need not match the order of the
  // text. A key read with required is one that each stored record has to carry; making a new key
  // required would shut out records written before it existed.
  r.required("model", f.model);
  r.required("compatible", f.compatible);
  r.required("os_version", f.os_version);
  r.required("kernel_release", f.kernel_release);
  r.required("quill_library_sha256", f.quill_library_sha256);
  r.required("root_source", f.root_source);
  r.required("root_read_only", f.root_read_only);
  r.required("mmc_device", f.mmc_device);
  r.required("serial_hash", f.serial_hash);
  r.required("running_slot", f.running_slot);
  r.required("selected_slot", f.selected_slot);
  r.required("root_a_errors", f.root_a_errors);
  r.required("root_b_errors", f.root_b_errors);
  r.required("swu_status", f.swu_status);
  r.required("swu_applied", f.swu_applied);
  r.required("boot_flow", f.boot_flow);
  r.required("secure_boot_unlocked", f.secure_boot_unlocked);
  r.required("battery_percent", f.battery_percent);
  r.required("battery_charging", f.battery_charging);
  r.required("home_free_bytes", f.home_free_bytes);
  // The reusable-data pair and most of the inactive_android fields are read with defaulted, so a
  // record without them is still accepted. The writer nevertheless puts out all of them.
  r.defaulted("reusable_android_data_channel", f.reusable_android_data_channel);
  r.defaulted("reusable_android_data_bytes", f.reusable_android_data_bytes);
  r.required("root_a_bytes", f.root_a_bytes);
  r.required("root_b_bytes", f.root_b_bytes);
  r.required("root_a_mounted", f.root_a_mounted);
  r.required("root_b_mounted", f.root_b_mounted);
  r.required("updater_runtime_masked", f.updater_runtime_masked);
  r.required("android_running", f.android_running);
  r.defaulted("inactive_android_present", f.inactive_android_present);
  r.defaulted("inactive_android_os_version", f.inactive_android_os_version);
  r.defaulted("inactive_android_quill_sha256", f.inactive_android_quill_sha256);
  r.defaulted("inactive_android_runtime_channel", f.inactive_android_runtime_channel);
  r.defaulted("inactive_android_release_id", f.inactive_android_release_id);
  // These two are read with optional because optional_slot_value writes null for them when no slot
  // is known. The running and selected slots always have a value and stay required.
  r.optional("inactive_android_stock_slot", f.inactive_android_stock_slot);
  r.optional("inactive_android_slot", f.inactive_android_slot);
  r.defaulted("inactive_android_device_family", f.inactive_android_device_family);
  r.required("auto_update_enabled", f.auto_update_enabled);
  r.required("xovi_autostart_present", f.xovi_autostart_present);
  r.required("xovi_kill_switch", f.xovi_kill_switch);
  r.required("runtime_commands", f.runtime_commands);
  r.required("lpgpr_dir", f.lpgpr_dir);
  // Comes after the last field and before the return, so that the record is handed out only once
  // the reader has accepted it as a whole.
  VD_CHECK(r.finish());
  return f;
}

}  // namespace vd::core
