/*
 * Exercises the status read that ends an operation, using a scripted tablet and a real diagnostic
 * log in a temporary folder. A tablet command hook answers with inventory text, the read judges it
 * against the facts the run started from and the steps it took, and the tests then compare the
 * returned facts, the order of tablet calls and the last logged event. Failed or timed-out reads
 * get one reconnect and one more attempt, while a readable answer with the wrong content is
 * refused at once. The time limit is passed in, so the tests use milliseconds.
 */
#include "execution/post_operation.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "device/cut_off_wait.hpp"
#include "execution/execution_fixtures.hpp"
#include "facts/inventory.hpp"
#include "fake_tablet.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using namespace std::chrono_literals;
using exec_testing::inventory_text;
using testing::FakeTablet;
using testing::output;
using testing::waited_until_cut_off;

const std::string kSerial(64, 'e');

// Parsing the same text that the fake tablet answers makes the starting facts and a good final
// read agree by construction. The result is dereferenced unchecked, so the fixture text must stay
// a complete inventory.
core::DeviceFacts started_from() {
  return *core::parse_inventory(inventory_text(kSerial, "a", false));
}

std::vector<core::Step> boot_plan() {
  return {core::steps::BootAndroid{}, core::steps::ConfirmAndroidHealthy{core::Slot::B, 300}};
}

// The folder is declared before the logger and so outlives it: members are destroyed in reverse
// order.
struct Logged {
  vd::testing::TempDir dir;
  DiagnosticLogger logger = *open_diagnostic_log(dir / "logs", "final-status");
  // Reads the log back from disk as one string for each JSON line, the event name followed by a
  // space and its error field if it has one. A test can thus check the event and its reason in one
  // comparison.
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& line : vd::testing::read_lines(logger.current_log_path())) {
      if (line.empty()) continue;
      auto parsed = json::Ordered::parse(line);
      names.push_back(parsed["event"].get<std::string>() +
                      (parsed["fields"].contains("error")
                           ? " " + parsed["fields"]["error"].get<std::string>()
                           : ""));
    }
    return names;
  }
};

TEST(FinalTabletStatus, AHangingFirstAttemptIsAbandonedAndTheSecondReconnects) {
  Logged log;
  FakeTablet tablet;
  int reads = 0;
  tablet.on_command = [&](std::string_view) {
    // Sleeps for six times the 50 ms limit, so the first attempt has to be given up rather than
    // waited for.
    if (++reads == 1) std::this_thread::sleep_for(300ms);
    return Result<CommandOutput>(output(inventory_text(kSerial, "a", false)));
  };
  auto fresh = read_final_tablet_status(tablet, log.logger, started_from(), {}, 50ms);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->serial_hash, kSerial);
  EXPECT_EQ(tablet.calls(), (std::vector<std::string>{"command", "reconnect", "command"}));
  const auto events = log.events();
  // The text says 15 seconds though this call passes 50 ms: the wording does not follow the limit
  // given.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "post_operation_inventory_attempt_failed final tablet status attempt 1 "
                      "timed out after 15 seconds"),
            events.end());
  EXPECT_EQ(events.back(), "post_operation_inventory_completed");
}

TEST(FinalTabletStatus, TwoFailedAttemptsKeepTheSecondError) {
  Logged log;
  FakeTablet tablet;
  int reads = 0;
  tablet.on_command = [&](std::string_view) {
    // The counter makes the two errors differ, so the last event shows which of them was kept.
    return Result<CommandOutput>(output("", 1, "read " + std::to_string(++reads) + " failed"));
  };
  EXPECT_FALSE(read_final_tablet_status(tablet, log.logger, started_from(), {}).has_value());
  EXPECT_EQ(log.events().back(),
            "post_operation_inventory_failed the tablet returned status 1: read 2 failed");
}

