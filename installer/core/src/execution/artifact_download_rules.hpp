#pragma once

// The pure rules of an artifact download: the cache name taken from its address, the retry
// delays, the validator that guards a resumed transfer, the smoothed transfer rate and the
// numbers its progress texts show.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::core {

// The last segment of the address's path, exactly as written; refused unless it is made of ASCII
// letters, digits, ".", "_" and "-" and is neither empty, "." nor "..".
Result<std::string> artifact_cache_name(std::string_view url);

// min(base × 2^(attempt − 1), cap), the exponent at most 20, attempt 0 counted as 1; the cap when
// the product overflows.
std::chrono::milliseconds download_retry_delay(std::uint32_t attempt,
                                               std::chrono::milliseconds base,
                                               std::chrono::milliseconds cap);
// "in 1 second", "in a moment" (under a second) or "in {} seconds".
std::string retry_wait_text(std::chrono::milliseconds delay);

// Megabytes of 1,000,000 bytes: with one decimal, and whole (rounded down).
std::string megabytes_one_decimal(std::uint64_t bytes);
std::uint64_t whole_megabytes(std::uint64_t bytes);
// The transfer's share of a download step: 0.5 × offset / max(declared, 1).
double transfer_fraction(std::uint64_t offset, std::uint64_t declared);

// The strong ETag, else the Last-Modified value, else none; a weak tag ("W/...") is never used.
std::optional<std::string> response_validator(const std::optional<std::string>& etag,
                                              const std::optional<std::string>& last_modified);

// Bytes per second, sampled over at least half a second and smoothed 0.65 old / 0.35 new.
class DownloadRateSampler {
 public:
  using Clock = std::chrono::steady_clock;
  void restart(Clock::time_point now);
  // Adds a written piece; answers the rate to report (none until the first sample closes).
  std::optional<std::uint64_t> add(std::uint64_t bytes, Clock::time_point now);

 private:
  Clock::time_point sample_start_{};
  std::uint64_t sample_bytes_ = 0;
  std::optional<double> smoothed_;
};

}  // namespace vd::core
