/*
 * Turns Win32 error codes into Error values: the code is looked up as the system's wide message,
 * converted to UTF-8 and trimmed to a bare phrase.
 */
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::platform {

// UTF-16 text as UTF-8 (an unpaired surrogate becomes U+FFFD).
inline std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  const int length = static_cast<int>(wide.size());
  // The first call only measures, the second fills: "é" is one wide unit but needs two bytes. A
  // failed measurement leaves the text empty.
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
  return text;
}

// The system's text for a Win32 error code, in UTF-8, with the code.
inline Error windows_error(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length && buffer) {
    text = utf8_from_wide(std::wstring_view(buffer, length));
    // "Access is denied.\r\n" becomes "Access is denied", so context can be joined to it.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "system error";
  return Error::from_os(static_cast<int>(code), text);
}

// Call this straight after the failure, before another call replaces the thread's last error.
inline Error last_windows_error() { return windows_error(GetLastError()); }

}  // namespace vd::platform
#endif
