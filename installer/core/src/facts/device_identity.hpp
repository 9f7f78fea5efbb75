#pragma once

// Which tablet a reading of the facts describes: its family, its root partitions, its identity.

#include <optional>
#include <string>
#include <string_view>

#include "facts/device_facts.hpp"

namespace vd::core {

// "ferrari" (Paper Pro) or "chiappa" (Paper Pro Move); none for a tablet we do not support.
std::optional<std::string_view> device_family(const DeviceFacts& facts);

// The block device of a slot's partition on the eMMC device: "p2" for a, "p3" for b.
std::string root_partition_path(std::string_view mmc_device, Slot slot);

// True when both readings come from the same physical tablet.
bool same_device_identity(const DeviceFacts& left, const DeviceFacts& right);

}  // namespace vd::core
