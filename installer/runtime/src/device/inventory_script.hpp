#pragma once

#include "execution/tablet_scripts.hpp"

namespace vd::runtime {

// The POSIX shell script that reads the tablet's facts (scripts/inventory.sh, embedded at build
// time). Longer than an inline command may be, so it always travels as the standard input of
// "sh -s".
using core::INVENTORY_SCRIPT;

}  // namespace vd::runtime
