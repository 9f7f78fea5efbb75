#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.hpp"
#include "platform/durable_files.hpp"

namespace vd::platform {

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const unsigned long long ns =
      static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec);
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(process_id()) +
                                 "." + std::to_string(ns) + ".tmp");
}

Status write_new_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  auto file = create_new_file(path, 0600);
  if (!file.ok()) return std::move(file).error().context("cannot create " + path_text(path));
  VD_CHECK(file->write_all(bytes.data(), bytes.size()));
  VD_CHECK(file->sync());
  int fd = file->release();
  if (::close(fd) != 0) return host_storage_failure(Error::from_errno(errno));
  return {};
}

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return host_storage_failure(Error::from_errno(errno));
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return host_storage_failure(Error::from_errno(errno));
  int rc = ::fsync(dir);
  int err = errno;
  ::close(dir);
  if (rc != 0) return host_storage_failure(Error::from_errno(err));
  return {};
}

Status move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  VD_CHECK(rename_replacing(from, to));
  // The rename is durable only once the folder holding both names is on disk.
  return flush_folder(to.parent_path());
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return host_storage_failure(Error::from_errno(errno));
    // A file system without the flag: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0)
      return host_storage_failure(Error::from_errno(errno));
    if (::unlink(from.c_str()) != 0) return host_storage_failure(Error::from_errno(errno));
  }
  return flush_folder(to.parent_path());
}

Result<FileHandle> open_lock_file(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return host_storage_failure(Error::from_errno(errno));
  return FileHandle(fd);
}

Status lock_exclusive_now(const FileHandle& file) {
  while (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return Error::from_errno(errno);
  }
  return {};
}

bool is_lock_held(const Error& error) { return error.os_error() == EWOULDBLOCK; }

Result<std::uint64_t> available_space_bytes(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return Error::from_errno(errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace vd::platform
