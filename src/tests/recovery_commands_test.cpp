// `pending_recovery` through the dispatcher on the headless backend, over real journal files in the
// program's state folder: what it reports, what it does to the restore set, and how it fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "execution/transaction_journal.hpp"
#include "facts/fact_samples.hpp"
#include "recovery/recovery_fixtures.hpp"
#include "running_app.hpp"
#include "test_support.hpp"

namespace vd::app {
namespace {

namespace fs = std::filesystem;
using core::JournalStatus;
using core::TransactionJournal;

// Each test calls commands by name through a RunningApp, then checks the answer text, the shared
// work state and the lines added to the log. The `pending_recovery` tests first write journals
// under the app's state folder, set the tablet facts and the restore set by hand, then look at
// which folder is held after the call. The review and restart tests instead work on the prepared
// plan and the review status. The helpers that touch the work state take its lock for one
// statement, so a test that holds the lock itself has to release it before using them.
constexpr const char* kScanFailed =
    "Could not read the saved recovery information. Open the active log for technical details.";
constexpr const char* kSerial = "9b74c9897bac770ffc029102a200c5de7f3d1e2b4a5c6d8e9f0a1b2c3d4e5f60";
// The first twelve characters of kSerial. Journals carry this short form while the tablet facts
// carry the full 64, and the tests count on the two being matched as the same tablet.
constexpr const char* kDevice = "9b74c9897bac";

// Builds a record in memory only; nothing is on disk until it is stored. The arguments are what
// decides whether and how a record is reported. The rest is fixed so that an answer can be
// compared as exact text.
TransactionJournal journal(std::string session, std::string device, JournalStatus status,
                           bool root_mutation, std::optional<fs::path> backup_set) {
  TransactionJournal j;
  j.session_id = std::move(session);
  j.plan_kind = core::OperationKind::Install;
  j.device_id = std::move(device);
  j.base_os = "3.20.0.92";
  j.running_slot = core::Slot::B;
  j.target_slot = core::Slot::A;
  j.status = status;
  j.current_step = 7;
  j.current_title = "Clone stock root onto the inactive slot";
  j.completed_steps = 7;
  j.root_mutation_started = root_mutation;
  j.primary_backup_set = std::move(backup_set);
  j.started_unix_ms = 1765000000000;
  j.updated_unix_ms = 1765000123456;
  return j;
}

class PendingRecovery : public ::testing::Test {
 protected:
  fs::path transactions() { return app_.state()->state_dir / "transactions"; }
  // The folder is created first because the app may not have made it yet, and creating it again
  // does no harm. A failed ASSERT here leaves only this helper: the calling test is marked as
  // failed but runs on.
  void store(const TransactionJournal& j) {
    fs::create_directories(transactions());
    ASSERT_TRUE(runtime::write_transaction_journal(transactions(), j).ok());
  }
  // Sets only the serial hash and opens no session, which is enough for records to be filtered by
  // tablet. The lock is a temporary and is released at the end of the statement.
  void connect_tablet(const std::string& serial) {
    core::DeviceFacts facts;
    facts.serial_hash = serial;
    app_.state()->lock_work_state().state.facts = facts;
  }
  void choose_restore_set(const fs::path& folder) {
    app_.state()->lock_work_state().state.restore_set = folder;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the work
  // state.
  std::optional<fs::path> restore_set() {
    return app_.state()->lock_work_state().state.restore_set;
  }
  // `first` is a line_count() taken before the call under test. This works because event_names
  // gives one name for each log line; with 5 lines before and 6 after, the result is the one new
  // name.
  std::vector<std::string> events_since(std::size_t first) {
    auto names = event_names(*app_.state());
    return {names.begin() + static_cast<std::ptrdiff_t>(first), names.end()};
  }
  std::size_t line_count() { return log_lines(*app_.state()).size(); }

  RunningApp app_;
  vd::testing::TempDir backups_;
};

// Having no record is a success whose answer is JSON null, not an error. The picked path need not
// exist, because the call has no reason to look at it or replace it.
TEST_F(PendingRecovery, NothingRecordedAnswersNullAndKeepsThePickedRestoreSet) {
  choose_restore_set("/media/picked-earlier");
  const auto lines = line_count();
  auto answer = app_.call("pending_recovery");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  // No journal was stored, so the test did not make this folder. An empty one counts as nothing
  // recorded.
  EXPECT_TRUE(fs::is_directory(transactions()));
  EXPECT_EQ(restore_set(), fs::path("/media/picked-earlier"));
  EXPECT_EQ(line_count(), lines);
}

TEST_F(PendingRecovery, UnfinishedWriteOfThisTabletSelectsItsBackupFolder) {
  const fs::path folder = backups_ / "Verdane" / "runs" / "install-1";
  fs::create_directories(folder);
  // This record meets all the conditions for being reported: the write had started on the root,
  // the status is unfinished and the device matches the facts set on the next line. Its folder
  // exists too, so it takes the place of the earlier pick.
  store(journal("run-1", kDevice, JournalStatus::Failed, true, folder));
  connect_tablet(kSerial);
  choose_restore_set("/media/picked-earlier");
  const auto lines = line_count();

  auto answer = app_.call("pending_recovery");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Comparing the whole text pins key names and their order, which a parsed comparison would not.
  // The folder is inserted as it is, so its path must hold no character that JSON escapes.
  EXPECT_EQ(
      answer.text,
      R"({"sessionId":"run-1","deviceId":"9b74c9897bac","baseOs":"3.20.0.92","targetSlot":"a",)"
      R"("primaryBackupSet":")" +
          folder.string() +
          R"(","currentTitle":"Clone stock root onto the inactive slot","status":"failed",)"
          R"("updatedUnixMs":1765000123456,"planKind":"install","restoreSetAvailable":true})");
  EXPECT_EQ(restore_set(), folder);
  EXPECT_EQ(events_since(lines), std::vector<std::string>{"recorded_recovery_backup_selected"});
  auto last = log_lines(*app_.state()).back();
  EXPECT_EQ(last["fields"], json::Ordered::parse(R"({"source":"transaction_journal"})"));

