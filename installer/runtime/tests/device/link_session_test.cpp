// The tablet link against real SSH servers on loopback: OpenSSH's sshd for what a tablet does,
// the fault server for what sshd cannot be made to do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/command_output.hpp"
#include "device/link_fixtures.hpp"
#include "device/quoting.hpp"
#include "device/remote_command.hpp"
#include "device/tablet_session.hpp"
#include "execution/post_operation.hpp"
#include "host/diagnostics.hpp"
#include "host/digest.hpp"

namespace vd::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using testing::kTestPassword;
using testing::LoopbackSshd;
using testing::SilentListener;

// For tests without the fixture. GTEST_SKIP returns from the function it is expanded in, so this
// belongs directly in the test body, before any server is started.
#define REQUIRE_ROOT() \
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root (private mount namespace)"

// Gives each test its own sshd and its own log directory. Sessions are locals of the test bodies,
// so they are destroyed before the server they talk to. A skip or fatal failure in SetUp keeps the
// body from running, which is why the tests use sshd_ without checking it.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root (private mount namespace)";
    sshd_ = std::make_unique<LoopbackSshd>();
    ASSERT_TRUE(sshd_->ready()) << testing::read_file(sshd_->log_path());
  }

  // Returns a fresh copy with the server's port and the default timers, so a test can shorten
  // timers or add a heartbeat without affecting later connections.
  ConnectOptions options() const {
    ConnectOptions o;
    o.port = sshd_->port();
    return o;
  }

  // Without a pin the server's key is accepted and its fingerprint recorded; with one, a different
  // key ends the attempt before the login. The nullptr means no temporary key, so the password is
  // used.
  Result<TabletSession> connect(std::optional<std::string> pin = std::nullopt,
                                std::string password = kTestPassword) {
    return connect_tablet("127.0.0.1", "root", TabletCredentials(std::move(password)),
                          std::move(pin), nullptr, options());
  }

  // Records a failure but still returns a session, as a fatal assertion cannot be used in a
  // function that returns a value. The empty session answers commands with errors, so the calling
  // test fails at its own assertion.
  TabletSession connected() {
    auto session = connect();
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().joined());
    return session.ok() ? std::move(*session) : TabletSession();
  }

  DiagnosticLogger open_log() {
    auto log = open_diagnostic_log(log_dir_.path(), "link-test");
    EXPECT_TRUE(log.ok());
    return *log;
  }
  // Joins the files in the log directory, so tests need not know the log's file name. Directory
  // order is unspecified, so comparing positions in the result makes sense only for events of the
  // same file.
  std::string log_text() {
    std::string all;
    for (auto& entry : std::filesystem::directory_iterator(log_dir_.path())) {
      all += testing::read_file(entry.path());
    }
    return all;
  }

  std::unique_ptr<LoopbackSshd> sshd_;
  testing::TempDir log_dir_;
};

TEST_F(LinkTest, CommandReturnsOutputErrorAndStatus) {
  TabletSession session = connected();
  // The octal escape writes the byte FF, which is not valid UTF-8 and arrives as a replacement
  // character. A non-zero exit status is not an error of run_command itself: the result is ok and
  // carries status 3, and only checked_stdout turns it into a failure.
  auto result = session.run_command("printf 'out\\n'; printf 'err' >&2; printf '\\377'; exit 3");
  ASSERT_TRUE(result.ok()) << result.error().joined();
  EXPECT_EQ(result->stdout_text, "out\n\xEF\xBF\xBD");
  EXPECT_EQ(result->stderr_text, "err");
  EXPECT_EQ(result->exit_status, 3u);
  auto checked = checked_stdout(*result);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "the tablet returned status 3: err");
}

