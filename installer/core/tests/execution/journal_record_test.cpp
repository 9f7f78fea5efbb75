// The transaction journal's record: its stored form byte for byte, a reader that is lenient and
// strict exactly where the format says, and the choice of the journal that proves an unfinished
// root write.

#include "execution/journal_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

using ::testing::HasSubstr;

// The in-memory twin of kSampleText: a value changed here has to change there too. Only
// resolution_session stays unset, which is why the text ends in a null. The status Failed together
// with root_mutation_started makes this a journal that counts as an unfinished root write, and the
// selection tests further down build on that.
TransactionJournal sample_journal() {
  TransactionJournal j;
  j.session_id = "7f3a9c2e1b04-1765000000000000000";
  j.plan_kind = OperationKind::Install;
  j.device_id = "9b74c9897bac";
  j.base_os = "3.20.0.92";
  j.running_slot = Slot::B;
  j.target_slot = Slot::A;
  j.status = JournalStatus::Failed;
  j.current_step = 4;
  j.current_title = "Clone stock root onto the inactive slot";
  j.completed_steps = 4;
  j.root_mutation_started = true;
  j.primary_backup_set = std::filesystem::path("/media/backups/Verdane/runs/install-1");
  j.started_unix_ms = 1765000000000;
  j.updated_unix_ms = 1765000123456;
  return j;
}

constexpr const char* kSampleText = R"({
  "schema": 1,
  "session_id": "7f3a9c2e1b04-1765000000000000000",
  "plan_kind": "install",
  "device_id": "9b74c9897bac",
  "base_os": "3.20.0.92",
  "running_slot": "b",
  "target_slot": "a",
  "status": "failed",
  "current_step": 4,
  "current_title": "Clone stock root onto the inactive slot",
  "completed_steps": 4,
  "root_mutation_started": true,
  "primary_backup_set": "/media/backups/Verdane/runs/install-1",
  "started_unix_ms": 1765000000000,
  "updated_unix_ms": 1765000123456,
  "resolution_session": null
}
)";

// Comparing the whole text pins the two-space indent, the key order and the final line feed at
// once. Reading the same text back then shows that nothing is lost on the way.
TEST(JournalRecord, StoredFormHasEveryKeyInOrderAndEndsWithALineFeed) {
  auto text = transaction_journal_to_json(sample_journal());
  ASSERT_TRUE(text.ok()) << text.error().joined();
  EXPECT_EQ(*text, kSampleText);
  auto back = transaction_journal_from_json(*text);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(*back, sample_journal());
}

TEST(JournalRecord, AbsentOptionalsAreWrittenAsNullAndReadBackAsAbsent) {
  // A run's first journal with no backup set has four empty optionals, so one record covers them
  // all.
  auto first = new_transaction_journal("run-1", OperationKind::BootAndroid,
                                       samples::ferrari_facts(), std::nullopt, 42);
  auto text = transaction_journal_to_json(first);
  ASSERT_TRUE(text.ok());
  // The needles include line breaks and indentation, so they also pin the neighbours. The last one
  // runs through the closing brace and shows that resolution_session comes last, with no comma
  // after it.
  EXPECT_THAT(*text, HasSubstr("\n  \"current_step\": null,\n  \"current_title\": null,\n"));
  EXPECT_THAT(*text, HasSubstr("\n  \"primary_backup_set\": null,\n"));
  EXPECT_THAT(*text, HasSubstr("\n  \"resolution_session\": null\n}\n"));
  auto back = transaction_journal_from_json(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, first);
}

TEST(JournalRecord, FirstJournalOfARunIsBoundToTheTabletAndItsInactiveSlot) {
  DeviceFacts facts = samples::ferrari_facts();
  // The identity fields come from the facts, and the one time argument fills both the started and
  // the updated time. Nothing has run yet, so the step fields are empty and the count is zero.
  auto j = new_transaction_journal("s-1", OperationKind::Restore, facts,
                                   std::filesystem::path("/backups/set"), 1700000000000);
  EXPECT_EQ(j.schema, 1u);
  EXPECT_EQ(j.device_id, "9b74c9897bac");
  EXPECT_EQ(j.base_os, "3.20.0.92");
  EXPECT_EQ(j.running_slot, Slot::B);
  EXPECT_EQ(j.target_slot, Slot::A);
  EXPECT_EQ(j.status, JournalStatus::Running);
  EXPECT_FALSE(j.current_step);
  EXPECT_FALSE(j.current_title);
  EXPECT_EQ(j.completed_steps, 0u);
  EXPECT_FALSE(j.root_mutation_started);
  EXPECT_EQ(j.primary_backup_set, std::filesystem::path("/backups/set"));
  EXPECT_EQ(j.started_unix_ms, 1700000000000u);
  EXPECT_EQ(j.updated_unix_ms, 1700000000000u);
  EXPECT_FALSE(j.resolution_session);
  // Turning the running slot round shows that the target is derived as the other slot: B gave A
  // above, and A gives B here.
  facts.running_slot = Slot::A;
  EXPECT_EQ(new_transaction_journal("s", OperationKind::Install, facts, {}, 0).target_slot,
            Slot::B);
}

