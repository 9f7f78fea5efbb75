/*
 * Cuts, checks and fills text held as bytes, decoding UTF-8 just where white space is sought.
 * Trimming and splitting rest on one forward decoder that tells how many bytes a white-space
 * character takes, 0 meaning none; the backward search tries that decoder from earlier starts.
 * Their results are views into the caller's text, so that text must outlive them. No function here
 * keeps state between calls.
 */
#include "base/text.hpp"

#include <cstddef>
#include <cstdint>

#include "base/json.hpp"

namespace vd::core {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character starting at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the lead-byte comparisons
  // below depend on it.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = b(i);
  if (first < 0x80) return is_white_space(first) ? 1 : 0;
  std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC2 ? 2 : 0;
  if (length == 0 || length > 3 || i + length > s.size()) return 0;  // no white space needs 4 bytes
  std::uint32_t c = first & (length == 2 ? 0x1F : 0x0F);
  for (std::size_t k = 1; k < length; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000.
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  if (length == 3 && c < 0x800) return 0;  // overlong
  return is_white_space(c) ? length : 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    // The lengths must agree, or a character that ends earlier would count: in " a" a start two
    // bytes back finds a space of length 1, not 2.
    if (white_space_at(s, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) {
      // Stepping one byte into a longer character does no harm, since a continuation byte never
      // starts white space.
      ++i;
      continue;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_whole_line(std::string_view output, std::string_view line) {
  std::size_t start = 0;
  // Equality is allowed so that the empty line after a final "\n", or an empty output, is still
  // compared once.
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view candidate =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (candidate == line) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  try {
    const std::u8string u8 = path.u8string();
    std::string text(u8.begin(), u8.end());
    if (!json::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (...) {
    // A conversion that throws gives the same empty result as text that fails the check.
    return std::nullopt;
  }
#else
  if (!json::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::string fill_template(std::string_view text, std::span<const TemplateValue> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const TemplateValue* found = nullptr;
    for (const TemplateValue& v : values) {
      // The first matching name wins, so with "A" listed before "AB" the text "AB" takes the value
      // of "A" and keeps its "B". An empty name would match everywhere and advance by nothing,
      // looping forever.
      if (!v.name.empty() && text.substr(at).starts_with(v.name)) {
        found = &v;
        break;
      }
    }
    if (found) {
      out += found->value;
      at += found->name.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace vd::core
