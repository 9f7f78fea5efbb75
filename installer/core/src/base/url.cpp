/*
 * Turns an absolute URL into normalised parts and joins such parts back into text. parse_url
 * strips stray characters, cuts the text at scheme, fragment and query, then for special schemes
 * other than "file" splits the authority into credentials, host and port. The host goes through
 * parse_host, which hands bracketed text to the IPv6 parser and names ending in a number to the
 * IPv4 parser; the path has its dot segments resolved. A failure in one stage ends the parse.
 * Parts are encoded as they are stored, so href and origin join them without encoding again.
 */
#include "base/url.hpp"

#include <array>
#include <vector>

namespace vd::core {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and the bytes of non-ASCII characters are escaped in each set. "%" is in none of
  // them, so escapes already in the text pass through instead of becoming "%25".
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

std::string encode(std::string_view text, EncodeSet set) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is: "%4" stays "%4", while "%41" becomes
    // "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal. Saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Growth stops past 2^40, which keeps the product within 64 bits yet above each limit that
    // parse_ipv4 tests. Later digits are still checked against the radix.
    value = value > (1ull << 40) ? value
                                 : value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return value;
}

// Always gives at least one part, so callers may use back(): empty text gives one empty part, and
// "a." gives "a" and an empty one.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Decides whether a host must parse as IPv4. One trailing dot is ignored. A last part of plain
// digits decides even when it is bad octal, so "a.09" goes to parse_ipv4 and fails there rather
// than passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("IPv4 address has too many parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Error("invalid IPv4 address part");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error("IPv4 address part out of range");
  }
  // The last part fills the bytes that the earlier ones leave: with three parts the limit is 2^16,
  // so "1.2.3" becomes 3 + (1 << 24) + (2 << 16), written 1.2.0.3.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("IPv4 address out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// Takes the text between the brackets and returns the canonical form with brackets. `piece` is the
// next of eight 16-bit slots to fill; `compress` is the slot where the pieces after "::" begin, or
// -1 while none was seen. A second "::" is an error.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  const Error invalid("invalid IPv6 address");
  // Reads past the end give a NUL, which is neither a digit nor a separator, so the lookups below
  // need no bounds check.
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return invalid;
    i += 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    // Guards the array: a ninth piece would be written past its end.
    if (piece == 8) return invalid;
    if (at(i) == ':') {
      if (compress != -1) return invalid;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && hex_value(at(i)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return invalid;
      // The digits just read as hex belong to a decimal byte, so step back and read them again in
      // the loop below.
      i -= static_cast<std::size_t>(length);
      // An embedded IPv4 address takes two pieces, so index 6 is the last place it can begin.
      if (piece > 6) return invalid;
      int seen = 0;
      while (i < input.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(i) == '.' && seen < 4) {
            ++i;
          } else {
            return invalid;
          }
        }
        if (!is_digit(at(i))) return invalid;
        while (is_digit(at(i))) {
          int n = at(i) - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            // A digit after a leading zero is refused here, unlike in parse_ipv4, where "01" is
            // read as octal.
            return invalid;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return invalid;
          ++i;
        }
        // Two bytes share a piece: 1 then 2 gives 0x0102. The piece advances after the second and
        // the fourth byte.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return invalid;
      break;
    } else if (at(i) == ':') {
      ++i;
      // A single ":" at the end promises a piece that never comes. "1::" passes, because its
      // second colon is handled at the top of the loop.
      if (i >= input.size()) return invalid;
    } else if (i < input.size()) {
      return invalid;
    }
    pieces[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      // Moves the pieces after "::" to the end, last first, leaving zeros in the gap. For "1::2"
      // compress is 2 and swaps is 1, so slot 2 trades places with slot 7.
      std::swap(pieces[piece], pieces[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && pieces[k] == 0) ++k;
    // Strictly greater keeps the first of two equal runs, and the starting length of 1 leaves a
    // lone zero piece written as "0".
    if (k - start > best_len) {
      best = start;
      best_len = k - start;
    }
  }
  static const char* digits = "0123456789abcdef";
  std::string out = "[";
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      // Past the start, the piece before has already written one colon, so one more completes the
      // "::".
      out += (k == 0) ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    std::string h;
    unsigned v = pieces[k];
    do {
      h.insert(h.begin(), digits[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (k != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return Error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes before the checks so that an escaped character is judged like a plain one:
  // "%41" becomes "a", and "%2F" is refused as "/".
  std::string ascii = percent_decode(input);
  for (char& c : ascii) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x7f) return Error("host names outside ASCII are not supported");
    c = lower(c);
    if (u <= 0x20 || u == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
        c == '|') {
      return Error("host contains a forbidden character");
    }
  }
  if (ascii.empty()) return Error("empty host");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4)
    return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  if (s.size() == 6) {
    auto e = [](std::string_view t) { return t == "%2e" || t == "%2E"; };
    return e(s.substr(0, 3)) && e(s.substr(3));
  }
  return false;
}

// The path of a special URL: "\" separates like "/", dot segments are resolved.
std::string parse_special_path(std::string_view text) {
  // Works as a stack: "/a/../b" pushes "a", drops it and keeps "b". A ".." with nothing left to
  // drop is ignored, so a path cannot climb above the root.
  std::vector<std::string> segments;
  std::vector<std::string_view> raw;
  if (text.empty()) {
    raw.push_back({});
  } else {
    std::size_t start = 1;
    for (std::size_t k = 1; k <= text.size(); ++k) {
      if (k == text.size() || text[k] == '/' || text[k] == '\\') {
        raw.push_back(text.substr(start, k - start));
        start = k + 1;
      }
    }
  }
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const bool last = k + 1 == raw.size();
    if (is_double_dot(raw[k])) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(raw[k])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(raw[k], EncodeSet::Path));
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

// parse_url drops an explicit 443 from an "https" URL, so such a URL matches one that names no
// port. Credentials and paths are not compared.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port.value_or(443) == b.port.value_or(443);
}

