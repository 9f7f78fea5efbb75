#pragma once

// Small checks and clean-ups of files the installer writes on the computer.

#include <filesystem>

#include "base/error.hpp"

namespace vd::runtime {

// Something can be queried at the path, links followed; a failing query counts as absent.
bool anything_at(const std::filesystem::path& path);

// Deletes what is at the path itself (a link, not what it names); nothing there is no error.
// The error is the file system's.
Status remove_if_present(const std::filesystem::path& path);

}  // namespace vd::runtime