// JSON text has to be Unicode, so a path that cannot be converted makes the whole write fail
// instead of storing an altered path that would no longer lead to the backup.
TEST(JournalRecord, BackupSetThatIsNotUnicodeIsNotWritten) {
  TransactionJournal j = sample_journal();
#ifdef _WIN32
  // 0xD800 is the first half of a surrogate pair with no second half after it, so it has no UTF-8
  // form.
  j.primary_backup_set = std::filesystem::path(L"C:\\backups\\caf\xD800\\set");
#else
  // 0xE9 opens a three-byte UTF-8 sequence, and the slash after it cannot continue one.
  j.primary_backup_set = std::filesystem::path("/media/caf\xE9/set");
#endif
  auto text = transaction_journal_to_json(j);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(JournalRecord, FileNamesKeepOnlyLettersDigitsHyphensAndUnderscores) {
  EXPECT_EQ(journal_file_name("ab12-1765000000000000000"),
            "transaction-ab12-1765000000000000000.json");
  // Dots, slashes, the space and both bytes of the accented letter are dropped, not replaced,
  // which leaves xyz_json; the fixed prefix and suffix go round that. Separators in a session id
  // therefore cannot point to another folder, but two ids that differ only in dropped characters
  // share one file name.
  EXPECT_EQ(journal_file_name("../x y/z_\xC3\xA9.json"), "transaction-xyz_json.json");
  EXPECT_EQ(journal_partial_file_name("a-1"), "transaction-a-1.json.partial");
}

// The sample text with one edit applied.
std::string edited(const std::string& from, const std::string& to) {
  std::string text = kSampleText;
  // Only the first match is replaced, so the search text must carry enough of its key to be found
  // in the right place.
  auto at = text.find(from);
  // A search text that no longer occurs fails the test here; otherwise the case would quietly run
  // on the unedited sample. It is EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The sample text without the lines of the given keys.
std::string without_keys(const std::vector<std::string>& keys) {
  std::string out;
  std::istringstream lines(kSampleText);
  for (std::string line; std::getline(lines, line);) {
    bool dropped = false;
    // The quotes and the colon are part of the search, so a key is matched whole and not as a
    // piece of a longer key or of a value.
    for (const auto& key : keys)
      dropped = dropped || line.find("\"" + key + "\":") != std::string::npos;
    if (!dropped) out += line + "\n";
  }
  // Dropping the last key leaves a comma before the closing brace, which JSON does not allow. Only
  // the comma goes and the line break stays, so line numbers still equal the number of lines kept.
  auto last_comma = out.rfind(",\n}");
  if (last_comma != std::string::npos) out.erase(last_comma, 1);
  return out;
}

// The lenient side of the reader: unknown keys are skipped whatever they hold, the four optionals
// may be missing, layout is free, and a plain array can stand in for the object.
TEST(JournalReader, ReadsWhatTheFormatAllows) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const TransactionJournal&)> check;
  } cases[] = {
      {"extra key", edited("\"schema\": 1,", "\"schema\": 1, \"written_by\": {\"v\": [1]},"),
       [](const TransactionJournal& j) { EXPECT_EQ(j, sample_journal()); }},
      {"missing resolution_session", edited(",\n  \"resolution_session\": null", ""),
       [](const TransactionJournal& j) { EXPECT_FALSE(j.resolution_session); }},
      {"all four optionals missing",
       without_keys({"current_step", "current_title", "primary_backup_set", "resolution_session"}),
       [](const TransactionJournal& j) {
         EXPECT_FALSE(j.current_step);
         EXPECT_FALSE(j.current_title);
         EXPECT_FALSE(j.primary_backup_set);
         EXPECT_FALSE(j.resolution_session);
         // A required field that sits between the missing ones still gets its own value.
         EXPECT_EQ(j.completed_steps, 4u);
       }},
      {"any white space",
       "\t{\"schema\":1,\"session_id\":\"s\",\"plan_kind\":\"uninstall\",\"device_id\":\"d\","
       "\"base_os\":\"3\",\"running_slot\":\"a\",\"target_slot\":\"b\",\"status\":"
       "\"resolved_by_restore\",\"completed_steps\":9,\"root_mutation_started\":false,"
       "\"started_unix_ms\":0,\"updated_unix_ms\":18446744073709551615}\r\n ",
       [](const TransactionJournal& j) {
         EXPECT_EQ(j.plan_kind, OperationKind::Uninstall);
         EXPECT_EQ(j.status, JournalStatus::ResolvedByRestore);
         EXPECT_FALSE(j.primary_backup_set);
         // The largest 64-bit value must come through exactly, which a detour through floating
         // point would not manage. One more is refused in the next test.
         EXPECT_EQ(j.updated_unix_ms, std::numeric_limits<std::uint64_t>::max());
       }},
      // The array of values in declared order, as the other stored records take it.
      {"values in declared order",
       R"([1, "s", "restore", "d", "3", "b", "a", "failed", null, null, 2, true, "/b", 5, 6])",
       [](const TransactionJournal& j) {
         // The array has fifteen values for sixteen fields. Position alone assigns them, so the
         // one left over is the last, resolution_session, and it reads as absent.
         EXPECT_EQ(j.plan_kind, OperationKind::Restore);
         EXPECT_EQ(j.primary_backup_set, std::filesystem::path("/b"));
         EXPECT_EQ(j.updated_unix_ms, 6u);
         EXPECT_FALSE(j.resolution_session);
       }},
      {"another schema is read, for the scan to refuse by its number",
       edited("\"schema\": 1", "\"schema\": 2"),
       [](const TransactionJournal& j) { EXPECT_EQ(j.schema, 2u); }},
  };
  for (const Case& c : cases) {
    auto read = transaction_journal_from_json(c.text);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().joined();
    c.check(*read);
  }
}

