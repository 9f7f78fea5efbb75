#pragma once

#ifdef _WIN32
#include <windows.h>

#include <string>

#include "base/error.hpp"

namespace vd::platform {

// The system's text for a Win32 error code, in UTF-8, with the code.
inline Error windows_error(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length && buffer) {
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "system error";
  return Error::from_os(static_cast<int>(code), text);
}

inline Error last_windows_error() { return windows_error(GetLastError()); }

}  // namespace vd::platform
#endif
