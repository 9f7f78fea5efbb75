/*
 * Checks the rules for fetching control documents, probing test releases and following artifact
 * redirects. The first tests call the address rules directly with text; the fixture tests then
 * send requests through the real client to a local TLS server that stands in for all the hosts,
 * and compare the answer with what the server was asked. Checking both sides matters for
 * redirects, where the host approved by the policy must be the host that is contacted. Sizes are
 * tested at the limit and one byte above it, with and without a declared length, since the two are
 * caught at different moments.
 */
#include <gtest/gtest.h>

#include "catalog/fetch.hpp"
#include "host/digest.hpp"
#include "tls_bench.hpp"

namespace vd::runtime {
namespace {

using vd::testing::HttpsServer;
using vd::testing::ScriptedResponse;
using vd::testing::TestCertificates;

// The query is allowed but the fragment is not. The credentials rule applies to a bare user name
// as well as to a name with a password, and http is refused with the same message as an unrelated
// scheme.
TEST(ControlDocumentUrl, Rules) {
  struct Case {
    const char* address;
    const char* message;  // empty: accepted
  } cases[] = {
      {"https://example.org/index.json", ""},
      {"https://example.org/index.json?channel=stable", ""},
      {"http://example.org/index.json", "control documents may only be fetched over https"},
      {"ftp://example.org/index.json", "control documents may only be fetched over https"},
      {"https://example.org/index.json#top", "control-document URLs may not contain a fragment"},
      {"https://user@example.org/index.json", "control-document URLs may not contain credentials"},
      {"https://user:pw@example.org/index.json", "control-document URLs may not contain credentials"},
      {"not a url", "control-document URL is malformed"},
  };
  for (const Case& c : cases) {
    auto url = check_control_document_url(c.address);
    if (*c.message == '\0') {
      EXPECT_TRUE(url.ok()) << c.address << ": " << url.error().joined();
    } else {
      ASSERT_FALSE(url.ok()) << c.address;
      EXPECT_EQ(url.error().message(), c.message) << c.address;
    }
  }
}

// The given number is appended in decimal as the value of the query, which makes each probe
// address differ from the last and keeps a cache from answering with an old copy.
TEST(TestProbeQuery, AppendsTheTimeAndRefusesAnExistingQuery) {
  auto url = add_test_probe_query("https://example.org/a/boot.img", 1700000000123456789ull);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "https://example.org/a/boot.img?vd_test_probe=1700000000123456789");
  // A question mark with nothing behind it counts as a query too; appending to it would otherwise
  // slip past a test for an empty query string.
  for (const char* address : {"https://example.org/a?x=1", "https://example.org/a?"}) {
    auto refused = add_test_probe_query(address, 1);
    ASSERT_FALSE(refused.ok()) << address;
    EXPECT_EQ(refused.error().message(), "test release artifact URLs may not contain a query");
  }
  // The probe address goes through the same check as control documents, so the scheme is refused
  // with their message.
  EXPECT_EQ(add_test_probe_query("http://example.org/a", 1).error().message(),
            "control documents may only be fetched over https");
}

// The policy receives the addresses asked for so far and the proposed next one. It allows the step
// when there is exactly one earlier address, in the plain release-download form, and the next one
// lies under the storage prefix on the storage host.
TEST(ArtifactRedirects, OnlyTheOneHopFromReleaseDownloadToStorage) {
  const std::string from = "https://github.com/owner/repo/releases/download/v1.0/file.img";
  const std::string to = "https://release-assets.githubusercontent.com/github-production-release-asset/123/abc?sig=x";
  // The near misses change one thing at a time. Port 443 is accepted because it is the default for
  // https and drops out on parsing, while 8443 stays and is refused. A space in the tag is refused
  // both raw and as %20, and an extra or empty path segment breaks the expected shape.
  struct Case {
    std::vector<std::string> requested;
    std::string next;
    bool allowed;
  } cases[] = {
      {{from}, to, true},
      {{from, to}, to, false},  // a second hop
      {{}, to, false},
      {{from + "?x=1"}, to, false},
      {{"https://github.com/owner/repo/releases/download/v1.0/file.img/extra"}, to, false},
      {{"https://github.com/owner//releases/download/v1.0/file.img"}, to, false},
      {{"https://github.com/owner/repo/releases/download/v 1/file.img"}, to, false},
      {{"https://github.com/owner/repo/releases/download/v%201/file.img"}, to, false},
      {{"https://github.com:8443/owner/repo/releases/download/v1.0/file.img"}, to, false},
      {{"https://github.com:443/owner/repo/releases/download/v1.0/file.img"}, to, true},
      {{"https://user@github.com/owner/repo/releases/download/v1.0/file.img"}, to, false},
      {{"https://github.com/owner/repo/release/download/v1.0/file.img"}, to, false},
      {{"https://gitlab.com/owner/repo/releases/download/v1.0/file.img"}, to, false},
      {{from}, "https://release-assets.githubusercontent.com/elsewhere/abc", false},
      {{from}, "https://evil.example.org/github-production-release-asset/abc", false},
      {{from}, "https://release-assets.githubusercontent.com:444/github-production-release-asset/abc", false},
      {{from}, "http://release-assets.githubusercontent.com/github-production-release-asset/abc", false},
      {{from}, to + "#frag", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed_artifact_host(c.requested, c.next), c.allowed)
        << (c.requested.empty() ? "" : c.requested.back()) << " -> " << c.next;
  }
  EXPECT_TRUE(artifact_redirect_policy(302, {from}, to));
  // The other redirect codes are refused even for the address pair that 302 allows.
  for (long status : {301L, 303L, 307L, 308L}) EXPECT_FALSE(artifact_redirect_policy(status, {from}, to));
}

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(TestCertificates::generate(
        {"127.0.0.1", "catalog.example.org", "evil.example", std::string(kCodeHostingHost),
         std::string(kReleaseAssetHost)}));
  }
  static void TearDownTestSuite() { delete certificates_; }
  // All four host names lead to the one local server, so a request to the wrong host would succeed
  // and be recorded instead of failing unnoticed. The variables are reported as unset to keep a
  // proxy on the test machine out of the way.
  HttpsClientSeams seams() {
    HttpsClientSeams s;
    s.root_certificates_pem = certificates_->ca_pem;
    for (std::string_view host :
         {std::string_view("catalog.example.org"), std::string_view("evil.example"),
          kCodeHostingHost, kReleaseAssetHost})
      s.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server_.port()));
    s.environment = [](const char*) { return std::optional<std::string>(); };
    return s;
  }
  static TestCertificates* certificates_;
  HttpsServer server_{*certificates_};
};
TestCertificates* FetchTest::certificates_ = nullptr;