// The strict side. Most cases break one thing in an otherwise valid sample, so the error can only
// come from that edit. In the backup set case the rest of the path becomes the value of an extra
// key x, which keeps the JSON well formed. The cut at 200 bytes falls just after the opening quote
// of the status key.
TEST(JournalReader, RefusesWhatTheFormatDoesNot) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {without_keys({"completed_steps"}), "missing field `completed_steps` at line 17"},
      {without_keys({"session_id"}), "missing field `session_id`"},
      {without_keys({"resolution_session", "updated_unix_ms"}), "missing field `updated_unix_ms`"},
      {edited("  \"session_id\"", "  \"status\": \"running\",\n  \"session_id\""),
       "duplicate field `status` at line 10"},
      {edited("\"completed_steps\": 4", "\"completed_steps\": \"4\""),
       "invalid type: string \"4\", expected u64 at line 12"},
      {edited("\"root_mutation_started\": true", "\"root_mutation_started\": 1"),
       "invalid type: integer `1`, expected a boolean"},
      {edited("\"started_unix_ms\": 1765000000000", "\"started_unix_ms\": -1"),
       "invalid value: integer `-1`, expected u64"},
      {edited("\"updated_unix_ms\": 1765000123456", "\"updated_unix_ms\": 18446744073709551616"),
       "invalid type: floating point"},
      {edited("\"current_step\": 4", "\"current_step\": 4.5"), "invalid type: floating point"},
      {edited("\"plan_kind\": \"install\"", "\"plan_kind\": \"Install\""),
       "unknown variant `Install`, expected one of `install`, `boot_android`, `update_stock`, "
       "`restore`, `uninstall`"},
      {edited("\"status\": \"failed\"", "\"status\": \"done\""), "unknown variant `done`"},
      {edited("\"target_slot\": \"a\"", "\"target_slot\": \"c\""), "unknown variant `c`"},
      {edited("\"primary_backup_set\": \"/media",
              "\"primary_backup_set\": [\"/media\"], \"x\": \""),
       "invalid type: sequence, expected a string"},
      {std::string(kSampleText) + "x", "trailing characters at line 19 column 1"},
      {std::string(kSampleText) + "{}", "trailing characters"},
      {std::string(kSampleText).substr(0, 200), "missing closing quote"},
      {"", "unexpected end of input"},
      {"null", "invalid type: null, expected struct TransactionJournal"},
  };
  for (const Case& c : cases) {
    auto read = transaction_journal_from_json(c.text);
    ASSERT_FALSE(read.ok()) << c.error;
    EXPECT_THAT(read.error().joined(), HasSubstr(c.error));
  }
}

