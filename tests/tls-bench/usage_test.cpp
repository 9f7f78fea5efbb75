/*
 * Tests the usage counts from three sides: the exact text of each request, the label that stands
 * for a build, and the delivery of events over HTTPS. The text and label tests call plain
 * functions and need no network. The delivery tests start a reporter, wrap it in an
 * `OperationUsage`, feed that with milestones, and compare what a local server received. Sending
 * goes on after the reporter is dropped, so they wait for requests to arrive before judging them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "catalog/usage.hpp"
#include "tls_bench.hpp"

namespace vd::runtime {
namespace {

using vd::testing::HttpsServer;
using vd::testing::ScriptedResponse;
using vd::testing::TestCertificates;

// Bodies are compared as text, so key order and spacing count as well as the values.
// `SlotSwitched` is given the build "x", yet its expected body has no `build` key: for that event
// the label is dropped.
TEST(UsageCounts, BodiesAreExact) {
  struct Case {
    UsageEvent event;
    std::optional<std::string> build;
    const char* body;
  } cases[] = {
      {UsageEvent::InstallationStarted, "ferrari-0564b07", R"({"schema":1,"event":"installation_started","build":"ferrari-0564b07"})"},
      {UsageEvent::InstallationSucceeded, "other", R"({"schema":1,"event":"installation_succeeded","build":"other"})"},
      {UsageEvent::InstallationFailed, "other", R"({"schema":1,"event":"installation_failed","build":"other"})"},
      {UsageEvent::BuildDownloaded, "x", R"({"schema":1,"event":"build_downloaded","build":"x"})"},
      {UsageEvent::BuildInstalled, "x", R"({"schema":1,"event":"build_installed","build":"x"})"},
      {UsageEvent::SlotSwitched, "x", R"({"schema":1,"event":"slot_switched"})"},
      {UsageEvent::AndroidLaunched, std::nullopt, R"({"schema":1,"event":"android_launched"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_request_body(c.event, c.build), c.body);
}

TEST(UsageCounts, BuildLabelsComeOnlyFromTheCompiledTable) {
  EXPECT_EQ(usage_build_label_for("android13-vrdn-2026-09-paper-pro-0564b07"), "ferrari-0564b07");
  EXPECT_EQ(usage_build_label_for("android13-vrdn-2026-11-paper-pro-move-3.29.1.0-0d0aa2c"), "chiappa-3-29-1-0-0d0aa2c");
  EXPECT_EQ(usage_build_label_for("android13-vrdn-public-test-2026-09-paper-pro-move-9fa6bea"), "chiappa-9fa6bea");
  EXPECT_EQ(usage_build_label_for("android13-vrdn-2027-01-paper-pro-1234567"), "other");
  EXPECT_EQ(usage_build_label_for(std::nullopt), "other");
}

// The certificates are made once for the suite and shared, while each test gets its own server.
// `SetUpTestSuite` runs before the first fixture object is built, which `server_` relies on when
// it dereferences `certificates_`.
class UsageReporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new TestCertificates(TestCertificates::generate({"127.0.0.1"})); }
  static void TearDownTestSuite() { delete certificates_; }
  HttpsClientSeams seams() {
    HttpsClientSeams s;
    // Makes the client trust the authority that issued the test server's certificate.
    s.root_certificates_pem = certificates_->ca_pem;
    return s;
  }
  std::string endpoint() { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/usage"; }
  // Waits until the server has seen `count` requests (bounded).
  std::vector<std::string> posted(std::size_t count) {
    // On timeout the bodies seen so far are returned, so callers must check the count themselves.
    // A count of 0 returns without waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.requests().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> bodies;
    for (const auto& r : server_.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
      bodies.push_back(r.body);
    }
    return bodies;
  }
  static TestCertificates* certificates_;
  HttpsServer server_{*certificates_};
};
TestCertificates* UsageReporterTest::certificates_ = nullptr;

// The first row turns ten milestones into six events: the repeated 0 and 1 count once, and the 2
// after 1 adds no failure. The last row shows that 6 and 7 are counted without a start.
TEST_F(UsageReporterTest, MilestonesBecomeEachEventAtMostOnce) {
  server_.route("/usage", ScriptedResponse{.status = 204, .reason = "No Content"});
  struct Case {
    std::vector<std::uint8_t> milestones;
    std::vector<std::string> events;
  } cases[] = {
      {{0, 0, 3, 4, 5, 6, 7, 1, 1, 2}, {"installation_started", "build_downloaded", "build_installed", "slot_switched",
                                        "android_launched", "installation_succeeded"}},
      {{2, 1, 4, 5}, {}},                                       // nothing before the start
      {{0, 4, 2, 2}, {"installation_started", "installation_failed"}},  // cached artifacts: no download count
      {{6, 7, 6}, {"slot_switched", "android_launched"}},
  };
  for (const Case& c : cases) {
    // The server outlives the cases, so requests of the previous case must go first. The
    // `OperationUsage` is new for each case, and its memory of sent events starts empty.
    server_.clear_requests();
    {
      OperationUsage usage = usage_build_label(start_usage_reporter(endpoint(), seams()), std::nullopt);
      for (std::uint8_t m : c.milestones) usage.record_milestone(static_cast<OperationMilestone>(m));
    }  // the reporter goes: the sender still delivers what was queued
    auto bodies = posted(c.events.size());
    // The first wait ends as soon as enough requests are in, so a surplus one could still be on
    // its way. The pause and the second read catch it, above all in the row that expects nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bodies = posted(c.events.size());
    ASSERT_EQ(bodies.size(), c.events.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      UsageEvent event{};
      // Finds the event by its name, so that the expected body comes from the same function whose
      // text `BodiesAreExact` pins down.
      for (std::uint8_t e = 0; e < 7; ++e) {
        if (usage_event_name(static_cast<UsageEvent>(e)) == c.events[i]) event = static_cast<UsageEvent>(e);
      }
      EXPECT_EQ(bodies[i], usage_request_body(event, "other"));
    }
  }
}

// Without an endpoint there is no reporter, and a null reporter must be accepted both for direct
// queueing and for recording milestones.
TEST_F(UsageReporterTest, NoEndpointSendsNothing) {
  auto reporter = start_usage_reporter(std::nullopt, seams());
  EXPECT_EQ(reporter, nullptr);
  queue_usage_event(reporter, UsageEvent::InstallationStarted, "other");
  OperationUsage usage = usage_build_label(reporter, std::nullopt);
  usage.record_milestone(OperationMilestone::InstallationStarted);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(server_.requests().empty());
}

TEST(UsageCountsDownEndpoint, NeverDelayNorFailTheOperation) {
  vd::testing::SilentServer silent;
  HttpsClientSeams seams;
  auto start = std::chrono::steady_clock::now();
  {
    OperationUsage usage = usage_build_label(
        start_usage_reporter("https://127.0.0.1:" + std::to_string(silent.port()) + "/usage", seams),
        "android13-vrdn-2026-09-paper-pro-0564b07");
    // Makes 160 calls in all; the rounds after the first repeat milestones already recorded.
    for (int round = 0; round < 20; ++round)
      for (std::uint8_t m = 0; m < 8; ++m) usage.record_milestone(static_cast<OperationMilestone>(m));
    for (int i = 0; i < 100; ++i) queue_usage_event(nullptr, UsageEvent::SlotSwitched, std::nullopt);
  }
  // Queueing and dropping the reporter never wait for the stuck sender.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vd::runtime
