// The connect operation and the facts reads against the simulated tablet at 10.11.99.1: refusals
// that must not reach the tablet, trust on first use and its checks, the log, and the facts each
// scenario shows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json.hpp"
#include "bench_facts.hpp"
#include "device/connect.hpp"
#include "device/read_facts.hpp"
#include "device/tablet_session.hpp"
#include "facts/device_facts.hpp"
#include "facts/device_identity.hpp"
#include "fault_server.hpp"
#include "host/diagnostics.hpp"
#include "host/digest.hpp"
#include "host/explainers.hpp"
#include "tablet_bench.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using bench_facts::expected_facts;
using bench_facts::file_text;
using bench_facts::trust_record;
using core::DeviceFacts;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

// The tests run connect_command and the facts reads against a live bench tablet and compare the
// outcome with the returned error or facts, the log of JSON lines and the trust record on disk.
// ConnectOnBench keeps log and record in one temporary folder, so successive connects in a test
// see each other's record. start() must come before request(), which takes the password and the
// logger from it. Several refusals are checked twice, once as the text for the user and once as
// the cause in the log. ReadFactsOnBench repeats the facts read for a list of scenarios, with
// expected_facts as the yardstick.
constexpr const char* kAddress = tablet_bench::kTabletAddress;
// A SHA-256 digest is 32 bytes, which take 43 characters in unpadded base64, so this has the form
// of a real fingerprint without being the bench's.
const std::string kOtherFingerprint = "SHA256:" + std::string(43, 'Q');

