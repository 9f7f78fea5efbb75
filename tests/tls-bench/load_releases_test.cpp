#include <gtest/gtest.h>

#include "catalog/catalog_test_support.hpp"
#include "catalog/catalog_trust.hpp"
#include "catalog/load_releases.hpp"
#include "host/digest.hpp"
#include "test_support.hpp"
#include "tls_bench.hpp"

namespace vd::runtime {
namespace {

using core::testing::envelope;
using core::testing::EnvelopeSpec;
using core::testing::sample_release;
using vd::testing::HttpsServer;
using vd::testing::ScriptedResponse;
using vd::testing::TempDir;
using vd::testing::TestCertificates;

// One day after the base second 1'800'000'000. The failure table also uses the base plus 60 days,
// at which the same index is refused.
constexpr std::uint64_t kNow = 1'800'000'000 + 86400;
// Envelopes here carry both signatures, since the loader reports a signature_threshold of 2 in the
// success test.
const core::testing::SignatureSpec A{&core::testing::test_key_a(), ""};
const core::testing::SignatureSpec B{&core::testing::test_key_b(), ""};

class LoadReleasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite to save key generation per test. The names must cover the hosts
    // listed in request(), or the TLS host name check would fail before any catalog logic runs.
    certificates_ = new TestCertificates(
        TestCertificates::generate({"catalog.example.org", "downloads.example.org", "source.example.org"}));
  }
  static void TearDownTestSuite() { delete certificates_; }

  // Also called by hand inside tests to return to a good Production config and reopen the log. It
  // leaves the server's routes and the files under dir_ as they are.
  void SetUp() override {
    config_.schema = 1;
    config_.distribution_mode = core::DistributionMode::Production;
    // The floor for accepted catalogs: the table has 56 refused, while serve_index defaults to 60.
    config_.minimum_catalog_sequence = 57;
    config_.release_index_url = "https://catalog.example.org/releases/index.json";
    config_.trusted_release_keys = core::testing::test_trusted_keys();
    auto log = open_diagnostic_log(dir_ / "logs", "t");
    ASSERT_TRUE(log.ok());
    log_ = *log;
  }

  // Passing nullopt for `now` stands for a clock that cannot give a time. The request points at
  // config_ instead of copying it, so the fixture must outlive the request.
  LoadReleasesRequest request(std::optional<std::uint64_t> now = kNow) {
    LoadReleasesRequest r;
    r.config = &config_;
    r.state_folder = dir_ / "state";
    r.logger = log_;
    r.seams.root_certificates_pem = certificates_->ca_pem;
    for (const char* host : {"catalog.example.org", "downloads.example.org", "source.example.org"})
      r.seams.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server_.port()));
    // Reports each variable as unset, so the settings of the machine running the tests do not
    // reach the loader through this seam.
    r.seams.environment = [](const char*) { return std::optional<std::string>(); };
    r.clock_seconds = [now] { return now; };
    return r;
  }

  // Calling it again replaces the earlier index, because the server keeps one route per host and
  // path.
  void serve_index(const std::vector<core::Release>& releases, std::uint64_t sequence = 60) {
    EnvelopeSpec spec;
    spec.sequence = sequence;
    spec.payload = core::serialize_release_index(core::ReleaseIndex{5, releases});
    server_.route("/releases/index.json", ScriptedResponse{.body = envelope(spec, {A, B})});
  }

  // Lines of the log after session_started, as (event, fields) text.
  std::vector<std::string> events() {
    // Returns the whole file, first line included, so assertions about the loader's own events
    // start at index 1. Fields are compared as JSON text, which is why the expected strings list
    // their keys in alphabetical order.
    std::vector<std::string> out;
    for (const std::string& line : vd::testing::read_lines(log_.current_log_path())) {
      auto value = json::Sorted::parse(line);
      out.push_back(value["event"].get<std::string>() + " " + value["fields"].dump());
    }
    return out;
  }

  // A trust file that cannot be read gives 0, which matches none of the expected sequences, so the
  // assertion fails instead of the helper.
  std::uint64_t load_catalog_trust_for_test() {
    auto value = load_catalog_trust(dir_ / "state" / "catalog-trust.json", 1);
    return value.ok() ? *value : 0;
  }

  static TestCertificates* certificates_;
  // Built anew for each test from *certificates_, which works because SetUpTestSuite runs before
  // the first fixture object is constructed.
  HttpsServer server_{*certificates_};
  TempDir dir_;
  core::InstallerBuildConfig config_;
  DiagnosticLogger log_;
};
TestCertificates* LoadReleasesTest::certificates_ = nullptr;