TEST_F(LinkTest, OneConnectionCarriesOverlappingCommands) {
  TabletSession session = connected();
  constexpr int kRuns = 6;
  // Each slot starts as an error, so a command that never ran cannot pass for a success. Each
  // thread writes only its own slot, so no lock is needed.
  std::vector<Result<CommandOutput>> results(kRuns, Error("not run"));
  {
    // The inner block matters: the jthreads join when the vector is destroyed at its end, so the
    // results are read only after the last command has finished.
    std::vector<std::jthread> runners;
    for (int i = 0; i < kRuns; ++i) {
      runners.emplace_back([&, i] {
        // The sleep makes the commands overlap, and each one fills its output with its own letter.
        // A byte delivered to the wrong channel would change a letter or a length in the
        // comparison below.
        results[i] = session.run_command("sleep 0.3; head -c 200000 /dev/zero | tr '\\0' " +
                                         std::string(1, static_cast<char>('a' + i)));
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().joined();
    EXPECT_EQ(results[i]->stdout_text, std::string(200000, static_cast<char>('a' + i)));
  }
}

TEST_F(LinkTest, SessionRecordsTheFingerprintOpenSshShows) {
  TabletSession session = connected();
  ASSERT_TRUE(session.host_key_fingerprint.has_value());
  EXPECT_EQ(*session.host_key_fingerprint, sshd_->fingerprint("host"));
  EXPECT_EQ(session.address, "127.0.0.1");
  EXPECT_EQ(session.user, "root");
  EXPECT_FALSE(session.diagnostics.has_value());
}

// A script of up to 4096 bytes goes inline as the command; from 4097 bytes on it is fed to a shell
// through standard input. The log must name the delivery and the script's hash, but never hold the
// script itself.
TEST_F(LinkTest, LongScriptsTravelOnStandardInput) {
  TabletSession session = connected();
  DiagnosticLogger log = open_log();
  session.diagnostics = log;
  struct Case {
    std::size_t size;
    bool final_newline;
    const char* delivery;
  };
  for (Case c : {Case{4096, false, "inline"}, Case{4097, false, "stdin_script"},
                 Case{9000, true, "stdin_script"}, Case{9000, false, "stdin_script"}}) {
    std::string tail = c.final_newline ? "\n" : "";
    std::string head = "echo ok; #";
    // The filler sits behind a # and so is a shell comment, which lets the size vary while the
    // output stays "ok". For 4097 bytes that is 10 bytes of head and 4087 of filler; with a final
    // newline, 9000 bytes leave 8989.
    std::string script = head + std::string(c.size - head.size() - tail.size(), 'x') + tail;
    auto result = session.run_command(script);
    ASSERT_TRUE(result.ok()) << result.error().joined();
    EXPECT_EQ(result->stdout_text, "ok\n") << c.size;
    EXPECT_EQ(result->exit_status, 0u);
    std::string text = log_text();
    // The hash is that of the script as the caller passed it, so anything added for the delivery
    // must not enter it. The 9000-byte scripts with and without a final newline therefore have
    // different hashes, and each finds its own log entry.
    std::string started = "\"command_sha256\":\"" + sha256_hex(script) + "\",\"delivery\":\"" +
                          c.delivery + "\"},\"schema\":1";
    EXPECT_NE(text.find(started), std::string::npos) << c.size;
    // A run of 100 filler characters can only come from the script, so finding one would mean that
    // command text was logged.
    EXPECT_EQ(text.find(std::string(100, 'x')), std::string::npos) << "command text in the log";
  }
}

TEST_F(LinkTest, OutputLimitIsInclusive) {
  TabletSession session = connected();
  struct Case {
    std::size_t out, err;
    bool ok;
  };
  // Standard output and error output share one budget of 1048576 bytes: 1048575 + 1 just fits,
  // 1048576 + 1 does not. The 4 MiB row runs far past the limit, so the cut happens while the
  // command still has much to send.
  for (Case c : {Case{1048576, 0, true}, Case{1048575, 1, true}, Case{1048577, 0, false},
                 Case{1048576, 1, false}, Case{4 << 20, 0, false}}) {
    std::string command = "head -c " + std::to_string(c.out) + " /dev/zero; head -c " +
                          std::to_string(c.err) + " /dev/zero >&2";
    auto result = session.run_command(command);
    if (c.ok) {
      ASSERT_TRUE(result.ok()) << result.error().joined();
      EXPECT_EQ(result->stdout_text.size(), c.out);
      EXPECT_EQ(result->stderr_text.size(), c.err);
    } else {
      ASSERT_FALSE(result.ok()) << c.out << "+" << c.err;
      EXPECT_EQ(result.error().joined(), "remote command exceeded the 1048576 byte output limit");
    }
  }
  // The connection stays usable after a run that was cut off.
  auto after = session.run_command("echo still");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->stdout_text, "still\n");
}

TEST_F(LinkTest, CommandKilledBySignalFails) {
  TabletSession session = connected();
  DiagnosticLogger log = open_log();
  session.diagnostics = log;
  // The shell kills itself, so the server has no exit status to report. The output received before
  // that must not turn the run into a success.
  auto result = session.run_command("echo partial; kill -9 $$");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().joined(), "remote command ended without an exit status");
  std::string text = log_text();
  // The expected entry is checked in two pieces, before and after the duration, because that
  // number differs from run to run.
  EXPECT_NE(text.find("\"event\":\"remote_command_failed\",\"fields\":{\"command_sha256\":\"" +
                      sha256_hex("echo partial; kill -9 $$") + "\",\"duration_ms\":"),
            std::string::npos);
  EXPECT_NE(text.find("\"error\":\"remote command ended without an exit status\"}"),
            std::string::npos);
}

TEST_F(LinkTest, StageLinesArriveWhileTheCommandRuns) {
  TabletSession session = connected();
  // The command waits for a file that only the observer creates: the second stage line can
  // only come if the first reached the observer while the command was still running.
  auto marker = sshd_->dir() / "stage-seen";
  // The loop gives up with status 9 after about 200 waits of 0.05 seconds, roughly 10 seconds. If
  // stage lines were held back until the command ended, the test would fail on that status instead
  // of hanging.
  std::string command =
      "echo VDINSTALLER_STAGE=verify_mount; i=0; while [ ! -e " + marker.string() +
      " ]; do i=$((i+1)); [ $i -gt 200 ] && exit 9; sleep 0.05; done; "
      "echo VDINSTALLER_STAGE=verify_host; echo VDINSTALLER_STAGE=verify_host >&2";
  std::vector<std::string> seen;
  auto result = session.run_command_observed(command, [&](std::string_view text) {
    seen.emplace_back(text);
    testing::write_file(marker, "");
  });
  ASSERT_TRUE(result.ok()) << result.error().joined();
  EXPECT_EQ(result->exit_status, 0u);
  // Exactly two texts are expected although verify_host is echoed twice: the second copy goes to
  // error output, which is not searched for stage lines.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Opening the Android slot read-only",
                                      "Checking installed system files against the signed build"}));
}

