#pragma once

#include <array>
#include <string_view>

namespace vd::core {

// The stock commands that the installer's tablet scripts rely on, in audit order. The inventory
// script looks for the same names in the same order; every one must be present on the tablet.
inline constexpr std::array<std::string_view, 35> AUDITED_RUNTIME_COMMANDS = {
    "awk",   "busctl",   "cat",     "chmod",     "chown",     "cp",
    "cut",   "dd",       "dirname", "e2fsck",    "find",      "grep",
    "ip",    "ln",       "mkdir",   "mkfs.ext4", "modprobe",  "mount",
    "mv",    "readlink", "rm",      "rmdir",     "sed",       "sha256sum",
    "sleep", "stat",     "sync",    "sysctl",    "systemctl", "systemd-inhibit",
    "tail",  "tar",      "tr",      "umount",    "wpa_cli"};

}  // namespace vd::core