  // Later lines show the placeholder in place of the folder.
  app_.state()->logger.log_event("probe", {{"path", (folder / "root_a.img").string()}});
  last = log_lines(*app_.state()).back();
  EXPECT_EQ(last["fields"]["path"], "<restore-set>/root_a.img");
}

TEST_F(PendingRecovery, BackupFolderThatIsGoneClearsTheRestoreSetAndSaysSo) {
  using Kind = core::OperationKind;
  // The cases share one app and one session id, so each stored journal is expected to take the
  // place of the one before. No tablet facts are set, so the device plays no part in the result.
  const std::string unavailable = "recorded_recovery_backup_unavailable";
  struct Case {
    const char* name;
    Kind kind;
    std::string kind_name;
    std::optional<fs::path> backup_set;
    // Empty when the record names no folder: the restore set is still cleared, but there is no
    // folder to call unavailable and nothing is logged.
    std::vector<std::string> events;
  } cases[] = {
      {"deleted folder", Kind::Install, "install", backups_ / "deleted", {unavailable}},
      {"a file, not a folder", Kind::Restore, "restore", backups_ / "a-file", {unavailable}},
      {"no backup set recorded", Kind::Uninstall, "uninstall", std::nullopt, {}},
  };
  // This path exists but is not a directory, so a check for mere existence would wrongly accept
  // it.
  vd::testing::write_file(backups_ / "a-file", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransactionJournal j = journal("run-1", kDevice, JournalStatus::Running, true, c.backup_set);
    j.plan_kind = c.kind;
    store(j);
    // Set again in each round, since the round before cleared it. It is a real directory, so the
    // clearing below comes from the record and not from the held folder being missing.
    choose_restore_set(backups_.path());
    const auto lines = line_count();
    auto answer = app_.call("pending_recovery");
    ASSERT_TRUE(answer.ok) << answer.text;
    auto record = json::Ordered::parse(answer.text);
    EXPECT_EQ(record["sessionId"], "run-1");
    EXPECT_EQ(record["status"], "running");
    // The recorded path is still reported when nothing usable is there, so the page can name it;
    // only restoreSetAvailable tells that it cannot be used.
    EXPECT_EQ(record["primaryBackupSet"],
              c.backup_set ? json::Ordered(c.backup_set->string()) : json::Ordered(nullptr));
    EXPECT_EQ(record["planKind"], c.kind_name);
    EXPECT_EQ(record["restoreSetAvailable"], false);
    EXPECT_FALSE(restore_set());
    EXPECT_EQ(events_since(lines), c.events);
    if (!c.events.empty()) {
      EXPECT_EQ(log_lines(*app_.state()).back()["fields"],
                json::Ordered::parse(R"({"manual_selection_required":true})"));
    }
  }
}

// The page names the folder the program holds, so a folder the user picked while record J was on
// show stays for J however often the stage is entered again; any other pick gives way to J's own.
TEST(PendingRecoveryAfterAPick, APickUnderTheSameRecordStaysAndAnyOtherGivesWayToTheRecordedOne) {
  vd::testing::TempDir backups;
  const fs::path recorded = backups / "recorded";
  const fs::path picked = backups / "picked";
  const fs::path gone = backups / "gone";
  fs::create_directories(recorded);
  fs::create_directories(picked);
  // When the pick happens relative to J. Same: J is stored and reported first. Earlier: another
  // record is reported, then the pick, then J is stored. NoRecord: the first call finds nothing,
  // then the pick, then J. NoPick: as NoRecord, but without the pick.
  enum class PickedUnder { Same, Earlier, NoRecord, NoPick };
  struct Case {
    const char* name;
    PickedUnder under;
    std::optional<fs::path> recorded;
    // The restore set expected once J has been reported. Its presence is also the expected
    // restoreSetAvailable.
    std::optional<fs::path> held;
  } cases[] = {
      {"under J, J's folder there", PickedUnder::Same, recorded, picked},
      {"under J, J's folder gone", PickedUnder::Same, gone, picked},
      {"under J, J records none", PickedUnder::Same, std::nullopt, picked},
      {"under an earlier record", PickedUnder::Earlier, recorded, recorded},
      {"under an earlier record, J's folder gone", PickedUnder::Earlier, gone, std::nullopt},
      {"while no record was known", PickedUnder::NoRecord, recorded, recorded},
      {"while no record was known, J records none", PickedUnder::NoRecord, std::nullopt,
       std::nullopt},
      {"no pick, J's folder gone", PickedUnder::NoPick, gone, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, because the program remembers which record a pick was made under
    // and that must not carry over.
    RunningApp app;
    const fs::path t = app.state()->state_dir / "transactions";
    auto store = [&](TransactionJournal j) {
      fs::create_directories(t);
      ASSERT_TRUE(runtime::write_transaction_journal(t, j).ok());
    };
    // Uses EXPECT because it returns a value, and ASSERT needs a function that returns void.
    auto pending = [&] {
      auto answer = app.call("pending_recovery");
      EXPECT_TRUE(answer.ok) << answer.text;
      return parse_json(answer.text);
    };
    TransactionJournal j = journal("J", kDevice, JournalStatus::Failed, true, c.recorded);
    if (c.under == PickedUnder::Earlier) {
      TransactionJournal earlier =
          journal("earlier", kDevice, JournalStatus::Failed, true, std::nullopt);
      // One millisecond older than J. Both journals stay in the folder after J is stored, and the
      // newer one has to be the one reported.
      earlier.updated_unix_ms = j.updated_unix_ms - 1;
      store(earlier);
      EXPECT_EQ(pending()["sessionId"], "earlier");
    }
    if (c.under == PickedUnder::Same) store(j);
    // This call settles which record is on show before the pick: J for Same, none for NoRecord and
    // NoPick. Earlier has already made its call above.
    if (c.under != PickedUnder::Earlier) pending();
    if (c.under != PickedUnder::NoPick) {
      // Answers the folder dialog that `pick_restore_set` opens, so the pick goes through the real
      // command and not straight into the work state.
      app.backend().scripted_dialogs().folder_answer = [&] {
        return Result<std::optional<fs::path>>(picked);
      };
      ASSERT_TRUE(app.call("pick_restore_set").ok);
    }
    if (c.under != PickedUnder::Same) store(j);
    // Entering the stage again, twice, changes nothing more.
    for (int entry = 0; entry < 2; ++entry) {
      auto record = pending();
      EXPECT_EQ(record["sessionId"], "J");
      // The flag speaks of the held folder, not the recorded one. Under J with its own folder
      // gone, the pick is kept and the answer is true.
      EXPECT_EQ(record["restoreSetAvailable"], c.held.has_value());
      EXPECT_EQ(app.state()->lock_work_state().state.restore_set, c.held);
    }
  }
}

TEST_F(PendingRecovery, OnlyTheConnectedTabletsRecordsCountWhileFactsAreHeld) {
  const fs::path folder = backups_ / "other";
  fs::create_directories(folder);
  // Each of these four records fails one condition: another tablet, finished, already resolved,
  // and root never touched. They all name a folder that exists, so choosing any of them by mistake
  // would change the restore set.
  store(journal("other-run", "000000000000", JournalStatus::Failed, true, folder));
  store(journal("finished", kDevice, JournalStatus::Complete, true, folder));
  store(journal("resolved", kDevice, JournalStatus::ResolvedByRestore, true, folder));
  store(journal("download-only", kDevice, JournalStatus::Failed, false, folder));
  connect_tablet(kSerial);
  choose_restore_set("/media/picked-earlier");

  auto answer = app_.call("pending_recovery");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(restore_set(), fs::path("/media/picked-earlier"));

  // With no tablet facts, any tablet's unfinished write is reported.
  app_.state()->lock_work_state().state.facts.reset();
  answer = app_.call("pending_recovery");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The other three are still passed over without the device filter, which shows that their status
  // or untouched root rules them out.
  EXPECT_EQ(json::Ordered::parse(answer.text)["deviceId"], "000000000000");
  EXPECT_EQ(restore_set(), folder);
}

TEST_F(PendingRecovery, UnreadableJournalFailsWithTheScanTextAndLeavesTheRestoreSet) {
  struct Case {
    const char* name;
    // Plants one bad entry in the transactions folder, beside a good journal that would be
    // reported if it were alone. One unreadable entry therefore has to fail the whole scan.
    std::function<void(const fs::path&)> add;
    std::string error;
  } cases[] = {
      {"malformed",
       [](const fs::path& t) {
         vd::testing::write_file(t / "transaction-bad.json", "{\"schema\": 1");
       },
       "transaction journal {} is malformed: "},
      {"another schema",
       [](const fs::path& t) {
         // Starts from a real serialized journal so that the schema number is the only thing
         // wrong. The status is Complete, so even a record that would need no recovery is refused
         // when its schema is unknown. The replaced text is 11 characters long; if the spacing
         // ever changed, find would return npos and replace would throw.
         auto text = *core::transaction_journal_to_json(
             journal("bad", kDevice, JournalStatus::Complete, false, std::nullopt));
         text.replace(text.find("\"schema\": 1"), 11, "\"schema\": 3");
         vd::testing::write_file(t / "transaction-bad.json", text);
       },
       "transaction journal {} uses unsupported schema 3; refusing to infer that recovery is "
       "unnecessary"},
      {"a folder", [](const fs::path& t) { fs::create_directories(t / "transaction-bad.json"); },
       "transaction journal {} is not a regular file; refusing to infer that recovery is "
       "unnecessary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningApp app;
    const fs::path t = app.state()->state_dir / "transactions";
    fs::create_directories(t);
    ASSERT_TRUE(runtime::write_transaction_journal(
                    t, journal("good", kDevice, JournalStatus::Failed, true, std::nullopt))
                    .ok());
    c.add(t);
    app.state()->lock_work_state().state.restore_set = fs::path("/media/picked-earlier");
    auto answer = app.call("pending_recovery");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, kScanFailed);
    EXPECT_EQ(app.state()->lock_work_state().state.restore_set, fs::path("/media/picked-earlier"));
    auto last = log_lines(*app.state()).back();
    EXPECT_EQ(last["event"], "recovery_state_scan_failed");
    std::string expected = c.error;
    // Puts the real path in for the braces. Only the start is compared, because the malformed case
    // goes on with the parser's own message. The user sees the general text and the log holds this
    // detail.
    expected.replace(expected.find("{}"), 2, (t / "transaction-bad.json").string());
    EXPECT_THAT(std::string(last["fields"]["error"]), ::testing::StartsWith(expected));
  }
}

TEST_F(PendingRecovery, StateFolderThatCannotHoldTheJournalsFailsClosed) {
  fs::create_directories(app_.state()->state_dir);
  // A regular file takes the name the journal folder needs, so creating the folder fails. That
  // must not be read as having no records, which would answer null.
  vd::testing::write_file(transactions(), "not a folder");
  auto answer = app_.call("pending_recovery");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, kScanFailed);
  auto last = log_lines(*app_.state()).back();
  EXPECT_EQ(last["event"], "recovery_state_scan_failed");
  EXPECT_THAT(std::string(last["fields"]["error"]),
              ::testing::StartsWith("cannot create transaction directory "));
}

TEST_F(PendingRecovery, WaitsForTheWorkStateLikeEveryWorkCommand) {
  auto locked = app_.state()->lock_work_state();
  // invoke returns a future at once, whereas call would block this thread while it holds the lock
  // that the command needs.
  auto pending = app_.backend().invoke("pending_recovery");
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Event-loop commands still answer meanwhile.
  EXPECT_TRUE(app_.call("current_progress").ok);
  // Has to come before the wait below: `locked` lives until the end of the test, so the command
  // could not finish otherwise.
  locked.lock.unlock();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get().text, "null");
}

