// The tablet link's keep-awake machinery, verified uploads and temporary reboot access, against the
// simulated tablet (real sshd, BusyBox root, stub system tools, the keep-awake simulator).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "device/awake_helper.hpp"
#include "device/awake_scripts.hpp"
#include "device/keep_awake.hpp"
#include "device/reboot_access.hpp"
#include "device/tablet_session.hpp"
#include "device/uploads.hpp"
#include "host/diagnostics.hpp"
#include "host/digest.hpp"
#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::ConnectOptions;
using runtime::TabletCredentials;
using runtime::TabletSession;
using ::testing::HasSubstr;

// A file that cannot be opened reads as an empty string, not as an error. That lets the polling
// below read a log before its first line has been written.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches may overlap, because each search resumes one character after the last hit: "aa" is found
// twice in "aaa". Plain substrings are matched, so a short piece of an event name also counts
// inside the full name.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A scenario whose systemd-inhibit runs the keep-awake simulator for the embedded helper.
Scenario with_simulated_helper(Scenario scenario) {
  // The simulator stands in for the helper, while the digest stays that of the helper embedded in
  // the installer, so the staging and its proof still concern the real bytes.
  scenario.awake_simulator = fs::path(VD_AWAKE_SIM_PROGRAM);
  scenario.awake_helper_sha256 = runtime::activity_helper_sha256_hex();
  return scenario;
}

// Members are destroyed in reverse order, so the client scope ends before the bench it was entered
// from. Keep `scope` declared after `bench`.
struct Fixture {
  std::unique_ptr<TabletBench> bench;
  std::optional<ClientScope> scope;
};

// Returns a value, so the ASSERT macros, which need a void function, cannot be used here. A failed
// start is recorded with ADD_FAILURE and leaves `bench` null; the caller must therefore check
// `f.bench` before using it.
Fixture start_bench(Scenario scenario) {
  Fixture f;
  auto bench = TabletBench::start(std::move(scenario));
  if (!bench.ok()) {
    ADD_FAILURE() << bench.error().joined();
    return f;
  }
  f.bench = std::move(*bench);
  f.scope.emplace(f.bench->enter_client());
  return f;
}

// Gives a test its own pulse interval, between 100 and 250 ms below, so that several pulses fit
// into about a second.
ConnectOptions keep_awake_options(std::chrono::milliseconds interval) {
  ConnectOptions options;
  // The interval is captured by value because the callback runs after this function has returned,
  // on the first connection and again on a reconnect.
  options.start_keep_awake = [interval](runtime::SshConnection& connection) {
    return runtime::start_tablet_keep_awake(connection, runtime::KeepAwakeTimers{interval, 10s});
  };
  return options;
}

// Logs in as root with the bench's current password and pins the bench's own host key. With the
// default options no keep-awake callback is set here, which is what the upload and reboot access
// tests use.
Result<TabletSession> connect(const TabletBench& bench, ConnectOptions options = {},
                              std::shared_ptr<const runtime::SshPrivateKey> key = nullptr) {
  return runtime::connect_tablet(kTabletAddress, "root", TabletCredentials(bench.password()),
                                 bench.host_key_fingerprint(), std::move(key), std::move(options));
}