TEST_F(LoadReleasesTest, AGoodCatalogLoadsAndRecordsItsSequence) {
  serve_index({sample_release("android13-ferrari-3.28.0.172")});
  auto index = load_releases(request());
  ASSERT_TRUE(index.ok()) << index.error().joined();
  ASSERT_EQ(index->releases.size(), 1u);
  EXPECT_EQ(index->releases[0].id, "android13-ferrari-3.28.0.172");
  auto trust = load_catalog_trust_for_test();
  // The stored value is the catalog's own 60, not the configured minimum of 57.
  EXPECT_EQ(trust, 60u);
  auto e = events();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1], R"(release_index_requested {"distribution_mode":"production","uses_default_source":true})");
  EXPECT_EQ(e[2],
            R"(release_index_authenticated {"adjacent_checksum_files_trusted":false,"catalog_sequence":60,)"
            R"("key_ids":["test-signing-a","test-signing-b"],"minimum_sequence":57,"signature":"ed25519",)"
            R"("signature_threshold":2})");
  EXPECT_EQ(e[3], R"(release_index_loaded {"distribution_mode":"production","release_count":1,)"
                  R"("release_ids":["android13-ferrari-3.28.0.172"]})");
  // The address is known to the log only as its placeholder.
  EXPECT_EQ(vd::testing::read_file(log_.current_log_path()).find("catalog.example.org"), std::string::npos);
}

TEST_F(LoadReleasesTest, EachFailureClassHasItsSentence) {
  // Each case starts from a good setup and breaks one thing in `arrange`, which runs after SetUp
  // so that its config changes survive. `now` is the clock given to the loader, and `sentence`
  // must match the user's text exactly, while the log may hold more detail after `logged`.
  struct Case {
    std::function<void()> arrange;
    std::optional<std::uint64_t> now;
    std::string sentence;
    std::string logged;  // the start of the `error` field
  } cases[] = {
      {[&] { config_.release_index_url = "HTTPS://catalog.example.org/releases/index.json"; }, kNow,
       "This installer is not configured with a valid package source.", "published release source was not HTTPS"},
      {[&] { server_.route("/releases/index.json", ScriptedResponse{.status = 404, .reason = "Not Found"}); }, kNow,
       "Could not check for available packages. Check your internet connection and try again.",
       "HTTP status client error (404 Not Found)"},
      {[&] { serve_index({sample_release()}, 56); }, kNow,
       "The available package list could not be verified. Please try again later.",
       "release index authentication failed: catalog sequence 56 is older than trusted sequence 57"},
      {[&] { serve_index({sample_release()}); }, 1'800'000'000 + 60 * 86400,
       "The available package list could not be verified. Please try again later.",
       "release index authentication failed: "},
      {[&] { serve_index({sample_release()}); }, std::nullopt,
       "The package list could not be verified. Check this computer\u2019s date and time, then try again.",
       "release index authentication failed: computer clock is earlier than the Unix epoch"},
      {[&] {
         // The index itself is good, so the unreadable trust file is the one cause of failure. The
         // folder has to be created first, as no earlier load has left one.
         serve_index({sample_release()});
         std::filesystem::create_directories(dir_ / "state");
         vd::testing::write_file(dir_ / "state" / "catalog-trust.json", "{damaged");
       },
       kNow, "The local package-verification state could not be read safely. Open the active log for details.",
       "catalog trust state: "},
      {[&] {
         // Correctly signed by both keys, so authentication passes and the refusal comes from the
         // payload's schema: 6 here against the 5 that serve_index writes.
         EnvelopeSpec spec;
         spec.payload = R"({"schema":6,"releases":[]})";
         server_.route("/releases/index.json", ScriptedResponse{.body = envelope(spec, {A, B})});
       },
       kNow, "The available packages require a newer version of this installer.", "release index uses schema 6"},
      {[&] { serve_index({sample_release("r", "ferrari", "stable-test")}); }, kNow,
       "No installation package is currently available for this installer.",
       "release distribution policy refused the catalog: "},
  };
  for (Case& c : cases) {
    // The framework runs SetUp once per test, not per case. Without this call the bad URL of the
    // first case would stay in config_ and fail the rest.
    SetUp();
    c.arrange();
    auto index = load_releases(request(c.now));
    ASSERT_FALSE(index.ok()) << c.sentence;
    EXPECT_EQ(index.error().joined(), c.sentence);
    auto e = events();
    ASSERT_GE(e.size(), 3u);
    auto logged = json::Sorted::parse(vd::testing::read_lines(log_.current_log_path()).back());
    EXPECT_EQ(logged["event"], "release_index_failed");
    // rfind with position 0 is a prefix test: it yields 0 when the text starts with c.logged and
    // npos otherwise.
    EXPECT_EQ(logged["fields"]["error"].get<std::string>().rfind(c.logged, 0), 0u) << logged.dump();
    std::error_code ec;
    // Clears what this case left behind. The damaged trust file, for one, would otherwise make the
    // following cases fail with the state error.
    std::filesystem::remove_all(dir_ / "state", ec);
  }
}

