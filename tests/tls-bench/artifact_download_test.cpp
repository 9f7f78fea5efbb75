/*
 * Runs download_artifact end to end against a scripted TLS server on the local machine and checks
 * the file left on disk, the requests the server recorded, the diagnostic log and the progress
 * steps. A test scripts the answers for the release path, may plant a partial or cached file, then
 * calls download(), which builds a fresh client whose connections are steered to that server.
 * State lives in the fixture: the server's request list, the log and the sink grow across several
 * downloads within one test, so loops clear the requests and the downloads folder where an earlier
 * round would distort the next. Timing, proxy settings and retry delays are read when download()
 * is called, so they have to be set before it.
 */
#include "execution/artifact_download.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "host/digest.hpp"
#include "test_support.hpp"
#include "tls_bench.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vd::testing::HttpsServer;
using vd::testing::ScriptedResponse;
using vd::testing::TempDir;
using vd::testing::TestCertificates;

constexpr char kRelease[] = "https://github.com/verdane/android/releases/download/v1/payload.tar";
constexpr char kAssetHost[] = "release-assets.githubusercontent.com";

class RecordingSink : public ProgressSink {
 public:
  // Steps and milestones share one mutex, so the sink tolerates calls from more than one thread.
  // The tests read the vectors without the lock, which is sound because they do so after
  // download_artifact has returned.
  void emit_progress_step(ProgressStep step) override {
    std::lock_guard<std::mutex> lock(mutex_);
    steps.push_back(std::move(step));
  }
  void record_operation_milestone(OperationMilestone milestone) override {
    std::lock_guard<std::mutex> lock(mutex_);
    milestones.push_back(milestone);
  }
  std::vector<ProgressStep> steps;
  std::vector<OperationMilestone> milestones;

 private:
  std::mutex mutex_;
};

// The same size and seed give the same bytes in every run, so a failure can be repeated. Tests use
// different seeds, which keeps an old and a new body of equal length distinguishable by digest
// alone.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  // One 32-bit draw is spent per byte and the cast keeps its low eight bits.
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

