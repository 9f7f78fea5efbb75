/*
 * Pins the check of a partial response when a download resumes, and the context added to download
 * and file errors. The check takes the requested start, the expected total, the Content-Range
 * header and the body length, and either passes or returns a chain of messages. It refuses an
 * unrequested range first, then reads the header, then compares the numbers with the request and
 * the length. Tests compare whole chains, so both the outer sentence and its cause are fixed.
 */
#include "execution/download_rules.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vd::core {
namespace {

std::vector<std::string> chain_of(const Status& status) {
  // Success becomes an empty chain, which lets one comparison serve passing and failing cases
  // alike.
  return status.ok() ? std::vector<std::string>{} : status.error().chain();
}

TEST(CheckResumedResponse, ContentRangeAnswers) {
  const std::string bad_range = "the download server returned an invalid Content-Range header";
  const std::string unsafe = "the download server returned an unsafe resume range (";
  const std::string start = "the resumed download has an invalid start offset";
  const std::string end = "the resumed download has an invalid end offset";
  const std::string total = "the resumed download has an invalid total size";
  // These three causes tell apart a number that is absent, one with a foreign character and one
  // beyond 64 bits.
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  // The bounds end at the first slash and split at the first dash. So 1000-1-4999 has the end
  // offset 1-4999 and fails there, -1000-4999 has an empty start, and 5000/5000 is read as one bad
  // total. Numbers may carry a leading plus or zeros, but blanks are not trimmed: a tab after the
  // total passes the character check and then fails as a digit.
  struct Case {
    std::optional<std::string> header;
    // Without a length the comparison is skipped, but a length of 0 is a real value and is
    // refused.
    std::optional<std::uint64_t> length;
    std::vector<std::string> chain;  // empty: passes
  } cases[] = {
      {"bytes 1000-4999/5000", std::nullopt, {}},
      {"bytes 1000-4999/5000", 4000, {}},
      {"bytes +1000-+4999/+5000", std::nullopt, {}},
      {"bytes 0001000-4999/5000", 4000, {}},
      {"bytes 1000-1000/5000", 1, {}},
      {std::nullopt, std::nullopt, {"the download server omitted Content-Range while resuming"}},
      {"bytes 1000-4999/5000\x01",
       std::nullopt,
       {bad_range, "the header value holds a character other than a tab or printable ASCII"}},
      {"bytes 1000-4999/5000\xC3\xA4",
       std::nullopt,
       {bad_range, "the header value holds a character other than a tab or printable ASCII"}},
      {"items 1000-4999/5000",
       std::nullopt,
       {"the download server returned a non-byte Content-Range"}},
      {"Bytes 1000-4999/5000",
       std::nullopt,
       {"the download server returned a non-byte Content-Range"}},
      {"bytes=1000-4999/5000",
       std::nullopt,
       {"the download server returned a non-byte Content-Range"}},
      {"bytes", std::nullopt, {"the download server returned a non-byte Content-Range"}},
      {"bytes 1000-4999", std::nullopt, {"the download server returned a malformed Content-Range"}},
      {"bytes 1000/5000", std::nullopt, {"the download server returned malformed range bounds"}},
      {"bytes */5000", std::nullopt, {"the download server returned malformed range bounds"}},
      {"bytes  1000-4999/5000", std::nullopt, {start, digit}},
      {"bytes -4999/5000", std::nullopt, {start, empty}},
      {"bytes +-4999/5000", std::nullopt, {start, empty}},
      {"bytes -1000-4999/5000", std::nullopt, {start, empty}},
      {"bytes 1000 -4999/5000", std::nullopt, {start, digit}},
      {"bytes 18446744073709551616-4999/5000", std::nullopt, {start, large}},
      {"bytes 1000-/5000", std::nullopt, {end, empty}},
      {"bytes 1000-4999 /5000", std::nullopt, {end, digit}},
      {"bytes 1000-4x99/5000", std::nullopt, {end, digit}},
      {"bytes 1000-1-4999/5000", std::nullopt, {end, digit}},
      {"bytes 1000-4999/*", std::nullopt, {total, digit}},
      {"bytes 1000-4999/", std::nullopt, {total, empty}},
      {"bytes 1000-4999/5000/5000", std::nullopt, {total, digit}},
      {"bytes 1000-4999/5000\t", std::nullopt, {total, digit}},
      {"bytes 1000-4999/99999999999999999999", std::nullopt, {total, large}},
      {"bytes 999-4999/5000",
       std::nullopt,
       {unsafe + "999-4999/5000, expected start 1000 and total 5000)"}},
      {"bytes 1000-4999/5001",
       std::nullopt,
       {unsafe + "1000-4999/5001, expected start 1000 and total 5000)"}},
      {"bytes 1000-5000/5000",
       std::nullopt,
       {unsafe + "1000-5000/5000, expected start 1000 and total 5000)"}},
      {"bytes 1000-999/5000",
       std::nullopt,
       {unsafe + "1000-999/5000, expected start 1000 and total 5000)"}},
      {"bytes 1000-4999/5000", 3999, {"the resumed download response has an inconsistent length"}},
      {"bytes 1000-4999/5000", 4001, {"the resumed download response has an inconsistent length"}},
      {"bytes 1000-4999/5000", 0, {"the resumed download response has an inconsistent length"}},
  };
  for (const Case& c : cases) {
    // Each case resumes at byte 1000 of 5000. The end offset is inclusive, so the last valid one
    // is 4999, and 1000-4999 holds 4999 - 1000 + 1 = 4000 bytes. An end of 5000 lies past the file
    // and 999 lies before the start; both are refused as ranges, before any length matters.
    Status status = check_resumed_response(1000, 5000, c.header, c.length);
    EXPECT_EQ(chain_of(status), c.chain) << c.header.value_or("(none)");
  }
}

TEST(CheckResumedResponse, ARangeToUnrequestedResumeIsRefusedFirst) {
  // A start of 0 means no resume was asked for. The absent header would be an error too, but this
  // message must win.
  Status status = check_resumed_response(0, 5000, std::nullopt, std::nullopt);
  EXPECT_EQ(chain_of(status),
            std::vector<std::string>{
                "the download server returned a partial response without a resume request"});
  // Even a range that covers the whole file, with a fitting length, is refused when none was
  // requested.
  status = check_resumed_response(0, 5000, std::string("bytes 0-4999/5000"), 5000);
  EXPECT_FALSE(status.ok());
}

TEST(CheckResumedResponse, HandlesTheWholeUnsignedRange) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The file's last byte has the index max - 1, so the range holds exactly one byte. This is the
  // largest case the type allows, and the sums for length and bounds must not wrap around to zero.
  Status status = check_resumed_response(
      max - 1, max,
      std::string("bytes 18446744073709551614-18446744073709551614/18446744073709551615"), 1);
  EXPECT_TRUE(status.ok()) << status.error().joined();
}

TEST(InvalidContentRangeError, KeepsTheReadersFailureAsCause) {
  // The reader's failure text becomes the cause under the same sentence that a header with bad
  // characters gets.
  Error error = invalid_content_range_error("failed to read the header");
  EXPECT_EQ(error.chain(), (std::vector<std::string>{
                               "the download server returned an invalid Content-Range header",
                               "failed to read the header"}));
}

TEST(ErrorContexts, NameTheArtifactOrFileAndPassSuccessThrough) {
  Result<int> failed = Error("connection reset");
  // The failed result is moved in, so from here on the test reads just the wrapped one.
  auto wrapped = download_error_context(std::move(failed), "host payload");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().joined(), "downloading the host payload: connection reset");
  // A success keeps its value and gains no text.
  auto passed = download_error_context(Result<int>(7), "host payload");
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, 7);

  Result<std::string> unread = Error("permission denied");
  auto read = local_artifact_read_context(std::move(unread), "/srv/payload.tar");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().joined(), "reading /srv/payload.tar: permission denied");
  EXPECT_TRUE(local_artifact_read_context(Result<std::string>("x"), "/a").ok());
}

}  // namespace
}  // namespace vd::core
