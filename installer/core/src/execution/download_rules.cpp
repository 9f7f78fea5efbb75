/*
 * Decides whether a partial-content answer continues the partial file already held. The
 * Content-Range text is checked for its characters, split into start, end and total, and parsed;
 * the numbers are then compared with the length held, the signed size and the announced body
 * length. Later steps rely on earlier ones, so their order also fixes which message a bad answer
 * gets.
 */
#include "execution/download_rules.hpp"

#include <limits>
#include <string>

namespace vd::core {
namespace {

// Unsigned decimal: an optional leading "+", then digits only, within 64 bits.
Result<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, because unsigned arithmetic wraps silently. After
    // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit value, while a 6 sets
    // the flag; from then on the value is meaningless and is not returned.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // Reported after the scan so that a stray character anywhere wins over the size.
  if (overflow) return Error("number too large to fit in target type");
  return value;
}

bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

Error invalid_content_range_error(std::string failure) {
  return Error(std::move(failure))
      .context("the download server returned an invalid Content-Range header");
}

Status check_resumed_response(std::uint64_t partial_length, std::uint64_t signed_size,
                              const std::optional<std::string>& content_range,
                              std::optional<std::uint64_t> content_length) {
  if (partial_length == 0)
    return Error("the download server returned a partial response without a resume request");
  if (!content_range) return Error("the download server omitted Content-Range while resuming");
  if (!header_text(*content_range))
    return invalid_content_range_error(
        "the header value holds a character other than a tab or printable ASCII");
  std::string_view value = *content_range;
  if (!value.starts_with("bytes "))
    return Error("the download server returned a non-byte Content-Range");
  value.remove_prefix(6);
  // Splits at the first slash and, below, the first dash. A second one stays in the number text
  // and fails there as an invalid digit, as does a total of "*".
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos)
    return Error("the download server returned a malformed Content-Range");
  std::string_view bounds = value.substr(0, slash);
  std::string_view total_text = value.substr(slash + 1);
  std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos)
    return Error("the download server returned malformed range bounds");

  auto start = parse_u64(bounds.substr(0, dash));
  if (!start.ok())
    return std::move(start).error().context("the resumed download has an invalid start offset");
  auto end = parse_u64(bounds.substr(dash + 1));
  if (!end.ok())
    return std::move(end).error().context("the resumed download has an invalid end offset");
  auto total = parse_u64(total_text);
  if (!total.ok())
    return std::move(total).error().context("the resumed download has an invalid total size");

  // With 100 bytes held of 200 signed, "bytes 100-199/200" passes and "bytes 0-199/200" fails on
  // its start. The end is inclusive, so it must stay below the total.
  if (*start != partial_length || *start > *end || *end >= *total || *total != signed_size)
    return Error("the download server returned an unsafe resume range (" + std::to_string(*start) +
                 "-" + std::to_string(*end) + "/" + std::to_string(*total) + ", expected start " +
                 std::to_string(partial_length) + " and total " + std::to_string(signed_size) +
                 ")");
  // The sum cannot wrap, since start is at most end and end is below the total. For 100-199 the
  // body must be 100 bytes; without an announced length nothing is compared.
  if (content_length && *content_length != *end - *start + 1)
    return Error("the resumed download response has an inconsistent length");
  return {};
}

}  // namespace vd::core
