#pragma once

// Durable replacement of state files and the run lock that fails at once.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace vd::platform {

// A temporary name beside `target`: ".<file name>.<process id>.<nanoseconds>.tmp".
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);

// Creates `path` exclusively, writes the bytes, flushes them to the disk and closes the file.
// Errors: "cannot create {}" over the system error; a failed write or flush is the system error alone.
Status write_new_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` over `to`, replacing it, and makes the move durable (write-through). The error is the
// system error alone; callers name what was being replaced.
Status move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The two halves of `move_replacing`, for callers that treat the folder flush as best effort: the
// replacing move (write-through where the system offers it), and the flush of a folder's entries.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
Status flush_folder(const std::filesystem::path& folder);
// Renames `from` to `to` unless something already has that name; the error of an existing name
// satisfies `is_already_exists`. Made durable like `move_replacing`.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Exclusive lock on a lock file that fails at once when another holder has it, in two halves so
// that a file that would not open is told from a lock that failed: the lock file opened for reading
// and writing, created when missing, never truncated, never through a final link; then the lock
// over all of it, taken at once or not at all. The lock lasts as long as the handle. Both errors
// are the system's alone; that of a held lock satisfies `is_lock_held`.
Result<FileHandle> open_lock_file(const std::filesystem::path& lock_path);
Status lock_exclusive_now(const FileHandle& file);
bool is_lock_held(const Error& error);
inline Result<FileHandle> try_lock_exclusive(const std::filesystem::path& lock_path) {
  VD_TRY(FileHandle handle, open_lock_file(lock_path));
  VD_CHECK(lock_exclusive_now(handle));
  return handle;
}

// Bytes available to this user on the volume holding `path`.
Result<std::uint64_t> available_space_bytes(const std::filesystem::path& path);

}  // namespace vd::platform
