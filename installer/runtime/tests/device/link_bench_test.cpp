// The tablet link against the tablet bench: the simulated tablet at 10.11.99.1 in its own network
// namespace (BusyBox shell, OpenSSH sshd) and the bench's fault server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "device/command_output.hpp"
#include "device/quoting.hpp"
#include "device/tablet_session.hpp"
#include "fault_server.hpp"
#include "host/diagnostics.hpp"
#include "tablet_bench.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using namespace std::chrono_literals;
using tablet_bench::FaultServer;
using tablet_bench::FaultServerOptions;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

// Starts a simulated tablet for each test and moves the test into the bench's client network
// namespace, from where the tablet's address is reached.
class BenchLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) GTEST_SKIP() << "the tablet bench needs root";
    auto bench = TabletBench::start(Scenario::paper_pro());
    ASSERT_TRUE(bench.ok()) << bench.error().joined();
    bench_ = std::move(*bench);
    scope_.emplace(bench_->enter_client());
    ASSERT_TRUE(scope_->ok());
  }
  void TearDown() override {
    // Leave the client namespace before the bench that provides it is stopped. TearDown also runs
    // after SetUp has skipped or failed, when bench_ may still be null.
    scope_.reset();
    if (bench_) {
      auto stopped = bench_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  // Without arguments this logs in with the bench's real password and no pin. Tests override just
  // the part they are about.
  Result<TabletSession> connect(std::optional<std::string> pin = std::nullopt,
                                std::optional<std::string> password = std::nullopt,
                                ConnectOptions options = {}) {
    return connect_tablet(tablet_bench::kTabletAddress, "root",
                          TabletCredentials(password ? *password : bench_->password()),
                          std::move(pin), nullptr, std::move(options));
  }

  std::unique_ptr<TabletBench> bench_;
  std::optional<tablet_bench::ClientScope> scope_;
};

TEST_F(BenchLink, CommandsReturnOutputErrorAndStatusOrFail) {
  auto session = connect();
  ASSERT_TRUE(session.ok()) << session.error().joined();
  EXPECT_EQ(session->host_key_fingerprint, bench_->host_key_fingerprint());
  // The padding sits behind a "#", so the shell ignores it, but it makes the command longer than
  // may be sent inline. Output and exit status 4 must come through on that road too.
  std::string long_script = "echo long; exit 4 #" + std::string(5000, 'z');
  struct Case {
    std::string command;
    bool ok;
    std::string out, err;
    std::uint32_t status;
    std::string error;
  };
  // The output limit is inclusive: 1048576 bytes pass, as do 1048575 on standard output plus one
  // on standard error, while 1048577 fail. A shell that kills itself leaves no exit status, and
  // then the call fails even though some output had arrived.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", true, "out\n", "err\n", 3, ""},
      {long_script, true, "long\n", "", 4, ""},
      {"head -c 1048576 /dev/zero", true, std::string(1048576, '\0'), "", 0, ""},
      {"head -c 1048575 /dev/zero; echo >&2", true, std::string(1048575, '\0'), "\n", 0, ""},
      {"head -c 1048577 /dev/zero", false, "", "", 0,
       "remote command exceeded the 1048576 byte output limit"},
      {"echo partial; kill -9 $$", false, "", "", 0, "remote command ended without an exit status"},
  };
  for (const auto& c : cases) {
    auto result = session->run_command(c.command);
    if (!c.ok) {
      // Only the first 40 characters are printed, since one of the commands is over 5000 long.
      ASSERT_FALSE(result.ok()) << c.command.substr(0, 40);
      EXPECT_EQ(result.error().joined(), c.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().joined();
    EXPECT_EQ(result->stdout_text, c.out) << c.command.substr(0, 40);
    EXPECT_EQ(result->stderr_text, c.err);
    EXPECT_EQ(result->exit_status, c.status);
  }
}

TEST_F(BenchLink, StageLinesArriveWhileTheCommandRuns) {
  auto session = connect();
  ASSERT_TRUE(session.ok()) << session.error().joined();
  // The script goes on only once the observer has left a file in the tablet's /tmp.
  std::string command =
      "echo VDPREPARE_STOCK_STAGE=boot_state; i=0; while [ ! -e /tmp/stage-seen ]; do "
      "i=$((i+1)); [ $i -gt 200 ] && exit 9; sleep 0.05; done; "
      "echo VDPREPARE_STOCK_STAGE=sync_stock_settings";
  std::vector<std::string> seen;
  // The observer is given the readable text for a stage, not the raw marker line. It runs once per
  // stage, and writing the same empty file a second time changes nothing.
  auto result = session->run_command_observed(command, [&](std::string_view text) {
    seen.emplace_back(text);
    testing::write_file(bench_->host_path("/tmp/stage-seen"), "");
  });
  ASSERT_TRUE(result.ok()) << result.error().joined();
  // The remote loop gives up after 200 rounds of 0.05 s, about 10 s, with status 9. Zero therefore
  // proves that the first stage was reported while the command was still running.
  EXPECT_EQ(result->exit_status, 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Checking the stock slot and update state",
                                            "Flushing stock settings to storage"}));
}

