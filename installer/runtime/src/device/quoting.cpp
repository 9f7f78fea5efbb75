/*
 * Matches the path exactly against two literals, so an empty path or another spelling is refused.
 */
#include "device/quoting.hpp"

namespace vd::runtime {

Status check_block_device_path(std::string_view path) {
  if (path == "/dev/mmcblk0p2" || path == "/dev/mmcblk0p3") return ok_status();
  return Error("refusing unsupported block-device path " + debug_quote(path));
}

}  // namespace vd::runtime