Result<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  Url url;
  std::size_t colon = text.find(':');
  if (text.empty() || !is_alpha(text[0]) || colon == std::string::npos) {
    return Error("relative URL without a base");
  }
  for (std::size_t k = 0; k < colon; ++k) {
    char c = text[k];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
      return Error("relative URL without a base");
    }
    url.scheme += lower(c);
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Fragment and query are split off first; neither can hold the other's start.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  // Searched after the fragment is gone, so in "a#b?c" the "?" stays in the fragment and no query
  // is set.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1),
                       is_special(url.scheme) ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  // "file" counts as special when the query is encoded, yet it takes this way out too. The host
  // stays absent and the slashes stay in the path, so href adds no "//" of its own.
  if (!is_special(url.scheme) || url.scheme == "file") {
    // Recognised, not interpreted: no rule of ours accepts these schemes.
    url.path = std::string(rest);
    return url;
  }

  // Slashes and backslashes before the authority are skipped whatever their number, even none.
  std::size_t k = 0;
  while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
  rest.remove_prefix(k);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);

  std::string_view host_port = authority;
  // The last "@" ends the credentials; earlier ones belong to them and are encoded as "%40".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return Error("credentials without a host");
    auto sep = userinfo.find(':');
    url.username = encode(userinfo.substr(0, sep), EncodeSet::Userinfo);
    if (sep != std::string_view::npos) {
      url.password = encode(userinfo.substr(sep + 1), EncodeSet::Userinfo);
    }
  }
  std::size_t port_sep = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t j = 0; j < host_port.size(); ++j) {
    // Colons inside brackets belong to an IPv6 host, so "[::1]:81" splits at the last colon, not
    // the first.
    if (host_port[j] == '[') in_brackets = true;
    if (host_port[j] == ']') in_brackets = false;
    if (host_port[j] == ':' && !in_brackets) {
      port_sep = j;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, port_sep);
  if (host_text.empty()) return Error("empty host");
  VD_TRY(url.host, parse_host(host_text));
  if (port_sep != std::string_view::npos) {
    std::string_view port_text = host_port.substr(port_sep + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return Error("invalid port number");
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checked after each digit, so the number cannot overflow 32 bits however long the text is.
      if (port > 65535) return Error("port number out of range");
    }
    // An empty port, as in "h:", counts as none instead of port 0.
    if (!port_text.empty() && port != default_port(url.scheme)) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  url.path = parse_special_path(path);
  return url;
}

}  // namespace vd::core
