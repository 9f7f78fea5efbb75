#pragma once

// The cache and partial files of artifact downloads: looked at and opened without following a
// link or other redirection, so that a download never writes through one.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

// Absent (none), or present with its size in bytes; refusals and other failures are errors.
Result<std::optional<std::uint64_t>> inspect_download_file(const std::filesystem::path& path);

// Opens the partial file for writing: appended to when the transfer resumes, else emptied.
Result<platform::FileHandle> open_download_partial(const std::filesystem::path& path, bool resume);

}  // namespace vd::runtime