// Checks the quoting against a real shell on the other side, where the rules test only compares
// strings. The texts include expansions, substitutions, line feeds, a leading dash and bytes that
// are not UTF-8.
TEST_F(LinkTest, ShellQuoteRoundTripsHostileBytes) {
  TabletSession session = connected();
  const std::string cases[] = {
      "",
      "it's",
      "'",
      "''\\''",
      "a b\nc\td",
      "$(touch /tmp/vd-pwned)",
      "`id`",
      "$HOME ${x:-y} *",
      "back\\slash\\\\",
      "\"dq\" ;|&<>",
      std::string("\xFF\xFE\x80 not utf-8"),
      "-n",
      "\n\n",
      std::string("\xC3\xA9\xE2\x82\xAC"),
  };
  for (const auto& text : cases) {
    // The x becomes $0 of the inner shell, so the quoted text arrives as $1 and is printed
    // unchanged. It returns as a hex dump because command output is decoded as UTF-8, which would
    // replace bytes such as FF. The -v keeps od from folding repeated rows into an asterisk.
    std::string command = "sh -c 'printf %s \"$1\"' x " + shell_quote(text) + " | od -An -v -tx1";
    auto result = session.run_command(command);
    ASSERT_TRUE(result.ok()) << result.error().joined();
    std::string hex;
    // The unsigned type matters: where char is signed, FF would be widened to a negative int and
    // no longer print as the two digits ff.
    for (unsigned char c : text) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    std::string got;
    // od sets blanks between the bytes and breaks its rows; without them the dump is the same
    // unbroken hex text as the expected one.
    for (char c : result->stdout_text) {
      if (c != ' ' && c != '\n') got.push_back(c);
    }
    EXPECT_EQ(got, hex) << shell_quote(text);
  }
}