// The recovery review and the return to stock through the dispatcher: their argument, refusals,
// locks and texts. Their work with a tablet is tested against a scripted tablet beside the code.
class RecoveryCommands : public ::testing::Test {
 protected:
  // Supplies sleep protection that succeeds, so the commands get past that check without touching
  // the host's power settings. The last test swaps in one that fails.
  RecoveryCommands() {
    app_.state()->sleep_setup = runtime::HostSleepSetup{
        std::make_shared<runtime::testing::FakePower>(), std::chrono::seconds(1)};
  }
  static json::Ordered request(std::string id, bool delete_data = false, bool uninstall = true) {
    return {{"request",
             {{"reviewId", std::move(id)},
              {"deleteAndroidData", delete_data},
              {"uninstall", uninstall}}}};
  }
  // The plan has no steps because the tests only ask whether the slot is still filled, never run
  // it.
  void prepare_a_plan() {
    core::OperationPlan plan;
    plan.kind = core::OperationKind::BootAndroid;
    app_.state()->lock_work_state().state.prepared_plan = core::prepare_plan(
        std::move(plan), core::samples::clean_paper_pro_facts(), "r", core::PlanIdBytes{});
  }
  // Takes the work-state lock, so it must not be called while the test holds that lock.
  bool prepared() { return app_.state()->lock_work_state().state.prepared_plan.has_value(); }
  // Does not need the work state, so it can be called while a review waits for it. The answer is
  // JSON null until a review has started.
  json::Ordered status() {
    auto answer = app_.call("recovery_review_status");
    EXPECT_TRUE(answer.ok) << answer.text;
    return parse_json(answer.text);
  }

