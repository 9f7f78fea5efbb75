/*
 * Checks which download errors count as transient. The decision rests on the class attached to the
 * error, either an HTTP client failure kind or a system time-out, and not on its text. Contexts
 * added by callers must not hide that class.
 */
#include "execution/download_retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "catalog/https_client.hpp"

namespace vd::runtime {
namespace {

// Each error has the same meaningless text, so only the failure kind can make the answers differ.
Error client_error(HttpFailure failure) {
  return Error("client text").classified(Error::Source::HttpClient, static_cast<int>(failure));
}

TEST(IsTransientDownloadError, FollowsTheClientsFailureKind) {
  struct Case {
    HttpFailure failure;
    bool transient;
  } cases[] = {
      {HttpFailure::Connect, true},  {HttpFailure::Timeout, true}, {HttpFailure::SendRequest, true},
      {HttpFailure::ReadBody, true}, {HttpFailure::Decode, true},  {HttpFailure::Tls, false},
      {HttpFailure::Request, false}, {HttpFailure::Other, false},
  };
  for (const Case& c : cases) {
    // Failures of connecting, sending or receiving are transient; a TLS failure, a bad request and
    // the catch-all kind are final.
    EXPECT_EQ(is_transient_download_error(client_error(c.failure)), c.transient)
        << static_cast<int>(c.failure);
    // Contexts added on the way up keep the kind.
    EXPECT_EQ(is_transient_download_error(
                  client_error(c.failure).context("request failed").context("downloading the x")),
              c.transient);
  }
}

TEST(IsTransientDownloadError, ASystemTimeOutDeepInTheChainIsTransient) {
  // Two contexts lie above the errno, so the whole chain has to be searched.
  EXPECT_TRUE(is_transient_download_error(
      Error::from_errno(ETIMEDOUT).context("reading the body").context("downloading the x")));
  EXPECT_FALSE(is_transient_download_error(Error::from_errno(ENOSPC).context("writing")));
  // Of the system errors tried here only the time-out is transient; a bare connection reset is
  // final, as is a full disk.
  EXPECT_FALSE(is_transient_download_error(Error::from_errno(ECONNRESET)));
}

TEST(IsTransientDownloadError, ErrorsOutsideTheClientAreFinal) {
  // Same texts as a client failure, but raised by our own code: never retried on a text match.
  EXPECT_FALSE(is_transient_download_error(Error("Couldn't connect to server")));
  EXPECT_FALSE(is_transient_download_error(Error("Timeout was reached").context("x")));
  EXPECT_FALSE(is_transient_download_error(Error("refusing redirect to http://x")));
}

}  // namespace
}  // namespace vd::runtime
