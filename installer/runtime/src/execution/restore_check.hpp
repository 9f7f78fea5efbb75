#pragma once

// The check a restore makes of the backup set the user chose, on this computer only: the set was
// made from this tablet in this stock state for this slot, and its image still has the digest its
// sidecar records. It reads the set and changes nothing.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "execution/execution_context.hpp"
#include "facts/device_facts.hpp"

namespace vd::runtime {

// Answers the image in the set's resolved folder with the digest computed from it. The file work
// runs on the caller's thread: the plan runner already runs each step off its own.
Result<VerifiedArtifact> check_restore_backup(const std::filesystem::path& primary_set,
                                              const core::DeviceFacts& expected,
                                              std::uint64_t size_bytes, core::Slot slot);

}  // namespace vd::runtime
