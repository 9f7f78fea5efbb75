#pragma once

// Local files that matter for safety: opened without following their last component, refused when
// they are links or other redirections, and locks that serialise security-state updates.
//
// The Linux forms of the file-kind rule: a symbolic link or a mount root counts as a link; a
// directory as a directory; a FIFO, socket or device node as "not a regular file" (it would redirect
// reads away from file content). Linux has no reparse points without a name surrogate, so the
// "redirection" texts never occur there.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.hpp"

namespace vd::platform {

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Reads up to size bytes; 0 at the end of the file. Retries interrupted reads.
  Result<std::size_t> read_some(void* buffer, std::size_t size);
  // Writes all bytes, retrying interrupted and short writes.
  Status write_all(const void* data, std::size_t size);
  // Flushes the file to the disk.
  Status sync();

 private:
  int fd_ = -1;
};

std::string path_text(const std::filesystem::path& path);

// Exclusive lock over a whole lock file, held as long as the handle is open. Waits for other holders.
Result<FileHandle> lock_security_state(const std::filesystem::path& lock_path);

// Makes a folder exist and answers its canonical path.
Result<std::filesystem::path> create_and_resolve_directory(const std::filesystem::path& folder);

// Opens a plain regular file for reading, refusing links, folders and other redirections.
Result<FileHandle> open_regular_local_file(const std::filesystem::path& path);

// Creates a new file for writing; fails with the "already exists" kind when anything is at the path.
Result<FileHandle> create_new_file(const std::filesystem::path& path, unsigned mode = 0600);

// Opens an existing file for reading, following links (the caller knows what it opens).
Result<FileHandle> open_for_reading(const std::filesystem::path& path);
// Opens an existing file for writing at its end.
Result<FileHandle> open_for_appending(const std::filesystem::path& path);

// True when the error's root cause means that the name already exists.
bool is_already_exists(const Error& error);

}  // namespace vd::platform