TEST_F(LoadReleasesTest, TestBuildsKeepOnlyReleasesWhoseProbePasses) {
  config_.distribution_mode = core::DistributionMode::Test;
  const std::string marker = "boot writers marker";
  core::Release served = sample_release("android13-ferrari-a", "ferrari", "stable");
  // Digest and size must match the bytes served below for the probe to pass. `missing` gets no
  // route and so a 404, and `wrong` gets a one-byte body, which gives three probes started, one
  // passed and two failed.
  served.boot_writers.sha256 = sha256_hex(marker);
  served.boot_writers.size_bytes = marker.size();
  core::Release missing = sample_release("android13-ferrari-b", "ferrari", "beta");
  core::Release wrong = sample_release("android13-ferrari-c", "ferrari", "gamma");
  server_.route("/stable-test/boot-writers.tar", ScriptedResponse{.body = marker});
  server_.route("/gamma-test/boot-writers.tar", ScriptedResponse{.body = "x"});
  serve_index({served, missing, wrong});
  auto index = load_releases(request());
  ASSERT_TRUE(index.ok()) << index.error().joined();
  ASSERT_EQ(index->releases.size(), 1u);
  EXPECT_EQ(index->releases[0].id, "android13-ferrari-a");
  int started = 0, passed = 0, failed = 0;
  for (const std::string& e : events()) {
    // Adds 1 when the line starts with the event name. The trailing space is the separator written
    // by events(), so a longer name with the same beginning does not count.
    started += e.rfind("test_release_probe_started ", 0) == 0;
    passed += e.rfind("test_release_probe_passed ", 0) == 0;
    failed += e.rfind("test_release_probe_failed ", 0) == 0;
  }
  EXPECT_EQ(started, 3);
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(failed, 2);

  // Every probe failing: no package, but the sequence is already recorded.
  SetUp();
  // Needed again because SetUp has just put the mode back to Production.
  config_.distribution_mode = core::DistributionMode::Test;
  // One above the 60 recorded by the first half, whose state folder is still in place. Finding 61
  // afterwards shows that this failed load did its own recording.
  serve_index({missing}, 61);
  auto none = load_releases(request());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().joined(), "No test package is currently available.");
  EXPECT_EQ(load_catalog_trust_for_test(), 61u);
}

}  // namespace
}  // namespace vd::runtime