  RunningApp app_;
};

TEST_F(RecoveryCommands, ArgumentsThatCannotBeDecodedAreRefusedByTheCommandLayer) {
  struct Case {
    json::Ordered args;
    std::string text;
  } cases[] = {
      {json::Ordered::object(), "command build_recovery_plan missing required key request"},
      {{{"request", "review-1"}},
       "invalid args `request` for command `build_recovery_plan`: invalid type: string "
       "\"review-1\", expected struct RecoveryPlanRequest"},
      {{{"request", {{"reviewId", "r"}, {"uninstall", true}}}},
       "invalid args `request` for command `build_recovery_plan`: missing field "
       "`deleteAndroidData`"},
  };
  for (const Case& c : cases) {
    auto answer = app_.call("build_recovery_plan", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
  }
  // Still null: a call refused while its arguments are decoded never starts a review.
  EXPECT_EQ(status(), nullptr);
  // Other keys are ignored.
  auto args = request("review-1");
  args["request"]["extra"] = 1;
  auto answer = app_.call("build_recovery_plan", args);
  EXPECT_EQ(answer.text, std::string(kTabletNotConnected));
}

TEST_F(RecoveryCommands, RefusalsBeforeTheReviewLeaveStatusAndPlanAlone) {
  prepare_a_plan();
  const auto lines = log_lines(*app_.state()).size();
  // Set by hand to look like a running operation. It is cleared before the identifier cases so
  // that their refusal cannot be the busy one.
  app_.state()->operation_active->store(true);
  auto answer = app_.call("build_recovery_plan", request("review-1"));
  EXPECT_EQ(answer.text, "Wait for the current operation to finish before reviewing recovery.");
  app_.state()->operation_active->store(false);
  // Too long, a character outside the accepted set, and empty. Letters, digits and hyphens, as in
  // "review-1", are accepted by the other tests.
  for (std::string id : {std::string(65, 'a'), std::string("with_underscore"), std::string()}) {
    answer = app_.call("build_recovery_plan", request(id));
    EXPECT_EQ(answer.text, "Invalid recovery review identifier.");
  }
  EXPECT_EQ(status(), nullptr);
  EXPECT_TRUE(prepared());
  EXPECT_EQ(log_lines(*app_.state()).size(), lines);
}

TEST_F(RecoveryCommands, StatusAnswersWhileAReviewWaitsAndASecondReviewIsRefused) {
  prepare_a_plan();
  // Holding the work state parks the first review after it has published its status but before it
  // can do any work.
  auto locked = app_.state()->lock_work_state();
  auto first = app_.backend().invoke("build_recovery_plan", request("1b4e28ba-2fa1-11d2"));
  json::Ordered seen;
  // The review starts on another thread, so its status may not be there at once. The loop polls
  // for up to 500 × 10 ms, about five seconds.
  for (int i = 0; i < 500 && seen.is_null(); ++i) {
    seen = status();
    if (seen.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["requestId"], "1b4e28ba-2fa1-11d2");
  EXPECT_EQ(seen["phase"], "waiting_for_session");
  EXPECT_EQ(seen["status"], "running");
  EXPECT_EQ(seen["sequence"], 1);

  // The lock is still held here, so this call can only return because the refusal comes before any
  // wait for the work state.
  auto second = app_.call("build_recovery_plan", request("other"));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "A recovery review is already running. Wait for it to finish.");
  EXPECT_EQ(status()["requestId"], "1b4e28ba-2fa1-11d2");

  locked.lock.unlock();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = first.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, std::string(kTabletNotConnected));
  // The review emptied the plan slot once it held the work state.
  EXPECT_FALSE(prepared());
  const json::Ordered final_status = status();
  EXPECT_EQ(final_status["status"], "failed");
  // The waiting phase was sequence 1, and the failure is the next change to the same record. A new
  // review begins its own count.
  EXPECT_EQ(final_status["sequence"], 2);
  auto finished = log_lines(*app_.state());
  auto it = std::find_if(finished.begin(), finished.end(), [](const json::Ordered& l) {
    return l["event"] == "recovery_review_finished";
  });
  ASSERT_NE(it, finished.end());
  EXPECT_EQ((*it)["fields"]["review"]["status"], "failed");

  // A new review may start now, at sequence 1 again.
  answer = app_.call("build_recovery_plan", request("again"));
  EXPECT_EQ(answer.text, std::string(kTabletNotConnected));
  EXPECT_EQ(status()["requestId"], "again");
}

