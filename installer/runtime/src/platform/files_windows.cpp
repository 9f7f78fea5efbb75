/*
 * Opens, inspects, reads, writes and locks files through Win32 handles, and turns failures into
 * Error values that the predicates near the end sort by OS code. A raw handle from CreateFileW is
 * checked against INVALID_HANDLE_VALUE first and then put in a FileHandle, whose destructor closes
 * it on every later return. Functions that must not be redirected open the path with
 * FILE_FLAG_OPEN_REPARSE_POINT; several of them then classify the open handle with kind_of_handle,
 * so the answer concerns the object actually held and not whatever the path names a moment later.
 */
#include <windows.h>

#include <limits>

#include "platform/files.hpp"
#include "platform/windows_error.hpp"

namespace vd::platform {
namespace {

// WSAETIMEDOUT, without pulling in the socket headers.
constexpr int kWsaTimedOut = 10060;

// Our handles do not stop others from reading, writing, renaming or deleting the file. It also
// lets an open succeed while another process already holds the file for writing.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using FileKind = ObjectKind;

// Classifies an open handle by its attributes and reparse tag. The reparse test has to come first:
// a link to a folder also carries the directory attribute and would otherwise count as a plain
// Directory.
Result<FileKind> kind_of_handle(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
    return last_windows_error();
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Name surrogates stand for another path, as symbolic links and junctions do; any other
    // reparse tag becomes Redirection.
    return IsReparseTagNameSurrogate(info.ReparseTag) ? FileKind::Link : FileKind::Redirection;
  }
  if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  return FileKind::Regular;
}

// The object the path names, never a link's target, opened for its attributes only.
Result<FileHandle> open_attributes(const std::filesystem::path& path) {
  // Without backup semantics CreateFileW refuses to open a directory, and kind_of_handle could
  // never report one.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  return FileHandle(h);
}

Result<FileKind> kind_of_path(const std::filesystem::path& path) {
  VD_TRY(FileHandle handle, open_attributes(path));
  return kind_of_handle(handle.native());
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // On self-assignment the code below would close the handle and then store the same dead value
  // again.
  if (this != &other) {
    if (valid()) CloseHandle(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (valid()) CloseHandle(fd_);
}

// Reads at most `size` bytes and may return fewer, so callers loop until it returns 0, which means
// the end of the data. Sizes beyond what a DWORD holds are clamped, not truncated.
Result<std::size_t> FileHandle::read_some(void* buffer, std::size_t size) {
  DWORD want = size > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max()
                                                         : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(fd_, buffer, want, &got, nullptr)) {
    // A pipe whose writer has closed reports an error instead of a zero count; both cases are
    // treated as the normal end.
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return last_windows_error();
  }
  return static_cast<std::size_t>(got);
}

// Writes everything or fails; on failure the earlier chunks stay in the file. ReadFile and
// WriteFile take 32-bit counts, so a large buffer goes out in pieces: 2.5 GiB takes chunks of 1
// GiB, 1 GiB and 0.5 GiB when each is written in full.
Status FileHandle::write_all(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(fd_, p, chunk, &written, nullptr))
      return host_storage_failure(last_windows_error());
    // Advances by what was really written, so a short write is continued from where it stopped.
    p += written;
    size -= written;
  }
  return {};
}

// Blocks until the system has flushed the file's buffered data to the device. The handle needs
// write access for this.
Status FileHandle::sync() {
  if (!FlushFileBuffers(fd_)) return host_storage_failure(last_windows_error());
  return {};
}

Status FileHandle::rewind() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(fd_, start, nullptr, FILE_BEGIN)) return last_windows_error();
  return {};
}

// Unlike open_regular_local_file, this follows links to their target and makes no check of the
// kind.
Result<FileHandle> open_for_reading(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  return FileHandle(h);
}

Result<FileHandle> open_for_appending(const std::filesystem::path& path) {
  // OPEN_EXISTING makes a missing file an error instead of creating it. Asking for
  // FILE_APPEND_DATA without general write access makes writes land at the current end of the
  // file.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return host_storage_failure(last_windows_error());
  return FileHandle(h);
}