// Standard output comes back untrimmed, which is why many expected values end in a newline. A
// command that could not be run yields an empty string, which might pass for "nothing left"; the
// EXPECT has marked the test as failed by then.
std::string on_tablet(const TabletBench& bench, const std::string& command) {
  auto result = bench.run_on_tablet(command);
  EXPECT_TRUE(result.ok());
  return result.ok() ? result->stdout_text : std::string();
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts and a zero limit still checks once. The predicate runs many times,
// so its side effects must bear repetition.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// What the keep-awake machinery leaves on the tablet: holder processes, the run-time folder
// (tokens, owned masks, helper) and runtime masks of sleep targets.
std::string awake_leftovers(const TabletBench& bench) {
  // The bracketed letters keep this command's own text from matching its patterns.
  return on_tablet(bench,
                   "ls -A /run/verdane-installer-awak[e] 2>/dev/null; "
                   "for d in /run/verdane-installer-awak[e]; do test -e $d && echo folder; done; "
                   "ls /run/systemd/system; "
                   "for p in /proc/[0-9]*; do c=$(tr '\\000' ' ' <$p/cmdline 2>/dev/null); "
                   "case $c in *verdane-installer-awak[e]*|*awake-si[m]*) echo \"proc $c\";; "
                   "esac; done");
}

// Gives each test a private folder on the host for its diagnostic log and for the local files it
// uploads, removed again in TearDown.
class LinkFilesBench : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // tests within one process, as in vd-link-files-log-4711-0 and then vd-link-files-log-4711-1.
    log_dir_ = fs::temp_directory_path() / ("vd-link-files-log-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(counter_++));
    fs::create_directories(log_dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed deletion without throwing, so cleaning up
    // cannot fail a test that passed.
    std::error_code ec;
    fs::remove_all(log_dir_, ec);
  }
  runtime::DiagnosticLogger open_log() {
    auto logger = runtime::open_diagnostic_log(log_dir_, "bench");
    EXPECT_TRUE(logger.ok());
    return logger.ok() ? *logger : runtime::DiagnosticLogger();
  }
  // Reads the file anew on each call, so a wait_until predicate sees the events added since its
  // last look.
  std::string log_text(const runtime::DiagnosticLogger& logger) {
    return read_all(logger.current_log_path());
  }

  fs::path log_dir_;
  // Static because GoogleTest builds a new fixture object for each test; a plain member would
  // start at 0 every time and the folder names would repeat.
  static inline int counter_ = 0;
};

// ---- Keep-awake ----

TEST_F(LinkFilesBench, KeepAwakeStagesTheProvenHelperAndPressesOncePerPulseUntilClosed) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(with_simulated_helper(Scenario::paper_pro()));
  ASSERT_TRUE(f.bench);
  const auto interval = 250ms;
  auto session = connect(*f.bench, keep_awake_options(interval));
  ASSERT_TRUE(session.ok()) << session.error().joined();
  // Taken only after connect has returned, while the heartbeat may already be running. This is one
  // of the edges that the comparison of presses and pulses has to allow for.
  auto connected = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->heartbeat.has_value());
  auto logger = open_log();
  // The heartbeat events checked further down are looked for in this same log, so the logger is
  // handed over before the waiting starts.
  runtime::log_awake_inhibitor_active(*session, logger);

  // The staged helper is the embedded one, proven on the tablet, and runs under the holder.
  EXPECT_EQ(on_tablet(*f.bench, "sha256sum " + std::string(runtime::kActivityHelperPath) +
                                    " | cut -d' ' -f1"),
            runtime::activity_helper_sha256_hex() + "\n");
  // Each live holder keeps one token, so a single connection must show exactly one.
  EXPECT_EQ(on_tablet(*f.bench, "ls /run/verdane-installer-awake/tokens | wc -l"), "1\n");
  // A unit file linked to /dev/null is how systemd marks a unit as masked. Under /run the mask
  // does not outlive a reboot.
  EXPECT_EQ(on_tablet(*f.bench, "readlink /run/systemd/system/sleep.target"), "/dev/null\n");
  bool inhibited = false;
  // Finds the recorded systemd-inhibit call and requires the lock type as one exact argument. If
  // there were several such calls, the last would decide. The empty check protects `call[0]`.
  for (const auto& call : f.bench->calls()) {
    if (!call.empty() && call[0] == "systemd-inhibit") {
      inhibited = std::find(call.begin(), call.end(), "--what=idle:sleep") != call.end();
    }
  }
  EXPECT_TRUE(inhibited);

  // The log has one line per press, so four newlines mean four presses, about a second at this
  // interval. That is enough to tell one press per pulse from two even with a tolerance of one.
  ASSERT_TRUE(
      wait_until([&] { return count_of(read_all(f.bench->key_press_log_path()), "\n") >= 4; }));
  // Taken before close(), so the time spent shutting down does not count as pulses.
  auto closing = std::chrono::steady_clock::now();
  auto close_started = std::chrono::steady_clock::now();
  session->close();
  EXPECT_LT(std::chrono::steady_clock::now() - close_started, 3500ms);
  EXPECT_FALSE(session->heartbeat.has_value());

  // One press per pulse: as many presses as whole intervals passed, give or take the edges.
  auto presses = static_cast<long>(count_of(read_all(f.bench->key_press_log_path()), "KEY_WAKEUP"));
  // Dividing two durations gives a whole number, rounded down: 1100 ms at 250 ms makes 4 pulses,
  // so 3, 4 or 5 presses pass.
  auto pulses = static_cast<long>((closing - connected) / interval);
  EXPECT_LE(std::abs(presses - pulses), 1) << presses << " presses for " << pulses << " pulses";

  std::string log = log_text(logger);
  EXPECT_EQ(count_of(log, "\"event\":\"tablet_awake_inhibitor_active\""), 1u);
  // At least four pulses have gone by, yet one confirmation is expected: only the first success of
  // a heartbeat is logged.
  EXPECT_EQ(count_of(log, "\"event\":\"tablet_awake_heartbeat_confirmed\""), 1u) << log;
  EXPECT_EQ(count_of(log, "tablet_awake_heartbeat_failed"), 0u) << log;

  // The holder has cleaned up: no holder, token, mask or run-time folder is left.
  std::string left;
  // Cleanup may still be running on the tablet when close() returns, hence the polling. The
  // predicate stores each listing in `left`, so a failure prints what remained at the last look.
  EXPECT_TRUE(wait_until([&] { return (left = awake_leftovers(*f.bench)).empty(); })) << left;
}