// A temporary folder with a random number in its name, removed together with its contents when the
// object goes.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("vd-connect-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the file anew at each call, so the result holds the events written up to that moment. The
// newline at the end of the file gives no extra empty line to parse.
std::vector<json::Sorted> log_lines(const DiagnosticLogger& logger) {
  std::vector<json::Sorted> lines;
  std::istringstream in(file_text(logger.current_log_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(json::Sorted::parse(line));
  return lines;
}

// Keeps order and repeats, which lets a test compare the whole course of a connect at once.
std::vector<std::string> event_names(const DiagnosticLogger& logger) {
  std::vector<std::string> names;
  for (const auto& line : log_lines(logger)) names.push_back(line["event"]);
  return names;
}

// The first event with the name wins; later ones with the same name are not reachable through
// this. An absent event gives nullopt, so tests assert the result before they dereference it.
std::optional<json::Sorted> event_fields(const DiagnosticLogger& logger, const std::string& name) {
  for (const auto& line : log_lines(logger)) {
    if (line["event"] == name) return line["fields"];
  }
  return std::nullopt;
}

class ConnectOnBench : public ::testing::Test {
 protected:
  // An assertion in here ends only this function, which is why the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE. It is called from the test body, after the root check, and not from
  // SetUp.
  void start(Scenario scenario = Scenario::paper_pro()) {
    auto bench = TabletBench::start(std::move(scenario));
    ASSERT_TRUE(bench.ok()) << bench.error().joined();
    bench_ = std::move(*bench);
    scope_.emplace(bench_->enter_client());
    ASSERT_TRUE(scope_->ok());
    auto logger = open_diagnostic_log(folder_.path() / "logs", "installer");
    ASSERT_TRUE(logger.ok()) << logger.error().joined();
    logger_ = *logger;
  }
  void TearDown() override {
    // The client scope is left before the bench it came from is stopped. bench_ is null when a
    // test ended before start() got that far.
    scope_.reset();
    if (bench_) {
      auto stopped = bench_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  // Without a password argument the bench's own is used; a given one is passed on unchanged, so a
  // test can send a wrong one.
  TabletConnectRequest request(bool acknowledged = true, std::string host = kAddress,
                               std::optional<std::string> password = std::nullopt) {
    TabletConnectRequest r;
    r.host = std::move(host);
    r.password = password ? *password : bench_->password();
    r.initial_risk_acknowledged = acknowledged;
    r.logger = logger_;
    r.trust_path = trust_path();
    r.options = ConnectOptions{};  // the keep-awake start has its own bench tests
    // Counts the calls and hands back a guard that holds work_state_ until its last owner lets go.
    // The mutex is not recursive: a test that connects again on the same thread must reset the
    // earlier guard first, or the second connect would wait for itself.
    r.lock_work_state = [this] {
      ++locks_;
      return std::make_shared<std::unique_lock<std::mutex>>(work_state_);
    };
    return r;
  }
  fs::path trust_path() const { return folder_.path() / "state" / "tablet-host-trust.json"; }
  // Hashes the raw identity file with its trailing newline, the same way expected_facts does, so
  // the two agree.
  std::string serial_hash() const {
    return sha256_hex(file_text(bench_->sys_dir() / "class/block/mmcblk0/device/cid"));
  }
  // The whole log, checked for the password without ever printing it.
  bool log_holds_password() const {
    return file_text(logger_.current_log_path()).find(bench_->password()) != std::string::npos;
  }

  // Declared first and so destroyed last, after the logger and the bench.
  Folder folder_;
  std::unique_ptr<TabletBench> bench_;
  std::optional<tablet_bench::ClientScope> scope_;
  DiagnosticLogger logger_;
  std::mutex work_state_;
  // Number of times a connect asked for the work state; it stays 0 when the request is refused up
  // front.
  int locks_ = 0;
};

TEST_F(ConnectOnBench, RefusalsThatNeverReachTheTablet) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string risk = "Accept the device risks and usage counts before connecting";
  const std::string usb =
      "This installer only connects through the tablet\u2019s direct USB address.";
  struct Case {
    bool acknowledged;
    std::string host;
    std::string text;
  } cases[] = {
      {false, kAddress, risk},
      {false, "127.0.0.1", risk},  // the risk box is looked at before the address
      {true, " 10.11.99.1", usb},
      {true, "10.11.99.01", usb},
      {true, "10.11.99.1 ", usb},
      {true, "127.0.0.1", usb},
      {true, "", usb},
  };
  for (const auto& c : cases) {
    auto result = connect_command(request(c.acknowledged, c.host));
    ASSERT_FALSE(result.ok()) << c.host;
    // Comparing the whole chain also proves that no further cause hangs behind the user's text.
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{c.text}) << c.host;
  }
  // These refusals come before the work state is asked for, so they cannot disturb a session in
  // use.
  EXPECT_EQ(locks_, 0);
  EXPECT_EQ(event_names(logger_), std::vector<std::string>{"session_started"});

  // A trust record for another address stops the connect before any connection is made.
  fs::create_directories(trust_path().parent_path());
  // Apart from the address the record is well formed, with the bench's real fingerprint and a hash
  // of 64 characters, so only the address can be the reason. The unnamed stream closes at the end
  // of the statement, so the file is complete before the connect reads it.
  std::ofstream(trust_path()) << "{\"schema\":1,\"host\":\"10.11.99.9\",\"fingerprint\":\""
                              << bench_->host_key_fingerprint() << "\",\"device_serial_hash\":\""
                              << std::string(64, 'a') << "\"}";
  auto bound_elsewhere = connect_command(request());
  ASSERT_FALSE(bound_elsewhere.ok());
  EXPECT_EQ(bound_elsewhere.error().message(),
            "The saved tablet identity could not be verified. Open the active log for details.");
  // The user gets a general text; the precise reason stands only in the log's error chain.
  auto read_failed = event_fields(logger_, "tablet_host_trust_read_failed");
  ASSERT_TRUE(read_failed);
  EXPECT_EQ((*read_failed)["error_chain"][0],
            "SSH trust is already bound to a different tablet address; forget it explicitly before "
            "connecting elsewhere");

  // Checked at the end, so it covers both the refused requests and the foreign trust record.
  EXPECT_FALSE(bench_->authentication_requested());
  EXPECT_FALSE(log_holds_password());
}

TEST_F(ConnectOnBench, FirstConnectRecordsTrustAndLaterOnesCheckIt) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = connect_command(request());
  ASSERT_TRUE(first.ok()) << first.error().joined();
  EXPECT_EQ(locks_, 1);
  EXPECT_TRUE(first->work_state_guard);  // still held for the shell's store
  // Releases the mutex, which the second connect further down has to take again.
  first->work_state_guard.reset();

  const DeviceFacts want = expected_facts(*bench_, Scenario::paper_pro());
  // Compared as JSON values, field by field; the answer below is compared as text and so also
  // fixes the order of its keys.
  EXPECT_EQ(core::device_facts_json_value(first->facts), core::device_facts_json_value(want));
  EXPECT_EQ(first->host_fingerprint, bench_->host_key_fingerprint());
  EXPECT_EQ(first->session.host_key_fingerprint, bench_->host_key_fingerprint());
  EXPECT_EQ(first->answer, "{\"facts\":" + core::device_facts_to_json(want) +
                               ",\"hostFingerprint\":\"" + bench_->host_key_fingerprint() + "\"}");
  const std::string recorded = file_text(trust_path());
  // Byte for byte, so a change in layout or key order of the trust file fails here.
  EXPECT_EQ(recorded, trust_record(bench_->host_key_fingerprint(), serial_hash()));

  // The session works and writes to the application's log.
  ASSERT_TRUE(first->session.diagnostics);
  auto echo = first->session.run_command("echo connected");
  ASSERT_TRUE(echo.ok()) << echo.error().joined();
  EXPECT_EQ(echo->stdout_text, "connected\n");

  // The first started and finished pair is the inventory read, the second the echo above. The list
  // has to be taken before the second connect, which adds its own events to the same log.
  EXPECT_EQ(event_names(logger_),
            (std::vector<std::string>{"session_started", "connection_started",
                                      "tablet_awake_inhibitor_active", "remote_command_started",
                                      "remote_command_finished", "inventory_received",
                                      "remote_command_started", "remote_command_finished"}));
  auto started = event_fields(logger_, "connection_started");
  // The fields are compared as a whole, so an added one, such as the address itself, would fail
  // the test.
  EXPECT_EQ(*started,
            json::Sorted::parse(R"({"authentication":"password","uses_default_host":true})"));
  auto received = event_fields(logger_, "inventory_received");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["model"], "reMarkable Ferrari");
  EXPECT_EQ((*received)["base_os"], want.os_version);
  EXPECT_EQ((*received)["running_slot"], "a");
  EXPECT_EQ((*received)["battery_percent"], want.battery_percent);
  EXPECT_EQ((*received)["home_free_bytes"], want.home_free_bytes);

  // A second connect pins the recorded key, checks the identity and leaves the record as it was.
  auto second = connect_command(request());
  ASSERT_TRUE(second.ok()) << second.error().joined();
  // Equal facts show that the second connect read the same tablet through a session of its own.
  EXPECT_EQ(second->facts, first->facts);
  EXPECT_EQ(file_text(trust_path()), recorded);

  // Both were registered for redaction: a later line that carries them shows the placeholders.
  logger_.log_event("test_probe",
                    Fields{{"text", std::string(kAddress) + " " + bench_->password()}});
  auto probe = event_fields(logger_, "test_probe");
  ASSERT_TRUE(probe);
  // Compared without printing: the line would hold the password if redaction failed.
  EXPECT_TRUE((*probe)["text"] == "<tablet-address> <redacted-secret>");
  // Searches the whole log and not just the probe line, so the events of both connects are covered
  // too.
  EXPECT_EQ(file_text(logger_.current_log_path()).find(kAddress), std::string::npos);
  EXPECT_FALSE(log_holds_password());
}