// The limit itself is accepted and one byte more is not. A redirect is neither followed nor
// treated as an error: its body is returned as the document. A 404 is an error whose text includes
// the address.
TEST_F(FetchTest, ControlDocumentLimitsAndStatuses) {
  const std::string exact(kControlDocumentLimit, 'a');
  server_.route("/exact", ScriptedResponse{.body = exact});
  // Sends one byte but declares 2097153, so the refusal can only rest on the header. The next
  // route sends that many bytes without declaring them, and there the count has to be kept while
  // reading.
  server_.route("/declared-over", ScriptedResponse{.body = "x", .declared_length = kControlDocumentLimit + 1});
  server_.route("/undeclared-over", ScriptedResponse{.body = exact + "b", .declare_length = false});
  server_.route("/moved", ScriptedResponse{.status = 301, .reason = "Moved", .headers = {{"Location", "/x"}}, .body = "moved"});
  server_.route("/missing", ScriptedResponse{.status = 404, .reason = "Not Found", .body = "no"});
  // The length is given explicitly because the text contains zero bytes, at which the string would
  // otherwise end. The first byte, 0xff, cannot occur in UTF-8, so the document is refused at
  // once.
  server_.route("/utf16", ScriptedResponse{.body = std::string("\xff\xfe{\0}\0", 6)});
  const std::string base = "https://catalog.example.org";
  auto ok = fetch_control_document(base + "/exact", kControlDocumentLimit, seams());
  ASSERT_TRUE(ok.ok()) << ok.error().joined();
  EXPECT_EQ(ok->size(), kControlDocumentLimit);
  auto moved = fetch_control_document(base + "/moved", kControlDocumentLimit, seams());
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, "moved");
  struct Case {
    const char* path;
    std::string message;
  } failures[] = {
      {"/declared-over", "control document exceeds the 2097152 byte limit"},
      {"/undeclared-over", "control document exceeds the 2097152 byte limit"},
      {"/missing", "HTTP status client error (404 Not Found) for url (https://catalog.example.org/missing)"},
      {"/utf16", "control document is not UTF-8"},
  };
  for (const Case& c : failures) {
    auto r = fetch_control_document(base + c.path, kControlDocumentLimit, seams());
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().joined(), c.message) << c.path;
  }
}

