#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/quoting.hpp"

namespace vd::runtime {

using core::debug_quote;
using core::shell_quote;

// Only the two root partitions of the tablet's eMMC may be read, written, hashed or cloned.
Status check_block_device_path(std::string_view path);

}  // namespace vd::runtime
