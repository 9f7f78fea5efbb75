#include "execution/device_env.hpp"

#include <string_view>

namespace vd::core {
namespace {

bool safe_key(std::string_view key) {
  if (key.size() < 3) return false;
  if (!key.starts_with("VD_") && !key.starts_with("VERDANE_")) return false;
  for (char c : key) {
    bool upper = c >= 'A' && c <= 'Z';
    bool digit = c >= '0' && c <= '9';
    if (!upper && !digit && c != '_') return false;
  }
  return true;
}

// Inside single quotes the shell takes every byte literally; only a line break or NUL could end
// the assignment or the text early.
bool safe_value(std::string_view value) {
  return value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

Result<std::string> render_device_env(const std::map<std::string, std::string>& env) {
  std::string text;
  for (const auto& [key, value] : env) {
    if (!safe_key(key) || !safe_value(value)) return Error(std::string(kUnsafeDeviceEnvText));
    text += key;
    text += "='";
    for (char c : value) {
      if (c == '\'')
        text += "'\\''";
      else
        text += c;
    }
    text += "'\n";
  }
  return text;
}

}  // namespace vd::core
