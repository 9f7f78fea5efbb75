// The return to stock with a scripted tablet and a clock of the test's own: the checks before
// anything is staged, the script's contract, the wait after the reboot and the command's answers.

#include "recovery/stock_return.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "facts/fact_samples.hpp"
#include "fake_tablet.hpp"
#include "recovery/recovery_fixtures.hpp"
#include "recovery/stock_readiness.hpp"
#include "test_support.hpp"

namespace vd::runtime {

namespace embedded {
// The raw script text with its __VD_ placeholders still in place, declared here so a test can list
// them all.
std::string_view stock_return_script_text();
}  // namespace embedded

namespace {

using namespace std::chrono_literals;
using core::DeviceFacts;
using core::Slot;
using testing::fails;
using testing::FakeClock;
using testing::FakePower;
using testing::FakeTablet;
using testing::gives;

// Android on slot b, stock on slot a.
DeviceFacts android_on_b() {
  // Partition p3 goes with slot b, as p2 does with the stock slot a. Running and selected slot
  // must agree, or the restart is refused as already in transition.
  DeviceFacts f = core::samples::clean_paper_pro_facts();
  f.running_slot = f.selected_slot = Slot::B;
  f.root_source = "/dev/mmcblk0p3";
  f.android_running = true;
  return f;
}
// A count of 0 is what ends the wait for stock; with 1 the right slot is running but the boot does
// not yet count as acknowledged.
DeviceFacts stock_on_a(std::uint32_t errors = 0) {
  DeviceFacts f = core::samples::clean_paper_pro_facts();
  f.root_a_errors = errors;
  return f;
}
// The marker line and exit status 0 together are what confirms the reboot; a carriage return
// before the newline already spoils it.
Result<CommandOutput> queued() { return CommandOutput{"VDINSTALLER_STOCK_REBOOT_QUEUED\n", "", 0}; }

TEST(StockReturnScript, RendersEveryValueQuotedOnce) {
  DeviceFacts f = android_on_b();
  f.os_version = "3.28.0.172'x";
  auto values = core::stock_return_values(f);
  ASSERT_TRUE(values);
  // The delay argument is left out, so the expected watchdog_delay=300 below also pins its
  // default.
  const std::string script = render_stock_return_script(*values, f);
  EXPECT_EQ(script.find("__VD_"), std::string::npos);
  EXPECT_GT(script.size(), kInlineCommandLimit);
  for (const char* line :
       {"device='/dev/mmcblk0'\n", "root_state='/sys/devices/platform/lpgpr/root_part'\n",
        "android_slot='b'\n", "stock_slot='a'\n", "stock_partition='/dev/mmcblk0p2'\n",
        "base_os='3.28.0.172'\\''x'\n", "error_path='/sys/devices/platform/lpgpr/roota_errcnt'\n",
        "boot_flow_path='/sys/devices/platform/lpgpr/boot_flow'\n", "stock_fit_name='fitImage'\n",
        "restore_confirm='ferrari:restore-running:a->b'\n", "select_confirm='ferrari:b->a'\n",
        "watchdog_delay=300\n"}) {
    EXPECT_THAT(script, ::testing::HasSubstr(line));
  }
  EXPECT_THAT(script, ::testing::HasSubstr("quill_sha256='" + f.quill_library_sha256 + "'\n"));
}

// Values read from the tablet end up in the script: whatever they hold, the shell reads each back
// exactly, and none can bring in another value or run anything.
TEST(StockReturnScript, EveryValueReadsBackAsItWasWhateverItHolds) {
  const std::string_view text = embedded::stock_return_script_text();
  std::set<std::string> names;
  // Each pass takes one placeholder from its prefix to its closing underscores. Setting the
  // position to the last underscore lets the loop's own step resume right behind the name, and the
  // set drops repeats.
  for (std::size_t at = text.find("__VD_"); at != std::string_view::npos;
       at = text.find("__VD_", at + 1)) {
    const std::size_t end = text.find("__", at + 5);
    ASSERT_NE(end, std::string_view::npos);
    names.emplace(text.substr(at, end + 2 - at));
    at = end + 1;
  }
  // One for each of the thirteen pairs in the expected list below. A placeholder added to the
  // script fails here until that list and the values cover it too.
  ASSERT_EQ(names.size(), 13u);
  std::string every_name;
  for (const auto& name : names) every_name += name;
  // The tag makes each value different, so two swapped values are noticed. The rest tries to end
  // the quoting, run a command, expand a variable and break the line, and the placeholder names
  // would be replaced if a value already inserted were searched again.
  auto hostile = [&](const std::string& tag) {
    return tag + "'$(echo ran)`echo ran`\"$HOME\\;|&<>*?\n" + every_name + "'";
  };
  DeviceFacts f = android_on_b();
  f.mmc_device = hostile("device");
  f.os_version = hostile("os");
  f.quill_library_sha256 = hostile("quill");
  core::StockReturnValues v;
  v.android_slot = Slot::B;
  v.stock_slot = Slot::A;
  v.stock_partition = hostile("partition");
  v.root_state_file = hostile("root state");
  v.error_counter_file = hostile("counter");
  v.boot_flow_file = hostile("boot flow");
  v.fit_image_name = hostile("fit");
  v.select_confirmation = hostile("select");
  v.restore_confirmation = hostile("restore");
  const std::string script = render_stock_return_script(v, f, 300);
  // Only the assignments ahead of this line are run below; the rest of the script acts on a tablet
  // and must not run on the test host. No hostile value holds this text, so the cut cannot fall
  // inside one.
  const std::size_t end = script.find("\nmountpoint=");
  ASSERT_NE(end, std::string::npos);

  const std::pair<const char*, std::string> expected[] = {
      {"device", f.mmc_device},
      {"root_state", v.root_state_file},
      {"android_slot", "b"},
      {"stock_slot", "a"},
      {"stock_partition", v.stock_partition},
      {"base_os", f.os_version},
      {"quill_sha256", f.quill_library_sha256},
      {"error_path", v.error_counter_file},
      {"boot_flow_path", v.boot_flow_file},
      {"stock_fit_name", v.fit_image_name},
      {"restore_confirm", v.restore_confirmation},
      {"select_confirm", v.select_confirmation},
      {"watchdog_delay", "300"},
  };
  // Keeping the newline at the cut ends the last assignment. The shell repeats the printf format
  // for each argument, so each value comes out followed by a NUL, a byte that no shell variable
  // can hold and that therefore separates values containing newlines.
  std::string program = script.substr(0, end + 1) + "printf '%s\\0'";
  for (const auto& [variable, value] : expected) program += std::string(" \"$") + variable + "\"";
  const std::vector<std::vector<std::string>> shells = {{"/usr/bin/dash"}, {"/bin/busybox", "sh"}};
  // Taken by copy, because the arguments for this run are appended to it.
  for (auto argv : shells) {
    SCOPED_TRACE(argv[0]);
    if (!std::filesystem::exists(argv[0])) GTEST_SKIP() << argv[0] << " is not installed";
    argv.insert(argv.end(), {"-c", program});
    int status = -1;
    const std::string out = vd::testing::run_program(argv, status);
    ASSERT_EQ(status, 0);
    std::size_t start = 0;
    // Reads the output back in the order in which the variables were printed, one NUL-terminated
    // piece at a time.
    for (const auto& [variable, value] : expected) {
      const std::size_t stop = out.find('\0', start);
      ASSERT_NE(stop, std::string::npos) << variable;
      EXPECT_EQ(out.substr(start, stop - start), value) << variable;
      start = stop + 1;
    }
    // Nothing may follow the last value: extra output would mean that something in a value had
    // been run or split.
    EXPECT_EQ(start, out.size());
  }
}

TEST(RestartIntoStock, RefusesBeforeStagingAnything) {
  // Each case changes one fact of an otherwise acceptable tablet, so the message belongs to that
  // check alone. The stock partition is derived by adding p2 to the device, which is why /dev/sda
  // is refused as /dev/sdap2.
  struct Case {
    const char* name;
    std::function<void(DeviceFacts&)> change;
    std::string error;
  } cases[] = {
      {"stock runs", [](DeviceFacts& f) { f.android_running = false; },
       "the connected root is not an Android host"},
      {"selection in transition", [](DeviceFacts& f) { f.selected_slot = Slot::A; },
       "the Android selector is already in transition"},
      {"stock root mounted", [](DeviceFacts& f) { f.root_a_mounted = true; },
       "the candidate stock slot is already mounted"},
      {"another eMMC", [](DeviceFacts& f) { f.mmc_device = "/dev/sda"; },
       "refusing unsupported block-device path \"/dev/sdap2\""},
      {"unknown model", [](DeviceFacts& f) { f.model = "reMarkable 2.0"; },
       "the connected reMarkable model is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTablet tablet;
    FakeClock clock;
    DeviceFacts f = android_on_b();
    c.change(f);
    auto result = restart_into_stock(tablet, f, 240s, std::nullopt, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // Not even the temporary key was staged, so a refusal leaves nothing to undo.
    EXPECT_TRUE(tablet.calls().empty());
  }
}

TEST(RestartIntoStock, UnconfirmedRebootRemovesTheAccessAndSaysWhy) {
  // Exit status 0 without the exact marker is still a failure. The script's error output is
  // trimmed and appended after a colon, and when only blanks remain the colon goes too. An error
  // from the runner itself is passed on unchanged.
  struct Case {
    const char* name;
    Result<CommandOutput> output;
    std::string error;
  } cases[] = {
      {"slot tool digest",
       CommandOutput{"", "  VDINSTALLER_STOCK_REBOOT_FAILED stage=slot-tool status=1\n", 1},
       "tablet did not confirm the stock reboot (remote status 1): "
       "VDINSTALLER_STOCK_REBOOT_FAILED stage=slot-tool status=1"},
      {"silent", CommandOutput{"done\n", " \n", 0},
       "tablet did not confirm the stock reboot (remote status 0)"},
      {"marker with a carriage return", CommandOutput{"VDINSTALLER_STOCK_REBOOT_QUEUED\r\n", "", 0},
       "tablet did not confirm the stock reboot (remote status 0)"},
      {"runner failure", Error("remote command ended without an exit status"),
       "remote command ended without an exit status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTablet tablet;
    FakeClock clock;
    tablet.on_command = [&](std::string_view) { return c.output; };
    auto result = restart_into_stock(tablet, android_on_b(), 240s, std::nullopt, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // The key is removed after the runner failure as well, where it is unknown how far the script
    // got.
    EXPECT_EQ(tablet.calls(), (std::vector<std::string>{"stage key", "command", "remove key"}));
  }
}

TEST(RestartIntoStock, StagingFailureRunsNoScript) {
  FakeTablet tablet;
  FakeClock clock;
  tablet.on_stage_key = [] {
    return Status(Error("tablet did not confirm temporary reboot access"));
  };
  auto result = restart_into_stock(tablet, android_on_b(), 240s, std::nullopt, clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tablet did not confirm temporary reboot access");
  // With no confirmed key there is neither a script run nor a removal.
  EXPECT_EQ(tablet.calls(), std::vector<std::string>{"stage key"});
}

TEST(RestartIntoStock, QueuedRebootWaitsForTheStockSlotAndKeepsTheAccess) {
  vd::testing::TempDir dir;
  DiagnosticLogger log = testing::open_test_log(dir.path());
  FakeTablet tablet;
  FakeClock clock;
  tablet.on_command = [](std::string_view) { return queued(); };
  // The readings follow a reboot: twice no answer, then Android still running, then stock with one
  // error counted, then stock with none. Only the last ends the wait, so failed reads and the old
  // system have to be tolerated.
  tablet.readings = {fails(), fails(), gives(android_on_b()), gives(stock_on_a(1)),
                     gives(stock_on_a(0))};
  auto result = restart_into_stock(tablet, android_on_b(), 240s, log, clock);
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ(result->running_slot, Slot::A);
  // The session is closed before the first poll, since the reboot cuts it off. Five polls use up
  // the five readings, and no removal of the key follows.
  EXPECT_EQ(tablet.calls(),
            (std::vector<std::string>{"stage key", "command", "close", "read facts", "read facts",
                                      "read facts", "read facts", "read facts"}));
  EXPECT_EQ(json::compact(testing::events_named(log, "stock_recovery_reboot_queued").at(0)),
            R"({"from_slot":"b","to_slot":"a"})");
  EXPECT_EQ(json::compact(testing::events_named(log, "stock_recovery_reboot_completed").at(0)),
            R"({"boot_acknowledged":true,"running_slot":"a",)"
            R"("temporary_access_retained_for_recovery":true})");
  ASSERT_EQ(tablet.commands().size(), 1u);
  // A search limited to position 0 tests for a prefix: the command sent is the script itself.
  EXPECT_EQ(tablet.commands()[0].rfind("#!/bin/sh\n", 0), 0u);
}

TEST(RestartIntoStock, StockThatNeverAcknowledgesTimesOutAfter240Seconds) {
  FakeTablet tablet;
  FakeClock clock;
  tablet.on_command = [](std::string_view) { return queued(); };
  // Slot a runs, but its counter is 1, so reaching the right slot is not enough to finish.
  tablet.readings = {gives(stock_on_a(1))};
  auto result = restart_into_stock(tablet, android_on_b(), 240s, std::nullopt, clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kStockBootTimeout);
  // The time passes on the fake clock, so the full limit is checked without real waiting.
  EXPECT_EQ(clock.elapsed(), 240s);
  auto calls = tablet.calls();
  // Once the reboot is queued the key stays, even after a timeout, unlike after an unconfirmed
  // reboot.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove key"), 0);
}

// The command's work against a scripted work state.
class RestartStockCommand : public ::testing::Test {
 public:
  RestartStockCommand() {
    setup_.logger = log_;
    setup_.clock = clock_;
    setup_.sleep = HostSleepSetup{std::make_shared<FakePower>(), 1s};
    setup_.report_slot_switched = [this] { ++switched_; };
    // Evaluated at each lock, so a test can drop the session after construction. Facts and plan
    // are handed out as pointers to optionals: missing facts are an empty optional, not a null
    // pointer.
    setup_.lock_work = [this] {
      auto work = std::make_shared<RecoveryWork>();
      work->device = has_session_ ? &tablet_ : nullptr;
      work->facts = &facts_;
      work->prepared_plan = &prepared_;
      return work;
    };
    // The plan's content does not matter; it only has to exist, so that a test can see whether the
    // command discards it.
    core::OperationPlan plan;
    prepared_ = core::prepare_plan(plan, stock_on_a(), std::nullopt, core::PlanIdBytes{});
  }
  // The last event before the sleep protection's release.
  std::string last_event() {
    auto names = testing::event_names(log_);
    // The release is the final entry, so the one before it is wanted; with fewer than two entries
    // there is none.
    return names.size() < 2 ? "" : names[names.size() - 2];
  }

  vd::testing::TempDir dir_;
  DiagnosticLogger log_ = testing::open_test_log(dir_.path());
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  FakeTablet tablet_;
  bool has_session_ = true;
  std::optional<DeviceFacts> facts_ = android_on_b();
  std::optional<core::PreparedPlan> prepared_;
  int switched_ = 0;
  StockRecoverySetup setup_;
};

TEST_F(RestartStockCommand, AndroidReturnsToStockReportsTheSwitchOnceAndStoresTheFacts) {
  // This answers the inventory taken before the restart, while the readings below answer the polls
  // after the reboot.
  tablet_.current_facts = gives(android_on_b());
  tablet_.on_command = [](std::string_view) { return queued(); };
  tablet_.readings = {gives(stock_on_a(0))};
  auto result = restart_stock_for_recovery(setup_);
  ASSERT_TRUE(result) << result.error().joined();
  EXPECT_EQ(result->running_slot, Slot::A);
  EXPECT_EQ(facts_, *result);
  // A plan prepared before the switch does not survive it.
  EXPECT_FALSE(prepared_);
  EXPECT_EQ(switched_, 1);
  EXPECT_EQ(json::compact(testing::events_named(log_, "stock_recovery_bridge_completed").at(0)),
            R"({"running_slot":"a"})");
  EXPECT_EQ(json::compact(testing::events_named(log_, "stock_recovery_bridge_started").at(0)),
            R"({"requires_same_slot_switch_first":true})");
}

TEST_F(RestartStockCommand, SettledStockStagesNothingAndAnswersTheFirstReading) {
  facts_ = stock_on_a();
  tablet_.current_facts = gives(stock_on_a(0));
  auto result = restart_stock_for_recovery(setup_);
  ASSERT_TRUE(result);
  // Stock that is already running and settled needs no key, script or polling: the inventory
  // itself is the answer. The prepared plan is dropped all the same.
  EXPECT_EQ(tablet_.calls(), (std::vector<std::string>{"reconnect", "read device facts"}));
  EXPECT_EQ(switched_, 0);
  EXPECT_FALSE(prepared_);
  EXPECT_TRUE(testing::events_named(log_, "stock_recovery_bridge_completed").empty());
}

TEST_F(RestartStockCommand, EachFailureAnswersItsSentence) {
  struct Case {
    const char* name;
    std::function<void(RestartStockCommand&)> arrange;
    std::string text;
    // Null where the case checks no log event.
    const char* event;
  } cases[] = {
      {"no session", [](RestartStockCommand& t) { t.has_session_ = false; },
       "The tablet is no longer connected. Return to the first step and reconnect.", nullptr},
      {"no facts", [](RestartStockCommand& t) { t.facts_.reset(); },
       "The tablet is no longer connected. Return to the first step and reconnect.", nullptr},
      {"facts unreadable",
       [](RestartStockCommand& t) { t.tablet_.current_facts = fails("inventory failed"); },
       "Connected to the tablet, but could not read its system information. Wake the tablet and "
       "try again.",
       "stock_recovery_bridge_inventory_failed"},
      {"another tablet",
       [](RestartStockCommand& t) {
         // Only the serial hash differs, so the identity check alone can refuse this tablet.
         DeviceFacts other = android_on_b();
         other.serial_hash = std::string(64, 'd');
         t.tablet_.current_facts = gives(other);
       },
       "The connected tablet changed. Reconnect the original tablet before using Recovery.",
       nullptr},
      {"stock root mounted",
       [](RestartStockCommand& t) {
         // The serial is unchanged, so this passes the identity check and fails in the restart's
         // own checks, before staging.
         DeviceFacts f = android_on_b();
         f.root_a_mounted = true;
         t.tablet_.current_facts = gives(f);
       },
       "Could not restart the untouched stock system. Leave the tablet connected and open the "
       "active log for technical details.",
       "stock_recovery_bridge_failed"},
      {"stock selection elsewhere",
       [](RestartStockCommand& t) {
         // Slot a already runs, so no restart is tried; the selection still pointing at b is what
         // fails readiness.
         DeviceFacts f = stock_on_a();
         f.selected_slot = Slot::B;
         t.facts_ = f;
         t.tablet_.current_facts = gives(f);
       },
       "Stock has not become ready for recovery. Let reMarkable finish starting, then try again. "
       "Open the active log for technical details.",
       "stock_recovery_readiness_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so whatever the last one changed is put back first.
    has_session_ = true;
    facts_ = android_on_b();
    tablet_.current_facts = gives(android_on_b());
    c.arrange(*this);
    // The previous case discarded its plan, so a new one is needed to show that this case discards
    // it too.
    core::OperationPlan plan;
    prepared_ = core::prepare_plan(plan, stock_on_a(), std::nullopt, core::PlanIdBytes{});
    // Taken after the arrangement, to show that a failed command stores no new reading: after
    // another tablet answers, the original's facts are still there.
    const auto stored = facts_;
    auto result = restart_stock_for_recovery(setup_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_FALSE(prepared_);
    EXPECT_EQ(facts_, stored);
    if (c.event) {
      EXPECT_EQ(last_event(), c.event);
    }
  }
  // Counted over all the cases together.
  EXPECT_EQ(switched_, 0);
  // The chain of a refused restart names its cause.
  auto failed = testing::events_named(log_, "stock_recovery_bridge_failed");
  // The log also spans all the cases, and only the mounted stock root gets as far as a refused
  // restart. The user's sentence leaves the cause out, so the log has to carry it.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error_chain"][0], "the candidate stock slot is already mounted");
}

TEST_F(RestartStockCommand, ReconnectFailureAndSleepFailure) {
  tablet_.on_reconnect = [] { return Status(Error("Connection refused")); };
  auto result = restart_stock_for_recovery(setup_);
  ASSERT_FALSE(result);
  EXPECT_EQ(last_event(), "stock_recovery_bridge_reconnect_failed");
  EXPECT_FALSE(prepared_);

  // The failed reconnect has already discarded the first plan.
  core::OperationPlan plan;
  prepared_ = core::prepare_plan(plan, stock_on_a(), std::nullopt, core::PlanIdBytes{});
  // The reconnect is still set to fail, so getting the sleep message shows that sleep protection
  // is acquired before the tablet is contacted.
  setup_.sleep = HostSleepSetup{std::make_shared<FakePower>(false), 1s};
  result = restart_stock_for_recovery(setup_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kHostSleepFailureText);
  EXPECT_TRUE(prepared_);  // nothing else happens
}

}  // namespace
}  // namespace vd::runtime
