/*
 * Provokes real failures in the HTTPS client and checks how they are sorted into kinds and whether
 * a retry may help. The errors come from a local TLS server, a silent one and a closed port rather
 * than being built by hand, so a change in how the client reports a failure shows up here. The
 * helper failure() makes one request and hands back its error, which http_failure and
 * is_transient_download_error then judge.
 */
#include "execution/download_retry.hpp"

#include <gtest/gtest.h>

#include "catalog/https_client.hpp"
#include "tls_bench.hpp"

namespace vd::runtime {
namespace {

using vd::testing::HttpsServer;
using vd::testing::ScriptedResponse;
using vd::testing::SilentServer;
using vd::testing::TestCertificates;

class DownloadRetryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(TestCertificates::generate({"127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete certificates_; }

  HttpsClientSeams seams(const std::string& ca) {
    HttpsClientSeams s;
    s.root_certificates_pem = ca;
    // Reports all variables as unset, so a proxy configured on the machine running the tests
    // cannot get between the client and the local server.
    s.environment = [](const char*) { return std::optional<std::string>(); };
    return s;
  }
  // Expects the request to fail and returns the error, which outlives the client that produced it.
  // If the request succeeds, the expectation is recorded and a substitute error is returned, so
  // the remaining cases still run.
  Error failure(const std::string& url, const std::string& ca, TransferLimits limits = {}) {
    auto client = HttpsClient::create(HttpsClientKind::ArtifactDownload, seams(ca));
    EXPECT_TRUE(client.ok());
    client->set_limits(limits);
    auto answer = client->send_collecting({.url = url});
    EXPECT_FALSE(answer.ok()) << url;
    return answer.ok() ? Error("no failure") : std::move(answer).error();
  }
  std::string local(std::uint16_t port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  static TestCertificates* certificates_;
  HttpsServer server_{*certificates_};
};
TestCertificates* DownloadRetryTest::certificates_ = nullptr;

// Faults of the connection are worth another try: refused, timed out or broken off. An untrusted
// certificate or an address the client will not accept would fail the same way again, so those are
// final.
TEST_F(DownloadRetryTest, RealClientFailuresAreClassified) {
  server_.route("/stall", ScriptedResponse{.body = std::string(100000, 'a'),
                                           .stall_after_body_bytes = 1000,
                                           .stall = std::chrono::seconds(30)});
  server_.route("/drop",
                ScriptedResponse{.body = std::string(100000, 'b'), .drop_after_body_bytes = 50000});
  server_.route("/index", ScriptedResponse{.body = "x"});
  SilentServer silent;
  const std::string& ca = certificates_->ca_pem;
  // Far shorter than the 30 second stall, so the limit decides the outcome. The dropped body runs
  // without it and fails by itself after 50000 of its 100000 bytes.
  const TransferLimits short_limit{.total = std::chrono::milliseconds(800)};

  // The requests are made while this table is being filled, one after another; the loop below only
  // compares the results.
  struct Case {
    const char* what;
    Error error;
    std::optional<HttpFailure> kind;
    bool transient;
  } cases[] = {
      {"refused connection", failure(local(1, "/index"), ca), HttpFailure::Connect, true},
      {"stalled body", failure(local(server_.port(), "/stall"), ca, short_limit),
       HttpFailure::Timeout, true},
      {"silent server", failure(local(silent.port(), "/index"), ca, short_limit),
       HttpFailure::Timeout, true},
      {"dropped body", failure(local(server_.port(), "/drop"), ca), HttpFailure::ReadBody, true},
      {"unknown authority",
       failure(local(server_.port(), "/index"), TestCertificates::generate({"127.0.0.1"}).ca_pem),
       HttpFailure::Tls, false},
      {"plain http address",
       failure("http://127.0.0.1:" + std::to_string(server_.port()) + "/index", ca),
       HttpFailure::Request, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_failure(c.error), c.kind) << c.what << ": " << c.error.joined();
    EXPECT_EQ(is_transient_download_error(c.error), c.transient) << c.what;
  }
}

// The error comes from the callback that receives the body, such as a full disk, and not from the
// transfer. It must come back without an HTTP failure kind, because otherwise the download would
// be repeated for a fault the network cannot cure.
TEST_F(DownloadRetryTest, AFailureOfTheBodyConsumerIsFinal) {
  server_.route("/big", ScriptedResponse{.body = std::string(300000, 'c')});
  auto client =
      HttpsClient::create(HttpsClientKind::ArtifactDownload, seams(certificates_->ca_pem));
  ASSERT_TRUE(client.ok());
  auto answer = client->send({.url = local(server_.port(), "/big")}, nullptr,
                             [](const char*, std::size_t) -> Status {
                               return Error("cannot write the partial download");
                             });
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(http_failure(answer.error()), std::nullopt);
  EXPECT_FALSE(is_transient_download_error(answer.error()));
}

}  // namespace
}  // namespace vd::runtime
