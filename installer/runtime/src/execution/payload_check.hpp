#pragma once

// The host payload archive check on the computer, before any of the payload reaches the tablet.

#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "execution/payload_archive.hpp"

namespace vd::runtime {

// Reads the archive at `archive` in one pass and answers its file and permission manifests, or the
// first reason it is unsafe to unpack as root over the inactive root.
Result<core::PayloadManifests> verify_host_payload_archive(const std::filesystem::path& archive);

// The same check on a thread of its own, off the caller's; its answer comes back unchanged, and a
// check that ends by throwing becomes an error instead of ending the program.
Result<core::PayloadManifests> run_blocking_payload_check(const std::filesystem::path& archive);
// The hand-off itself, for any check.
Result<core::PayloadManifests> run_blocking_check(
    std::function<Result<core::PayloadManifests>()> check);

// Puts a refusal under the text that tells the user no tablet write has started.
Result<core::PayloadManifests> unsafe_host_payload_error(Result<core::PayloadManifests> result);

}  // namespace vd::runtime