TEST_F(LinkTest, WrongPasswordIsRejectedAndNeverLogged) {
  DiagnosticLogger log = open_log();
  // The wrong password contains the right one, so the single search at the end of the test would
  // find either of them in the log.
  const std::string wrong = "wrong-" + kTestPassword;
  auto result = connect(std::nullopt, wrong);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().joined(),
            "the tablet rejected the credentials. The current password is shown on the tablet "
            "under Settings > General > Help > Copyrights and licenses.");
  log.log_error_event("connection_failed", result.error());

  // A good login and a run with its log attached leave no password either.
  auto good = connect();
  ASSERT_TRUE(good.ok());
  good->diagnostics = log;
  ASSERT_TRUE(good->run_command("echo hi").ok());
  // The reconnect logs in again from the credentials kept in the session and writes its own
  // events, so that path is covered by the search too.
  ASSERT_TRUE(reconnect_with_pin(*good).ok());
  std::string text = log_text();
  EXPECT_NE(text.find("connection_failed"), std::string::npos);
  EXPECT_NE(text.find("device_reconnected"), std::string::npos);
  EXPECT_EQ(text.find(kTestPassword), std::string::npos) << "password in the log";
}

TEST_F(LinkTest, PinMustMatchByteForByte) {
  std::string exact = sshd_->fingerprint("host");
  std::string flipped = exact;
  // Starts at 7 to leave the prefix "SHA256:" alone and swaps the case of the letters after it;
  // upper and lower case are 32 apart in ASCII. Base64 is case-sensitive, so this is another
  // digest, and a comparison that ignored case would wrongly accept it.
  for (std::size_t i = 7; i < flipped.size(); ++i) {
    char& c = flipped[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
  }
  for (const std::string& pin : {flipped, exact + "\n"}) {
    auto result = connect(pin);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "the tablet SSH host key changed; credentials were not sent");
  }
  // The server writes its log on its own schedule; the pause gives a login attempt time to show up
  // there before its absence is checked.
  std::this_thread::sleep_for(100ms);
  std::string log = testing::read_file(sshd_->log_path());
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
  // The matching pin is tried last, because its accepted login would put the word "password" into
  // the server's log and spoil the check above.
  ASSERT_TRUE(connect(exact).ok());
}

// With a pin set, a failed connection must not be reported as a changed key, which would send the
// user after the wrong problem. The chain holds at least two entries, so the underlying cause is
// kept beneath the message for the user.
TEST_F(LinkTest, UnreachableTabletWithPinIsNotAHostKeyChange) {
  sshd_->stop();
  auto result = connect(sshd_->fingerprint("host"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "cannot reach the tablet at 127.0.0.1. Is the USB cable connected?");
  EXPECT_GE(result.error().chain().size(), 2u);
}

TEST_F(LinkTest, ReconnectAfterRestartUsesThePin) {
  auto first = connect();  // no trust record: the first fingerprint becomes the pin
  ASSERT_TRUE(first.ok());
  TabletSession session = std::move(*first);
  DiagnosticLogger log = open_log();
  session.diagnostics = log;
  session.temporary_key_comment = "verdane-installer-temporary-0123456789abcdef";

  sshd_->restart("host");
  ASSERT_TRUE(sshd_->ready());
  // A restart leaves the session object with a dead connection. It does not reconnect by itself;
  // commands fail until reconnect_with_pin has replaced the connection.
  EXPECT_FALSE(session.run_command("true").ok()) << "the old connection died with the restart";
  auto reconnected_status = reconnect_with_pin(session);
  ASSERT_TRUE(reconnected_status.ok()) << reconnected_status.error().joined();
  EXPECT_EQ(*session.host_key_fingerprint, sshd_->fingerprint("host"));
  // The reconnect must carry over what belongs to the session rather than to the connection: the
  // pin, the comment of the temporary key and the attached log.
  EXPECT_EQ(session.temporary_key_comment, "verdane-installer-temporary-0123456789abcdef");
  ASSERT_TRUE(session.diagnostics.has_value());
  auto after = session.run_command("echo back");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->stdout_text, "back\n");

  // The tablet comes back with another key: the pin refuses it and the session is unchanged.
  sshd_->restart("other");
  ASSERT_TRUE(sshd_->ready());
  auto refused = reconnect_with_pin(session);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the tablet SSH host key changed; credentials were not sent");
  // The refused key must not become the new pin, or a second attempt would accept it.
  EXPECT_EQ(*session.host_key_fingerprint, sshd_->fingerprint("host"));
  std::string text = log_text();
  auto started = text.find("device_reconnect_started");
  // The closing quote is part of the search, so the match has to be the complete event name.
  auto reconnected = text.find("device_reconnected\"");
  auto failed = text.find("device_reconnect_failed");
  ASSERT_NE(reconnected, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(started, reconnected);
  EXPECT_NE(text.find("\"host_key_fingerprint\":\"" + sshd_->fingerprint("host") + "\""),
            std::string::npos);
  EXPECT_NE(text.find("host key changed; credentials were not sent"), std::string::npos);
  // sshd logs each authentication attempt; the refused reconnect made none.
  auto sshd_log = testing::read_file(sshd_->log_path());
  // The earlier logins of this test were accepted, so this check relies on the log at this path
  // covering only the server that was started last.
  EXPECT_EQ(sshd_log.find("Accepted password"), std::string::npos) << sshd_log;
}

TEST_F(LinkTest, InactivityEndsAnIdleConnectionDespiteAnsweredKeepalives) {
  ConnectOptions o = options();
  // Keepalives every 300 ms could only fail after five unanswered ones (1.5 s), well after the
  // 800 ms of inactivity, however slowly a loaded machine answers them.
  o.timers.keepalive_interval = 300ms;
  // Answered keepalives must not count as activity, or an idle connection would never reach this
  // limit.
  o.timers.inactivity_timeout = 800ms;
  auto session = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), std::nullopt,
                                nullptr, o);
  ASSERT_TRUE(session.ok());
  // At 500 ms one keepalive is due and the 800 ms are not over, so the connection must still be
  // open. The second pause brings the total to 2 seconds, well past the limit.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(session->connection->ended().has_value()) << "keepalives answered: still open";
  std::this_thread::sleep_for(1500ms);
  auto ended = session->connection->ended();
  ASSERT_TRUE(ended.has_value());
  // The reason is checked because a keepalive timeout would also have ended the connection by now
  // and would prove nothing about inactivity.
  EXPECT_NE(ended->joined().find("inactivity"), std::string::npos) << ended->joined();
  EXPECT_FALSE(session->run_command("true").ok());
}

