#include "facts/device_identity.hpp"

#include "base/text.hpp"

namespace vd::core {
namespace {

// The digest of no bytes at all is what an unreadable identity register would hash to.
constexpr std::string_view kEmptyInputDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

bool is_identity_digest(std::string_view text) {
  return text != kEmptyInputDigest && is_lower_hex_sha256(text);
}

}  // namespace

std::optional<std::string_view> device_family(const DeviceFacts& facts) {
  const std::string_view model = trim_white_space(facts.model);
  const std::string_view compatible = facts.compatible;
  if (model == "reMarkable Ferrari" && compatible.find("fsl,imx8mm") != std::string_view::npos) {
    return "ferrari";
  }
  if (model == "reMarkable Chiappa" && compatible.find("fsl,imx93") != std::string_view::npos) {
    return "chiappa";
  }
  return std::nullopt;
}

std::string root_partition_path(std::string_view mmc_device, Slot slot) {
  return std::string(mmc_device) + (slot == Slot::A ? "p2" : "p3");
}

bool same_device_identity(const DeviceFacts& left, const DeviceFacts& right) {
  // A reading without a real eMMC digest proves nothing about which tablet it came from: two
  // tablets whose identity could not be read must never pass for one.
  if (!is_identity_digest(left.serial_hash) || !is_identity_digest(right.serial_hash)) return false;
  return left.model == right.model && left.compatible == right.compatible &&
         left.mmc_device == right.mmc_device && left.serial_hash == right.serial_hash &&
         left.root_a_bytes == right.root_a_bytes && left.root_b_bytes == right.root_b_bytes;
}

}  // namespace vd::core