TEST_F(LinkFilesBench, AReconnectStartsANewHolderAndTheOldOneLeavesTheSharedStateToIt) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(with_simulated_helper(Scenario::paper_pro()));
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench, keep_awake_options(200ms));
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto logger = open_log();
  runtime::log_awake_inhibitor_active(*session, logger);
  ASSERT_TRUE(session->reconnect().ok());
  ASSERT_TRUE(session->heartbeat.has_value());
  // The replaced holder ends; the new one keeps its token and the masks.
  EXPECT_TRUE(wait_until([&] {
    return on_tablet(*f.bench, "ls /run/verdane-installer-awake/tokens | wc -l") == "1\n";
  }));
  // Checked only after the token count is back to one. Earlier, the old holder might not have
  // finished, and the mask could still have vanished afterwards.
  EXPECT_EQ(on_tablet(*f.bench, "readlink /run/systemd/system/sleep.target"), "/dev/null\n");
  std::string log = log_text(logger);
  // Each search starts where the previous one matched, so finding all three proves their order.
  // The inhibitor event logged before the reconnect lies ahead of `started` and cannot be taken
  // for the new one.
  auto started = log.find("\"event\":\"device_reconnect_started\"");
  auto active = log.find("\"event\":\"tablet_awake_inhibitor_active\"", started);
  auto done = log.find("\"event\":\"device_reconnected\"", active);
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(active, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  // One confirmation belongs to the first heartbeat and one to its replacement, since a heartbeat
  // confirms just once.
  ASSERT_TRUE(wait_until([&] { return count_of(log_text(logger), "heartbeat_confirmed") >= 2; }));
  session->close();
  std::string left;
  EXPECT_TRUE(wait_until([&] { return (left = awake_leftovers(*f.bench)).empty(); })) << left;
  // The replaced session's heartbeat was told to stop before its connection closed: its channel's
  // end is no failure.
  EXPECT_EQ(count_of(log_text(logger), "tablet_awake_heartbeat_failed"), 0u) << log_text(logger);
}

TEST_F(LinkFilesBench, ATabletWithoutUinputFailsTheConnectionWithTheHolderStatus) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(with_simulated_helper(Scenario::without_uinput()));
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench, keep_awake_options(250ms));
  ASSERT_FALSE(session.ok());
  // The context of the failed connection comes first, then the holder's own status. Nothing
  // follows the last colon, as no further text from the holder is expected in this case.
  EXPECT_EQ(session.error().joined(),
            "cannot keep the tablet awake while the installer is connected: "
            "tablet sleep inhibitor exited with status 1: ");
  std::string left;
  // A start that fails must clean up as fully as a normal close, although no session exists that
  // could be closed.
  EXPECT_TRUE(wait_until([&] { return (left = awake_leftovers(*f.bench)).empty(); })) << left;
}