class ArtifactDownloadTest : public ::testing::Test {
 protected:
  // Certificates are generated once for the whole suite because the fixture's server needs them in
  // its member initialiser, before SetUp runs. The names cover each host that seams() redirects,
  // so name checking passes although the connection ends at 127.0.0.1.
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(
        TestCertificates::generate({"github.com", kAssetHost, "example.org", "127.0.0.1"}));
  }
  static void TearDownTestSuite() { delete certificates_; }

  // A log that cannot be opened is a fatal failure here, so the test body is skipped rather than
  // run without a logger. The downloads folder is named but not created; the tests that plant
  // files create it themselves.
  void SetUp() override {
    auto log = open_diagnostic_log(dir_ / "logs", "verdane-installer");
    ASSERT_TRUE(log.ok()) << log.error().joined();
    context_.logger = *log;
    context_.cancel = OperationCancelToken();
    context_.downloads_folder = dir_ / "downloads";
  }

  // Builds the client's view of the outside world: which CA it trusts, which environment variables
  // it sees and where host names lead. The environment map is copied into the lambda, so a change
  // to environment_ after this call has no effect on the client.
  HttpsClientSeams seams(const std::string& ca) const {
    HttpsClientSeams s;
    s.root_certificates_pem = ca;
    s.environment = [env = environment_](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    if (!environment_.empty()) return s;  // the proxy finds the bench
    const std::string port = std::to_string(server_.port());
    for (const char* host : {"github.com", kAssetHost, "example.org"})
      s.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + port);
    return s;
  }

  // Makes a new client for each call, so no connection or setting carries over from an earlier
  // download in the same test. An empty ca stands for the suite's own CA, and absent limits leave
  // the client's defaults in place.
  Result<fs::path> download(const std::string& body_digest, std::uint64_t size,
                            std::optional<TransferLimits> limits = std::nullopt,
                            const std::string& url = kRelease, std::string ca = "") {
    auto client = create_artifact_client(seams(ca.empty() ? certificates_->ca_pem : ca));
    EXPECT_TRUE(client.ok());
    if (limits) client->set_limits(*limits);
    return download_artifact(context_, reporter_, url, body_digest, size, *client, base_, cap_);
  }

  // (event, fields) of the download's own events, in order.
  std::vector<std::string> events(const std::string& prefix = "download_") const {
    std::vector<std::string> out;
    // The log is read from its start on each call, so the result covers all downloads the test has
    // made so far. Tests that loop therefore compare the last event or expect that none was ever
    // written.
    for (const std::string& line : vd::testing::read_lines(context_.logger->current_log_path())) {
      auto value = json::Sorted::parse(line);
      std::string event = value["event"].get<std::string>();
      // The fields are dumped with their keys in alphabetical order, which is why the expected
      // strings below list attempt before declared_bytes and so on.
      if (event.rfind(prefix, 0) == 0) out.push_back(event + " " + value["fields"].dump());
    }
    return out;
  }
  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& e : events(name)) {
      // The space after the name makes the match exact: asking for download_cache would not return
      // download_cache_hit, although events() lets it through as a prefix. The name and the space
      // are then cut off, leaving the JSON fields.
      if (e.rfind(name + " ", 0) == 0) out.push_back(e.substr(name.size() + 1));
    }
    return out;
  }

  // The file name is the last segment of kRelease. The partial file sits beside it with a suffix,
  // so both have to follow if the release address changes.
  fs::path cache() const { return context_.downloads_folder / "payload.tar"; }
  fs::path partial() const { return context_.downloads_folder / "payload.tar.partial"; }
  void write_partial(const std::string& bytes) {
    fs::create_directories(context_.downloads_folder);
    vd::testing::write_file(partial(), bytes);
  }
  // Gives one entry per recorded request, with "-" where the header was not sent. Absent headers
  // keep their place, so the position in the list is the number of the request. Names are passed
  // in lower case, as the server stores them.
  std::vector<std::string> header_values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      auto it = request.headers.find(name);
      out.push_back(it == request.headers.end() ? "-" : it->second);
    }
    return out;
  }

  static TestCertificates* certificates_;
  // Dereferences the static pointer while the fixture is being constructed, which works because
  // SetUpTestSuite has run before the first fixture exists.
  HttpsServer server_{*certificates_};
  TempDir dir_;
  ExecutionContext context_;
  // Declared before reporter_, which is constructed with it; members are initialised in
  // declaration order and destroyed in reverse.
  RecordingSink sink_;
  StepProgressReporter reporter_{"Download payload", sink_, 0, 1, 0, 100, 100};
  // The first retry delay and its upper bound. They are small so that retries cost milliseconds:
  // doubling from 10 gives 10, 20, 40, 80 and then 150 in place of 160.
  milliseconds base_{10};
  milliseconds cap_{150};
  // Empty means a direct connection through connect_to. Any entry switches seams() to the proxy
  // route, so a test that sets an unrelated variable would lose its way to the server.
  std::map<std::string, std::string> environment_;
};
TestCertificates* ArtifactDownloadTest::certificates_ = nullptr;

// An answer that obeys a Range header, so a resumed request receives just the missing tail.
// Without headers it carries no ETag or Last-Modified, and the resumed request then has nothing to
// put in If-Range.
ScriptedResponse ranged(const std::string& body,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  return ScriptedResponse{.headers = std::move(headers), .body = body, .honour_ranges = true};
}
// Built on ranged() so that a drop in a later answer also starts from the resumed offset rather
// than from the beginning of the body.
ScriptedResponse dropped(const std::string& body, std::size_t after,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r = ranged(body, std::move(headers));
  r.drop_after_body_bytes = after;
  return r;
}
// The small body is there so that an error answer has content to discard; no test expects to find
// it in a file or a message.
ScriptedResponse status(int code, const char* reason) {
  return ScriptedResponse{.status = code, .reason = reason, .body = "busy"};
}

