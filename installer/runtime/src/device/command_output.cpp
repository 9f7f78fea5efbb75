/*
 * Turns the raw bytes of a remote command into text that the rest of the program can answer, show
 * or log. `lossy_utf8` comes first in that path, because the trimming decodes without validating
 * and relies on its input being valid UTF-8. `checked_stdout` then decides between result and
 * failure by the exit status alone. `sanitize_remote_output` serves the log: it masks line by line
 * and cuts to length last. Nothing here keeps state between calls.
 */
#include "device/command_output.hpp"

#include <vector>

namespace vd::runtime {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one code point at `i` of valid UTF-8; answers its length.
std::size_t decode_valid(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // The lead byte alone gives the length, so an invalid lead would be misread. For C2 A0 the
  // length is 2 and cp becomes (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < length && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return length;
}

bool unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Each round takes at least one byte, so the loop ends on any input. E2 82 41 gives one U+FFFD for
// the two bytes that began a sequence, then the letter A.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The narrower second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
    // ED) and values above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and F5 to FF can't start a sequence, so each is replaced on
    // its own.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < length && i + k < s.size(); ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
    }
    if (k == length) {
      out.append(s.substr(i, length));
    } else {
      out += kReplacement;  // the maximal invalid prefix becomes one replacement character
    }
    // k counts only the accepted bytes; the byte that broke the sequence is looked at again as a
    // possible start.
    i += k;
  }
  return out;
}

// Answers a view into `text`, which must outlive it. Text of nothing but white space gives an
// empty view, since the second loop then has no range left.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp;
    std::size_t length = decode_valid(text, start, cp);
    if (!unicode_space(cp)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead byte, so that a multi-byte space such as
    // U+3000 is decoded whole.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    std::uint32_t cp;
    decode_valid(text, begin, cp);
    if (!unicode_space(cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

Result<std::string> checked_stdout(const CommandOutput& output) {
  if (output.exit_status == 0) return std::string(trim_unicode_space(output.stdout_text));
  std::string_view detail = trim_unicode_space(output.stderr_text);
  // Some commands explain their failure on standard output only; with both streams blank the
  // message ends after the colon.
  if (detail.empty()) detail = trim_unicode_space(output.stdout_text);
  return Error("the tablet returned status " + std::to_string(output.exit_status) + ": " +
               std::string(detail));
}

// Keeps twelve characters of the hash, counted by code point so that none is split. The ellipsis
// is added even when the value is shorter.
std::string redact_serial_hash_line(std::string_view line) {
  constexpr std::string_view kPrefix = "serial_hash=";
  if (line.size() < kPrefix.size() || line.substr(0, kPrefix.size()) != kPrefix) {
    return std::string(line);
  }
  std::string_view rest = line.substr(kPrefix.size());
  std::size_t end = 0;
  for (int characters = 0; characters < 12 && end < rest.size(); ++characters) {
    ++end;
    while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(kPrefix) + std::string(rest.substr(0, end)) + "\xE2\x80\xA6";
}

std::string sanitize_remote_output(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    // The separator goes before every line but the first, so a final newline in the input leaves
    // none in the output.
    if (!first) out.push_back('\n');
    first = false;
    out += redact_serial_hash_line(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The cut comes after the masking and moves back to a character boundary; the marker is added on
  // top of the limit.
  if (out.size() > kLoggedOutputLimit) {
    std::size_t cut = kLoggedOutputLimit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "<truncated>";
  }
  return out;
}

}  // namespace vd::runtime