// A heartbeat whose task checks, when told to stop, that the connection still carries commands.
struct HeartbeatProbe {
  std::atomic<bool> stopped{false};
  std::atomic<bool> connection_alive_at_stop{false};
  std::atomic<bool> aborted{false};
};

TEST_F(LinkTest, CloseStopsTheHeartbeatBeforeDisconnecting) {
  auto probe = std::make_shared<HeartbeatProbe>();
  ConnectOptions o = options();
  // The hook runs during the connect, with the connection already open. If it cannot open a
  // channel, its error makes the connect fail.
  o.start_keep_awake = [probe](SshConnection& connection) -> Result<ActivityHeartbeat> {
    // Like the real heartbeat, the task keeps a channel of its own, never the connection.
    VD_TRY(std::shared_ptr<SshChannel> channel, connection.open_channel());
    return ActivityHeartbeat(
        [probe, channel](std::stop_token stop) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
          // Runs only after the stop request. A command that still returns its own status proves
          // that the connection worked in both directions at that moment; had close disconnected
          // first, the exec or the reading would fail.
          bool ran = channel->exec("exit 7").ok();
          std::optional<std::uint32_t> status;
          // Reads until the channel closes or fails, as the exit status is a separate message that
          // comes before the close. If exec failed, the loop is skipped and the status stays
          // empty.
          while (ran) {
            auto message = channel->next_message();
            if (!message.ok() || message->kind == ChannelMessage::Kind::kClosed) break;
            if (message->kind == ChannelMessage::Kind::kExitStatus) status = message->exit_status;
          }
          // Status 7 is distinctive: neither a missing status nor an ordinary success can be
          // mistaken for it.
          probe->connection_alive_at_stop = status == 7u;
          probe->stopped = true;
        },
        [probe] { probe->aborted = true; });
  };
  auto connected_session = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword),
                                          std::nullopt, nullptr, o);
  ASSERT_TRUE(connected_session.ok());
  TabletSession session = std::move(*connected_session);
  ASSERT_TRUE(session.heartbeat.has_value());
  session.close();
  EXPECT_TRUE(probe->stopped);
  EXPECT_TRUE(probe->connection_alive_at_stop);
  // The task ended by itself within the allowed wait, so the abort callback must not have been
  // called.
  EXPECT_FALSE(probe->aborted);
  EXPECT_FALSE(session.heartbeat.has_value());
  EXPECT_FALSE(session.run_command("true").ok());
  session.close();  // a second close only repeats the disconnect
  // Close, then reconnect: the session keeps what it needs.
  ASSERT_TRUE(session.reconnect().ok());
  EXPECT_TRUE(session.run_command("true").ok());
}