TEST_F(ArtifactDownloadTest, ABodyDroppedAtSeveralPointsResumesToTheSignedDigest) {
  const std::string body = random_bytes(700000, 1);
  const std::vector<std::pair<std::string, std::string>> tag = {{"ETag", "\"v1\""}};
  // Each drop counts from where that answer starts: 100000, then 250000, then 250001.
  server_.route_sequence("/verdane/android/releases/download/v1/payload.tar",
                         {dropped(body, 100000, tag), dropped(body, 150000, tag),
                          dropped(body, 1, tag), ranged(body, tag)});
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_EQ(*path, cache());
  EXPECT_EQ(vd::testing::read_file(cache()), body);
  EXPECT_FALSE(fs::exists(partial()));
  // The offsets add up over the answers: 0 + 100000, then + 150000, then + 1. The last one shows
  // that even a single received byte is kept and not asked for again.
  EXPECT_EQ(header_values("range"),
            (std::vector<std::string>{"-", "bytes=100000-", "bytes=250000-", "bytes=250001-"}));
  // The first request has no tag to send. From then on the ETag of the earlier answer guards the
  // resume, so a replaced file would come back whole instead of as a tail of different content.
  EXPECT_EQ(header_values("if-range"),
            (std::vector<std::string>{"-", "\"v1\"", "\"v1\"", "\"v1\""}));
  EXPECT_EQ(header_values("accept-encoding"), std::vector<std::string>(4, "identity"));
  EXPECT_EQ(header_values("user-agent"), std::vector<std::string>(4, "verdane-installer"));
  auto retries = events_named("download_retry_scheduled");
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(
      retries[0],
      R"({"attempt":1,"declared_bytes":700000,"delay_ms":10,"downloaded_bytes":100000,"reason":"body_error"})");
  // One recovery is logged for each interruption, at the offset where the new answer took over, so
  // the three entries match the three resumed ranges.
  EXPECT_EQ(
      events_named("download_connection_recovered"),
      (std::vector<std::string>{R"({"resumed_at_bytes":100000})", R"({"resumed_at_bytes":250000})",
                                R"({"resumed_at_bytes":250001})"}));
  EXPECT_EQ(sink_.milestones, std::vector<OperationMilestone>{OperationMilestone::ArtifactFetched});
  const ProgressStep& last = sink_.steps.back();
  // The verifying text shows whole megabytes rounded down, so 700000 bytes read as 0. The resuming
  // and retrying texts use one decimal instead.
  EXPECT_EQ(last.detail, "verifying download: 0 of 0 MB");
  EXPECT_EQ(last.fraction, 1.0);
}

// This route has no range support, so it answers the resume request with status 200 and all 300000
// bytes. Appending those to the 40000 bytes on disk would give 340000, so the partial content has
// to be dropped before writing begins.
TEST_F(ArtifactDownloadTest, AServerThatIgnoresRangesRestartsAndLogsTheDiscardedBytes) {
  const std::string body = random_bytes(300000, 2);
  write_partial(body.substr(0, 40000));
  server_.route("/verdane/android/releases/download/v1/payload.tar",
                ScriptedResponse{.body = body});
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_EQ(vd::testing::read_file(cache()), body);
  EXPECT_EQ(header_values("range"), std::vector<std::string>{"bytes=40000-"});
  // A partial file found on disk at the start brings no validator with it, so the range is
  // requested without If-Range. The digest check at the end is what catches a stale beginning.
  EXPECT_EQ(header_values("if-range"), std::vector<std::string>{"-"});
  // Comparing the full event list also proves that the restart is not booked as a retry: no delay
  // was scheduled and no attempt was counted.
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(download_partial_found {"declared_bytes":300000,"downloaded_bytes":40000})",
          R"(download_resume_restarted {"discarded_bytes":40000,"reason":"range_ignored"})"}));
  // The figures are rounded to one decimal: 40000 bytes become 0.0 and 300000 bytes become 0.3.
  EXPECT_EQ(sink_.steps.front().detail, "resuming a previous download at 0.0 of 0.3 MB");
}

