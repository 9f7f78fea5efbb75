#pragma once

// The host payload archive check on the computer, before any of the payload reaches the tablet.

#include <filesystem>

#include "base/error.hpp"
#include "execution/payload_archive.hpp"

namespace vd::runtime {

// Reads the archive at `archive` in one pass and answers its file and permission manifests, or the
// first reason it is unsafe to unpack as root over the inactive root.
Result<core::PayloadManifests> verify_host_payload_archive(const std::filesystem::path& archive);

// Puts a refusal under the text that tells the user no tablet write has started.
Result<core::PayloadManifests> unsafe_host_payload_error(Result<core::PayloadManifests> result);

}  // namespace vd::runtime