// Each text passes through the remote shell as one quoted argument and comes back as a hex dump,
// so newlines and bytes that are not valid UTF-8 can be compared exactly.
TEST_F(BenchLink, ShellQuoteRoundTripsHostileBytes) {
  auto session = connect();
  ASSERT_TRUE(session.ok()) << session.error().joined();
  const std::string cases[] = {
      "",
      "it's",
      "'",
      "a b\nc\td",
      "$(touch /tmp/pwned)",
      "`id`",
      "$HOME ${x:-y} * ?",
      "b\\s\\\\",
      "\"q\";|&<>",
      std::string("\xFF\xFE\x80 x"),
      "-n",
      "\n",
  };
  for (const auto& text : cases) {
    // The "%s" format makes printf print "-n" and backslashes as they are, and od's -v stops it
    // from folding repeated lines into a "*".
    auto result = session->run_command("sh -c 'printf %s \"$1\"' x " + shell_quote(text) +
                                       " | od -An -v -tx1");
    ASSERT_TRUE(result.ok()) << result.error().joined();
    std::string expected, got;
    // The unsigned type matters: as a negative char, 0xFF would be widened to ffffffff and cut to
    // "fff" by the four-byte buffer.
    for (unsigned char c : text) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      expected += b;
    }
    // od puts spaces between bytes and breaks its lines; dropping both leaves plain hex digits
    // like those in expected.
    for (char c : result->stdout_text) {
      if (c != ' ' && c != '\n') got.push_back(c);
    }
    EXPECT_EQ(got, expected) << shell_quote(text);
  }
  // If quoting had let the "$(touch /tmp/pwned)" case be expanded, this file would exist on the
  // tablet.
  auto pwned = session->run_command("test -e /tmp/pwned");
  ASSERT_TRUE(pwned.ok());
  EXPECT_NE(pwned->exit_status, 0u);
}

TEST_F(BenchLink, WrongPasswordIsRejectedAndNeverLogged) {
  testing::TempDir log_dir;
  auto log = open_diagnostic_log(log_dir.path(), "bench-link");
  ASSERT_TRUE(log.ok());
  // The wrong password contains the real one, so the single search at the end would find either of
  // them in the log.
  auto refused = connect(std::nullopt, "not-" + bench_->password());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined(),
            "the tablet rejected the credentials. The current password is shown on the tablet "
            "under Settings > General > Help > Copyrights and licenses.");
  // Both a refused login and a later successful session write to the log, so the search covers the
  // two paths.
  log->log_error_event("connection_failed", refused.error());
  auto session = connect();
  ASSERT_TRUE(session.ok());
  session->diagnostics = *log;
  ASSERT_TRUE(session->run_command("true").ok());
  std::string all;
  for (auto& entry : std::filesystem::directory_iterator(log_dir.path())) {
    all += testing::read_file(entry.path());
  }
  // Shows that the log really was written; otherwise the search for the password would pass on an
  // empty directory.
  EXPECT_NE(all.find("remote_command_finished"), std::string::npos);
  EXPECT_EQ(all.find(bench_->password()), std::string::npos) << "password in the log";
}

