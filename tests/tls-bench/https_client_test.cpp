/*
 * Runs the HTTPS client against a local TLS server and a local CONNECT proxy, then checks the
 * compiled root list and the choice of proxy from environment variables. The fixture shares one
 * set of test certificates across its suite and gives every test its own server. Clients are
 * created from seams that replace the trusted roots, the connection targets and the environment,
 * so public host names end up at the loopback server. Tests register routes first, send through
 * the client, then compare the answer with what the server or proxy recorded. The root list and
 * proxy choice tests use neither the fixture nor a server.
 */
#include "catalog/https_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "test_support.hpp"
#include "tls_bench.hpp"

namespace vd::runtime {
namespace {

using vd::testing::ConnectProxy;
using vd::testing::HttpsServer;
using vd::testing::ScriptedResponse;
using vd::testing::TestCertificates;

// Both names are in the test certificate and in the connect-to list, so URLs that use them verify
// by name yet reach the loopback server.
constexpr const char* kHostingHost = "github.com";
constexpr const char* kStorageHost = "release-assets.githubusercontent.com";

class HttpsClientTest : public ::testing::Test {
 protected:
  // Has to run before any fixture object exists, because the initializer of server_ dereferences
  // certificates_; GoogleTest calls it ahead of the suite's first test. The list needs every host
  // the tests connect to over TLS, including the bare address that local() uses.
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(
        TestCertificates::generate({"127.0.0.1", "localhost", kHostingHost, kStorageHost, "catalog.example.org"}));
  }
  static void TearDownTestSuite() { delete certificates_; }

  // Variables missing from env read as unset, so proxy settings on the machine running the tests
  // cannot leak in through this seam. Each call reads the current server port, and the caller may
  // alter the result before creating a client.
  HttpsClientSeams seams(std::map<std::string, std::string> env = {}) {
    HttpsClientSeams s;
    s.root_certificates_pem = certificates_->ca_pem;
    for (const char* host : {kHostingHost, kStorageHost, "catalog.example.org"})
      s.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server_.port()));
    // Captures env by copy because the function outlives this call.
    s.environment = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
  std::string local(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_.port()) + path; }

  static TestCertificates* certificates_;
  // Constructed anew for each test, so routes and recorded requests do not carry over between
  // tests.
  HttpsServer server_{*certificates_};
};
TestCertificates* HttpsClientTest::certificates_ = nullptr;

TEST_F(HttpsClientTest, FetchesOverTlsWithTheKindsUserAgent) {
  server_.route("/index", ScriptedResponse{.body = "hello"});
  struct Case {
    HttpsClientKind kind;
    // No value means the User-Agent header must be absent altogether, not merely empty.
    std::optional<std::string> agent;
  } cases[] = {{HttpsClientKind::ControlDocument, "verdane-installer"},
               {HttpsClientKind::TestProbe, "verdane-installer-test-probe"},
               {HttpsClientKind::ArtifactDownload, "verdane-installer"},
               {HttpsClientKind::UsageCounts, std::nullopt}};
  for (const Case& c : cases) {
    // Without this the single-request check below would fail from the second case on, as all cases
    // share one server.
    server_.clear_requests();
    auto client = HttpsClient::create(c.kind, seams());
    ASSERT_TRUE(client.ok());
    auto answer = client->send_collecting({.url = local("/index")});
    ASSERT_TRUE(answer.ok()) << answer.error().joined();
    EXPECT_EQ(answer->first.status, 200);
    EXPECT_EQ(answer->second, "hello");
    EXPECT_EQ(answer->first.content_length, 5u);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto agent = requests[0].headers.find("user-agent");
    if (c.agent) {
      ASSERT_NE(agent, requests[0].headers.end());
      EXPECT_EQ(agent->second, *c.agent);
    } else {
      EXPECT_EQ(agent, requests[0].headers.end());
    }
  }
}

TEST_F(HttpsClientTest, RefusesAServerFromAnotherAuthority) {
  TestCertificates other = TestCertificates::generate({"127.0.0.1"});
  auto s = seams();
  s.root_certificates_pem = other.ca_pem;
  auto client = HttpsClient::create(HttpsClientKind::ControlDocument, s);
  ASSERT_TRUE(client.ok());
  auto answer = client->send_collecting({.url = local("/index")});
  ASSERT_FALSE(answer.ok());
  // Looks for the cause in the joined error text, so that an unrelated failure such as a refused
  // connection does not pass for a certificate refusal.
  EXPECT_NE(answer.error().joined().find("certificate"), std::string::npos) << answer.error().joined();
}