TEST_F(ConnectOnBench, AnotherTabletBehindTheSameAddressIsRefused) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  auto first = connect_command(request());
  ASSERT_TRUE(first.ok()) << first.error().joined();
  // Lets go of the work state, so the next connect can take it; the session in first stays usable.
  first->work_state_guard.reset();
  const std::string recorded = file_text(trust_path());

  // Same host key, another eMMC: another physical tablet.
  std::ofstream(bench_->sys_dir() / "class/block/mmcblk0/device/cid", std::ios::trunc)
      << "150100424a5444345202ffffffffffff\n";
  // The host key still matches, so the login succeeds and the refusal can only come from the
  // serial hash, known once the facts have been read.
  auto other = connect_command(request());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().chain(),
            std::vector<std::string>{"The tablet identity could not be saved safely, so the "
                                     "installer stopped before continuing."});
  auto failed = event_fields(logger_, "tablet_host_trust_write_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(
      (*failed)["error_chain"],
      json::Sorted::array({"the trusted SSH identity now reports a different physical tablet"}));
  // The record of the first tablet must survive the refusal, or the second tablet would take its
  // place.
  EXPECT_EQ(file_text(trust_path()), recorded);
  EXPECT_FALSE(log_holds_password());
  // The refused connect took nothing from the earlier one, and let go of the work state.
  auto still = first->session.run_command("echo still");
  ASSERT_TRUE(still.ok()) << still.error().joined();
  EXPECT_EQ(still->stdout_text, "still\n");
  // try_lock succeeds only if the refused connect dropped its guard. The unlock after it matters
  // because a mutex must not be destroyed while locked.
  EXPECT_TRUE(work_state_.try_lock());
  work_state_.unlock();
}