// Old and new bodies have the same length on purpose. Joining 120000 old bytes to the 180000 new
// ones from the 206 would pass a size check and fail only at the digest, so the changed tag has to
// be noticed first.
TEST_F(ArtifactDownloadTest, APublishedFileThatChangesRestartsFromZero) {
  const std::string old_body = random_bytes(300000, 3);
  const std::string new_body = random_bytes(300000, 4);
  const std::string path_name = "/verdane/android/releases/download/v1/payload.tar";
  struct Case {
    const char* what;
    std::vector<ScriptedResponse> answers;
    const char* restart;
  } cases[] = {
      // An honest server sees the If-Range tag differ and sends the whole new file.
      {"if-range honoured",
       {dropped(old_body, 120000, {{"ETag", "\"v1\""}}), ranged(new_body, {{"ETag", "\"v2\""}})},
       R"(download_resume_restarted {"discarded_bytes":120000,"reason":"range_ignored"})"},
      // A server that resumes anyway under another tag is not trusted.
      {"206 under another tag",
       {dropped(old_body, 120000, {{"ETag", "\"v1\""}}),
        ScriptedResponse{
            .status = 206,
            .reason = "Partial Content",
            .headers = {{"ETag", "\"v2\""}, {"Content-Range", "bytes 120000-299999/300000"}},
            .body = new_body.substr(120000)},
        ranged(new_body, {{"ETag", "\"v2\""}})},
       R"(download_resume_restarted {"reason":"validator_changed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left a verified new_body in the cache. Kept, it would satisfy this
    // download without a request and the scripted answers would go unused.
    fs::remove_all(context_.downloads_folder);
    server_.clear_requests();
    server_.route_sequence(path_name, c.answers);
    auto path = download(sha256_hex(new_body), new_body.size());
    ASSERT_TRUE(path.ok()) << path.error().joined();
    EXPECT_EQ(vd::testing::read_file(cache()), new_body);
    auto restarts = events("download_resume_restarted");
    ASSERT_FALSE(restarts.empty());
    // The log still holds the first case's restart when the second case is checked, so the newest
    // entry is the one compared.
    EXPECT_EQ(restarts.back(), c.restart);
    // Index 1 is the request that follows the dropped answer, the first one that has a tag to
    // send. In the second case a third request comes after it.
    EXPECT_EQ(header_values("if-range")[1], "\"v1\"");
  }
}

// HTTP allows a strong validator only in If-Range, since a weak tag does not promise identical
// bytes. With a weak ETag the client falls back to Last-Modified, and with neither usable it sends
// the range alone. In both cases the download still resumes at 50000 and leaves the proof to the
// digest.
TEST_F(ArtifactDownloadTest, AWeakTagIsNeverAValidator) {
  const std::string body = random_bytes(200000, 5);
  const std::string modified = "Tue, 15 Nov 1994 08:12:31 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* if_range;
  } cases[] = {
      {{{"ETag", "W/\"w1\""}, {"Last-Modified", modified}}, "Tue, 15 Nov 1994 08:12:31 GMT"},
      {{{"ETag", "W/\"w1\""}}, "-"},
  };
  for (const Case& c : cases) {
    fs::remove_all(context_.downloads_folder);
    server_.clear_requests();
    server_.route_sequence("/verdane/android/releases/download/v1/payload.tar",
                           {dropped(body, 50000, c.headers), ranged(body, c.headers)});
    auto path = download(sha256_hex(body), body.size());
    ASSERT_TRUE(path.ok()) << path.error().joined();
    EXPECT_EQ(header_values("if-range"), (std::vector<std::string>{"-", c.if_range}));
    EXPECT_EQ(header_values("range"), (std::vector<std::string>{"-", "bytes=50000-"}));
  }
}

