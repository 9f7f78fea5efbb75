/*
 * Holds the calculations around an artifact download, with no network or file access of its own.
 * The free functions are stateless: they name the cache file, space out retries, choose the
 * validator for a resumed transfer and format progress. DownloadRateSampler alone keeps state
 * between calls, and it takes the time from its caller, so it needs restart before the first add.
 */
#include "execution/artifact_download_rules.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/url.hpp"

namespace vd::core {

Result<std::string> artifact_cache_name(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) return std::move(parsed).error().context("artifact URL is malformed");
  const std::string& path = parsed->path;
  const Error unsafe("artifact URL has no safe cache basename");
  // Opaque paths (no leading "/") have no segments.
  if (path.empty() || path.front() != '/') return unsafe;
  // The segment is not percent-decoded, so "a%20b" is refused for its percent sign.
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return unsafe;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return unsafe;
  }
  return name;
}

std::chrono::milliseconds download_retry_delay(std::uint32_t attempt,
                                               std::chrono::milliseconds base,
                                               std::chrono::milliseconds cap) {
  // Attempt 3 with a base of 500 ms gives k = 2, a factor of 4 and a delay of 2000 ms before the
  // cap.
  std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
  auto b = base.count();
  if (b <= 0) return std::min(std::chrono::milliseconds(0), cap);
  std::int64_t factor = std::int64_t{1} << k;
  // Dividing the limit tests for overflow before the multiplication, since signed overflow is
  // undefined.
  if (b > std::numeric_limits<std::int64_t>::max() / factor) return cap;
  return std::min(std::chrono::milliseconds(b * factor), cap);
}

std::string retry_wait_text(std::chrono::milliseconds delay) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  if (seconds == 1) return "in 1 second";
  if (seconds == 0) return "in a moment";
  return "in " + std::to_string(seconds) + " seconds";
}

// Rounds to the nearest tenth where whole_megabytes cuts off: 1,960,000 bytes give "2.0" here and
// 1 there.
std::string megabytes_one_decimal(std::uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1000000.0);
  return text;
}

std::uint64_t whole_megabytes(std::uint64_t bytes) { return bytes / 1000000; }

double transfer_fraction(std::uint64_t offset, std::uint64_t declared) {
  return 0.5 * static_cast<double>(offset) /
         static_cast<double>(std::max<std::uint64_t>(declared, 1));
}

std::optional<std::string> response_validator(const std::optional<std::string>& etag,
                                              const std::optional<std::string>& last_modified) {
  // A weak tag does not promise identical bytes, which joining a partial file to its remainder
  // requires.
  if (etag && !etag->starts_with("W/")) return etag;
  if (last_modified) return last_modified;
  return std::nullopt;
}

// Without this call the first sample would be timed from the clock's epoch and its rate would come
// out far too low.
void DownloadRateSampler::restart(Clock::time_point now) {
  sample_start_ = now;
  sample_bytes_ = 0;
  smoothed_.reset();
}

std::optional<std::uint64_t> DownloadRateSampler::add(std::uint64_t bytes, Clock::time_point now) {
  sample_bytes_ += bytes;
  double t = std::chrono::duration<double>(now - sample_start_).count();
  if (t >= 0.5) {
    double instant = static_cast<double>(sample_bytes_) / t;
    // The first sample stands alone. After that, an old rate of 1,000,000 and a new one of
    // 2,000,000 give 1,350,000.
    smoothed_ = smoothed_ ? 0.65 * *smoothed_ + 0.35 * instant : instant;
    sample_start_ = now;
    sample_bytes_ = 0;
  }
  if (!smoothed_) return std::nullopt;
  double rounded = std::round(*smoothed_);
  if (!(rounded > 0)) return 0;
  // The literal becomes 2^64 as a double, and converting a value that large to 64 bits is
  // undefined, so it is capped first.
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace vd::core