TEST_F(LinkFilesBench, AHeartbeatWhoseHelperDiesIsLoggedOnce) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(with_simulated_helper(Scenario::paper_pro()));
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench, keep_awake_options(100ms));
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto logger = open_log();
  runtime::log_awake_inhibitor_active(*session, logger);
  // Waits for the first confirmed pulse, so the helper is known to be working before it is killed.
  ASSERT_TRUE(wait_until([&] { return count_of(log_text(logger), "heartbeat_confirmed") == 1; }));

  // The arguments in cmdline are separated by NUL bytes, which tr turns into spaces for matching.
  // `${p#/proc/}` cuts /proc/812 down to the process id 812. SIGKILL leaves the helper no chance
  // to end in an orderly way.
  on_tablet(*f.bench,
            "for p in /proc/[0-9]*; do case $(tr '\\000' ' ' <$p/cmdline 2>/dev/null) in "
            "*awake-si[m]*) kill -KILL ${p#/proc/};; esac; done");
  ASSERT_TRUE(wait_until([&] { return count_of(log_text(logger), "heartbeat_failed") > 0; }));
  // At a 100 ms interval this leaves room for about five more pulses, each of which could log a
  // duplicate.
  std::this_thread::sleep_for(500ms);  // later pulses and the channel's end add nothing
  std::string log = log_text(logger);
  EXPECT_EQ(count_of(log, "\"event\":\"tablet_awake_heartbeat_failed\""), 1u) << log;
  // The holder's shell reports the killed job on standard error before the exit status arrives;
  // only that first failure is logged.
  EXPECT_THAT(log, HasSubstr("\"reason\":\"tablet activity helper reported: Killed\""));
  session->close();
  std::string left;
  EXPECT_TRUE(wait_until([&] { return (left = awake_leftovers(*f.bench)).empty(); })) << left;
}

// ---- Verified uploads ----

TEST_F(LinkFilesBench, A200MiBFileLandsWithItsDigestAndModeAndNoPartialIsLeft) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(Scenario::paper_pro());
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  const fs::path local = log_dir_ / "big.img";
  const std::uint64_t size = 200 * kMiB;
  const std::string digest = tablet_bench::make_pattern_file(local, size);
  // Neither vd-upload nor sub exists yet, so the upload has to create the parent folders itself.
  const std::string destination = "/tmp/vd-upload/sub/big.img";
  std::uint64_t calls = 0, last_done = 0, last_total = 0;
  bool destination_seen_early = false;
  auto status = session->upload_to_tablet(
      local, destination, 0640, digest, [&](std::uint64_t done, std::uint64_t total) {
        ++calls;
        last_done = done;
        last_total = total;
        // Runs inside the progress callback, before the upload has returned, and looks at the
        // tablet's file through its host path. The final name must not appear while pieces are
        // still being reported.
        if (calls == 200) destination_seen_early = fs::exists(f.bench->host_path(destination));
      });
  ASSERT_TRUE(status.ok()) << status.error().joined();
  // Equality requires one callback for each full piece, with no extra call at the start or the
  // end.
  EXPECT_EQ(calls, size / runtime::kUploadPieceBytes);
  EXPECT_EQ(last_done, size);
  EXPECT_EQ(last_total, size);
  EXPECT_FALSE(destination_seen_early);
  EXPECT_EQ(on_tablet(*f.bench, "stat -c %a " + destination), "640\n");
  // The exact listing would also show a leftover big.img.partial.
  EXPECT_EQ(on_tablet(*f.bench, "ls -a /tmp/vd-upload/sub"), ".\n..\nbig.img\n");
  auto remote = session->remote_file_sha256(destination);
  ASSERT_TRUE(remote.ok());
  // An absent file becomes the word "absent", which can never equal a digest, so it fails as a
  // readable mismatch.
  EXPECT_EQ(remote->value_or("absent"), digest);
}

