#pragma once

// The volume that holds a folder, for adding up what an install run will write to each disk.
//
// Windows: the first component of the canonical path is its volume prefix. The key names the
// prefix's kind and parts: "windows-volume:disk:C" for a drive (`C:` or `\\?\C:`, the letter in
// upper case, so a lower letter sorts first), "windows-volume:unc:server\share" for a network
// share (`\\server\share` or `\\?\UNC\server\share`, both names in lower case),
// "windows-volume:device:NAME" for `\\.\NAME` and "windows-volume:verbatim:NAME" for another
// `\\?\NAME` (a volume GUID path, say). A path without one of these prefixes fails with
// "{} has no Windows volume prefix".
//
// Linux forms of the same texts: a folder's volume is the mounted file system that holds it, named
// by its device number: "linux-volume:MAJOR:MINOR" (from `stat`), so one file system gives one key
// however often it is mounted. A path that does not begin with "/" fails with "{} has no Linux
// volume prefix" (a canonical path always does). The space the volume grants the user is statvfs's
// blocks available to unprivileged users times the fragment size (`available_space_bytes`), the
// counterpart of the first result of GetDiskFreeSpaceExW.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace vd::platform {

// The key of the volume holding an existing canonical folder; the error of a failed query is the
// system error alone.
Result<std::string> volume_key(const std::filesystem::path& canonical);

}  // namespace vd::platform
