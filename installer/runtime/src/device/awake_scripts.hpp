#pragma once

#include <string>
#include <string_view>

namespace vd::runtime {

// Where the keep-awake machinery lives on the tablet (cleared by every reboot).
inline constexpr std::string_view kAwakeRunDirectory = "/run/verdane-installer-awake";
inline constexpr std::string_view kActivityHelperPath =
    "/run/verdane-installer-awake/vd-installer-tablet-awake-aarch64";

// Shell script that copies its standard input to `helper_path`, but only when the copy's SHA-256
// equals `helper_sha256_hex`; otherwise it fails with status 1 and leaves the path as it was.
// Both values reach the script as single-quoted words.
std::string render_helper_staging_script(std::string_view helper_path,
                                         std::string_view helper_sha256_hex);

// Fixed shell script that runs the staged helper under the login manager's idle and sleep block,
// with a kernel wake lock and runtime masks on the sleep targets, and undoes them when the last
// concurrent holder ends. It prints nothing of its own.
extern const std::string_view AWAKE_HOLDER_SCRIPT;

}  // namespace vd::runtime