TEST_F(LinkFilesBench, ATamperedPartialIsDeletedAndTheOldDestinationStays) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(Scenario::paper_pro());
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  const std::string destination = "/tmp/vd-upload/file.img";
  // printf adds no newline, so the later comparisons are with "old" alone.
  on_tablet(*f.bench, "mkdir -p /tmp/vd-upload && printf old >" + destination);
  const fs::path local = log_dir_ / "file.img";
  const std::string digest = tablet_bench::make_pattern_file(local, 4 * kMiB);

  std::string during;
  auto status = session->upload_to_tablet(
      local, destination, 0644, digest, [&](std::uint64_t done, std::uint64_t) {
        // Acts at one exact point, after two pieces, so the tampering happens once and while the
        // upload is still under way.
        if (done != 2 * runtime::kUploadPieceBytes) return;
        // Sent is not yet written: wait until the tablet's partial file holds the first bytes, so
        // the change below lands on bytes the upload will not write again.
        for (int i = 0; i < 200; ++i) {
          std::string size =
              on_tablet(*f.bench, "stat -c %s " + destination + ".partial 2>/dev/null");
          // The output is empty while the partial file does not exist, and std::stoull would throw
          // on that. It stops at the trailing newline, so "4096\n" parses as 4096.
          if (!size.empty() && std::stoull(size) >= 4096) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Bytes already written to the partial file are changed behind the upload's back.
        on_tablet(*f.bench,
                  "printf XXXX | dd of=" + destination + ".partial conv=notrunc 2>/dev/null");
        during = on_tablet(*f.bench, "cat " + destination);
      });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().joined(), destination + " arrived corrupted (digest mismatch)");
  EXPECT_EQ(during, "old");
  EXPECT_EQ(on_tablet(*f.bench, "cat " + destination), "old");
  EXPECT_EQ(on_tablet(*f.bench, "ls -a /tmp/vd-upload"), ".\n..\nfile.img\n");

  // A stream that does not carry the promised bytes fails the same way.
  auto wrong = session->upload_to_tablet(local, destination, 0644, std::string(64, 'a'), nullptr);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().joined(), destination + " arrived corrupted (digest mismatch)");
  EXPECT_EQ(on_tablet(*f.bench, "cat " + destination), "old");
  EXPECT_EQ(on_tablet(*f.bench, "ls -a /tmp/vd-upload"), ".\n..\nfile.img\n");
}

TEST_F(LinkFilesBench, BytesLandWithTheirModeAndDigestsOfNonFilesAreAbsent) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(Scenario::paper_pro());
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  // The apostrophe and the newlines would be damaged by careless shell quoting; the path below
  // carries an apostrophe for the same reason.
  const std::string bytes = "KEY=value\nit's\n";
  ASSERT_TRUE(session->upload_bytes_verified("/tmp/it's.env", bytes, 0600).ok());
  EXPECT_EQ(read_all(f.bench->host_path("/tmp/it's.env")), bytes);
  EXPECT_EQ(on_tablet(*f.bench, "stat -c %a \"/tmp/it's.env\""), "600\n");
  // An empty upload must still create the file and set its mode, here one without any write
  // permission.
  ASSERT_TRUE(session->upload_bytes_verified("/tmp/empty", "", 0444).ok());
  EXPECT_EQ(session->remote_file_sha256("/tmp/empty")->value_or(""), runtime::sha256_hex(""));
  EXPECT_EQ(on_tablet(*f.bench, "stat -c %a /tmp/empty"), "444\n");

  // The call itself succeeds and holds no digest. A missing path and a folder are both answers,
  // not errors.
  EXPECT_FALSE(session->remote_file_sha256("/tmp/missing")->has_value());
  EXPECT_FALSE(session->remote_file_sha256("/tmp")->has_value());

  // Unlike upload_to_tablet, this call does not create missing parent folders. Only the start of
  // the message is compared, so the exact exit status stays open.
  auto nowhere = session->upload_bytes_verified("/tmp/no/such/dir/f", bytes, 0600);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_THAT(nowhere.error().joined(),
              ::testing::StartsWith("writing /tmp/no/such/dir/f failed with status Some("));
  EXPECT_FALSE(fs::exists(f.bench->host_path("/tmp/no")));

  // The local path is a folder and the digest is made up, yet the message names the destination:
  // "/" has no parent folder and is refused for that.
  auto no_folder = session->upload_to_tablet(log_dir_, "/", 0600, std::string(64, '0'), nullptr);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().joined(), "destination has no directory");
}