// Status 416 means two different things here. Without a Range header it is an ordinary client
// error and ends the download; after a resume request it says the local offset is wrong, so the
// partial file is given up and a plain request follows without a delay.
TEST_F(ArtifactDownloadTest, RangeNotSatisfiable) {
  const std::string body = random_bytes(100000, 6);
  const std::string name = "/verdane/android/releases/download/v1/payload.tar";
  // At byte 0 no range was asked for: final, without the address.
  server_.route(name, status(416, "Range Not Satisfiable"));
  auto failed = download(sha256_hex(body), body.size());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().joined(), "HTTP status client error (416 Range Not Satisfiable)");
  EXPECT_TRUE(events_named("download_retry_scheduled").empty());

  // Past byte 0 the partial file is emptied and the download starts over at once.
  server_.clear_requests();
  write_partial(body.substr(0, 1000));
  server_.route_sequence(name,
                         {status(416, "Range Not Satisfiable"), ScriptedResponse{.body = body}});
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_EQ(vd::testing::read_file(cache()), body);
  EXPECT_EQ(header_values("range"), (std::vector<std::string>{"bytes=1000-", "-"}));
  EXPECT_EQ(events_named("download_resume_restarted"),
            std::vector<std::string>{R"({"reason":"range_not_satisfiable"})"});
  // The log covers the whole test, so this holds for the failed download above as well as for the
  // restart.
  EXPECT_TRUE(events_named("download_retry_scheduled").empty());

  // The bench's own 416: the server's copy is now shorter than the partial file.
  fs::remove(cache());
  server_.clear_requests();
  write_partial(body.substr(0, 1000));
  server_.route_sequence(name, {ranged(body.substr(0, 500)), ScriptedResponse{.body = body}});
  path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_EQ(header_values("range"), (std::vector<std::string>{"bytes=1000-", "-"}));
}

// Covers failures that end the download without a retry. What happens to the partial file depends
// on when the fault shows: an answer refused on its status or declared length has written nothing
// and leaves the file, while bytes that prove too many or wrong take it with them.
TEST_F(ArtifactDownloadTest, SizeAndDigestFailuresDeleteThePartialFile) {
  const std::string body = random_bytes(100000, 7);
  const std::string name = "/verdane/android/releases/download/v1/payload.tar";
  struct Case {
    const char* what;
    ScriptedResponse answer;
    std::string digest;
    std::uint64_t size;
    std::string error;
    // True where the answer is refused before its body is stored. With a signed size of 100000, a
    // declared 100001 is refused from the header, whereas the undeclared 100001 bytes are noticed
    // only as they arrive.
    bool partial_kept;
  } cases[] = {
      {"one byte over, length undeclared",
       ScriptedResponse{.body = body + "x", .declare_length = false}, sha256_hex(body), body.size(),
       "the download exceeded its declared 100000 byte size", false},
      {"declared length over the signed size", ScriptedResponse{.body = body + "x"},
       sha256_hex(body), body.size(), "the download response exceeds its signed size", true},
      {"digest mismatch", ScriptedResponse{.body = body}, sha256_hex("other"), body.size(),
       "the download was corrupted or tampered with (digest mismatch)", false},
      {"302 elsewhere",
       ScriptedResponse{.status = 302,
                        .reason = "Found",
                        .headers = {{"Location", "https://example.org/payload.tar"}}},
       sha256_hex(body), body.size(), "the download server returned unexpected HTTP 302 Found",
       true},
      {"404", status(404, "Not Found"), sha256_hex(body), body.size(),
       "HTTP status client error (404 Not Found)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear_requests();
    server_.route(name, c.answer);
    // Planting an empty file makes the later check meaningful: the file exists before each case,
    // so its absence afterwards means the download deleted it. Being empty, it does not turn the
    // request into a resume.
    write_partial("");
    auto path = download(c.digest, c.size);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().joined(), c.error);
    EXPECT_EQ(fs::exists(partial()), c.partial_kept);
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_TRUE(events_named("download_retry_scheduled").empty());
  }
  // The redirect was handed back, not followed.
  for (const auto& request : server_.requests())
    EXPECT_NE(request.headers.at("host"), "example.org");
}

// The first answer points to another host, and the client is expected to ask there once. The route
// for the asset store is registered without the query, yet the recorded target keeps it, so the
// signature in the address is shown to arrive unchanged.
TEST_F(ArtifactDownloadTest, TheOneRedirectToTheAssetStoreIsFollowedWithoutAReferer) {
  const std::string body = random_bytes(50000, 8);
  server_.route("/verdane/android/releases/download/v1/payload.tar",
                ScriptedResponse{
                    .status = 302,
                    .reason = "Found",
                    .headers = {{"Location", std::string("https://") + kAssetHost +
                                                 "/github-production-release-asset/1/2?sig=s"}}});
  server_.route("/github-production-release-asset/1/2", ScriptedResponse{.body = body}, kAssetHost);
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  // The local name comes from the release address that was asked for; the redirect target ends in
  // 2, and naming the file after it would break later cache lookups.
  EXPECT_EQ(*path, cache());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/github-production-release-asset/1/2?sig=s");
  // A Referer would hand the release address to the second host.
  EXPECT_FALSE(requests[1].headers.contains("referer"));
}

