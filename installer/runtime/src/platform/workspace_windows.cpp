/*
 * Answers questions about a workspace path from its Windows spelling and from handles opened on
 * it, and creates and locks down single folders. The text helpers at the top recognize the prefix
 * forms that splitting, shortening and drive classification depend on. Canonical paths arrive with
 * a `\\?\` prefix, so code that handles them tests for the extended drive form before treating two
 * leading separators as a network or device path.
 */
#include <windows.h>
// After <windows.h>, which it needs.
#include <sddl.h>

#include <string>

#include "platform/files.hpp"
#include "platform/windows_error.hpp"
#include "platform/workspace.hpp"

namespace vd::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool has_double_separator(const std::wstring& s) {
  return s.size() >= 2 && is_separator(s[0]) && is_separator(s[1]);
}

// `\\?\` or `\\.\`
bool has_namespace_prefix(const std::wstring& s) {
  return s.size() >= 4 && has_double_separator(s) && (s[2] == L'?' || s[2] == L'.') &&
         is_separator(s[3]);
}

// `\\?\X:`
bool is_extended_drive(const std::wstring& s) {
  return s.size() >= 6 && has_namespace_prefix(s) && s[2] == L'?' && is_drive_letter(s[4]) &&
         s[5] == L':';
}

// Where the prefix and its root separator end.
std::size_t root_end(const std::wstring& s) {
  if (has_double_separator(s)) {
    std::size_t i = 2;
    int names = 2;  // \\server\share
    if (has_namespace_prefix(s)) {
      i = 4;
      const bool unc = s.compare(4, 3, L"UNC") == 0 && (s.size() == 7 || is_separator(s[7]));
      names = unc ? 3 : 1;  // \\?\UNC\server\share, or \\?\C: and \\?\Volume{...}
    }
    for (int n = 0; n < names && i < s.size(); ++n) {
      while (i < s.size() && !is_separator(s[i])) ++i;
      // Steps over the separator between two names only; the one after the last name is left for
      // the root step below, which keeps it in the prefix.
      if (n + 1 < names && i < s.size()) ++i;
    }
    if (i < s.size()) ++i;  // the root separator
    return i;
  }
  if (s.size() >= 2 && is_drive_letter(s[0]) && s[1] == L':')
    return s.size() >= 3 && is_separator(s[2]) ? 3 : 2;
  if (!s.empty() && is_separator(s[0])) return 1;
  return 0;
}

// A rest that began with a separator would count as rooted, and appending it to the prefix would
// discard the share or folder part. `C:\\work` therefore splits into `C:\` and `work`.
std::wstring without_leading_separators(const std::wstring& s, std::size_t from) {
  while (from < s.size() && is_separator(s[from])) ++from;
  return s.substr(from);
}

}  // namespace

bool is_absolute_workspace_path(const std::filesystem::path& path) {
  const std::wstring& s = path.native();
  if (has_double_separator(s)) return true;
  // `C:work` is refused because it is relative to the current folder of drive C.
  return s.size() >= 3 && is_drive_letter(s[0]) && s[1] == L':' && is_separator(s[2]);
}

std::pair<std::filesystem::path, std::filesystem::path> split_path_root(
    const std::filesystem::path& path) {
  const std::wstring& s = path.native();
  const std::size_t end = root_end(s);
  return {std::filesystem::path(s.substr(0, end)),
          std::filesystem::path(without_leading_separators(s, end))};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all. Reparse points are followed
  // here, so the handle refers to the final target.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_windows_error();
  FileHandle handle(h);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        VOLUME_NAME_DOS);
    if (n == 0) return last_windows_error();
    // On success n excludes the terminator and is below the buffer size. When the buffer is too
    // small, n is the size needed with the terminator: a 300-character result first returns 301,
    // the buffer grows to 302, and the next pass returns 300.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n + 1);
  }
}

std::filesystem::path plain_drive_form(const std::filesystem::path& canonical) {
  const std::wstring& s = canonical.native();
  if (!is_extended_drive(s)) return canonical;
  // `\\?\C:\work` becomes `C:\work`, and a bare `\\?\C:` becomes `C:\`, with the root separator
  // added. UNC and volume forms have no drive letter and are returned unchanged above.
  return std::filesystem::path(s.substr(4, 2) + L"\\" + without_leading_separators(s, 6));
}

Result<WorkspaceVolume> classify_workspace_volume(const std::filesystem::path& canonical) {
  const std::wstring& s = canonical.native();
  std::wstring drive;
  // This test must precede the double-separator one, which `\\?\C:\work` would also satisfy and be
  // classed as a network path.
  if (is_extended_drive(s)) {
    drive = s.substr(4, 2);
  } else if (s.size() >= 2 && is_drive_letter(s[0]) && s[1] == L':') {
    drive = s.substr(0, 2);
  } else if (has_double_separator(s)) {
    return WorkspaceVolume::NetworkOrDevice;
  } else {
    return WorkspaceVolume::NoDrive;
  }
  // GetDriveTypeW expects a root with its trailing backslash, as in `C:\`.
  drive += L"\\";
  return GetDriveTypeW(drive.c_str()) == DRIVE_FIXED ? WorkspaceVolume::FixedLocalDrive
                                                     : WorkspaceVolume::OtherDrive;
}

Result<PathEntry> inspect_path_entry(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the attributes would be those
  // of the target and a link would look Plain.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathEntry::Missing;
    return windows_error(code);
  }
  FileHandle handle(h);
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info))
    return last_windows_error();
  // The tag has a meaning only when this attribute is set, so it is read after the check.
  if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return IsReparseTagNameSurrogate(info.ReparseTag) ? PathEntry::Link : PathEntry::Redirection;
  return PathEntry::Plain;
}

Result<bool> create_single_directory(const std::filesystem::path& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return false;
  return last_windows_error();
}

Status protect_directory(const std::filesystem::path& path) {
  // The copy supplies the terminating null that the conversion call needs and a string view does
  // not promise.
  const std::wstring access_list(kProtectedAccessList);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(access_list.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return last_windows_error().context("cannot build permissions for " + path_text(path));
  }
  // PROTECTED_DACL_SECURITY_INFORMATION keeps the parent's inheritable entries from being merged
  // into the new list.
  const BOOL applied = SetFileSecurityW(
      path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
  // Saved before LocalFree, which may overwrite the thread's last error. The descriptor was
  // allocated by the conversion and is freed on success and failure alike.
  const DWORD code = applied ? ERROR_SUCCESS : GetLastError();
  LocalFree(descriptor);
  if (!applied) return windows_error(code).context("cannot protect " + path_text(path));
  return {};
}

}  // namespace vd::platform