TEST_F(HttpsClientTest, SendsNothingForAnotherScheme) {
  auto client = HttpsClient::create(HttpsClientKind::ControlDocument, seams());
  // Creation succeeds; the scheme is turned down per request, when sending.
  ASSERT_TRUE(client.ok());
  auto answer = client->send_collecting({.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/index"});
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, StatusesAreAnswersAndRedirectsAreNotFollowed) {
  server_.route("/moved", ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/index"}}, .body = "x"});
  // The reason sent differs from the standard one on purpose: the message below must say Not
  // Found, which shows that it derives from the status code and not from the server's text.
  server_.route("/gone", ScriptedResponse{.status = 404, .reason = "Whatever", .body = "no"});
  server_.route("/busy", ScriptedResponse{.status = 503, .reason = "Busy"});
  auto client = HttpsClient::create(HttpsClientKind::ControlDocument, seams());
  ASSERT_TRUE(client.ok());
  auto moved = client->send_collecting({.url = local("/moved")});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->first.status, 302);
  EXPECT_EQ(moved->second, "x");
  auto gone = client->send_collecting({.url = local("/gone")});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(http_status_error(gone->first).message(),
            "HTTP status client error (404 Not Found) for url (" + local("/gone") + ")");
  auto busy = client->send_collecting({.url = local("/busy")});
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(http_status_error(busy->first).message(),
            "HTTP status server error (503 Service Unavailable) for url (" + local("/busy") + ")");
  // One request per call; following the Location of /moved would have added a fourth.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(HttpsClientTest, ArtifactClientFollowsWhatItsPolicyAllows) {
  const std::string first = "https://github.com/o/r/releases/download/t/f.img";
  const std::string second = "https://release-assets.githubusercontent.com/storage/f.img?sig=1";
  server_.route("/o/r/releases/download/t/f.img",
                ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", second}}, .body = "redirect"},
                kHostingHost);
  server_.route("/storage/f.img",
                ScriptedResponse{.status = 302, .reason = "Found", .headers = {{"Location", "/again"}}}, kStorageHost);
  auto client = HttpsClient::create(HttpsClientKind::ArtifactDownload, seams());
  ASSERT_TRUE(client.ok());
  std::vector<std::vector<std::string>> offered;
  // The policy gets the status, the URLs requested so far and the next URL. On the first redirect
  // requested holds one entry, so it is followed; on the second it holds two, so the policy
  // declines and that 302 becomes the answer.
  client->set_redirect_policy([&](long status, const std::vector<std::string>& requested, const std::string& next) {
    offered.push_back(requested);
    offered.back().push_back(next);
    return status == 302 && requested.size() == 1;
  });
  auto answer = client->send_collecting({.url = first});
  ASSERT_TRUE(answer.ok()) << answer.error().joined();
  // The second redirect comes back as the answer; the first one's body never reaches the caller.
  EXPECT_EQ(answer->first.status, 302);
  // The answer carries the URL that produced it, not the one first asked for.
  EXPECT_EQ(answer->first.url, second);
  EXPECT_EQ(answer->second, "");
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], (std::vector<std::string>{first, second}));
  // Entry 2 is the proposed next URL, after the two already requested. The server sent the
  // relative Location /again, so the policy sees it resolved against the second URL, with the
  // query gone.
  EXPECT_EQ(offered[1][2], "https://release-assets.githubusercontent.com/again");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The Host header keeps the URL's name even though the connection went to 127.0.0.1.
  EXPECT_EQ(requests[1].headers["host"], kStorageHost);
}