// A tablet whose identity register cannot be read gives no serial hash, and an empty one is never
// recorded: two such tablets cannot pass as one.
TEST_F(ConnectOnBench, UnreadableIdentityIsNeverTrusted) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  // With the file gone the inventory still runs, but it has no identity to hash.
  fs::remove(bench_->sys_dir() / "class/block/mmcblk0/device/cid");
  auto refused = connect_command(request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "The tablet identity could not be saved safely, so the installer stopped before "
            "continuing.");
  // The user sees the same text as for a different tablet; only the log tells the two causes
  // apart.
  auto failed = event_fields(logger_, "tablet_host_trust_write_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error_chain"],
            json::Sorted::array({"refusing invalid SSH host-trust metadata"}));
  // The refusal comes before the write, so not even an incomplete record is left behind.
  EXPECT_FALSE(fs::exists(trust_path()));
}

TEST_F(ConnectOnBench, ChangedHostKeyIsRefusedBeforeLogin) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  fs::create_directories(trust_path().parent_path());
  // The serial hash is the tablet's real one, so the fingerprint is the only thing in the record
  // that differs.
  const std::string stored = trust_record(kOtherFingerprint, serial_hash());
  std::ofstream(trust_path()) << stored;

  auto changed = connect_command(request());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(
      changed.error().message(),
      "The tablet\u2019s SSH identity changed, so the installer stopped before sending your "
      "password. If this tablet was factory-reset or this is a different tablet, use \u201cTrust "
      "a different tablet\u201d and reconnect.");
  // The key is compared before the login starts, so the password never leaves the host.
  EXPECT_FALSE(bench_->authentication_requested());
  auto failed = event_fields(logger_, "connection_failed");
  ASSERT_TRUE(failed);
  const std::string error = (*failed)["error"];
  // rfind with position 0 matches only at the start of the text, which leaves the details after
  // the colon open.
  EXPECT_EQ(error.rfind("the tablet SSH host key changed; credentials were not sent: ", 0), 0u)
      << error;
  // The new key is not taken over by itself; the old record stays until the user chooses to trust
  // another tablet.
  EXPECT_EQ(file_text(trust_path()), stored);
}

