// The keep-awake readiness wait and heartbeat over real exec channels of a loopback sshd, with
// small shell scripts standing in for the helper's side of the conversation.

#include "device/keep_awake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "device/link_fixtures.hpp"
#include "device/tablet_session.hpp"
#include "host/diagnostics.hpp"

namespace vd::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Each search restarts one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test its own sshd, a logged-in session and a fresh log. Members are destroyed in
// reverse order, so session_ must stay declared after sshd_: the session then goes while its
// server still runs.
class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests may use
    // session_.connection without checking it.
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root (private mount namespace)";
    sshd_ = std::make_unique<testing::LoopbackSshd>();
    ASSERT_TRUE(sshd_->ready()) << testing::read_file(sshd_->log_path());
    ConnectOptions options;
    options.port = sshd_->port();
    auto session = connect_tablet("127.0.0.1", "root", TabletCredentials(testing::kTestPassword),
                                  std::nullopt, nullptr, options);
    ASSERT_TRUE(session.ok()) << session.error().joined();
    session_ = std::move(*session);
    auto log = open_diagnostic_log(log_dir_.path(), "keep-awake-test");
    ASSERT_TRUE(log.ok());
    logger_ = *log;
  }

  // Every call opens a new channel on the one shared connection. It returns once the script has
  // been started, not when it ends, so the caller can talk to it while it runs.
  std::unique_ptr<SshChannel> run(const std::string& script) {
    auto channel = session_.connection->open_channel();
    EXPECT_TRUE(channel.ok());
    EXPECT_TRUE((*channel)->exec(script).ok());
    return std::move(*channel);
  }

  std::string log_text() { return testing::read_file(logger_.current_log_path()); }

  // Polls by reading the whole log again, up to 250 times with 20 ms between, so about 5 s before
  // it gives up. The count covers the log since the start of the test, not since the call.
  bool wait_for_log(const std::string& what, std::size_t count = 1) {
    for (int i = 0; i < 250; ++i) {
      if (count_of(log_text(), what) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The heartbeat is already running when the logger is put in its slot, hence the slot's mutex. A
  // failure reported before that point would be used up without a log line, as the
  // HeartbeatFailure test below shows.
  ActivityHeartbeat heartbeat_for(const std::string& script, std::chrono::milliseconds interval) {
    ActivityHeartbeat heartbeat = spawn_activity_heartbeat(run(script), interval);
    auto slot = heartbeat.diagnostics_slot();
    std::lock_guard lock(slot->mutex);
    slot->logger = logger_;
    return heartbeat;
  }

  std::unique_ptr<testing::LoopbackSshd> sshd_;
  TabletSession session_;
  testing::TempDir log_dir_;
  DiagnosticLogger logger_;
};

// The marker may arrive in two pieces, lack its newline, follow other lines or end in a carriage
// return. A trailing space or a longer word that merely begins with the marker does not count.
TEST_F(KeepAwakeTest, ReadinessNeedsTheWholeMarkerLine) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: ready
  } cases[] = {
      {"printf VDINSTALLER_AWA; sleep 0.3; printf 'KE\\n'; sleep 2", nullptr},
      {"printf VDINSTALLER_AWAKE; sleep 2", nullptr},
      {"printf 'starting\\nVDINSTALLER_AWAKE\\r\\n'; sleep 2", nullptr},
      {"printf 'VDINSTALLER_AWAKE \\n'; sleep 2",
       "timed out while activating the tablet sleep inhibitor"},
      {"printf 'VDINSTALLER_AWAKE_PULSE\\n'; sleep 2",
       "timed out while activating the tablet sleep inhibitor"},
      {"printf ' no device \\n' >&2; exit 1",
       "tablet sleep inhibitor exited with status 1: no device"},
      {"exit 1", "tablet sleep inhibitor exited with status 1: "},
  };
  for (const Case& c : cases) {
    auto channel = run(c.script);
    std::string output;
    // The 1 s deadline falls within the scripts' 2 s sleep, so a rejected marker shows up as a
    // timeout and not as an early exit.
    Status ready =
        wait_sleep_inhibitor_ready(*channel, output, std::chrono::steady_clock::now() + 1s);
    if (c.error) {
      ASSERT_FALSE(ready.ok()) << c.script;
      // The helper's error output is trimmed before it joins the message: " no device \n" becomes
      // "no device", and with no output the text just ends after "status 1: ".
      EXPECT_EQ(ready.error().joined(), c.error) << c.script;
    } else {
      EXPECT_TRUE(ready.ok()) << c.script << ": " << ready.error().joined();
    }
  }
}

