/*
 * Runs the inventory script on the tablet and parses its standard output into device facts; a
 * failed run or an output refused by checked_stdout returns before parsing.
 */
#include "device/read_facts.hpp"

#include "device/inventory_script.hpp"
#include "device/remote_command.hpp"
#include "facts/inventory.hpp"

namespace vd::runtime {

Result<core::DeviceFacts> read_device_facts(TabletSession& session) {
  // The observer does nothing, since only the finished output matters here.
  VD_TRY(auto output, run_remote_command(session, INVENTORY_SCRIPT, [](std::string_view) {}));
  VD_TRY(auto text, checked_stdout(output));
  return core::parse_inventory(text);
}

Result<core::DeviceFacts> TabletDevice::read_device_facts() {
  VD_TRY(auto output, run_command(INVENTORY_SCRIPT));
  VD_TRY(auto text, checked_stdout(output));
  return core::parse_inventory(text);
}

Result<core::DeviceFacts> read_facts(TabletSession& session) {
  VD_CHECK(reconnect_with_pin(session));
  return read_device_facts(session);
}

}  // namespace vd::runtime
