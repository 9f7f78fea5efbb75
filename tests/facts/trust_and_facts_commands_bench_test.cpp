// The page's trust reset and facts refresh against the simulated tablet, driven through the real
// dispatcher on the headless backend: a tablet that comes back with another identity is refused
// until the saved one is forgotten, and a refresh reads what the tablet shows now.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "bench_facts.hpp"
#include "device/awake_helper.hpp"
#include "facts/device_facts.hpp"
#include "host/digest.hpp"
#include "host/explainers.hpp"
#include "running_app.hpp"
#include "tablet_bench.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using bench_facts::expected_facts;
using bench_facts::file_text;
using bench_facts::trust_record;
using tablet_bench::RestartOptions;
using tablet_bench::Scenario;
using tablet_bench::TabletBench;

constexpr const char* kIdentityChanged =
    "The tablet\u2019s SSH identity changed, so the installer stopped before sending your "
    "password. If this tablet was factory-reset or this is a different tablet, use \u201cTrust a "
    "different tablet\u201d and reconnect.";

// The paper-pro tablet with the keep-awake helper standing in as the bench's simulator, so the
// dispatcher's connect runs with the product's own options.
Scenario awake_scenario() {
  Scenario s = Scenario::paper_pro();
  s.awake_simulator = fs::path(VD_AWAKE_SIM_FILE);
  s.awake_helper_sha256 = runtime::activity_helper_sha256_hex();
  return s;
}

// sshd's lines for authentication attempts (accepted or not); it never logs a password.
int authentication_lines(const TabletBench& bench) {
  std::istringstream lines(file_text(bench.sshd_log_path()));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Accepted ") != std::string::npos || line.find("Failed ") != std::string::npos)
      ++count;
  }
  return count;
}

class ShellCommandsOnBench : public ::testing::Test {
 protected:
  void start(Scenario scenario) {
    auto bench = TabletBench::start(std::move(scenario));
    ASSERT_TRUE(bench.ok()) << bench.error().joined();
    bench_ = std::move(*bench);
    scope_.emplace(bench_->enter_client());
    ASSERT_TRUE(scope_->ok());
    // Made inside the client namespace: the event loop and every command thread it starts reach
    // the bench tablet, and nothing else.
    app_ = std::make_unique<RunningApp>();
  }
  void TearDown() override {
    app_.reset();
    scope_.reset();
    if (bench_) {
      auto stopped = bench_->stop();
      EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
    }
  }

