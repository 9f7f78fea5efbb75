/*
 * Removes identifying text from a string or from every string inside a nested value. Known values
 * from the table are replaced first, then confirmation tokens and serial hashes are recognised by
 * their prefixes, and the length is capped last. The scanning helpers read UTF-8 without bounds
 * checks and depend on `redact_string` having sanitised its input.
 */
#include <array>
#include <cstdint>

#include "host/diagnostics.hpp"

namespace vd::runtime {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving `start` forward.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t hit = text.find(from, start);
    if (hit == std::string::npos) break;
    out.append(text, start, hit - start);
    out.append(to);
    // Continues behind the hit in the source text, so a placeholder that contains the value is not
    // replaced again.
    start = hit + from.size();
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Decodes the code point at i of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  // Expects `i` at the first byte of a character. The bytes E2 82 AC give 0x20AC and length 3.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  if (c < 0xF0)
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F)),
            3};
  return {static_cast<char32_t>(((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                                ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F)),
          4};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// End of a run that starts at `from`: the first white space or stop character, or the end.
std::size_t run_end(std::string_view s, std::size_t from, std::string_view stops) {
  std::size_t i = from;
  while (i < s.size()) {
    auto [c, len] = decode(s, i);
    if (is_unicode_white_space(c)) break;
    // Restricted to ASCII because the cast drops the upper bits: U+0122 would otherwise pass for a
    // double quote, 0x22.
    if (c < 0x80 && stops.find(static_cast<char>(c)) != std::string_view::npos) break;
    i += len;
  }
  return i;
}

void mask_confirmation_tokens(std::string& s) {
  // "uninstall:" has to precede "install:", which it contains; the other order would leave a stray
  // "un" before the placeholder.
  static constexpr std::array<std::string_view, 4> kPrefixes = {"uninstall:", "install:", "update:",
                                                               "restore:"};
  static constexpr std::string_view kPlaceholder = "<confirmation-token>";
  for (std::string_view prefix : kPrefixes) {
    for (;;) {
      // Searching from the start again terminates because the placeholder contains none of the
      // prefixes. "install:ab12, next" becomes "<confirmation-token>, next".
      std::size_t hit = s.find(prefix);
      if (hit == std::string::npos) break;
      std::size_t end = run_end(s, hit + prefix.size(), "\"'),`");
      s.replace(hit, end - hit, kPlaceholder);
    }
  }
}

void mask_serial_hashes(std::string& s) {
  static constexpr std::string_view kKey = "serial_hash=";
  static constexpr std::string_view kMasked = "serial_hash=<device-id>";
  std::size_t from = 0;
  for (;;) {
    std::size_t hit = s.find(kKey, from);
    if (hit == std::string::npos) break;
    std::size_t end = run_end(s, hit + kKey.size(), "\"'),`]}");
    s.replace(hit, end - hit, kMasked);
    // The replacement contains the key itself, so searching from the start again would never end.
    from = hit + kMasked.size();
  }
}

void cap_length(std::string& s) {
  if (s.size() <= kRedactedStringLimit) return;
  std::size_t cut = kRedactedStringLimit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // `cut` has moved back to the start of a character. The marker is added on top, so a shortened
  // string can exceed the limit by up to 11 bytes.
  s.resize(cut);
  s.append("<truncated>");
}

}  // namespace

std::string redact_string(std::string_view text, const RedactionTable& table) {
  // Lines are UTF-8: anything else becomes U+FFFD first, so that cuts fall on characters.
  std::string s = json::sanitize_utf8(text);
  for (const Redaction& entry : table) {
    replace_all(s, entry.value, entry.placeholder);
    // A value with backslashes is also searched for with forward slashes: "D:\work" is found as
    // "D:/work" too.
    if (entry.value.find('\\') == std::string::npos) continue;
    // A second pass with an unchanged value would rewrite the value inside its own placeholder.
    std::string slash_form = entry.value;
    for (char& c : slash_form) {
      if (c == '\\') c = '/';
    }
    replace_all(s, slash_form, entry.placeholder);
  }
  mask_confirmation_tokens(s);
  mask_serial_hashes(s);
  // Last, because cutting earlier could split a value and leave a part that no longer matches.
  cap_length(s);
  return s;
}

void redact_value(Fields& value, const RedactionTable& table) {
  if (value.is_string()) {
    value = redact_string(value.get_ref<const std::string&>(), table);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_value(element, table);
  }
}

}  // namespace vd::runtime