TEST_F(BenchLink, ChangedHostKeyUnderPinSendsNoCredentials) {
  // A server with another host key where the tablet answers, as after a swap of the device.
  FaultServerOptions options;
  // The server listens inside the tablet's namespace and at its address, on a port of its own
  // beside the tablet's sshd.
  options.netns_fd = bench_->tablet_netns_fd();
  options.address = tablet_bench::kTabletAddress;
  options.password = bench_->password();
  auto server = FaultServer::start(options);
  ASSERT_TRUE(server.ok()) << server.error().joined();
  ConnectOptions o;
  o.port = (*server)->port();
  auto pinned = connect(bench_->host_key_fingerprint(), std::nullopt, o);
  ASSERT_FALSE(pinned.ok());
  EXPECT_EQ(pinned.error().message(), "the tablet SSH host key changed; credentials were not sent");
  // One connection proves that the client did reach this server, so the missing login request is
  // not just a failed dial.
  EXPECT_EQ((*server)->connections(), 1);
  EXPECT_FALSE((*server)->authentication_requested());
  // The same server without a pin does receive the login, so the check above can fail.
  auto unpinned = connect(std::nullopt, std::nullopt, o);
  ASSERT_TRUE(unpinned.ok()) << unpinned.error().joined();
  EXPECT_TRUE((*server)->authentication_requested());
  EXPECT_EQ(unpinned->host_key_fingerprint, (*server)->host_key_fingerprint());
}

TEST_F(BenchLink, StalledTabletEndsByKeepalive) {
  FaultServerOptions options;
  options.fault = tablet_bench::Fault::stall;
  options.netns_fd = bench_->tablet_netns_fd();
  options.address = tablet_bench::kTabletAddress;
  options.password = bench_->password();
  auto server = FaultServer::start(options);
  ASSERT_TRUE(server.ok()) << server.error().joined();
  ConnectOptions o;
  o.port = (*server)->port();
  // Shortened so that the stall is noticed quickly.
  o.timers.keepalive_interval = 200ms;
  auto session = connect(std::nullopt, std::nullopt, o);
  // The login has to succeed, because the test is about a stall under a running command, not
  // during connecting.
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto start = std::chrono::steady_clock::now();
  auto result = session->run_command("anything");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().joined().find("keepalive timeout"), std::string::npos)
      << result.error().joined();
  // A single unanswered keepalive must not end the session: at 200 ms each, at least four
  // intervals, or 800 ms, have to pass first.
  EXPECT_GE(elapsed, 4 * 200ms);
}

TEST_F(BenchLink, ASilentLinkAnswersTheConnectFailureAfterTheBound) {
  // Pins the default, as the test itself connects with a much shorter limit.
  EXPECT_EQ(ConnectionTimers().connect_timeout, 21s);
  // The client sends the tablet's frames to a hardware address nobody has: every SYN is lost
  // without an answer, as on a link whose far end has gone quiet.
  // Named explicitly: the change must land in the bench's client namespace, never the machine's.
  const std::string client_netns =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(bench_->client_netns_fd());
  // A permanent neighbour entry is not resolved again by the kernel, so the wrong hardware address
  // stays in place for the whole attempt.
  ASSERT_EQ(std::system(("nsenter --net=" + client_netns +
                         " ip neigh replace 10.11.99.1 lladdr 02:00:00:00:00:01 dev eth0 "
                         "nud permanent")
                            .c_str()),
            0);
  ConnectOptions o;
  o.timers.connect_timeout = 1500ms;
  auto start = std::chrono::steady_clock::now();
  auto session = connect(bench_->host_key_fingerprint(), std::nullopt, o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().joined(),
            "cannot reach the tablet at 10.11.99.1. Is the USB cable connected?: "
            "Connection timed out (os error 110)");
  // The lower bound rules out an immediate refusal; the upper one shows that the 1500 ms setting
  // was used and not the 21 s default.
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 5s);
}

TEST_F(BenchLink, ReconnectAfterRestartUsesThePin) {
  auto connected = connect();
  ASSERT_TRUE(connected.ok()) << connected.error().joined();
  TabletSession session = std::move(*connected);
  ASSERT_TRUE(bench_->restart().ok());
  // The restart ended the old connection, and a command does not reconnect by itself.
  EXPECT_FALSE(session.run_command("true").ok());
  // The session is renewed in place from what it already holds: neither password nor fingerprint
  // is passed in again. The bench keeps its host key over a restart, so the pin still matches.
  auto status = reconnect_with_pin(session);
  ASSERT_TRUE(status.ok()) << status.error().joined();
  EXPECT_EQ(session.host_key_fingerprint, bench_->host_key_fingerprint());
  auto after = session.run_command("cat /proc/cmdline >/dev/null && echo back");
  ASSERT_TRUE(after.ok()) << after.error().joined();
  EXPECT_EQ(after->stdout_text, "back\n");
  // After an explicit close the session stays unusable, even though the tablet is up.
  session.close();
  EXPECT_FALSE(session.run_command("true").ok());
}

}  // namespace
}  // namespace vd::runtime
