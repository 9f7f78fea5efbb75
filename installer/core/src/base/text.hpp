#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::core {

// Removes Unicode White_Space characters (ASCII spaces, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text. Bytes that are not valid
// UTF-8 are never taken as white space.
std::string_view trim_white_space(std::string_view text);

// The words of UTF-8 text separated by runs of the same Unicode White_Space characters; no empty
// words.
std::vector<std::string_view> split_white_space(std::string_view text);

// True for a SHA-256 digest as this system writes and compares it: 64 lower-case hex digits.
bool is_lower_hex_sha256(std::string_view text);

// True when one line of `output` (split at "\n") is exactly `line`, byte for byte: a marker
// followed by a carriage return does not count, so success is never read from doubtful output.
bool has_whole_line(std::string_view output, std::string_view line);

// A host path as UTF-8 text, or nothing when it names no Unicode text (invalid bytes on Linux, a
// lone surrogate on Windows): such a path cannot be written into a record faithfully.
std::optional<std::string> path_utf8(const std::filesystem::path& path);

// A placeholder of a template and the text that takes its place.
struct TemplateValue {
  std::string_view name;
  std::string value;
};

// `text` with every placeholder replaced by its value, in one pass over the template alone: an
// inserted value is never searched again, so a value holding a placeholder's name stays as it is.
std::string fill_template(std::string_view text, std::span<const TemplateValue> values);

}  // namespace vd::core