TEST_F(ConnectOnBench, WrongPasswordIsRefusedAndNeverLogged) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  // The wrong password contains the right one, so searching the log for the right one would find
  // either.
  const std::string wrong = "not-" + bench_->password();
  auto refused = connect_command(request(true, kAddress, wrong));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("Could not sign in to the tablet.", 0), 0u);
  auto failed = event_fields(logger_, "connection_failed");
  ASSERT_TRUE(failed);
  EXPECT_NE(std::string((*failed)["error"]).find("rejected the credentials"), std::string::npos);
  // Trust is recorded only after a complete connect, so a failed login on first use leaves no
  // record.
  EXPECT_FALSE(fs::exists(trust_path()));
  const std::string log = file_text(logger_.current_log_path());
  // EXPECT_TRUE on the finished comparison prints only the expression on failure, whereas
  // EXPECT_EQ on the strings would show the log or the password.
  EXPECT_TRUE(log.find(wrong) == std::string::npos);
  EXPECT_FALSE(log_holds_password());
}

// The inventory's own refusals reach the page as the facts-unreadable text, and the session is
// not kept.
TEST_F(ConnectOnBench, InventoryStatusesThroughTheSession) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start());
  // This session is opened while the tablet is still in order and is used until the end of the
  // test; the connect further down opens its own.
  auto session = connect_tablet(kAddress, "root", TabletCredentials(bench_->password()),
                                std::nullopt, nullptr);
  ASSERT_TRUE(session.ok()) << session.error().joined();

  // A running-slot file that names no slot: status 32 once the lines before the probe are out.
  ASSERT_TRUE(bench_->run_on_tablet("echo x >/sys/devices/platform/lpgpr/root_part").ok());
  auto no_slot = read_device_facts(*session);
  ASSERT_FALSE(no_slot.ok());
  EXPECT_EQ(no_slot.error().chain().size(), 1u);
  // The message carries what the script had printed before it stopped, and model= is the first of
  // those lines.
  EXPECT_EQ(no_slot.error().message().rfind("the tablet returned status 32: model=", 0), 0u);

  // The same broken tablet through the whole connect: the status moves to the log and the user
  // gets the general text.
  auto through_connect = connect_command(request());
  ASSERT_FALSE(through_connect.ok());
  EXPECT_EQ(through_connect.error().message(), facts_unreadable_message());
  auto failed = event_fields(logger_, "inventory_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::string((*failed)["error"]).rfind("the tablet returned status 32: ", 0), 0u);
  EXPECT_FALSE(fs::exists(trust_path()));
  // Puts the slot back, so the next refusal is due to the root device alone.
  ASSERT_TRUE(bench_->run_on_tablet("echo a >/sys/devices/platform/lpgpr/root_part").ok());

  // A root mounted from a generic device name and a command line without a root device: 31,
  // before any line is printed.
  ASSERT_TRUE(bench_
                  ->run_on_tablet("mv /dev/mmcblk0p2 /dev/rootdisk && "
                                  "ln -s /dev/rootdisk /dev/mmcblk0p2")
                  .ok());
  // Both sources of the root device have to fail for status 31: the mount now names /dev/rootdisk,
  // and this command line has no root= entry.
  std::ofstream(bench_->dir() / "cmdline", std::ios::trunc) << "console=ttymxc0,115200 quiet\n";
  auto no_root = read_device_facts(*session);
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().chain(), std::vector<std::string>{"the tablet returned status 31: "});

  // With the command line naming the partition again, the same session reads the facts.
  std::ofstream(bench_->dir() / "cmdline", std::ios::trunc)
      << "console=ttymxc0,115200 root=/dev/mmcblk0p2 rootwait\n";
  auto again = read_device_facts(*session);
  ASSERT_TRUE(again.ok()) << again.error().joined();
  // The partition is still a link to /dev/rootdisk at this point, so the expected name comes from
  // the restored command line.
  EXPECT_EQ(again->root_source, "/dev/mmcblk0p2");
}