TEST(FinalTabletStatus, AnotherTabletOrAStockSlotAfterAnAndroidBootIsRefusedWithoutRetrying) {
  struct Case {
    std::string serial, running;
    bool android;
    std::vector<core::Step> steps;
    std::string error;
  };
  // The second and third cases differ only in the running slot. Slot b alone does not satisfy the
  // boot plan: the inventory must also report Android.
  const std::vector<Case> cases = {
      {std::string(64, 'f'), "a", false, {}, "final status belongs to a different physical tablet"},
      {kSerial, "a", false, boot_plan(), "tablet state changed after Android's verified boot"},
      {kSerial, "b", false, boot_plan(), "tablet state changed after Android's verified boot"},
  };
  for (const auto& c : cases) {
    Logged log;
    FakeTablet tablet;
    tablet.on_command = [&](std::string_view) {
      return Result<CommandOutput>(output(inventory_text(c.serial, c.running, c.android)));
    };
    EXPECT_FALSE(read_final_tablet_status(tablet, log.logger, started_from(), c.steps));
    // One command and no reconnect shows that a wrong but readable answer is not tried again.
    EXPECT_EQ(tablet.calls(), std::vector<std::string>{"command"});
    EXPECT_EQ(log.events().back(), "post_operation_inventory_failed " + c.error);
  }
  FakeTablet android;
  android.on_command = [&](std::string_view) {
    return Result<CommandOutput>(output(inventory_text(kSerial, "b", true)));
  };
  EXPECT_TRUE(read_final_tablet_status(android, std::nullopt, started_from(), boot_plan()));
  EXPECT_EQ(verified_android_slot(boot_plan()), core::Slot::B);
  // A plan without a health confirmation names no Android slot.
  EXPECT_EQ(verified_android_slot({core::steps::UnmaskUpdater{}}), std::nullopt);
}

// A read that waits on the tablet until its connection is cut off, as one on a silent link does:
// each attempt ends at its limit, and attempt 2 reconnects only once the cut is over.
TEST(FinalTabletStatus, AnAttemptWaitingOnTheTabletIsCutOffAtItsLimit) {
  struct Case {
    const char* name;
    bool second_answers;
    std::string last_event;
  } cases[] = {
      {"the second attempt answers", true, "post_operation_inventory_completed"},
      {"neither attempt answers", false,
       "post_operation_inventory_failed final tablet status attempt 2 timed out after 15 seconds"},
  };
  constexpr auto kLimit = 100ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged log;
    FakeTablet tablet;
    int reads = 0;
    tablet.on_command = [&](std::string_view) {
      // Only the second read may answer; the first one waits for the cut in both cases.
      if (++reads == 2 && c.second_answers) {
        return Result<CommandOutput>(output(inventory_text(kSerial, "a", false)));
      }
      if (!waited_until_cut_off(*tablet.cut)) return Result<CommandOutput>(Error("never cut off"));
      return Result<CommandOutput>(Error(std::string(kConnectionCutOff)));
    };
    bool reconnected_while_cut = false;
    tablet.on_reconnect = [&] {
      // A wait of 0 ms asks whether the cut is in force at this moment, without waiting for it.
      reconnected_while_cut = waited_until_cut_off(*tablet.cut, 0ms);
      return Status();
    };
    const auto start = std::chrono::steady_clock::now();
    auto fresh = read_final_tablet_status(tablet, log.logger, started_from(), {}, kLimit);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fresh.has_value(), c.second_answers);
    // Two limits of 100 ms plus 400 ms of slack give 600 ms for both attempts together.
    EXPECT_LT(elapsed, 2 * kLimit + 400ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_EQ(tablet.calls(), (std::vector<std::string>{"command", "reconnect", "command"}));
    EXPECT_FALSE(reconnected_while_cut);
    EXPECT_FALSE(waited_until_cut_off(*tablet.cut, 0ms)) << "the session stays cut off";
    EXPECT_EQ(log.events().back(), c.last_event);
  }
}

}  // namespace
}  // namespace vd::runtime