TEST_F(FetchTest, UnreachableServerIsNamed) {
  auto s = seams();
  // Replaces the usual mapping with local port 1, where no listener is expected, so the connection
  // is refused.
  s.connect_to = {"catalog.example.org:443:127.0.0.1:1"};
  auto r = fetch_control_document("https://catalog.example.org/index", kControlDocumentLimit, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot reach https://catalog.example.org/index");
  // Two links: the sentence naming the address and, beneath it, the client's own reason. Failures
  // after the connection stands have a single link, as a later test checks.
  EXPECT_EQ(r.error().chain().size(), 2u);
}

// Four files differ in status or target, and only the 302 to the storage prefix leads to a second
// request. The others come back as successful answers carrying their redirect status, so the
// caller has to look at the status and not just at ok().
TEST_F(FetchTest, ArtifactClientFollowsOnlyTheAllowedRedirect) {
  const std::string storage_path = "/github-production-release-asset/42/file.img";
  const std::string storage = "https://release-assets.githubusercontent.com" + storage_path + "?token=t";
  server_.route("/o/r/releases/download/v1/file.img",
                ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", storage}}}, "github.com");
  server_.route("/o/r/releases/download/v1/moved.img",
                ScriptedResponse{.status = 301, .reason = "Moved", .headers = {{"Location", storage}}}, "github.com");
  server_.route("/o/r/releases/download/v1/temp.img",
                ScriptedResponse{.status = 307, .reason = "Temporary", .headers = {{"Location", storage}}}, "github.com");
  server_.route("/o/r/releases/download/v1/away.img",
                ScriptedResponse{.status = 302, .reason = "Found",
                                 .headers = {{"Location", "https://release-assets.githubusercontent.com/other/x"}}},
                "github.com");
  server_.route(storage_path, ScriptedResponse{.body = "image bytes"}, std::string(kReleaseAssetHost));
  struct Case {
    const char* file;
    long status;
    std::string body;
  } cases[] = {{"file.img", 200, "image bytes"}, {"moved.img", 301, ""}, {"temp.img", 307, ""}, {"away.img", 302, ""}};
  for (const Case& c : cases) {
    auto client = HttpsClient::create(HttpsClientKind::ArtifactDownload, seams());
    ASSERT_TRUE(client.ok());
    // The policy belongs to the client object, so each newly created client has to be given it
    // before sending.
    client->set_redirect_policy(artifact_redirect_policy);
    auto r = client->send_collecting({.url = std::string("https://github.com/o/r/releases/download/v1/") + c.file});
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->first.status, c.status) << c.file;
    if (c.status == 200) {
      EXPECT_EQ(r->second, c.body);
    }
  }
}

// Addresses that WHATWG parsing and libcurl's own parsing read with different hosts. Whatever the
// policy decided, the server reached is the one it was shown: evil.example (reachable here, with a
// certificate the client trusts) is never asked for anything.
TEST_F(FetchTest, LookAlikeRedirectsReachOnlyTheHostThePolicySaw) {
  const std::string download = "https://github.com/o/r/releases/download/v1/file.img";
  const std::string storage = "https://release-assets.githubusercontent.com";
  // For https the WHATWG rules read a backslash as a slash, so in the first row the @ falls into
  // the path and the host remains the storage host. In the row with :443@ the storage name is
  // merely user information and the host is evil.example, so the policy refuses it. The encoded
  // dots in the last row count as a parent step: the path collapses to /x and leaves the allowed
  // prefix.
  struct Case {
    std::string location;
    std::string reached;  // the storage path asked for, or empty when the 302 is handed back
  } cases[] = {
      {storage + "\\github-production-release-asset\\@evil.example/x",
       "/github-production-release-asset/@evil.example/x"},
      {storage + "/github-production-release-asset/x\\@evil.example",
       "/github-production-release-asset/x/@evil.example"},
      {"https://evil.example\\@release-assets.githubusercontent.com/"
       "github-production-release-asset/x",
       ""},
      {storage + ":443@evil.example/github-production-release-asset/x", ""},
      {storage + "%2F@evil.example/github-production-release-asset/x", ""},
      {storage + "?@evil.example/github-production-release-asset/x", ""},
      {storage + "#@evil.example/github-production-release-asset/x", ""},
      {"https://release-assets.githubusercontent.com./github-production-release-asset/x", ""},
      {"https://evil.example/github-production-release-asset/x", ""},
      {"//release-assets.githubusercontent.com/github-production-release-asset/x",
       "/github-production-release-asset/x"},
      {"https://RELEASE-ASSETS.githubusercontent.com\t/github-production-release-asset/x",
       "/github-production-release-asset/x"},
      {storage + "/github-production-release-asset/%2e%2e/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The number of requests is part of the result, so each case has to start from an empty list.
    server_.clear_requests();
    server_.route(
        "/o/r/releases/download/v1/file.img",
        ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", c.location}}},
        "github.com");
    auto client = HttpsClient::create(HttpsClientKind::ArtifactDownload, seams());
    ASSERT_TRUE(client.ok());
    client->set_redirect_policy(artifact_redirect_policy);
    auto r = client->send_collecting({.url = download});
    ASSERT_TRUE(r.ok()) << r.error().joined();
    auto requests = server_.requests();
    for (const auto& request : requests) EXPECT_NE(request.headers.at("host"), "evil.example");
    // A refused redirect leaves one request and hands back the 302. An allowed one makes exactly
    // two, and the second must show the storage host together with the normalised path.
    if (c.reached.empty()) {
      EXPECT_EQ(r->first.status, 302);
      EXPECT_EQ(requests.size(), 1u);
    } else {
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].headers.at("host"), kReleaseAssetHost);
      EXPECT_EQ(requests[1].target, c.reached);
      // The answer reports the address in its parsed form, so the backslashes, capitals and tab of
      // the Location header are gone from it.
      EXPECT_EQ(r->first.url, storage + c.reached);
    }
  }
}