TEST_F(RecoveryCommands, BrokenStatusRecordAnswersItsText) {
  app_.state()->review_status->break_for_tests();
  auto answer = app_.call("recovery_review_status");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Review status is unavailable.");
  // A review that cannot record its status is refused with that text, ahead of the missing tablet.
  answer = app_.call("build_recovery_plan", request("review-1"));
  EXPECT_EQ(answer.text, "Review status is unavailable.");
}

TEST_F(RecoveryCommands, RestartWithoutATabletDiscardsThePlanAndSaysToReconnect) {
  prepare_a_plan();
  auto answer = app_.call("restart_stock_for_recovery");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, std::string(kTabletNotConnected));
  EXPECT_FALSE(prepared());

  // Without sleep protection nothing happens at all.
  prepare_a_plan();
  // The plan was prepared again because the first half emptied the slot. It survives this time,
  // which shows that sleep protection is checked before the plan is discarded.
  app_.state()->sleep_setup = runtime::HostSleepSetup{
      std::make_shared<runtime::testing::FakePower>(false), std::chrono::seconds(1)};
  answer = app_.call("restart_stock_for_recovery");
  EXPECT_EQ(answer.text, std::string(runtime::kHostSleepFailureText));
  EXPECT_TRUE(prepared());
}

}  // namespace
}  // namespace vd::app
