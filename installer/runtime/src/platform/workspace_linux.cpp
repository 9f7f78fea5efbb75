/*
 * Answers questions about a workspace path from Linux system calls, and creates and locks down
 * single folders. For the drive kind, statfs supplies the file-system type and sysfs a removable
 * flag, and classify_file_system turns the two into a verdict without touching the system itself.
 * Failures come back as the bare system error, except in protect_directory, which adds the
 * folder's name. No state is kept between calls, so each answer describes the path only at that
 * moment.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "platform/workspace.hpp"

namespace vd::platform {
namespace {

// Types not every kernel header names.
constexpr unsigned long kCifsMagic = 0xFF534D42;
constexpr unsigned long kSmb2Magic = 0xFE534D42;
constexpr unsigned long kAfsFsMagic = 0x6B414653;
constexpr unsigned long kCodaMagic = 0x73757245;
constexpr unsigned long kNcpMagic = 0x564c;
constexpr unsigned long kCephMagic = 0x00c36400;
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kUdfMagic = 0x15013346;
constexpr unsigned long kMqueueMagic = 0x19800202;
constexpr unsigned long kBinfmtMagic = 0x42494e4d;

bool is_network(unsigned long type) {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kCifsMagic:
    case kSmb2Magic:
    case AFS_SUPER_MAGIC:
    case kAfsFsMagic:
    case kCodaMagic:
    case kNcpMagic:
    case V9FS_MAGIC:
    case kCephMagic:
      return true;
    default:
      return false;
  }
}

bool is_pseudo(unsigned long type) {
  switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case NSFS_MAGIC:
    case HUGETLBFS_MAGIC:
    case kConfigfsMagic:
    case kFusectlMagic:
    case kMqueueMagic:
    case kBinfmtMagic:
      return true;
    default:
      return false;
  }
}

bool is_not_fixed(unsigned long type) {
  switch (type) {
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case ISOFS_SUPER_MAGIC:
    case kUdfMagic:
    case kFuseMagic:
      return true;
    default:
      return false;
  }
}

// Reads the first word of the file, so the trailing newline does not matter. A file that cannot be
// opened or is empty counts as not removable.
bool read_flag(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string value;
  return in && (in >> value) && value == "1";
}

}  // namespace

bool is_absolute_workspace_path(const std::filesystem::path& path) {
  return !path.empty() && path.native().front() == '/';
}

std::pair<std::filesystem::path, std::filesystem::path> split_path_root(
    const std::filesystem::path& path) {
  return {path.root_path(), path.relative_path()};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return Error::from_os(ec.value(), ec.message());
  return canonical;
}

std::filesystem::path plain_drive_form(const std::filesystem::path& canonical) { return canonical; }

// The order decides when several rules match: a network type with the removable flag set is still
// NetworkOrDevice. A type in none of the lists, such as ext4, is FixedLocalDrive unless the device
// is removable.
WorkspaceVolume classify_file_system(unsigned long file_system_type, bool removable_device) {
  if (is_network(file_system_type) || is_pseudo(file_system_type))
    return WorkspaceVolume::NetworkOrDevice;
  if (is_not_fixed(file_system_type) || removable_device) return WorkspaceVolume::OtherDrive;
  return WorkspaceVolume::FixedLocalDrive;
}

std::optional<std::filesystem::path> removable_flag_file(const std::filesystem::path& path) {
  struct stat st {};
  // Major number 0 marks file systems without a block device of their own, such as tmpfs or NFS,
  // so there is no flag to look for.
  if (::stat(path.c_str(), &st) != 0 || major(st.st_dev) == 0) return std::nullopt;
  // Device 8:1 gives /sys/dev/block/8:1, a symbolic link into the device tree. The ".." used for a
  // partition must therefore be resolved by the kernel, which reaches the disk's folder;
  // normalizing the text first would yield /sys/dev/block/removable.
  const std::filesystem::path device =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  if (!std::filesystem::exists(device, ec)) return std::nullopt;
  // A partition has no flag of its own; the disk above it has.
  if (std::filesystem::exists(device / "partition", ec)) return device / ".." / "removable";
  return device / "removable";
}

Result<WorkspaceVolume> classify_workspace_volume(const std::filesystem::path& canonical) {
  if (!is_absolute_workspace_path(canonical)) return WorkspaceVolume::NoDrive;
  struct statfs fs {};
  if (::statfs(canonical.c_str(), &fs) != 0) return Error::from_errno(errno);
  bool removable = false;
  if (auto flag = removable_flag_file(canonical)) removable = read_flag(*flag);
  // The cast matters where f_type is a signed 32-bit field: 0xFF534D42 would be negative there and
  // must become unsigned again to match its constant.
  return classify_file_system(static_cast<unsigned long>(fs.f_type), removable);
}

Result<PathEntry> inspect_path_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing parent also gives ENOENT and so Missing, while a parent that is a regular file
    // gives ENOTDIR and is reported as an error.
    if (errno == ENOENT) return PathEntry::Missing;
    return Error::from_errno(errno);
  }
  return S_ISLNK(st.st_mode) ? PathEntry::Link : PathEntry::Plain;
}

Result<bool> create_single_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // The name may be taken by a file or a link as well as a folder, so false does not prove that a
  // usable folder is there.
  if (errno == EEXIST) return false;
  return Error::from_errno(errno);
}

Status protect_directory(const std::filesystem::path& path) {
  const std::string context = "cannot protect " + path_text(path);
  // O_NOFOLLOW makes the open fail if the last component is a link. The later steps use the
  // descriptor, so they all change this one folder even if the path is renamed meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context(context);
  FileHandle dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno).context(context);
  // Group -1 leaves the group unchanged. Ownership comes first because changing the mode needs the
  // owner or a privileged process.
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) != 0)
    return Error::from_errno(errno).context(context);
  // The ACLs go before the mode is set: while an access ACL exists, the group bits of chmod change
  // its mask instead of the owning group's entry. Having no ACL, or a file system without ACL
  // support, is no failure.
  for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fremovexattr(fd, acl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      return Error::from_errno(errno).context(context);
  }
  if (::fchmod(fd, 0700) != 0) return Error::from_errno(errno).context(context);
  return {};
}

}  // namespace vd::platform