// Gives UTF-8 bytes whatever the system code page is; path::string() would convert through that
// code page and could fail or lose characters.
std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Only codes of the system category are Win32 error numbers. Codes of another category keep their
// own number and message, since the same number would mean something else there.
Error error_from_code(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return windows_error(static_cast<DWORD>(ec.value()));
  return Error::from_os(ec.value(), ec.message());
}

// Tells an unset variable (nullopt) from one that is set but empty. The name is widened byte by
// byte, so it is expected to be ASCII.
std::optional<std::string> environment_variable(const char* name) {
  std::wstring wide_name;
  for (const char* c = name; *c; ++c)
    wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  std::wstring value(64, L'\0');
  while (true) {
    // A zero return is ambiguous, and an empty value need not touch the last error. Clearing it
    // first keeps a stale ERROR_ENVVAR_NOT_FOUND from making an empty variable look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    // Too small: n is the size needed, terminator included; the value may change meanwhile.
    if (n >= value.size()) {
      // With the first buffer of 64, a value of 64 characters returns 65; the retry with 65
      // returns 64, the length without the terminator, and the string is cut to that.
      value.resize(n);
      continue;
    }
    value.resize(n);
    return utf8_from_wide(value);
  }
}

// Takes an exclusive lock that lasts as long as the returned handle stays open, so the caller must
// keep it for the whole guarded section. The folder and the lock file are created when missing; a
// bare file name is refused because it has no parent.
Result<FileHandle> lock_security_state(const std::filesystem::path& lock_path) {
  std::filesystem::path parent = lock_path.parent_path();
  if (parent.empty()) return Error("security-state lock has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return error_from_code(ec).context("cannot create " + path_text(parent));

  // OPEN_ALWAYS lets the first caller create the file and later ones open the same one. A link at
  // this path is opened itself, so the check below can refuse it instead of locking its target.
  HANDLE h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return last_windows_error().context("cannot open security-state lock " + path_text(lock_path));
  FileHandle handle(h);
  VD_TRY(FileKind kind, kind_of_handle(h));
  if (kind == FileKind::Directory || kind == FileKind::Link)
    return Error("security-state lock " + path_text(lock_path) + " is not a regular file");
  if (kind == FileKind::Redirection)
    return Error("security-state lock " + path_text(lock_path) + " is a reparse point");
  // The zeroed structure starts the range at offset 0, and the two MAXDWORD halves stretch it over
  // any possible length, so even an empty file can be locked. Without LOCKFILE_FAIL_IMMEDIATELY
  // the call waits for the present holder.
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    return last_windows_error().context("cannot lock security state " + path_text(lock_path));
  return handle;
}

// Creates the folder with any missing parents and returns its final path with links resolved. An
// existing folder is not an error.
Result<std::filesystem::path> create_and_resolve_directory(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return host_storage_failure(error_from_code(ec).context("cannot create " + path_text(folder)));
  // Links are followed here on purpose, as the target's path is wanted. Backup semantics are
  // needed to open a folder.
  HANDLE h = CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error().context("cannot resolve " + path_text(folder));
  FileHandle handle(h);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    if (n == 0) return last_windows_error().context("cannot resolve " + path_text(folder));
    // On success n leaves out the terminator and is below the buffer size; otherwise it is the
    // size needed. The loop asks again after growing, because the path may have changed in
    // between.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n + 1);
  }
}

// Opens a file for reading only if the path itself names a regular file. The first check refuses
// other kinds before any open for data.
Result<FileHandle> open_regular_local_file(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  auto kind = kind_of_path(path);
  if (!kind.ok()) return std::move(kind).error().context("cannot inspect " + text);
  if (*kind == FileKind::Link || *kind == FileKind::Directory)
    return Error(text + " is not a non-redirected regular file");
  if (*kind == FileKind::Redirection) return Error(text + " is a filesystem redirection");

  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error().context("cannot open " + text);
  FileHandle handle(h);
  // The path may have been replaced between the first check and the open, so the kind is asked
  // again of the handle that will be read.
  VD_TRY(FileKind opened, kind_of_handle(h));
  if (opened == FileKind::Link || opened == FileKind::Directory) return Error(text + " is not a regular file");
  if (opened == FileKind::Redirection) return Error(text + " is a filesystem redirection");
  return handle;
}