TEST_F(KeepAwakeTest, PulsesAreAnsweredAndConfirmedOnceAndCloseEndsTheHelperInTime) {
  const auto ended = log_dir_.path() / "ended";
  // The script answers each pulse and records every line it reads. Its loop ends only at the end
  // of input, so the "ended" file proves that stopping the heartbeat closed the helper's input.
  ActivityHeartbeat heartbeat = heartbeat_for(
      "while read line; do [ \"$line\" = VDINSTALLER_PULSE ] && echo VDINSTALLER_AWAKE_PULSE; "
      "echo \"$line\" >>" +
          (log_dir_.path() / "pulses").string() + "; done; echo ended >" + ended.string(),
      100ms);
  ASSERT_TRUE(wait_for_log("tablet_awake_heartbeat_confirmed"));
  // At 100 ms a pulse, this leaves room for about four more answered pulses. They supply the
  // minimum of four checked below and would reveal a confirmation that is logged again for each
  // answer.
  std::this_thread::sleep_for(400ms);
  auto start = std::chrono::steady_clock::now();
  heartbeat.stop_and_wait(kHeartbeatStopWait);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The remote shell writes the file on its own time after input ends, so allow it up to 100 times
  // 20 ms, or 2 s.
  for (int i = 0; i < 100 && !std::filesystem::exists(ended); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(ended)) << "the helper side never saw the end of input";
  std::string pulses = testing::read_file(log_dir_.path() / "pulses");
  EXPECT_GE(count_of(pulses, "VDINSTALLER_PULSE\n"), 4u);
  // Equal counts mean that every line sent was exactly a pulse, with nothing else mixed in.
  EXPECT_EQ(count_of(pulses, "\n"), count_of(pulses, "VDINSTALLER_PULSE\n"));
  std::string log = log_text();
  EXPECT_EQ(count_of(log, "\"event\":\"tablet_awake_heartbeat_confirmed\""), 1u);
  // The logged interval stays 30 although this heartbeat was started with 100 ms, so the field
  // does not follow the argument.
  EXPECT_THAT(log, HasSubstr("{\"input_event\":\"KEY_WAKEUP\",\"interval_seconds\":30}"));
  EXPECT_EQ(count_of(log, "tablet_awake_heartbeat_failed"), 0u);
}

// The first script gives two reasons to fail: it reports a timeout on its error output, then exits
// 0.3 s later. Only the report may be logged.
TEST_F(KeepAwakeTest, OnlyTheFirstFailureOfAHeartbeatIsLogged) {
  struct Case {
    const char* script;
    const char* reason;
  } cases[] = {
      {"read line; echo ' VDINSTALLER_AWAKE_TIMEOUT ' >&2; sleep 0.3; exit 0",
       "tablet activity helper reported: VDINSTALLER_AWAKE_TIMEOUT"},
      {"read line; exit 3", "tablet activity helper exited with status 3"},
  };
  // Both cases write to the same log, so the expected count grows with each: one failure after the
  // first case, two after the second.
  std::size_t earlier = 0;
  for (const Case& c : cases) {
    ActivityHeartbeat heartbeat = heartbeat_for(c.script, 50ms);
    ASSERT_TRUE(wait_for_log("tablet_awake_heartbeat_failed", earlier + 1)) << c.script;
    // Longer than the script's 0.3 s sleep, so its exit happens before the count is checked.
    std::this_thread::sleep_for(400ms);
    std::string log = log_text();
    EXPECT_EQ(count_of(log, "\"event\":\"tablet_awake_heartbeat_failed\""), earlier + 1) << log;
    EXPECT_THAT(log, HasSubstr(std::string("{\"reason\":\"") + c.reason + "\"}"));
    heartbeat.stop_and_wait(kHeartbeatStopWait);
    ++earlier;
  }
}

