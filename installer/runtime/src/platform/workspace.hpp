#pragma once

// The operating-system side of the installation workspace: path forms, the kind of drive a folder
// lives on, links along a path, single-folder creation and the protected access list.
//
// Linux forms of the workspace texts:
//   - "installation workspace must be an absolute path": the path does not begin with "/".
//   - The plain drive form: Linux canonical paths carry no prefix, so they stay as they are.
//   - The drive kind comes from statfs and, for a folder on a block device, that device's sysfs
//     `removable` flag (the whole disk's flag for a partition):
//       "network and device paths cannot hold installation files": network file systems (NFS,
//       SMB/CIFS, AFS, Coda, NCP, 9P, Ceph) and kernel pseudo file systems (proc, sysfs, devpts,
//       cgroup, debug and tracing, BPF, security, EFI variables and the like);
//       "installation files require a fixed local drive": a removable block device, memory-backed
//       file systems (tmpfs, ramfs), optical media (ISO 9660, UDF) and FUSE file systems, whose
//       backing store cannot be told;
//       "installation workspace has no local drive": cannot occur, every canonical path is rooted.
//   - "installation workspace contains a symbolic link: {}": a symbolic link. Mount points are not
//     refused: on Linux they play the part of drive roots (/home, /mnt/data).
//   - "installation workspace contains a filesystem redirection: {}": cannot occur; Linux has no
//     other redirection along a path.
//   - The protected access list: the folder belongs to the effective user, its mode is 0700 and any
//     POSIX access or default ACL is removed, so only that user and root reach it. "cannot protect
//     {}" is the failure of that change; "cannot build permissions for {}" cannot occur.
//
// Windows: absolute means a drive letter, a colon and a separator, or a path that begins with two
// separators (UNC, extended-length and device paths). The canonical form is the one the file
// system reports for the opened folder (`\\?\` followed by the drive, or `\\?\UNC\`...); its drive
// root must answer DRIVE_FIXED to GetDriveTypeW. Every reparse point whose tag is a name surrogate
// (symbolic link, junction, mount point) counts as a link, any other one as a redirection. The
// protected access list is the security descriptor "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;OW)".

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace vd::platform {

bool is_absolute_workspace_path(const std::filesystem::path& path);

// The path's drive or share prefix with its root, and the components after it; walking the rest
// one component at a time visits every folder below the root.
std::pair<std::filesystem::path, std::filesystem::path> split_path_root(
    const std::filesystem::path& path);

// The canonical form of an existing path, links resolved; the error is the system error alone.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The canonical path with an extended-length drive prefix rewritten as a plain drive path.
std::filesystem::path plain_drive_form(const std::filesystem::path& canonical);

enum class WorkspaceVolume { FixedLocalDrive, OtherDrive, NoDrive, NetworkOrDevice };

// What the folder's drive is; the error is the system error alone.
Result<WorkspaceVolume> classify_workspace_volume(const std::filesystem::path& canonical);

#ifdef _WIN32
inline constexpr std::wstring_view kProtectedAccessList = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;OW)";
#else
// The rule behind the classification, by file-system type and the device's removable flag.
WorkspaceVolume classify_file_system(unsigned long file_system_type, bool removable_device);

// The sysfs `removable` flag that decides for the block device holding the path, if any.
std::optional<std::filesystem::path> removable_flag_file(const std::filesystem::path& path);
#endif

enum class PathEntry { Missing, Plain, Link, Redirection };

// Inspects the path without following its last component.
Result<PathEntry> inspect_path_entry(const std::filesystem::path& path);

// Creates one folder whose parent exists: true when created, false when the name is already taken.
Result<bool> create_single_directory(const std::filesystem::path& path);

// Applies the protected access list to an existing folder.
Status protect_directory(const std::filesystem::path& path);

}  // namespace vd::platform