// ---- Temporary reboot access ----

const std::string kOtherKeys[] = {
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvJmaQF4mN9Xx0xvW2T5B1m3WkM0a2bqvJ0nGQm6Lx8 alice@desk",
    "# a comment the user keeps",
    "command=\"/bin/true\",no-pty ssh-ed25519 "
    "AAAAC3NzaC1lZDI1NTE5AAAAIGs2k0yqW1mXbJ4mQ1oF8l7b3Hq0c5vT2bUe9rN1mK4p backup",
};
// Has the form of a line left by an earlier staging: the same restrictions, a key, and the
// temporary comment ending in 16 hex digits.
const std::string kStaleLine =
    "no-agent-forwarding,no-port-forwarding,no-X11-forwarding,no-pty ssh-ed25519 "
    "AAAAC3NzaC1lZDI1NTE5AAAAIHq3mZ0vK8pT2bN5xW1cR7yL4fJ9dG6sA0eU3iO8hB2k "
    "verdane-installer-temporary-00112233445566aa";

std::string others_text() {
  std::string text;
  for (const auto& line : kOtherKeys) text += line + "\n";
  return text;
}

Scenario with_authorized_keys() {
  Scenario scenario = Scenario::paper_pro();
  // The stale lines sit between the lines to keep, so a rewrite that reorders them would show. The
  // second has an extra "0", making 17 digits, so cleaning must not depend on a suffix of exactly
  // 16.
  scenario.authorized_keys = {kOtherKeys[0], kStaleLine, kOtherKeys[1], kStaleLine + "0",
                              kOtherKeys[2]};
  return scenario;
}

TEST_F(LinkFilesBench, RebootAccessSurvivesARestartWithTheKeyAloneAndLeavesOtherLinesAsTheyWere) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(with_authorized_keys());
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto logger = open_log();
  session->diagnostics = logger;
  const fs::path authorized = f.bench->host_path("/home/root/.ssh/authorized_keys");

  ASSERT_TRUE(session->stage_temporary_reboot_access().ok());
  ASSERT_TRUE(session->temporary_key);
  ASSERT_TRUE(session->temporary_key_comment);
  // Copied because a successful removal clears the comment in the session.
  const std::string comment = *session->temporary_key_comment;
  EXPECT_THAT(comment, ::testing::MatchesRegex("verdane-installer-temporary-[0-9a-f]{16}"));
  auto public_text = runtime::temporary_public_key_text(*session->temporary_key);
  ASSERT_TRUE(public_text.ok());
  // Both stale lines are gone, the other lines kept in order and the new line is last.
  EXPECT_EQ(read_all(authorized),
            others_text() + "no-agent-forwarding,no-port-forwarding,no-X11-forwarding,no-pty " +
                *public_text + " " + comment + "\n");
  // The bare listing of /tmp shows that staging left no working file behind.
  EXPECT_EQ(on_tablet(*f.bench, "stat -c %a /home/root/.ssh/authorized_keys; ls -a /tmp"),
            "600\n.\n..\n");
  EXPECT_EQ(count_of(log_text(logger), "\"event\":\"temporary_reboot_access_ready\""), 1u);
  EXPECT_THAT(log_text(logger), HasSubstr("{\"forwarding_allowed\":false,\"private_key_persisted\":"
                                          "false,\"pty_allowed\":false}"));
  // Staging again changes nothing.
  auto key = session->temporary_key;
  ASSERT_TRUE(session->stage_temporary_reboot_access().ok());
  // The same key object must still be held; a new key would not match the line already on the
  // tablet.
  EXPECT_EQ(session->temporary_key, key);

  // After the restart the login uses the key alone: a wrong password would fail if it were tried.
  session->close();
  ASSERT_TRUE(f.bench->restart().ok());
  session->credentials = TabletCredentials(f.bench->password() + "-not-it");
  // OpenSSH writes "Accepted password for root" or "Failed password for root", so this text counts
  // every finished password attempt. An unchanged count after the reconnect means that none was
  // made.
  std::size_t password_logins = count_of(read_all(f.bench->sshd_log_path()), "password for root");
  auto reconnected = session->reconnect();
  ASSERT_TRUE(reconnected.ok()) << reconnected.error().joined();
  EXPECT_EQ(session->temporary_key_comment, comment);
  std::string sshd_log = read_all(f.bench->sshd_log_path());
  EXPECT_EQ(count_of(sshd_log, "password for root"), password_logins) << sshd_log;
  EXPECT_THAT(sshd_log, HasSubstr("Accepted publickey for root"));

  ASSERT_TRUE(session->remove_temporary_reboot_access().ok());
  EXPECT_FALSE(session->temporary_key);
  EXPECT_FALSE(session->temporary_key_comment);
  // Comparing the whole file proves that the user's lines, including the comment and the one with
  // a forced command, came through byte for byte.
  EXPECT_EQ(read_all(f.bench->host_path("/home/root/.ssh/authorized_keys")), others_text());
  EXPECT_EQ(
      on_tablet(*f.bench, "stat -c %a /home/root/.ssh/authorized_keys; ls -A /home/root/.ssh"),
      "600\nauthorized_keys\n");
  EXPECT_EQ(count_of(log_text(logger), "\"event\":\"temporary_reboot_access_removed\""), 1u);
  // Removing again sends nothing.
  ASSERT_TRUE(session->remove_temporary_reboot_access().ok());
  session->close();
}