TEST_F(LinkTest, CloseAbortsAHeartbeatThatDoesNotStop) {
  auto probe = std::make_shared<HeartbeatProbe>();
  ConnectOptions o = options();
  o.start_keep_awake = [probe](SshConnection&) -> Result<ActivityHeartbeat> {
    // The task ignores its stop token and leaves only when the abort callback sets the flag.
    // Without that call, close would wait for it forever.
    return ActivityHeartbeat(
        [probe](std::stop_token) {
          while (!probe->aborted) std::this_thread::sleep_for(5ms);
        },
        [probe] { probe->aborted = true; });
  };
  auto session = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), std::nullopt,
                                nullptr, o);
  ASSERT_TRUE(session.ok());
  auto start = std::chrono::steady_clock::now();
  session->close();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(probe->aborted);
  // Close has to grant the full wait of 3 seconds before it aborts; the bound is 100 ms lower to
  // tolerate timer differences.
  EXPECT_GE(waited, 2900ms);
  EXPECT_FALSE(session->run_command("true").ok());
}

// A tablet that may fall asleep is not handed out as connected: if the heartbeat cannot start, the
// whole connect fails. The hook's error comes through unchanged, with the context in front of its
// cause.
TEST_F(LinkTest, FailedKeepAwakeStartEndsTheConnection) {
  ConnectOptions o = options();
  o.start_keep_awake = [](SshConnection&) -> Result<ActivityHeartbeat> {
    return Error("cause").context("cannot prepare the tablet activity heartbeat");
  };
  auto session = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), std::nullopt,
                                nullptr, o);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().joined(), "cannot prepare the tablet activity heartbeat: cause");
}

TEST(FaultServerLink, ChangedHostKeyUnderPinSendsNoCredentials) {
  REQUIRE_ROOT();
  // Has the form of a real fingerprint, 43 base64 characters after the prefix, so it is refused
  // for not matching rather than for its shape. 43 characters hold 258 bits for a digest of 256; Q
  // is 010000, which leaves the two spare bits zero.
  const std::string other_key_pin = "SHA256:" + std::string(43, 'Q');
  struct Case {
    std::optional<std::string> pin;
    bool expect_auth;
  };
  for (Case c : {Case{other_key_pin, false}, Case{std::nullopt, true}}) {
    // Each case gets a new server, so the login methods recorded in one cannot show up in the
    // other.
    FaultServer server(FaultServer::Mode::kRefuseLogins);
    ASSERT_TRUE(server.listening());
    ConnectOptions o;
    o.port = server.port();
    auto result =
        connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), c.pin, nullptr, o);
    ASSERT_FALSE(result.ok());
    std::this_thread::sleep_for(100ms);
    // The client did reach the server, so an empty list of login methods means that the login was
    // withheld, not that no connection was made.
    EXPECT_TRUE(server.accepted());
    if (c.expect_auth) {
      // Without a pin the same server does see the login: the check above can fail.
      EXPECT_EQ(server.auth_methods(), std::vector<std::string>{"password"});
      EXPECT_EQ(result.error().message().rfind("the tablet rejected the credentials.", 0), 0u);
    } else {
      EXPECT_TRUE(server.auth_methods().empty());
      EXPECT_EQ(result.error().message(),
                "the tablet SSH host key changed; credentials were not sent");
      EXPECT_GE(result.error().chain().size(), 2u);
    }
  }
}

TEST(FaultServerLink, TemporaryKeyIsTheOnlyMethodTried) {
  REQUIRE_ROOT();
  FaultServer server(FaultServer::Mode::kRefuseLogins);
  ASSERT_TRUE(server.listening());
  ssh_key key = nullptr;
  // Ed25519 keys have a fixed size, so the size parameter is simply 0.
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  auto temporary = std::make_shared<const SshPrivateKey>(key);
  ConnectOptions o;
  o.port = server.port();
  auto result = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), std::nullopt,
                               temporary, o);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().joined(),
            "the tablet rejected the credentials. The current password is shown on the tablet "
            "under Settings > General > Help > Copyrights and licenses.");
  std::this_thread::sleep_for(100ms);
  // The password was supplied as well, yet only the key was offered. With a temporary key present
  // there is no fall-back to the password, even after the server has refused the key.
  EXPECT_EQ(server.auth_methods(), std::vector<std::string>{"publickey"});
}