// The server sends 150000 bytes and then stays silent for 20 seconds with the connection open. The
// 700 ms read limit has to end that wait, and the bytes already received must survive it.
TEST_F(ArtifactDownloadTest, ASilentBodyHitsTheReadLimitAndResumes) {
  const std::string body = random_bytes(400000, 9);
  ScriptedResponse silent = ranged(body, {{"ETag", "\"s\""}});
  silent.stall_after_body_bytes = 150000;
  silent.stall = std::chrono::seconds(20);
  server_.route_sequence("/verdane/android/releases/download/v1/payload.tar",
                         {silent, ranged(body, {{"ETag", "\"s\""}})});
  auto started = std::chrono::steady_clock::now();
  auto path =
      download(sha256_hex(body), body.size(),
               TransferLimits{.connect = std::chrono::seconds(15), .read = milliseconds(700)});
  ASSERT_TRUE(path.ok()) << path.error().joined();
  // Well below the 20 second stall, so the test cannot pass by waiting until the server gives up,
  // and well above 700 ms, so a slow machine does not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(header_values("range"), (std::vector<std::string>{"-", "bytes=150000-"}));
  auto retries = events_named("download_retry_scheduled");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_NE(retries[0].find(R"("downloaded_bytes":150000,"reason":"body_error")"),
            std::string::npos);
}

// Here the silence comes before the status line, so there is no answer to resume from. The retry
// is logged as request_error, unlike the body_error of a transfer that breaks off after its
// headers.
TEST_F(ArtifactDownloadTest, ASilentServerHitsTheReadLimitBeforeItsAnswerAndIsAskedAgain) {
  const std::string body = random_bytes(50000, 14);
  server_.route_sequence(
      "/verdane/android/releases/download/v1/payload.tar",
      {ScriptedResponse{
           .body = body, .stall_before_headers = true, .stall = std::chrono::seconds(20)},
       ScriptedResponse{.body = body}});
  auto started = std::chrono::steady_clock::now();
  auto path =
      download(sha256_hex(body), body.size(),
               TransferLimits{.connect = std::chrono::seconds(15), .read = milliseconds(700)});
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto retries = events_named("download_retry_scheduled");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_NE(retries[0].find(R"("reason":"request_error")"), std::string::npos);
}

TEST_F(ArtifactDownloadTest, TheProxyFromTheEnvironmentCarriesTheDownload) {
  const std::string body = random_bytes(80000, 15);
  server_.route("/verdane/android/releases/download/v1/payload.tar",
                ScriptedResponse{.body = body});
  vd::testing::ConnectProxy proxy(server_.port());
  // Has to be set before download(), which copies the map. It also turns off the connect_to
  // entries, so the proxy is the one way to reach the server.
  environment_ = {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}};
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  // The tunnel is requested for the public host and port, which shows that the client left the
  // name to the proxy; the proxy was given the local server's port and connects there.
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"github.com:443"});
  EXPECT_EQ(vd::testing::read_file(cache()), body);
}