// CREATE_NEW fails when the name is already taken, so an existing file is never opened or emptied.
// The second parameter has no effect here.
Result<FileHandle> create_new_file(const std::filesystem::path& path, unsigned) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return host_storage_failure(last_windows_error());
  return FileHandle(h);
}

// Returns the whole content, or an error if the object is not a regular disk file or holds more
// than max_bytes. A failed open comes back as the plain system error, so is_not_found can
// recognise a missing file.
Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::string text = path_text(path);
  // The link itself is opened, never its target: no read reaches a device or a pipe through it.
  // Backup semantics only so that a folder opens and is refused by its kind below.
  HANDLE h = CreateFileW(
      path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  FileHandle handle(h);
  auto refused = [&](std::string what) { return host_storage_failure(Error(text + what)); };
  if (GetFileType(h) != FILE_TYPE_DISK) return refused(" is a device, not a regular file");
  VD_TRY(FileKind kind, kind_of_handle(h));
  if (kind == FileKind::Link) return refused(" is a symbolic link, not a regular file");
  if (kind == FileKind::Directory) return refused(" is a folder, not a regular file");
  if (kind == FileKind::Redirection) return refused(" is a filesystem redirection");

  std::string content;
  char buffer[65536];
  for (;;) {
    VD_TRY(std::size_t n, handle.read_some(buffer, sizeof buffer));
    if (n == 0) return content;
    // content never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100000 and
    // 65536 bytes already read, up to 34464 more are accepted; a file of exactly the limit passes.
    if (n > max_bytes - content.size())
      return refused(" is larger than the " + std::to_string(max_bytes) +
                     " bytes a state file may hold");
    content.append(buffer, n);
  }
}

// An error without an OS code compares unequal to both values and gives false. is_not_found_kind
// below is wider and also accepts missing drives and network paths.
bool is_not_found(const Error& error) {
  return error.os_error() == ERROR_FILE_NOT_FOUND || error.os_error() == ERROR_PATH_NOT_FOUND;
}

namespace {

Result<ObjectInfo> object_info(HANDLE handle) {
  ObjectInfo info;
  VD_TRY(info.kind, kind_of_handle(handle));
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
    return last_windows_error();
  // The logical length of the file, not the space allocated for it on disk.
  info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return info;
}

}  // namespace

// For a link, the kind and size are those of the link itself.
Result<ObjectInfo> inspect_without_following(const std::filesystem::path& path) {
  VD_TRY(FileHandle handle, open_attributes(path));
  return object_info(handle.native());
}

Result<ObjectInfo> inspect_open_file(const FileHandle& file) { return object_info(file.native()); }

Result<FileHandle> open_for_writing_not_following(const std::filesystem::path& path, bool append) {
  // Append creates a missing file and keeps existing content, with writes going to the end; the
  // other mode starts from an empty file.
  DWORD access = append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  DWORD disposition = append ? OPEN_ALWAYS : CREATE_ALWAYS;
  HANDLE h = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return host_storage_failure(last_windows_error());
  return FileHandle(h);
}

bool is_not_found_kind(const Error& error) {
  // The fallback 0 is ERROR_SUCCESS and matches no case, so an error without an OS code gives
  // false.
  switch (error.os_error().value_or(0)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

bool is_timed_out(const Error& error) {
  switch (error.os_error().value_or(0)) {
    case kWsaTimedOut:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// Two codes are needed because Win32 calls differ in which one they report for a taken name.
bool is_already_exists(const Error& error) {
  return error.os_error() == ERROR_FILE_EXISTS || error.os_error() == ERROR_ALREADY_EXISTS;
}

}  // namespace vd::platform