  shell::HeadlessBackend::Answer connect() {
    return app_->call("connect", {{"host", tablet_bench::kTabletAddress},
                                  {"password", bench_->password()},
                                  {"initialRiskAcknowledged", true}});
  }
  fs::path trust_path() { return app_->state()->host_trust_path; }
  fs::path cid_path() const { return bench_->sys_dir() / "class/block/mmcblk0/device/cid"; }
  std::string serial_hash() const { return runtime::sha256_hex(file_text(cid_path())); }
  // Events logged from line `from` on.
  std::vector<json::Ordered> lines_from(std::size_t from) {
    auto lines = log_lines(*app_->state());
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
  // Checked without ever printing the password.
  bool log_holds_password() {
    return file_text(app_->state()->logger.current_log_path()).find(bench_->password()) !=
           std::string::npos;
  }

  std::unique_ptr<TabletBench> bench_;
  std::optional<tablet_bench::ClientScope> scope_;
  std::unique_ptr<RunningApp> app_;
};

TEST_F(ShellCommandsOnBench, ForgetThenConnectRecordsTheNewIdentity) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start(awake_scenario()));
  auto state = app_->state();
  app_->backend().scripted_dialogs().message_answer = [](const shell::MessageDialog&) {
    return std::optional<bool>(true);
  };

  auto first = connect();
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(parse_json(first.text)["hostFingerprint"], bench_->host_key_fingerprint());
  EXPECT_EQ(file_text(trust_path()), trust_record(bench_->host_key_fingerprint(), serial_hash()));

  struct Case {
    const char* name;
    bool other_emmc;  // false: the same tablet after a factory reset; true: another tablet
  } cases[] = {{"factory reset", false}, {"replaced tablet", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recorded = file_text(trust_path());
    const std::string old_fingerprint = bench_->host_key_fingerprint();
    if (c.other_emmc) {
      std::ofstream(cid_path(), std::ios::trunc) << "150100424a5444345202ffffffffffff\n";
    }
    ASSERT_TRUE(bench_->restart(RestartOptions{.new_host_key = true}).ok());
    ASSERT_NE(bench_->host_key_fingerprint(), old_fingerprint);

    // Without the reset the saved identity stops the connect before any login, and stays.
    const int logins = authentication_lines(*bench_);
    auto refused = connect();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, kIdentityChanged);
    EXPECT_EQ(file_text(trust_path()), recorded);
    EXPECT_EQ(authentication_lines(*bench_), logins);

    auto reset = app_->call("forget_tablet_host_key");
    ASSERT_TRUE(reset.ok) << reset.text;
    EXPECT_EQ(reset.text, "true");
    EXPECT_FALSE(fs::exists(trust_path()));
    {
      auto locked = state->lock_work_state();
      EXPECT_FALSE(locked.state.tablet_session);
      EXPECT_FALSE(locked.state.facts);
    }
    auto last = log_lines(*state).back();
    EXPECT_EQ(last["event"], "tablet_host_trust_reset");
    EXPECT_EQ(last["fields"], parse_json(R"({"previous_identity_removed":true})"));

    // The next connect finds no saved identity and records the one the tablet serves now.
    auto again = connect();
    ASSERT_TRUE(again.ok) << again.text;
    const core::DeviceFacts want = expected_facts(*bench_, awake_scenario());
    EXPECT_EQ(again.text, "{\"facts\":" + core::device_facts_to_json(want) +
                              ",\"hostFingerprint\":\"" + bench_->host_key_fingerprint() + "\"}");
    EXPECT_EQ(file_text(trust_path()), trust_record(bench_->host_key_fingerprint(), serial_hash()));
    EXPECT_GT(authentication_lines(*bench_), logins);
    auto locked = state->lock_work_state();
    ASSERT_TRUE(locked.state.tablet_session);
    EXPECT_EQ(locked.state.tablet_session->host_key_fingerprint, bench_->host_key_fingerprint());
    ASSERT_TRUE(locked.state.facts);
    EXPECT_EQ(core::device_facts_json_value(*locked.state.facts),
              core::device_facts_json_value(want));
  }

  // A reset while the session is up ends it on the tablet with the "by application" disconnect.
  const std::size_t sshd_log_size = file_text(bench_->sshd_log_path()).size();
  auto reset = app_->call("forget_tablet_host_key");
  EXPECT_EQ(reset.text, "true");
  EXPECT_FALSE(fs::exists(trust_path()));
  EXPECT_FALSE(state->lock_work_state().state.tablet_session);
  // The session's own sshd process writes its line when it gets the message: wait for it.
  std::string sshd_lines;
  for (int tries = 0; tries < 100; ++tries) {
    sshd_lines = file_text(bench_->sshd_log_path()).substr(sshd_log_size);
    if (sshd_lines.find("Received disconnect from 10.11.99.2 port ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(sshd_lines.find("Received disconnect from 10.11.99.2 port "), std::string::npos)
      << sshd_lines;
  EXPECT_NE(sshd_lines.find(":11: done"), std::string::npos) << sshd_lines;
  EXPECT_FALSE(log_holds_password());
}

TEST_F(ShellCommandsOnBench, RefreshReadsTheFactsAgainOverTheSameSession) {
  TABLET_BENCH_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(start(awake_scenario()));
  auto state = app_->state();
  auto connected = connect();
  ASSERT_TRUE(connected.ok) << connected.text;
  const runtime::SshConnection* connection = nullptr;
  {
    auto locked = state->lock_work_state();
    ASSERT_TRUE(locked.state.tablet_session);
    connection = locked.state.tablet_session->connection.get();
  }

  // The battery is charging at 23 %, the next boot is slot b, and /home has 4 MiB less room.
  Scenario now = awake_scenario();
  now.battery_percent = 23;
  now.battery_status = "Charging";
  now.selected_slot = 'b';
  const fs::path battery = bench_->sys_dir() / "class/power_supply/max1726x_battery";
  std::ofstream(battery / "capacity", std::ios::trunc) << "23\n";
  std::ofstream(battery / "status", std::ios::trunc) << "Charging\n";
  std::ofstream(bench_->sys_dir() / "class/block/mmcblk0/device/boot_part", std::ios::trunc)
      << "2\n";
  auto filled = bench_->run_on_tablet(
      "dd if=/dev/zero of=/home/root/filler bs=1048576 count=4 2>/dev/null && sync");
  ASSERT_TRUE(filled.ok() && filled->exit_status == 0);
  const core::DeviceFacts want = expected_facts(*bench_, now);
  const core::DeviceFacts before = *state->lock_work_state().state.facts;
  ASSERT_NE(want.home_free_bytes, before.home_free_bytes);

  const std::size_t from = log_lines(*state).size();
  const int logins = authentication_lines(*bench_);
  auto refreshed = app_->call("refresh_facts");
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  EXPECT_EQ(refreshed.text, core::device_facts_answer(want));
  auto answer = parse_json(refreshed.text);
  EXPECT_EQ(answer["battery_percent"], 23);
  EXPECT_EQ(answer["battery_charging"], true);
  EXPECT_EQ(answer["selected_slot"], "b");

  std::vector<std::string> names;
  for (const auto& line : lines_from(from)) names.push_back(line["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"remote_command_started", "remote_command_finished",
                                             "inventory_refreshed"}));
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["fields"], parse_json("{\"battery_percent\":23,\"home_free_bytes\":" +
                                       std::to_string(want.home_free_bytes) +
                                       ",\"running_slot\":\"a\",\"selected_slot\":\"b\"}"));
  {
    // Stored, over the session `connect` opened: no new connection and no new login.
    auto locked = state->lock_work_state();
    ASSERT_TRUE(locked.state.facts);
    EXPECT_EQ(core::device_facts_json_value(*locked.state.facts),
              core::device_facts_json_value(want));
    ASSERT_TRUE(locked.state.tablet_session);
    EXPECT_EQ(locked.state.tablet_session->connection.get(), connection);
  }
  EXPECT_EQ(authentication_lines(*bench_), logins);

  // The tablet goes away: the read fails with the facts sentence, and what was read stays.
  ASSERT_TRUE(bench_->restart(RestartOptions{.never_return = true}).ok());
  const std::size_t before_failure = log_lines(*state).size();
  auto unreadable = app_->call("refresh_facts");
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.text, runtime::facts_unreadable_message());
  std::optional<json::Ordered> failed;
  for (const auto& line : lines_from(before_failure)) {
    if (line["event"] == "inventory_refresh_failed") failed = line["fields"];
  }
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  ASSERT_TRUE((*failed)["error"].is_string());
  EXPECT_FALSE((*failed)["error"].get<std::string>().empty());
  auto locked = state->lock_work_state();
  ASSERT_TRUE(locked.state.facts);
  EXPECT_EQ(core::device_facts_json_value(*locked.state.facts),
            core::device_facts_json_value(want));
  EXPECT_TRUE(locked.state.tablet_session);
  EXPECT_FALSE(log_holds_password());
}

}  // namespace
}  // namespace vd::app