// Varies just the fields that the selection looks at, plus the session id that tells the results
// apart. The rest, such as the plan kind and the backup set, comes from the sample.
TransactionJournal journal_of(std::string session, std::string device, JournalStatus status,
                              bool root_mutation, std::uint64_t updated) {
  TransactionJournal j = sample_journal();
  j.session_id = std::move(session);
  j.device_id = std::move(device);
  j.status = status;
  j.root_mutation_started = root_mutation;
  j.updated_unix_ms = updated;
  return j;
}

// Pairs journals with made-up paths and keeps their order, which matters because the selection
// breaks ties by position. No file is touched.
std::vector<ScannedJournal> listed(std::vector<TransactionJournal> journals) {
  std::vector<ScannedJournal> out;
  for (auto& j : journals) out.emplace_back("/t/" + journal_file_name(j.session_id), j);
  return out;
}

TEST(UnfinishedInstall, OnlyRunningOrFailedRootWritesOfTheDeviceCount) {
  using S = JournalStatus;
  // The newest entries are there to be passed over: 900 and 901 by status, 902 because no root
  // write began, 950 because it belongs to another tablet. That leaves 100 and 200, and the later
  // one wins. Without a device id, 950 counts again and is chosen.
  const auto journals = listed({
      journal_of("complete", "dev-a", S::Complete, true, 900),
      journal_of("resolved", "dev-a", S::ResolvedByRestore, true, 901),
      journal_of("before-root", "dev-a", S::Failed, false, 902),
      journal_of("other-tablet", "dev-b", S::Running, true, 950),
      journal_of("failed-write", "dev-a", S::Failed, true, 100),
      journal_of("running-write", "dev-a", S::Running, true, 200),
  });
  auto found = select_unfinished_install(journals, std::string("dev-a"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, "running-write");
  EXPECT_EQ(found->status, S::Running);

  // No device id: the newest of any tablet.
  found = select_unfinished_install(journals, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->session_id, "other-tablet");

  // Ids are compared whole and with case, so neither a longer id nor one in capitals finds the
  // journals of dev-a.
  EXPECT_FALSE(select_unfinished_install(journals, std::string("dev-a0")));
  EXPECT_FALSE(select_unfinished_install(journals, std::string("DEV-A")));
  EXPECT_FALSE(select_unfinished_install({}, std::nullopt));
}

TEST(UnfinishedInstall, EqualTimesGoToTheOneListedLaterAndTheNineFieldsAreCarried) {
  using S = JournalStatus;
  // The entry with time 499 stands last and still loses: position decides only between equal
  // times, here the two at 500.
  auto journals = listed({journal_of("first", "d", S::Failed, true, 500),
                          journal_of("second", "d", S::Running, true, 500),
                          journal_of("older", "d", S::Running, true, 499)});
  auto found = select_unfinished_install(journals, std::string("d"));
  ASSERT_TRUE(found);
  // The index picks the journal named second; the member of the same name is the journal half of
  // the path and journal pair.
  const TransactionJournal& j = journals[1].second;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*found, (UnfinishedInstall{"second", j.plan_kind, "d", j.base_os, j.target_slot,
                                       S::Running, j.current_title, j.primary_backup_set, 500}));
}

TEST(UnfinishedInstall, PlanKindDoesNotMatterAndIsCarried) {
  // The kinds other than Install, which the tests above already use through the sample.
  for (auto kind : {OperationKind::Restore, OperationKind::Uninstall,
                    OperationKind::UpdateStock, OperationKind::BootAndroid}) {
    auto j = journal_of("r", "d", JournalStatus::Failed, true, 1);
    j.plan_kind = kind;
    auto found = select_unfinished_install(listed({j}), std::string("d"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->plan_kind, kind);
  }
}

TEST(UnfinishedInstall, ResolvingSetsTheStatusTimeAndResolvingSession) {
  auto j = sample_journal();
  // Set beforehand so that the test shows an earlier resolving session being replaced, not just an
  // empty field being filled.
  j.resolution_session = "earlier";
  auto resolved = resolved_by_restore(j, "restore-run", 77);
  EXPECT_EQ(resolved.status, JournalStatus::ResolvedByRestore);
  EXPECT_EQ(resolved.updated_unix_ms, 77u);
  EXPECT_EQ(resolved.resolution_session, "restore-run");
  // The sample counted as an unfinished root write. Once resolved it no longer does, even when no
  // device id narrows the question.
  EXPECT_FALSE(proves_unfinished_root_write(resolved, std::nullopt));
  EXPECT_EQ(resolved.started_unix_ms, j.started_unix_ms);
}

}  // namespace
}  // namespace vd::core