TEST_F(HttpsClientTest, ProxyFromTheEnvironmentCarriesControlTrafficButNeverUsageCounts) {
  server_.route("/index", ScriptedResponse{.body = "through"});
  // Shared by the three blocks below, so its tunnel count accumulates: the first block raises it
  // to 1 and the other two must leave it there.
  ConnectProxy proxy(server_.port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  {
    auto client = HttpsClient::create(HttpsClientKind::ControlDocument, seams({{"https_proxy", proxy_url}}));
    ASSERT_TRUE(client.ok());
    auto answer = client->send_collecting({.url = "https://catalog.example.org/index"});
    ASSERT_TRUE(answer.ok()) << answer.error().joined();
    EXPECT_EQ(answer->second, "through");
    ASSERT_EQ(proxy.tunnels().size(), 1u);
    // The connect-to seam decides where the tunnel goes.
    EXPECT_EQ(proxy.tunnels()[0], "127.0.0.1:" + std::to_string(server_.port()));
  }
  {
    auto client = HttpsClient::create(HttpsClientKind::UsageCounts,
                                      seams({{"HTTPS_PROXY", proxy_url}, {"ALL_PROXY", proxy_url}}));
    ASSERT_TRUE(client.ok());
    auto answer = client->send_collecting({.method = "POST", .url = "https://catalog.example.org/index", .body = "{}"});
    ASSERT_TRUE(answer.ok()) << answer.error().joined();
    // Still the tunnel from the first block: the request succeeded directly although both proxy
    // variables were set.
    EXPECT_EQ(proxy.tunnels().size(), 1u);
  }
  {
    // NO_PROXY names the parent domain, and catalog.example.org has to match it as a subdomain and
    // bypass the proxy.
    auto client = HttpsClient::create(HttpsClientKind::ControlDocument,
                                      seams({{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "example.org"}}));
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client->send_collecting({.url = "https://catalog.example.org/index"}).ok());
    EXPECT_EQ(proxy.tunnels().size(), 1u);
  }
}

// An HTTPS proxy is held to the client's own roots: one whose certificate comes from those roots
// carries the request, one from another authority is refused before any tunnel is asked for.
TEST_F(HttpsClientTest, AnHttpsProxyIsCheckedAgainstTheClientsRoots) {
  server_.route("/index", ScriptedResponse{.body = "through"});
  // Issued for the same address as the proxy uses, so the authority is the only difference between
  // the two cases.
  TestCertificates stranger = TestCertificates::generate({"127.0.0.1"});
  struct Case {
    const char* name;
    const TestCertificates* proxy_certificates;
    bool carries;
  } cases[] = {{"proxy from the client's roots", certificates_, true},
               {"proxy from another authority", &stranger, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy per case starts the tunnel count at zero.
    ConnectProxy proxy(server_.port(), c.proxy_certificates);
    const std::string proxy_url = "https://127.0.0.1:" + std::to_string(proxy.port());
    auto client =
        HttpsClient::create(HttpsClientKind::ControlDocument, seams({{"HTTPS_PROXY", proxy_url}}));
    ASSERT_TRUE(client.ok());
    auto answer = client->send_collecting({.url = "https://catalog.example.org/index"});
    if (c.carries) {
      ASSERT_TRUE(answer.ok()) << answer.error().joined();
      EXPECT_EQ(answer->second, "through");
      EXPECT_EQ(proxy.tunnels().size(), 1u);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_NE(answer.error().joined().find("certificate"), std::string::npos)
          << answer.error().joined();
      // The refusal has to come during the TLS handshake with the proxy, before a CONNECT request
      // could reveal the target.
      EXPECT_TRUE(proxy.tunnels().empty());
    }
  }
}

// The certificates of a PEM bundle, each as its Base64 text without line breaks.
std::vector<std::string> certificates_in(const std::string& pem) {
  // Dropping whitespace lets certificates compare equal when two bundles wrap their Base64 lines
  // differently. Text outside the markers is ignored.
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    std::size_t stop = pem.find(end, at);
    // A block without an end marker is left out, and the scan ends there.
    if (stop == std::string::npos) break;
    std::string body;
    for (char ch : pem.substr(at + begin.size(), stop - at - begin.size()))
      if (!std::isspace(static_cast<unsigned char>(ch))) body += ch;
    out.push_back(body);
    // Resumes at the end marker, so the next search finds the following block and not this one
    // again.
    at = stop;
  }
  return out;
}