// Every request, not only a redirect, goes out as our parser serialised it, and text that libcurl
// would read with another host even then is refused before anything is sent.
TEST_F(FetchTest, TheClientIsHandedTheAddressAsOurParserReadsIt) {
  // The accepted rows show what parsing changes: backslashes become slashes, /a/../b/./c becomes
  // /b/c, the host is lowered and the default port dropped, while %7e stays encoded. The refused
  // rows have a host that our parser accepts with ! or { in it but that libcurl would treat
  // differently.
  struct Case {
    std::string address;
    std::string host;  // the host the request reaches; empty: refused
    std::string target;
  } cases[] = {
      {"https://catalog.example.org\\index\\@evil.example/x", "catalog.example.org",
       "/index/@evil.example/x"},
      {"https://catalog.example.org/a/../b/./c", "catalog.example.org", "/b/c"},
      {"https://CATALOG.example.org:443/%7e?q", "catalog.example.org", "/%7e?q"},
      {"https://cat!alog.example.org/x", "", ""},
      {"https://catalog.example.org{/x", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    server_.clear_requests();
    auto client = HttpsClient::create(HttpsClientKind::ControlDocument, seams());
    ASSERT_TRUE(client.ok());
    auto r = client->send_collecting({.url = c.address});
    auto requests = server_.requests();
    if (c.host.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().joined(), "refusing the address " + c.address +
                                        ": the HTTPS client would read its host differently");
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].headers.at("host"), c.host);
      EXPECT_EQ(requests[0].target, c.target);
    }
  }
}