TEST_F(KeepAwakeTest, TheInhibitorEventAttachesTheLoggerToSessionAndHeartbeat) {
  // With an hour between pulses, the regular interval cannot elapse during the test. The event
  // below still reports 30 seconds.
  session_.heartbeat.emplace(spawn_activity_heartbeat(run("cat >/dev/null"), 1h));
  log_awake_inhibitor_active(session_, logger_);
  EXPECT_TRUE(session_.diagnostics.has_value());
  {
    // The inner block releases the slot's mutex before the session is closed.
    auto slot = session_.heartbeat->diagnostics_slot();
    std::lock_guard lock(slot->mutex);
    EXPECT_TRUE(slot->logger.has_value());
  }
  EXPECT_THAT(log_text(),
              HasSubstr("\"event\":\"tablet_awake_inhibitor_active\",\"fields\":{"
                        "\"heartbeat_interval_seconds\":30,\"heartbeat_timeout_seconds\":600,"
                        "\"input_event\":\"KEY_WAKEUP\",\"persistent_change\":false,"
                        "\"scope\":\"ssh_connection\",\"what\":\"30-second KEY_WAKEUP heartbeat + "
                        "logind idle/sleep + kernel wakelock + runtime sleep targets\"}"));
  close_tablet_session(session_);
  EXPECT_FALSE(session_.heartbeat.has_value());
}

TEST_F(KeepAwakeTest, DroppingReplacingOrCuttingOffASessionEndsItsHeartbeatWithoutAFailure) {
  ConnectOptions options;
  options.port = sshd_->port();
  // Each connect runs this hook, and the heartbeat it returns ends up in the session. Pulses every
  // 20 ms make it likely that one is under way when the session goes.
  options.start_keep_awake = [this](SshConnection& connection) -> Result<ActivityHeartbeat> {
    VD_TRY(auto channel, connection.open_channel());
    VD_CHECK(channel->exec("cat >/dev/null"));
    ActivityHeartbeat heartbeat = spawn_activity_heartbeat(std::move(channel), 20ms);
    auto slot = heartbeat.diagnostics_slot();
    std::lock_guard lock(slot->mutex);
    slot->logger = logger_;
    return heartbeat;
  };
  auto connect = [&] {
    return connect_tablet("127.0.0.1", "root", TabletCredentials(testing::kTestPassword),
                          std::nullopt, nullptr, options);
  };
  for (const char* road : {"dropped", "replaced", "cut off"}) {
    auto session = connect();
    ASSERT_TRUE(session.ok()) << session.error().joined();
    ASSERT_TRUE(session->heartbeat.has_value());
    std::this_thread::sleep_for(200ms);  // pulses flow while the session goes
    // Compared as std::string because comparing two const char pointers would compare addresses,
    // not text.
    if (road == std::string("replaced")) {
      auto next = connect();
      ASSERT_TRUE(next.ok()) << next.error().joined();
      *session = std::move(*next);
    } else if (road == std::string("cut off")) {
      // As at the end of a bounded wait: the channel fails under the heartbeat at once.
      std::shared_ptr<ConnectionCut> cut = session->connection_cut();
      // The session lives on until the end of this round, so its heartbeat is still there during
      // the wait below and has to take the loss of its channel without logging a failure.
      cut->cut();
      cut->resume();
    } else {
      // The moved-to session is destroyed at the closing brace, before the wait, which is what
      // drops it.
      TabletSession gone = std::move(*session);
    }
    // A heartbeat that outlived its connection would see its channel end within a pulse or two.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_of(log_text(), "tablet_awake_heartbeat_failed"), 0u)
        << road << ": " << log_text();
  }
}

// The flag is set even when there is no logger to write to, so the second report stays silent
// although a logger is attached by then.
TEST(HeartbeatFailure, AFailureBeforeALoggerIsAttachedIsConsumed) {
  testing::TempDir dir;
  auto logger = open_diagnostic_log(dir.path(), "heartbeat");
  ASSERT_TRUE(logger.ok());
  auto slot = std::make_shared<ActivityHeartbeat::DiagnosticsSlot>();
  std::atomic<bool> reported{false};
  report_heartbeat_failure_once(slot, reported, "first");
  EXPECT_TRUE(reported.load());
  // No lock is needed here: no heartbeat is running, and this thread alone uses the slot.
  slot->logger = *logger;
  report_heartbeat_failure_once(slot, reported, "second");
  EXPECT_EQ(count_of(testing::read_file(logger->current_log_path()), "heartbeat_failed"), 0u);
  EXPECT_EQ(helper_exit_reason(7), "tablet activity helper exited with status 7");
}

}  // namespace
}  // namespace vd::runtime