// The name becomes the last part of the test's name, and the scenario both builds the bench and
// gives the expected facts.
struct ScenarioCase {
  const char* name;
  Scenario scenario;
};
// GoogleTest finds this overload by the type of its argument and prints the name in place of the
// object's raw bytes.
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

class ReadFactsOnBench : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(ReadFactsOnBench, WithAndWithoutReconnectReadWhatTheTabletShows) {
  TABLET_BENCH_REQUIRE_ROOT();
  const ScenarioCase& c = GetParam();
  auto started = TabletBench::start(c.scenario);
  ASSERT_TRUE(started.ok()) << started.error().joined();
  std::unique_ptr<TabletBench> bench = std::move(*started);
  {
    // The block ends the session and then the scope before the bench is stopped below.
    auto scope = bench->enter_client();
    ASSERT_TRUE(scope.ok());
    auto session = connect_tablet(kAddress, "root", TabletCredentials(bench->password()),
                                  std::nullopt, nullptr);
    ASSERT_TRUE(session.ok()) << session.error().joined();
    const DeviceFacts want = expected_facts(*bench, c.scenario);

    // Reads over the connection that is already open, in contrast to the read through the device
    // interface further down.
    auto direct = read_device_facts(*session);
    ASSERT_TRUE(direct.ok()) << direct.error().joined();
    EXPECT_EQ(core::device_facts_json_value(*direct), core::device_facts_json_value(want));

    // Through the device interface: a new connection first, pinned to the key seen before.
    TabletDevice& device = *session;
    // Kept only for comparing addresses and not dereferenced, since the reconnect replaces the
    // connection it points to.
    const SshConnection* before = session->connection.get();
    auto reconnected = device.read_facts();
    ASSERT_TRUE(reconnected.ok()) << reconnected.error().joined();
    EXPECT_NE(session->connection.get(), before);
    EXPECT_EQ(session->host_key_fingerprint, bench->host_key_fingerprint());
    // Both ways of reading must agree in full, so the reconnect changes nothing in the facts.
    EXPECT_EQ(*reconnected, *direct);
  }
  EXPECT_TRUE(bench->stop().ok());
}

// Works on its own copy of the scenario. With slot b running the inactive slot is a, so the
// Android scenario puts its system there; a selected slot left unset follows the running one.
Scenario on_slot_b(Scenario s) {
  s.running_slot = 'b';
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ReadFactsOnBench,
    ::testing::Values(ScenarioCase{"paper_pro", Scenario::paper_pro()},
                      ScenarioCase{"paper_pro_move", Scenario::paper_pro_move()},
                      ScenarioCase{"unknown_model", Scenario::unknown_model()},
                      ScenarioCase{"android_on_inactive", Scenario::android_on_inactive_slot()},
                      ScenarioCase{"android_on_slot_a",
                                   on_slot_b(Scenario::android_on_inactive_slot())},
                      ScenarioCase{"read_only", Scenario::read_only()},
                      ScenarioCase{"low_battery", Scenario::low_battery()}),
    [](const ::testing::TestParamInfo<ScenarioCase>& info) {
      // GoogleTest needs these names to be unique and made of letters, digits and underscores
      // only, which a new case has to respect.
      return std::string(info.param.name);
    });

// A session whose key pin was never recorded cannot reconnect, so nothing is run.
TEST(ReadFacts, WithoutAPinNothingIsRun) {
  // Only address and user are set. The missing pin stops the read before any network use, so this
  // test needs neither a bench nor root.
  TabletSession session;
  session.address = kAddress;
  session.user = "root";
  auto facts = read_facts(session);
  ASSERT_FALSE(facts.ok());
  EXPECT_EQ(facts.error().chain(),
            std::vector<std::string>{"cannot reconnect without the original SSH host-key pin"});
}

}  // namespace
}  // namespace vd::runtime
