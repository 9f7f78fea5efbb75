#pragma once

// Local files that matter for safety: opened without following their last component, refused when
// they are links or other redirections, and locks that serialise security-state updates.
//
// On Windows the kind comes from the attributes and reparse tag of the object itself: a reparse point
// whose tag is a name surrogate (symbolic link, junction, mount point) is a link, any other reparse
// point a redirection. The Linux forms: a symbolic link or a mount root counts as a link; a FIFO,
// socket or device node is refused like a link (it would redirect reads away from file content).
// Linux has no reparse points without a name surrogate, so the "redirection" texts never occur there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace vd::platform {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline NativeHandle invalid_native_handle() { return reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }
#else
using NativeHandle = int;  // file descriptor
inline NativeHandle invalid_native_handle() { return -1; }
#endif

// An open file, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : fd_(handle) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  NativeHandle native() const { return fd_; }
#ifndef _WIN32
  int fd() const { return fd_; }
#endif
  bool valid() const { return fd_ != invalid_native_handle(); }
  NativeHandle release() {
    NativeHandle handle = fd_;
    fd_ = invalid_native_handle();
    return handle;
  }

  // Reads up to size bytes; 0 at the end of the file. Retries interrupted reads.
  Result<std::size_t> read_some(void* buffer, std::size_t size);
  // Writes all bytes, retrying interrupted and short writes.
  Status write_all(const void* data, std::size_t size);
  // Flushes the file to the disk.
  Status sync();
  // Moves the read position back to the first byte.
  Status rewind();

 private:
  NativeHandle fd_ = invalid_native_handle();
};

std::string path_text(const std::filesystem::path& path);

// A failure of this computer's own storage: a file or folder of the installer's that could not be
// created or written, or a state or cache file refused as it was found. Marked where it happens and
// kept through added contexts, so that the user is told to free space or choose another folder
// because of what failed, never because of words that the tablet's own output could also carry.
inline Error host_storage_failure(Error error) {
  return std::move(error).classified(Error::Source::HostStorage, 0);
}
inline bool is_host_storage_failure(const Error& error) {
  const std::optional<Error::Class> c = error.classification();
  return c && c->source == Error::Source::HostStorage;
}

// The error of a library call that reports a std::error_code, worded as the system words it: on
// Windows a system code gets the system's own text, not the C library's.
Error error_from_code(const std::error_code& ec);

// One environment variable as UTF-8; nothing when it is unset. On Windows it is read from the wide
// environment, which keeps what the narrow, code-page one cannot show.
std::optional<std::string> environment_variable(const char* name);

// Exclusive lock over a whole lock file, held as long as the handle is open. Waits for other holders.
Result<FileHandle> lock_security_state(const std::filesystem::path& lock_path);

// Makes a folder exist and answers its canonical path.
Result<std::filesystem::path> create_and_resolve_directory(const std::filesystem::path& folder);

// Opens a plain regular file for reading, refusing links, folders and other redirections.
Result<FileHandle> open_regular_local_file(const std::filesystem::path& path);

// Creates a new file for writing; fails with the "already exists" kind when anything is at the path.
Result<FileHandle> create_new_file(const std::filesystem::path& path, unsigned mode = 0600);

// Reads a whole state file (a trust file, a journal) of at most `max_bytes`. The path must name a
// regular file itself: a symbolic link (wherever it points), a folder, a FIFO, a socket or a device
// is refused at once, before anything could block or grow without bound, and so is a file larger
// than `max_bytes`. The error of a missing file satisfies `is_not_found`.
Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t max_bytes);
// The bound the installer's own state files are read with: far above what any of them holds.
inline constexpr std::size_t kStateFileMaxBytes = 1048576;
bool is_not_found(const Error& error);

// Opens an existing file for reading, following links (the caller knows what it opens).
Result<FileHandle> open_for_reading(const std::filesystem::path& path);
// Opens an existing file for writing at its end.
Result<FileHandle> open_for_appending(const std::filesystem::path& path);

// True when the error's root cause means that the name already exists.
bool is_already_exists(const Error& error);

// What a path or an open file names, by the kinds above: `Link` is a symbolic link, junction or
// other name surrogate (and on Linux a mount root), `Redirection` any other reparse point (never on
// Linux), `Other` a FIFO, socket or device node (never on Windows).
enum class ObjectKind { Regular, Directory, Link, Redirection, Other };
struct ObjectInfo {
  ObjectKind kind = ObjectKind::Regular;
  std::uint64_t size = 0;
};

// Reads the metadata of the object the path names itself, never a link's target; opens no file
// for reading or writing.
Result<ObjectInfo> inspect_without_following(const std::filesystem::path& path);
// The same for an open file.
Result<ObjectInfo> inspect_open_file(const FileHandle& file);

// Opens a file for writing only, creating it when missing, at its end (`append`) or emptied, shared
// with other readers, writers and deleters. A final link is never followed: Linux refuses to open
// it, Windows opens the link or reparse point itself (the caller checks what it got).
Result<FileHandle> open_for_writing_not_following(const std::filesystem::path& path, bool append);

// True for the not-found kind: the file, a folder on its path, the drive or the network name is
// missing.
bool is_not_found_kind(const Error& error);

// True when the error's root cause is a system error of the timed-out kind.
bool is_timed_out(const Error& error);

}  // namespace vd::platform
