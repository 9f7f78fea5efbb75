#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace vd::platform {
namespace {

using FileKind = ObjectKind;

FileKind kind_of(const struct statx& st) {
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return FileKind::Link;
  mode_t type = st.stx_mode & S_IFMT;
  if (type == S_IFLNK) return FileKind::Link;
  if (type == S_IFDIR) return FileKind::Directory;
  if (type == S_IFREG) return FileKind::Regular;
  return FileKind::Other;
}

Result<FileKind> kind_of_path(const std::filesystem::path& path) {
  struct statx st{};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0)
    return Error::from_errno(errno);
  return kind_of(st);
}

Result<FileKind> kind_of_fd(int fd) {
  struct statx st{};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) return Error::from_errno(errno);
  return kind_of(st);
}

// Drops O_NONBLOCK, used only so that opening a FIFO cannot hang before it is refused.
void make_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileHandle::read_some(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

Status FileHandle::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return host_storage_failure(Error::from_errno(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Status FileHandle::sync() {
  if (::fsync(fd_) != 0) return host_storage_failure(Error::from_errno(errno));
  return {};
}

Status FileHandle::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Error::from_errno(errno);
  return {};
}

Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  return FileHandle(fd);
}

Result<FileHandle> open_for_appending(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return host_storage_failure(Error::from_errno(errno));
  return FileHandle(fd);
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

Error error_from_code(const std::error_code& ec) {
  return Error::from_os(ec.value(), ec.message());
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<FileHandle> lock_security_state(const std::filesystem::path& lock_path) {
  std::filesystem::path parent = lock_path.parent_path();
  if (parent.empty()) return Error("security-state lock has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error::from_errno(ec.value()).context("cannot create " + path_text(parent));

  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW refuses a link without opening it; report it as the kind check would.
    if (err == ELOOP) {
      auto kind = kind_of_path(lock_path);
      if (kind.ok() && *kind == FileKind::Link)
        return Error("security-state lock " + path_text(lock_path) + " is not a regular file");
    }
    return Error::from_errno(err).context("cannot open security-state lock " + path_text(lock_path));
  }
  FileHandle handle(fd);
  make_blocking(fd);
  VD_TRY(FileKind kind, kind_of_fd(fd));
  if (kind != FileKind::Regular)
    return Error("security-state lock " + path_text(lock_path) + " is not a regular file");
  // flock, not fcntl record locks: those would not exclude a second thread of this process.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Error::from_errno(errno).context("cannot lock security state " + path_text(lock_path));
  }
  return handle;
}

Result<std::filesystem::path> create_and_resolve_directory(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return host_storage_failure(
        Error::from_errno(ec.value()).context("cannot create " + path_text(folder)));
  }
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return Error::from_errno(ec.value()).context("cannot resolve " + path_text(folder));
  return canonical;
}

Result<FileHandle> open_regular_local_file(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  auto kind = kind_of_path(path);
  if (!kind.ok()) return std::move(kind).error().context("cannot inspect " + text);
  if (*kind != FileKind::Regular) return Error(text + " is not a non-redirected regular file");

  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context("cannot open " + text);
  FileHandle handle(fd);
  make_blocking(fd);
  // Checked again on the handle: the path may have been swapped since the first look.
  VD_TRY(FileKind opened, kind_of_fd(fd));
  if (opened != FileKind::Regular) return Error(text + " is not a regular file");
  return handle;
}

Result<FileHandle> create_new_file(const std::filesystem::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return host_storage_failure(Error::from_errno(errno));
  return FileHandle(fd);
}

bool is_already_exists(const Error& error) { return error.os_error() == EEXIST; }

namespace {

// What a state file is when it is not a plain regular file, for the refusal; empty when it is one.
std::string irregular_kind(const struct statx& st) {
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (st.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    return "a mount point";
  switch (st.stx_mode & S_IFMT) {
    case S_IFREG:
      return "";
    case S_IFLNK:
      return "a symbolic link";
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "not a regular file";
  }
}

Error irregular_state_file(const std::string& text, const std::string& kind) {
  return host_storage_failure(Error(text + " is " + kind + ", not a regular file"));
}

}  // namespace

Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string text = path_text(path);
  // Looked at before it is opened: opening a FIFO or a device could wait or act on the device.
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0)
    return Error::from_errno(errno);
  if (std::string kind = irregular_kind(st); !kind.empty()) return irregular_state_file(text, kind);

  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return irregular_state_file(text, "a symbolic link");
    return Error::from_errno(errno);
  }
  FileHandle handle(fd);
  // Again on the handle: the path may have been swapped since the first look.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0) return Error::from_errno(errno);
  if (std::string kind = irregular_kind(st); !kind.empty()) return irregular_state_file(text, kind);

  std::string content;
  char buffer[65536];
  for (;;) {
    VD_TRY(std::size_t n, handle.read_some(buffer, sizeof buffer));
    if (n == 0) return content;
    if (n > max_bytes - content.size())
      return host_storage_failure(Error(text + " is larger than the " + std::to_string(max_bytes) +
                                        " bytes a state file may hold"));
    content.append(buffer, n);
  }
}

bool is_not_found(const Error& error) { return error.os_error() == ENOENT; }

namespace {

ObjectInfo object_info(const struct statx& st) { return ObjectInfo{kind_of(st), st.stx_size}; }

}  // namespace

Result<ObjectInfo> inspect_without_following(const std::filesystem::path& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE,
            &st) != 0)
    return Error::from_errno(errno);
  return object_info(st);
}

Result<ObjectInfo> inspect_open_file(const FileHandle& file) {
  struct statx st {};
  if (statx(file.fd(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &st) != 0)
    return Error::from_errno(errno);
  return object_info(st);
}

Result<FileHandle> open_for_writing_not_following(const std::filesystem::path& path, bool append) {
  // O_NONBLOCK only so that a FIFO swapped in cannot hang the open; dropped at once.
  int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return host_storage_failure(Error::from_errno(errno));
  make_blocking(fd);
  return FileHandle(fd);
}

bool is_not_found_kind(const Error& error) { return error.os_error() == ENOENT; }

bool is_timed_out(const Error& error) { return error.os_error() == ETIMEDOUT; }

}  // namespace vd::platform