// The compiled roots are Debian's copy of Mozilla's list, file for file, and nothing else: an
// authority added to the build machine's combined store is not among them. The folder is named
// here, not taken from the build, so that a build pointed elsewhere fails.
TEST(CompiledRoots, AreTheMozillaListAndNothingElse) {
  const std::filesystem::path mozilla = "/usr/share/ca-certificates/mozilla";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(mozilla))
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  // Directory iteration has no specified order, and the byte comparison below depends on the order
  // in which files are joined.
  std::sort(files.begin(), files.end());
  // Stops a nearly empty folder from serving as the reference list.
  ASSERT_GT(files.size(), 100u) << mozilla;
  std::string list;
  for (const auto& file : files) {
    list += vd::testing::read_file(file);
    // Keeps one file's end marker and the next file's begin marker on separate lines when a file
    // lacks its final newline.
    if (list.back() != '\n') list += '\n';
  }
  const std::string& compiled = compiled_root_certificates();
  // Compares inside EXPECT_TRUE so that a failure prints two sizes and not two whole bundles.
  EXPECT_TRUE(compiled == list) << "compiled " << compiled.size() << " bytes, list " << list.size();
  const std::vector<std::string> roots = certificates_in(compiled);
  // Expects exactly one certificate per file.
  EXPECT_EQ(roots.size(), files.size());

  const std::vector<std::string> listed = certificates_in(list);
  const std::set<std::string> in_list(listed.begin(), listed.end());
  int added = 0;
  for (const std::string& cert :
       certificates_in(vd::testing::read_file("/etc/ssl/certs/ca-certificates.crt"))) {
    // Certificates from the list are expected in both places; only the machine's extras go on to
    // the check below.
    if (in_list.count(cert)) continue;
    ++added;
    EXPECT_EQ(std::count(roots.begin(), roots.end(), cert), 0) << cert.substr(0, 64);
  }
  // Records how many extras were checked. With 0 the loop had nothing to test and passes, so the
  // figure shows whether this part of the test had any effect.
  RecordProperty("authorities_added_to_this_machine", added);
}

TEST(ProxyChoice, UpperCaseBeforeLowerCaseAndHttpsBeforeAll) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string proxy;
    std::string no_proxy;
  } cases[] = {
      {{}, "", ""},
      {{{"https_proxy", "http://a"}}, "http://a", ""},
      {{{"HTTPS_PROXY", "http://A"}, {"https_proxy", "http://a"}}, "http://A", ""},
      {{{"ALL_PROXY", "http://all"}, {"https_proxy", "http://a"}}, "http://a", ""},
      {{{"all_proxy", "http://all"}}, "http://all", ""},
      {{{"HTTP_PROXY", "http://plain"}}, "", ""},
      {{{"ALL_PROXY", "http://all"}, {"no_proxy", "x.org"}, {"NO_PROXY", "y.org"}}, "http://all", "y.org"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    // The lookup is case-sensitive, so each spelling counts as a separate variable.
    ProxyChoice choice = proxy_from_environment([&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(choice.proxy, c.proxy);
    EXPECT_EQ(choice.no_proxy, c.no_proxy);
  }
}

TEST_F(HttpsClientTest, StallsAndDropsFailTheExchange) {
  // The pause of 30 seconds far exceeds the 800 millisecond limit set below, so the transfer can
  // only end by timing out, with part of the body already sent.
  server_.route("/stall", ScriptedResponse{.body = std::string(100000, 'a'), .stall_after_body_bytes = 1000,
                                           .stall = std::chrono::seconds(30)});
  server_.route("/drop", ScriptedResponse{.body = std::string(100000, 'b'), .drop_after_body_bytes = 50000});
  auto client = HttpsClient::create(HttpsClientKind::ControlDocument, seams());
  ASSERT_TRUE(client.ok());
  client->set_limits(TransferLimits{.total = std::chrono::milliseconds(800)});
  auto stalled = client->send_collecting({.url = local("/stall")});
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().joined().find("Timeout"), std::string::npos) << stalled.error().joined();
  // The connection closes after 50000 of 100000 bytes; a body cut short must count as a failure
  // and not as a complete answer.
  auto dropped = client->send_collecting({.url = local("/drop")});
  EXPECT_FALSE(dropped.ok());
}

TEST_F(HttpsClientTest, ABodyConsumerCanStopTheExchange) {
  server_.route("/big", ScriptedResponse{.body = std::string(300000, 'c')});
  auto client = HttpsClient::create(HttpsClientKind::ControlDocument, seams());
  ASSERT_TRUE(client.ok());
  std::optional<std::uint64_t> declared;
  std::size_t received = 0;
  auto answer = client->send(
      {.url = local("/big")},
      [&](const HttpResponse& r) {
        declared = r.content_length;
        return Status{};
      },
      [&](const char*, std::size_t n) -> Status {
        received += n;
        // Piece sizes are not fixed, so received may pass 1000 by some margin before the stop; the
        // test therefore only requires less than the full 300000.
        if (received > 1000) return Error("enough");
        return {};
      });
  ASSERT_FALSE(answer.ok());
  // The consumer's own error comes back as the message, not a generic transfer failure.
  EXPECT_EQ(answer.error().message(), "enough");
  EXPECT_EQ(declared, 300000u);
  EXPECT_LT(received, 300000u);
}

}  // namespace
}  // namespace vd::runtime