// Five busy answers push the delay to its cap. The sixth answer stores 20000 bytes before it
// drops, which starts the count again at attempt 1 with 10 ms; the busy answer after that is
// attempt 2 with 20 ms, and the last answer delivers the remaining 80000 bytes.
TEST_F(ArtifactDownloadTest, DelaysDoubleToTheCapAndResetAfterAWrittenPiece) {
  const std::string body = random_bytes(100000, 10);
  auto busy = status(503, "Service Unavailable");
  server_.route_sequence("/verdane/android/releases/download/v1/payload.tar",
                         {busy, busy, busy, busy, busy, dropped(body, 20000), busy, ranged(body)});
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  std::vector<std::string> seen;
  for (const std::string& e : events_named("download_retry_scheduled")) {
    auto value = json::Sorted::parse(e);
    seen.push_back(std::to_string(value["attempt"].get<int>()) + "/" +
                   std::to_string(value["delay_ms"].get<int>()) + "/" +
                   value["reason"].get<std::string>());
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"1/10/temporary_http_status", "2/20/temporary_http_status",
                                      "3/40/temporary_http_status", "4/80/temporary_http_status",
                                      "5/150/temporary_http_status", "1/10/body_error",
                                      "2/20/temporary_http_status"}));
  // A recovery is logged when an answer finally brings data, not for each busy reply. The first
  // run of failures had stored nothing, so it resumes at 0, and the second resumes at 20000.
  EXPECT_EQ(
      events_named("download_connection_recovered"),
      (std::vector<std::string>{R"({"resumed_at_bytes":0})", R"({"resumed_at_bytes":20000})"}));
  bool waiting_text = false, retained_text = false;
  for (const ProgressStep& step : sink_.steps) {
    if (step.detail ==
        "internet connection interrupted at 0.0 of 0.1 MB; retrying automatically in a moment") {
      waiting_text = true;
      // Nothing is arriving during the wait, so the rate must read zero instead of keeping the
      // last measured speed.
      EXPECT_EQ(step.bytes_per_second, 0u);
    }
    if (step.detail == "reconnecting; 0.0 of 0.1 MB is safely retained") retained_text = true;
  }
  EXPECT_TRUE(waiting_text);
  EXPECT_TRUE(retained_text);
}

