#include <windows.h>

#include "platform/clock.hpp"
#include "platform/durable_files.hpp"
#include "platform/windows_error.hpp"

namespace vd::platform {

std::filesystem::path temporary_path_beside(const std::filesystem::path& target) {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const std::uint64_t ns = (ticks - 116444736000000000ull) * 100u;
  std::filesystem::path name = std::filesystem::path(L".") += target.filename();
  name += "." + std::to_string(process_id()) + "." + std::to_string(ns) + ".tmp";
  return target.parent_path() / name;
}

Status write_new_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  auto file = create_new_file(path, 0600);
  if (!file.ok()) return std::move(file).error().context("cannot create " + path_text(path));
  VD_CHECK(file->write_all(bytes.data(), bytes.size()));
  VD_CHECK(file->sync());
  HANDLE h = file->release();
  if (!CloseHandle(h)) return host_storage_failure(last_windows_error());
  return {};
}

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return host_storage_failure(last_windows_error());
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(L".") : folder;
  // A folder opens only with backup semantics; flushing it needs write access, which may be denied.
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return host_storage_failure(last_windows_error());
  FileHandle handle(h);
  if (!FlushFileBuffers(h)) return host_storage_failure(last_windows_error());
  return {};
}

// The write-through move is durable by itself.
Status move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_replacing(from, to);
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
    return host_storage_failure(last_windows_error());
  return {};
}

Result<FileHandle> open_lock_file(const std::filesystem::path& lock_path) {
  HANDLE h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return host_storage_failure(last_windows_error());
  return FileHandle(h);
}

Status lock_exclusive_now(const FileHandle& file) {
  OVERLAPPED whole{};
  if (!LockFileEx(file.native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole))
    return last_windows_error();
  return {};
}

bool is_lock_held(const Error& error) { return error.os_error() == ERROR_LOCK_VIOLATION; }

Result<std::uint64_t> available_space_bytes(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return last_windows_error();
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace vd::platform