TEST_F(LinkFilesBench, ALineAlteredAfterItsCommentIsNotRemovedAndTheSessionKeepsTheKey) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(Scenario::paper_pro());
  ASSERT_TRUE(f.bench);
  auto session = connect(*f.bench);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  ASSERT_TRUE(session->stage_temporary_reboot_access().ok());
  // A trailing space hides the line from the removal's filter but not from its check.
  on_tablet(*f.bench, "sed -i 's/$/ /' /home/root/.ssh/authorized_keys");
  auto removed = session->remove_temporary_reboot_access();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().joined(), "tablet did not confirm removal of temporary reboot access");
  // The altered line is still on the tablet, so the session must not forget the key and comment
  // that belong to it.
  EXPECT_TRUE(session->temporary_key);
  EXPECT_TRUE(session->temporary_key_comment);
  EXPECT_EQ(on_tablet(*f.bench, "ls -A /home/root/.ssh"), "authorized_keys\n");
}

TEST_F(LinkFilesBench, ASymlinkedAuthorizedKeysFileIsRefused) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto f = start_bench(with_authorized_keys());
  ASSERT_TRUE(f.bench);
  // The real file keeps its contents under another name and the usual path becomes a relative link
  // to it.
  on_tablet(
      *f.bench,
      "cd /home/root/.ssh && mv authorized_keys real_keys && ln -s real_keys authorized_keys");
  const std::string before = read_all(f.bench->host_path("/home/root/.ssh/real_keys"));
  auto session = connect(*f.bench);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto staged = session->stage_temporary_reboot_access();
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error().joined(), "tablet did not confirm temporary reboot access");
  // A failed staging must not leave the session with a key that the tablet never accepted.
  EXPECT_FALSE(session->temporary_key);
  EXPECT_FALSE(session->temporary_key_comment);
  // The single line is the link's target, unchanged. /tmp adds nothing to the output because it is
  // empty.
  EXPECT_EQ(on_tablet(*f.bench, "readlink /home/root/.ssh/authorized_keys; ls -A /tmp"),
            "real_keys\n");
  EXPECT_EQ(read_all(f.bench->host_path("/home/root/.ssh/real_keys")), before);

  // A removal finds the link too and refuses it.
  session->temporary_key_comment = "verdane-installer-temporary-00112233445566aa";
  auto removed = session->remove_temporary_reboot_access();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().joined(), "tablet did not confirm removal of temporary reboot access");
  EXPECT_EQ(read_all(f.bench->host_path("/home/root/.ssh/real_keys")), before);
}

}  // namespace
}  // namespace vd::tablet_bench