TEST(FaultServerLink, SilentTabletEndsByKeepaliveAfterTheFifthInterval) {
  REQUIRE_ROOT();
  FaultServer server(FaultServer::Mode::kSilentAfterLogin);
  ASSERT_TRUE(server.listening());
  ConnectOptions o;
  o.port = server.port();
  o.timers.keepalive_interval = 200ms;
  // Set far beyond the test's duration, so only the keepalive can end the connection.
  o.timers.inactivity_timeout = 60s;
  auto session = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), std::nullopt,
                                nullptr, o);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto start = std::chrono::steady_clock::now();
  // Four intervals pass with keepalives sent and unanswered; the connection is still open.
  std::this_thread::sleep_for(4 * 200ms - 100ms);
  EXPECT_FALSE(session->connection->ended().has_value());
  // Polls for the end but stops after 10 seconds, so a connection that never ends fails the
  // assertion below instead of hanging the test.
  while (!session->connection->ended() && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ended = session->connection->ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(ended->joined().find("keepalive timeout"), std::string::npos) << ended->joined();
  // The fifth interval ends at 1000 ms. The clock started only after the login, when the first
  // interval was already running, hence the 100 ms below; the second above allows for a loaded
  // machine.
  EXPECT_GE(elapsed, 5 * 200ms - 100ms);
  EXPECT_LT(elapsed, 5 * 200ms + 1000ms);
  auto run = session->run_command("true");
  ASSERT_FALSE(run.ok());
  // A command on the ended connection reports why the link ended, not merely that there is none.
  EXPECT_NE(run.error().joined().find("keepalive timeout"), std::string::npos);
}

// The closing read after an operation, on a tablet that stops answering after the login and then
// takes the reconnect's TCP connection without ever identifying itself: each attempt is cut off at
// its limit, with the product's own connection timers, instead of waiting for the link to die.
TEST(FaultServerLink, FinalStatusReadGivesUpOnASilentTabletAtItsLimits) {
  REQUIRE_ROOT();
  FaultServer server(FaultServer::Mode::kSilentAfterLogin);
  ASSERT_TRUE(server.listening());
  // Takes the TCP connection of the second attempt but never sends an SSH greeting, so that
  // attempt hangs in the connect, whereas the first one hangs in a command.
  SilentListener mute;
  ASSERT_TRUE(mute.listening());
  ConnectOptions o;
  o.port = server.port();
  auto session = connect_tablet("127.0.0.1", "root", TabletCredentials(kTestPassword), std::nullopt,
                                nullptr, o);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  // Changed only after the login: the open connection stays with the fault server, and just the
  // reconnect uses the new port.
  session->options.port = mute.port();  // where attempt 2 reconnects
  testing::TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "final-status");
  ASSERT_TRUE(log.ok());

  constexpr auto kLimit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto fresh = read_final_tablet_status(*session, *log, core::DeviceFacts{}, {}, kLimit);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // With both attempts failed the result is empty, so the caller cannot take the facts it passed
  // in for a fresh reading.
  EXPECT_FALSE(fresh.has_value());
  // Unbounded, attempt 1 waits out the keepalive (150 s) and attempt 2 the connect timeout (10 s);
  // the margin only absorbs a busy machine.
  EXPECT_LT(elapsed, 2 * kLimit + 1500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
  std::vector<std::string> failures;
  for (const auto& line : testing::read_lines(log->current_log_path())) {
    // Each log line is a JSON document of its own; an empty line is skipped because parsing it
    // would fail.
    if (line.empty()) continue;
    auto parsed = json::Ordered::parse(line);
    if (parsed["event"] == "post_operation_inventory_attempt_failed") {
      failures.push_back(parsed["fields"]["error"]);
    }
  }
  // Exactly two attempts, in this order. The wording says 15 seconds although the limit passed
  // here is 300 ms, so the text does not follow the argument.
  EXPECT_EQ(failures,
            (std::vector<std::string>{"final tablet status attempt 1 timed out after 15 seconds",
                                      "final tablet status attempt 2 timed out after 15 seconds"}));
}

}  // namespace
}  // namespace vd::runtime
