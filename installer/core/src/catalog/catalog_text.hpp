/*
 * Tests and parses short text by byte value alone, so results do not depend on the locale. Failed
 * input comes back as false or an empty optional.
 */
#pragma once

// Small text forms shared by the catalog's readers, rules and matching.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vd::core::detail {

inline constexpr std::uint64_t kGiB = 1073741824ull;

inline bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <class Pred>
inline bool all_of_text(std::string_view text, Pred pred) {
  return std::all_of(text.begin(), text.end(), pred);
}

// Empty text fails, and so does a slash, a space or a byte outside ASCII.
inline bool is_safe_identifier(std::string_view text) {
  return !text.empty() && all_of_text(text, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Optional "+", then digits; the value must fit `max`.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max. With max 255 and value 25, digit 5
    // gives (255-5)/10 = 25 and passes; digit 6 gives 24 and is refused.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace vd::core::detail