// The second answer has status 200 but no bytes and no declared length, so the HTTP client sees a
// normal end and the downloader has to notice the missing 30000 bytes itself. Good headers alone
// do not restart the attempt count; only stored data does, hence attempt 2.
TEST_F(ArtifactDownloadTest, AnEmptyEarlyEndAfterABusyAnswerCountsAsTheSecondAttempt) {
  const std::string body = random_bytes(30000, 17);
  server_.route_sequence(
      "/verdane/android/releases/download/v1/payload.tar",
      {status(503, "Service Unavailable"), ScriptedResponse{.body = "", .declare_length = false},
       ScriptedResponse{.body = body}});
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  std::vector<std::string> seen;
  for (const std::string& e : events_named("download_retry_scheduled")) {
    auto value = json::Sorted::parse(e);
    seen.push_back(std::to_string(value["attempt"].get<int>()) + "/" +
                   value["reason"].get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1/temporary_http_status", "2/early_eof"}));
}

// A download can be waiting in three places: between retries, inside a body and before the
// headers. Cancelling must end each of them promptly with the same text, and the partial file goes
// too, including the ten bytes that were there beforehand.
TEST_F(ArtifactDownloadTest, CancellingEndsEveryWaitAtOnceAndDeletesThePartialFile) {
  const std::string body = random_bytes(200000, 11);
  ScriptedResponse stalled = ranged(body);
  stalled.stall_after_body_bytes = 60000;
  stalled.stall = std::chrono::seconds(20);
  struct Case {
    const char* what;
    ScriptedResponse answer;
  } cases[] = {
      {"retry wait", status(503, "Service Unavailable")},
      {"stalled body", stalled},
      {"stalled head",
       ScriptedResponse{
           .body = body, .stall_before_headers = true, .stall = std::chrono::seconds(20)}},
  };
  // With the usual 10 ms delay the retry case would keep sending requests. Twenty seconds makes it
  // sit in the wait when the cancel arrives.
  base_ = std::chrono::seconds(20);
  cap_ = std::chrono::seconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one token, and the previous one left it cancelled; without the reset the
    // next download would stop before reaching its wait.
    context_.cancel->reset();
    write_partial(body.substr(0, 10));
    server_.route("/verdane/android/releases/download/v1/payload.tar", c.answer);
    // The thread holds a copy of the token, and cancelling the copy reaches the download because
    // copies share their state. The 400 ms give the download time to get into the wait. The
    // jthread joins at the end of the iteration, even when an assertion returns early, so it
    // cannot cancel a later case.
    std::jthread closer([token = *context_.cancel] {
      std::this_thread::sleep_for(milliseconds(400));
      token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto path = download(sha256_hex(body), body.size());
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().joined(), kCancelledText);
    // Leaves about 1100 ms after the cancel, far less than any of the 20 second waits.
    EXPECT_LT(took, milliseconds(1500));
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(ArtifactDownloadTest, ABadCertificateFailsAtOnceWithItsText) {
  server_.route("/verdane/android/releases/download/v1/payload.tar", ScriptedResponse{.body = "x"});
  // The client trusts a freshly generated CA that did not sign the server's certificate, so the
  // handshake fails although the host name is right.
  auto path = download(sha256_hex("x"), 1, std::nullopt, kRelease,
                       TestCertificates::generate({"github.com"}).ca_pem);
  ASSERT_FALSE(path.ok());
  // This is libcurl's own text for a failed peer check. It has to reach the user, but without the
  // download address, which the next check looks for.
  EXPECT_NE(path.error().joined().find("SSL peer certificate or SSH remote key was not OK"),
            std::string::npos)
      << path.error().joined();
  EXPECT_EQ(path.error().joined().find("github.com/verdane"), std::string::npos);
  EXPECT_TRUE(events_named("download_retry_scheduled").empty());
}

// First a good copy makes the network unnecessary. Then one extra byte makes it 100001 bytes long,
// and the copy is rejected and fetched again within the same call.
TEST_F(ArtifactDownloadTest, AVerifiedCachedCopyIsReusedAndAWrongOneReplaced) {
  const std::string body = random_bytes(100000, 12);
  server_.route("/verdane/android/releases/download/v1/payload.tar",
                ScriptedResponse{.body = body});
  fs::create_directories(context_.downloads_folder);
  vd::testing::write_file(cache(), body);
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(download_cache_candidate_found {"declared_bytes":100000})",
          R"(download_cache_hit {"declared_bytes":100000,"sha256_verified":true,"size_verified":true})"}));
  // The milestone stands for a fetch over the network, so a cache hit does not record it. The
  // single entry at the end of the test comes from the second download.
  EXPECT_TRUE(sink_.milestones.empty());

  vd::testing::write_file(cache(), body + "x");
  path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_EQ(vd::testing::read_file(cache()), body);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(
      events().back(),
      R"(download_cache_rejected {"declared_bytes":100000,"reason":"size_or_sha256_mismatch"})");
  EXPECT_EQ(sink_.milestones, std::vector<OperationMilestone>{OperationMilestone::ArtifactFetched});
}

// With all 5000 bytes present there is nothing left to ask for, and a range starting at the end
// would earn a 416. The file goes straight to verification: a matching digest turns it into the
// cached file, and a wrong one deletes it.
TEST_F(ArtifactDownloadTest, ACompletePartialFileIsVerifiedWithoutARequest) {
  const std::string body = random_bytes(5000, 13);
  write_partial(body);
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(sink_.milestones.empty());
  write_partial(body);
  // Leaves the new partial file as the sole candidate for the second download, so the digest error
  // comes from it.
  fs::remove(cache());
  path = download(sha256_hex("other"), body.size());
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().joined(), "the download was corrupted or tampered with (digest mismatch)");
  EXPECT_FALSE(fs::exists(partial()));
}

// The file has 5005 bytes against a signed 5000, so it cannot be a beginning of the right content.
// It is removed before the request, which is why there is no Range header and no event announcing
// a partial file.
TEST_F(ArtifactDownloadTest,
       APartialFileLongerThanTheSignedSizeIsDeletedAndTheDownloadStartsAtZero) {
  const std::string body = random_bytes(5000, 16);
  write_partial(body + "extra");
  server_.route("/verdane/android/releases/download/v1/payload.tar", ranged(body));
  auto path = download(sha256_hex(body), body.size());
  ASSERT_TRUE(path.ok()) << path.error().joined();
  EXPECT_EQ(header_values("range"), std::vector<std::string>{"-"});
  EXPECT_TRUE(events_named("download_partial_found").empty());
  EXPECT_EQ(vd::testing::read_file(cache()), body);
}

}  // namespace
}  // namespace vd::runtime
