/*
 * Derives a volume key from the text of a path alone, without asking the system. volume_key tries
 * the drive form first, then the `\\?\` and `\\.\` prefixes, then a plain network share, and reads
 * the parts in order with component(), which moves a shared position forward. Different spellings
 * of one drive or share give the same key.
 */
#include <string>

#include "platform/files.hpp"
#include "platform/volumes.hpp"

namespace vd::platform {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Only ASCII letters change case; other characters stay as they are.
wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }
wchar_t ascii_lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

// The next component from `at`, moving `at` past it and one separator.
std::wstring component(const std::wstring& s, std::size_t& at) {
  std::size_t end = at;
  while (end < s.size() && !is_separator(s[end])) ++end;
  std::wstring part = s.substr(at, end - at);
  // Only one separator is skipped, so a doubled one yields an empty component, which volume_key
  // refuses as a missing name.
  at = end < s.size() ? end + 1 : end;
  return part;
}

std::string utf8(const std::wstring& text) { return path_text(std::filesystem::path(text)); }

std::string share_key(std::wstring server, std::wstring share) {
  for (wchar_t& c : server) c = ascii_lower(c);
  for (wchar_t& c : share) c = ascii_lower(c);
  return "windows-volume:unc:" + utf8(server) + "\\" + utf8(share);
}

std::string disk_key(wchar_t letter) {
  return "windows-volume:disk:" + std::string(1, static_cast<char>(ascii_upper(letter)));
}

}  // namespace

Result<std::string> volume_key(const std::filesystem::path& canonical) {
  const std::wstring& s = canonical.native();
  auto none = [&] { return Error(path_text(canonical) + " has no Windows volume prefix"); };
  if (s.size() >= 2 && is_drive_letter(s[0]) && s[1] == L':') return disk_key(s[0]);
  if (s.size() < 2 || !is_separator(s[0]) || !is_separator(s[1])) return none();
  // Must precede the plain share form, which would take the `?` or `.` for a server name.
  if (s.size() >= 4 && (s[2] == L'?' || s[2] == L'.') && is_separator(s[3])) {
    std::size_t at = 4;
    const bool verbatim = s[2] == L'?';
    std::wstring name = component(s, at);
    if (name.empty()) return none();
    if (!verbatim) return "windows-volume:device:" + utf8(name);
    if (name.size() == 2 && is_drive_letter(name[0]) && name[1] == L':') return disk_key(name[0]);
    if (name.size() == 3 && ascii_upper(name[0]) == L'U' && ascii_upper(name[1]) == L'N' &&
        ascii_upper(name[2]) == L'C') {
      // For `\\?\UNC\Srv\Data\x` the position moves from 4 to 8 past UNC, then to 12 past Srv, and
      // the key ends in `srv\data`.
      std::wstring server = component(s, at);
      std::wstring share = component(s, at);
      if (server.empty() || share.empty()) return none();
      return share_key(server, share);
    }
    return "windows-volume:verbatim:" + utf8(name);
  }
  std::size_t at = 2;
  std::wstring server = component(s, at);
  std::wstring share = component(s, at);
  if (server.empty() || share.empty()) return none();
  return share_key(server, share);
}

}  // namespace vd::platform
