/*
 * Pins the rules around fetching an artifact: the cache name taken from a URL, the wait between
 * attempts, the wording of waits and sizes, the header value that identifies a response, and the
 * smoothed transfer rate. No case touches a network or the real clock; times are passed in as
 * values. The rate sampler alone keeps state between calls, so its test restarts it first and then
 * feeds it rising times.
 */
#include "execution/artifact_download_rules.hpp"

#include <gtest/gtest.h>

namespace vd::core {
namespace {

using std::chrono::milliseconds;

TEST(ArtifactCacheName, TakesTheLastSegmentAsWrittenOrRefuses) {
  // A segment with a percent escape is refused even where it stands for a plain space, as in
  // my%20file, and so are raw non-ASCII bytes.
  const std::string unsafe = "artifact URL has no safe cache basename";
  struct Case {
    const char* url;
    const char* name;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {"https://example.org/a/payload.tar?x=1", "payload.tar", nullptr},
      {"https://example.org/a/Boot_Writers-1.2.bin", "Boot_Writers-1.2.bin", nullptr},
      {"https://example.org/a/payload.tar#frag", "payload.tar", nullptr},
      {"https://example.org/a/", nullptr, unsafe.c_str()},
      {"https://example.org/a/..", nullptr, unsafe.c_str()},
      {"https://example.org/a/%2E%2E", nullptr, unsafe.c_str()},
      {"https://example.org/a/my%20file", nullptr, unsafe.c_str()},
      {"https://example.org/a/caf\xc3\xa9", nullptr, unsafe.c_str()},
      {"https://example.org", nullptr, unsafe.c_str()},
      {"not a url", nullptr, "artifact URL is malformed"},
  };
  for (const Case& c : cases) {
    auto name = artifact_cache_name(c.url);
    if (c.name) {
      // The streamed text is evaluated just on failure, so error() is not called on a good result.
      ASSERT_TRUE(name.ok()) << c.url << ": " << name.error().joined();
      EXPECT_EQ(*name, c.name);
    } else {
      ASSERT_FALSE(name.ok()) << c.url;
      EXPECT_EQ(name.error().message(), c.error) << c.url;
    }
  }
}

TEST(DownloadRetryDelay, DoublesFromTheBaseUpToTheCap) {
  const milliseconds second(1000), cap(15000);
  EXPECT_EQ(download_retry_delay(0, second, cap), second);
  const long expected[] = {1000, 2000, 4000, 8000, 15000, 15000};
  // Attempt n waits base × 2^(n-1): attempt 4 gives 8000 ms, attempt 5 would give 16000 and is cut
  // to 15000.
  for (std::uint32_t attempt = 1; attempt <= 6; ++attempt)
    EXPECT_EQ(download_retry_delay(attempt, second, cap).count(), expected[attempt - 1]) << attempt;
  EXPECT_EQ(download_retry_delay(4000000000u, second, cap), cap);
  // A product that cannot be formed is the cap.
  EXPECT_EQ(download_retry_delay(30, milliseconds(INT64_MAX / 2), milliseconds(INT64_MAX)),
            milliseconds(INT64_MAX));
  EXPECT_EQ(download_retry_delay(3, milliseconds(10), cap), milliseconds(40));
}

TEST(RetryWaitText, NamesTheWholeSeconds) {
  EXPECT_EQ(retry_wait_text(milliseconds(1000)), "in 1 second");
  // Part seconds are dropped, not rounded.
  EXPECT_EQ(retry_wait_text(milliseconds(1999)), "in 1 second");
  EXPECT_EQ(retry_wait_text(milliseconds(40)), "in a moment");
  EXPECT_EQ(retry_wait_text(milliseconds(15000)), "in 15 seconds");
}

TEST(DownloadNumbers, MegabytesAndFractions) {
  EXPECT_EQ(megabytes_one_decimal(40000000), "40.0");
  EXPECT_EQ(megabytes_one_decimal(0), "0.0");
  // A megabyte is 1000000 bytes here, so 2147.48 rounds to 2147.5, while whole_megabytes cuts
  // 2.999999 to 2.
  EXPECT_EQ(megabytes_one_decimal(2147483648), "2147.5");
  EXPECT_EQ(whole_megabytes(2999999), 2u);
  // The fraction is half the plain ratio: 40 of 80 MB is 0.5, halved to 0.25. A zero total counts
  // as 1, which avoids a division by zero.
  EXPECT_DOUBLE_EQ(transfer_fraction(40000000, 80000000), 0.25);
  EXPECT_DOUBLE_EQ(transfer_fraction(5, 0), 2.5);  // the caller's reporter clamps
}

TEST(ResponseValidator, StrongTagThenLastModified) {
  const std::optional<std::string> none;
  EXPECT_EQ(response_validator("\"abc\"", "Mon"), "\"abc\"");
  // A weak tag does not promise identical bytes, so it cannot vouch for a resumed download.
  EXPECT_EQ(response_validator("W/\"abc\"", "Mon"), "Mon");
  EXPECT_EQ(response_validator("W/\"abc\"", none), none);
  EXPECT_EQ(response_validator(none, none), none);
}

TEST(DownloadRateSampler, SamplesHalfSecondsAndSmooths) {
  using Clock = DownloadRateSampler::Clock;
  Clock::time_point t0{};
  DownloadRateSampler sampler;
  sampler.restart(t0);
  // Under half a second no rate exists yet, but the 1000 bytes are kept for the next sample.
  EXPECT_EQ(sampler.add(1000, t0 + milliseconds(100)), std::nullopt);
  EXPECT_EQ(sampler.add(1000, t0 + milliseconds(500)), 4000u);  // 2000 bytes in 0.5 s
  // Next sample: 1000 bytes in 1 s; 0.65 × 4000 + 0.35 × 1000.
  EXPECT_EQ(sampler.add(1000, t0 + milliseconds(1500)), 2950u);
  EXPECT_EQ(sampler.add(0, t0 + milliseconds(1600)), 2950u);
  // A restart also forgets the smoothed rate, hence no value 100 ms later.
  sampler.restart(t0 + milliseconds(2000));
  EXPECT_EQ(sampler.add(10, t0 + milliseconds(2100)), std::nullopt);
}

}  // namespace
}  // namespace vd::core