// The probe downloads a small marker and compares it with its signed size and digest. Beyond the
// good case, each bad answer breaks one condition, so the message shows which check noticed it.
TEST_F(FetchTest, TestReleaseProbe) {
  const std::string marker(1000, 'm');
  const std::string digest = sha256_hex(marker);
  server_.route("/good", ScriptedResponse{.body = marker});
  server_.route("/redirect", ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/good"}}});
  // A 304 answer has no body, so no length is declared for it.
  server_.route("/not-modified", ScriptedResponse{.status = 304, .reason = "Not Modified", .declare_length = false});
  server_.route("/declared-long", ScriptedResponse{.body = marker, .declared_length = marker.size() + 1});
  server_.route("/sends-more", ScriptedResponse{.body = marker + "x", .declare_length = false});
  server_.route("/sends-less", ScriptedResponse{.body = marker.substr(1), .declare_length = false});
  // Still 1000 bytes long, with the last one altered, so the size check passes and the digest has
  // to find the difference.
  server_.route("/changed", ScriptedResponse{.body = std::string(999, 'm') + "n"});
  // The signed size is fixed at 1000 bytes whatever the route sends. An empty sha selects the
  // digest of the good marker.
  auto artifact = [&](const std::string& path, std::string sha = "") {
    return core::Artifact{.url = "https://catalog.example.org" + path, .sha256 = sha.empty() ? digest : sha,
                          .size_bytes = marker.size()};
  };
  ASSERT_TRUE(probe_test_release(artifact("/good"), seams()).ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The number behind the equals sign is taken from the clock, so just the part before it can be
  // compared.
  EXPECT_EQ(requests[0].target.rfind("/good?vd_test_probe=", 0), 0u);
  // Together with the changing query these headers ask caches along the way to fetch the marker
  // anew; a stored copy would prove nothing about the server's present state.
  EXPECT_EQ(requests[0].headers["cache-control"], "no-cache, no-store, max-age=0");
  EXPECT_EQ(requests[0].headers["pragma"], "no-cache");
  EXPECT_EQ(requests[0].headers["accept-encoding"], "identity");
  EXPECT_EQ(requests[0].headers["user-agent"], "verdane-installer-test-probe");

  // The same digest in capitals must fail, which shows that the comparison is by exact text and
  // that signed digests have to be in lower case.
  std::string upper = digest;
  // toupper is undefined for negative values, which a plain char may hold, hence the step through
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Too much and too little are told apart by when they show. A declared 1001 is wrong from the
  // header, 1001 undeclared bytes exceed the size while being read, and 999 are found short once
  // the body ends.
  struct Case {
    core::Artifact artifact;
    std::string message;
  } cases[] = {
      {artifact("/redirect"), "test release availability check returned HTTP 302"},
      {artifact("/not-modified"), "test release availability check returned HTTP 304"},
      {artifact("/declared-long"), "test release availability marker has the wrong size"},
      {artifact("/sends-more"), "test release availability marker exceeded its signed size"},
      {artifact("/sends-less"), "test release availability marker has the wrong size"},
      {artifact("/changed"), "test release availability marker failed its signed SHA-256 check"},
      {artifact("/good", upper), "test release availability marker failed its signed SHA-256 check"},
      {artifact("/good?x=1"), "test release artifact URLs may not contain a query"},
  };
  for (const Case& c : cases) {
    auto r = probe_test_release(c.artifact, seams());
    ASSERT_FALSE(r.ok()) << c.artifact.url;
    EXPECT_EQ(r.error().message(), c.message) << c.artifact.url;
  }
  // Clears the list so that the check below proves the oversized marker was refused from its
  // signed size, before anything was sent.
  server_.clear_requests();
  core::Artifact too_big = artifact("/good");
  too_big.size_bytes = kTestProbeSafetyLimit + 1;
  auto refused = probe_test_release(too_big, seams());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the signed test-release availability marker exceeds the 4194304 byte safety limit");
  EXPECT_TRUE(server_.requests().empty());
  // Exactly 4194304 bytes are still allowed, so the limit is inclusive here as it is for control
  // documents.
  const std::string limit_marker(kTestProbeSafetyLimit, 'z');
  server_.route("/limit", ScriptedResponse{.body = limit_marker});
  EXPECT_TRUE(probe_test_release(core::Artifact{.url = "https://catalog.example.org/limit",
                                                .sha256 = sha256_hex(limit_marker),
                                                .size_bytes = limit_marker.size()},
                                 seams())
                  .ok());
}

// In both answers the headers arrive and then no body byte follows. The server was plainly
// reached, so the client's own error has to be passed on as it is, without a wrapper that blames
// the connection.
TEST_F(FetchTest, AnAnswerThatStallsOrBreaksIsTheClientsReadErrorNotAnUnreachableServer) {
  server_.route(
      "/stalled",
      ScriptedResponse{.body = "m", .stall_after_body_bytes = 0, .stall = std::chrono::seconds(3)});
  server_.route("/dropped",
                ScriptedResponse{.body = std::string(100, 'a'), .drop_after_body_bytes = 0});
  auto probed = probe_test_release(
      core::Artifact{
          .url = "https://catalog.example.org/stalled", .sha256 = sha256_hex("m"), .size_bytes = 1},
      seams(), std::chrono::milliseconds(600));
  ASSERT_FALSE(probed.ok());
  // The text begins with libcurl's wording for a timeout. The 600 ms limit strikes well before the
  // 3 second stall ends.
  EXPECT_EQ(probed.error().message().rfind("Timeout was reached", 0), 0u)
      << probed.error().joined();
  EXPECT_EQ(probed.error().chain().size(), 1u) << probed.error().joined();

  auto fetched =
      fetch_control_document("https://catalog.example.org/dropped", kControlDocumentLimit, seams());
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().joined().find("cannot reach"), std::string::npos)
      << fetched.error().joined();
  // A single link means that no outer sentence was added, in contrast to the two links for a
  // refused connection.
  EXPECT_EQ(fetched.error().chain().size(), 1u) << fetched.error().joined();
}

// Unlike the stalled body above, no headers arrive at all, so this does count as failing to reach
// the server. The client's reason is part of the same message after the colon, which is why the
// chain has one link and not two.
TEST(TestReleaseProbeSilent, AServerThatNeverAnswersFailsAtTheTimeLimit) {
  vd::testing::SilentServer silent;
  HttpsClientSeams seams;
  seams.connect_to = {"catalog.example.org:443:127.0.0.1:" + std::to_string(silent.port())};
  seams.environment = [](const char*) { return std::optional<std::string>(); };
  auto r = probe_test_release(
      core::Artifact{.url = "https://catalog.example.org/boot.img", .sha256 = std::string(64, '0'), .size_bytes = 1},
      seams, std::chrono::milliseconds(600));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("test release availability check could not reach the server: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().chain().size(), 1u);
}

}  // namespace
}  // namespace vd::runtime
