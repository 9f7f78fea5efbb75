// The transaction journal on disk: writers killed at every point of a write never leave a record
// that a scan accepts torn or misses, the scan fails closed on anything it cannot read, and the
// queries pick and resolve the journals they must.

#include "execution/transaction_journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using core::OperationKind;
using core::JournalStatus;
using core::TransactionJournal;
using ::testing::HasSubstr;
using vd::testing::Child;
using vd::testing::TempDir;

// Twelve characters, the same length as the device id that `begin_transaction_journal` cuts from a
// longer serial hash in the write test below.
constexpr const char* kDevice = "9b74c9897bac";

// Ends this process at once, as a kill from outside would, and the status its parent then sees.
#ifdef _WIN32
constexpr int kKilledStatus = 9;
[[noreturn]] void die_now() {
  TerminateProcess(GetCurrentProcess(), kKilledStatus);
  // `TerminateProcess` is not declared as non-returning, and returning from a `[[noreturn]]`
  // function is undefined behaviour, so this closes that path.
  std::abort();
}
#else
// A process ended by a signal is expected to be reported as 128 plus the signal number, so SIGKILL
// (9) gives 137. No ordinary return from the child actions below (0 or 4) can be mistaken for it.
constexpr int kKilledStatus = 128 + SIGKILL;
[[noreturn]] void die_now() {
  ::raise(SIGKILL);
  std::abort();
}
#endif
constexpr const char* kRun = "run-2";

// Builds a record from the fields the tests vary and fixed values for the rest. The time stamps
// are tiny on purpose-like numbers such as 1000 and 2001, so a stamp taken from the real clock is
// easy to tell apart.
TransactionJournal journal(std::string session, std::string device, JournalStatus status,
                           bool root_mutation, std::uint64_t updated) {
  TransactionJournal j;
  j.session_id = std::move(session);
  j.plan_kind = OperationKind::Install;
  j.device_id = std::move(device);
  j.base_os = "3.20.0.92";
  j.running_slot = core::Slot::B;
  j.target_slot = core::Slot::A;
  j.status = status;
  j.root_mutation_started = root_mutation;
  j.primary_backup_set = fs::path("/backups/Verdane/runs/install-7");
  j.started_unix_ms = 1000;
  j.updated_unix_ms = updated;
  return j;
}

// An earlier run of the same tablet that completed.
TransactionJournal earlier_run() {
  auto j = journal("run-1", kDevice, JournalStatus::Complete, true, 500);
  j.completed_steps = 12;
  return j;
}

// The successive records of run-2 around its first root-writing step (index 5): `begun` says the
// step began (root writes may have started), `finished` that it completed, `failed` that it did
// not.
TransactionJournal run_before_root_step() {
  // The root flag is still false here, so `find_unfinished_install` must not report this record.
  // Steps count from 0: step 4 is done, hence five completed.
  auto j = journal(kRun, kDevice, JournalStatus::Running, false, 2000);
  j.current_step = 4;
  j.current_title = "Back up the inactive slot";
  j.completed_steps = 5;
  return j;
}
TransactionJournal run_root_step_begun() {
  auto j = run_before_root_step();
  // Step 5 has only begun, so `completed_steps` stays at the inherited 5 until the finished record
  // raises it to 6.
  j.current_step = 5;
  j.current_title = "Clone stock root onto the inactive slot";
  // This flag is what turns the run into one that blocks: from this record on,
  // `find_unfinished_install` must return it.
  j.root_mutation_started = true;
  j.updated_unix_ms = 2001;
  return j;
}
TransactionJournal run_root_step_finished() {
  auto j = run_root_step_begun();
  j.completed_steps = 6;
  j.updated_unix_ms = 2002;
  return j;
}
TransactionJournal run_root_step_failed() {
  // Starts from the begun record, so the root flag stays set and the count stays at 5. A failed
  // run with root writes still counts as unfinished.
  auto j = run_root_step_begun();
  j.status = JournalStatus::Failed;
  j.updated_unix_ms = 2003;
  return j;
}

// One write under test: `before` is on disk when it starts and `after` is what it stores.
// Functions are held instead of records because the child process rebuilds the record from the
// transition's name alone.
struct Transition {
  const char* name;
  TransactionJournal (*before)();
  TransactionJournal (*after)();
};
// The names travel inside the child's argument and are read back with `>>`, so they must not
// contain spaces.
const Transition kTransitions[] = {
    {"begin", run_before_root_step, run_root_step_begun},
    {"finish", run_root_step_begun, run_root_step_finished},
    {"fail", run_root_step_begun, run_root_step_failed},
};

const Transition& transition_named(const std::string& name) {
  for (const auto& t : kTransitions) {
    if (name == t.name) return t;
  }
  // An unknown name aborts the child, which ends with a status other than `kKilledStatus` and so
  // fails the parent's check.
  std::abort();
}

Status write(const fs::path& folder, const TransactionJournal& j) {
  return write_transaction_journal(folder, j);
}

// Returns the raw bytes stored under the name made from the session id. A copy of the record kept
// under another file name is not looked at.
std::string file_of(const fs::path& folder, const TransactionJournal& j) {
  return vd::testing::read_file(folder / core::journal_file_name(j.session_id));
}

// Argument "POINT TRANSITION FOLDER": writes the transition's later record and is killed when the
// write reaches POINT (the number of a `JournalWritePoint`).
VD_CHILD_ACTION(journal_write_killed_at) {
  std::istringstream in(argument);
  int point = 0;
  std::string transition, folder;
  in >> point >> transition;
  // Takes the rest of the line after the separating space, so a folder path that itself contains
  // spaces arrives whole.
  std::getline(in >> std::ws, folder);
  auto status = write_transaction_journal(folder, transition_named(transition).after(),
                                          [point](JournalWritePoint reached) {
                                            // The process dies inside the hook, so the writer gets
                                            // no chance to run clean-up or any later step. What is
                                            // on disk is what it had done when it reported this
                                            // point.
                                            if (static_cast<int>(reached) == point) die_now();
                                          });
  // Getting here means the chosen point was not reached. Both 0 and 4 differ from `kKilledStatus`,
  // so the parent notices instead of passing on a write that simply finished.
  return status.ok() ? 0 : 4;
}

// Argument "FOLDER": rewrites run-2 for ever, alternating two records, until it is killed.
VD_CHILD_ACTION(journal_rewrite_forever) {
  const fs::path folder = argument;
  for (std::uint64_t i = 0;; ++i) {
    // Even rounds store the begun record (stamp 2001) and odd rounds the finished one (2002), so
    // consecutive writes replace the file with different bytes.
    auto status = write(folder, i % 2 ? run_root_step_finished() : run_root_step_begun());
    if (!status.ok()) return 4;
  }
}

// The crash test counts from 0 up to this value, so a point added to the enum after
// `FolderFlushed` is covered only once this constant names it.
constexpr int kLastPoint = static_cast<int>(JournalWritePoint::FolderFlushed);

// Runs every transition against every write point, each in a fresh folder. The parent sets up the
// old record, lets a child die during the replacement, then checks the folder through the scan,
// the query and the next write.
TEST(JournalCrashSafety, WriterKilledAtEachPointLeavesTheOldOrTheNewRecordWhole) {
  for (const Transition& t : kTransitions) {
    for (int point = 0; point <= kLastPoint; ++point) {
      SCOPED_TRACE(std::string(t.name) + " killed at point " + std::to_string(point));
      TempDir dir;
      const fs::path folder = dir / "transactions";
      fs::create_directories(folder);
      // Run-1 is a bystander: the interrupted write of run-2 must leave it alone, which is checked
      // both as a parsed record and byte for byte.
      ASSERT_TRUE(write(folder, earlier_run()).ok());
      ASSERT_TRUE(write(folder, t.before()).ok());
      const std::string earlier_bytes = file_of(folder, earlier_run());

      Child child("journal_write_killed_at",
                  std::to_string(point) + " " + t.name + " " + folder.string());
      ASSERT_EQ(child.wait(), kKilledStatus);

      auto scanned = read_transaction_journals(folder);
      ASSERT_TRUE(scanned.ok()) << scanned.error().joined();
      // Exactly the two journals: a partial file left by the killed writer must neither be counted
      // as a record nor make the scan fail.
      ASSERT_EQ(scanned->size(), 2u);
      // `Replaced` is the dividing line. Killed at a lower-numbered point, the old record must
      // still be in place; killed at this point or later, the new one must be.
      const bool replaced = point >= static_cast<int>(JournalWritePoint::Replaced);
      for (const auto& [path, j] : *scanned) {
        if (j.session_id == "run-1") {
          EXPECT_EQ(j, earlier_run());
        } else {
          EXPECT_EQ(j, replaced ? t.after() : t.before());
        }
      }
      EXPECT_EQ(file_of(folder, earlier_run()), earlier_bytes);

      // A root write may have begun only once a record saying so is in place; it is then found.
      auto found = find_unfinished_install(folder, std::string(kDevice));
      ASSERT_TRUE(found.ok()) << found.error().joined();
      // For "begin" the answer flips at the replacement: nothing is found before it and run-2
      // after it. For "finish" and "fail" both records have the root flag, so run-2 is found
      // whatever the point.
      const TransactionJournal& now = replaced ? t.after() : t.before();
      if (now.root_mutation_started) {
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->session_id, kRun);
        EXPECT_EQ((*found)->status, now.status);
      } else {
        EXPECT_FALSE(found->has_value());
      }

      // The run's next write clears whatever the killed one left.
      ASSERT_TRUE(write(folder, run_root_step_failed()).ok());
      EXPECT_FALSE(fs::exists(folder / core::journal_partial_file_name(kRun)));
      // Comparing with the serializer's exact text also shows that no bytes of the abandoned write
      // were mixed into the new file.
      EXPECT_EQ(file_of(folder, run_root_step_failed()),
                *core::transaction_journal_to_json(run_root_step_failed()));
    }
  }
}

// Complements the fixed points above with kills that can land between them, at any moment of a
// write.
TEST(JournalCrashSafety, WriterKilledAtRandomMomentsNeverLeavesATornRecord) {
  TempDir dir;
  const fs::path folder = dir / "transactions";
  fs::create_directories(folder);
  ASSERT_TRUE(write(folder, earlier_run()).ok());
  // Run-2 gets a whole record first, so the query has one to find even when the child dies before
  // completing its first write. Its stamp, 2001, is one of the two accepted below.
  ASSERT_TRUE(write(folder, run_root_step_begun()).ok());
  const std::string earlier_bytes = file_of(folder, earlier_run());
  // The fixed seed repeats the same series of delays on each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 random(20261219);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 25; ++round) {
    {
      // The inner scope ends the writer before the folder is read, so the checks do not race with
      // it. Nothing is tidied between rounds, so each new writer also has to cope with what the
      // previous one left.
      Child child("journal_rewrite_forever", folder.string());
      // Waits between 2 and 22 milliseconds; the fixed part gives the child some time to start.
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + delay_us(random)));
    }  // killed here, wherever it was
    auto found = find_unfinished_install(folder, std::string(kDevice));
    ASSERT_TRUE(found.ok()) << "round " << round << ": " << found.error().joined();
    ASSERT_TRUE(found->has_value());
    // Either stamp is right, since the kill may fall on either side of a replacement. A torn file
    // would already have failed the query as malformed.
    EXPECT_THAT((*found)->updated_unix_ms, ::testing::AnyOf(2001u, 2002u));
    EXPECT_EQ(file_of(folder, earlier_run()), earlier_bytes);
  }
}

TEST(JournalWrite, StoredBytesAreTheRecordsFormAndNoPartialStays) {
  TempDir dir;
  // Neither `state` nor `deeper` exists yet, so the call has to create the missing parents too.
  // The repeated call further down shows that existing folders are no error.
  auto paths = prepare_transaction_paths(dir / "state" / "deeper");
  ASSERT_TRUE(paths.ok()) << paths.error().joined();
  EXPECT_EQ(paths->transactions_dir, dir / "state" / "deeper" / "transactions");
  EXPECT_EQ(paths->installer_lock, dir / "state" / "deeper" / "installer.lock");
  EXPECT_TRUE(fs::is_directory(paths->transactions_dir));
  EXPECT_TRUE(prepare_transaction_paths(dir / "state" / "deeper").ok());

  auto begun = begin_transaction_journal(
      paths->transactions_dir, "sess-9", OperationKind::Restore,
      [] {
        core::DeviceFacts f;
        f.serial_hash = "0123456789abcdef";
        f.os_version = "3.18";
        f.running_slot = core::Slot::A;
        return f;
      }(),
      fs::path("/backups/set"));
  ASSERT_TRUE(begun.ok()) << begun.error().joined();
  // The id is the first 12 of the 16 characters in `serial_hash`.
  EXPECT_EQ(begun->device_id, "0123456789ab");
  // The target is the slot that is not running: A runs, so B is chosen.
  EXPECT_EQ(begun->target_slot, core::Slot::B);
  // The bound is a moment in late 2023 counted in milliseconds. A stamp in seconds would be about
  // a thousand times smaller and fail.
  EXPECT_GT(begun->started_unix_ms, 1700000000000u);
  EXPECT_EQ(begun->updated_unix_ms, begun->started_unix_ms);
  const fs::path file = paths->transactions_dir / "transaction-sess-9.json";
  EXPECT_EQ(vd::testing::read_file(file), *core::transaction_journal_to_json(*begun));
#ifndef _WIN32
  // Only the owner may read and write the file, mode 0600. The mask drops the set-id and sticky
  // bits from the comparison.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // One entry in the whole folder, so the partial file is gone after a successful write.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(paths->transactions_dir), fs::directory_iterator()), 1);

  auto scanned = read_transaction_journals(paths->transactions_dir);
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0].first, file);
  EXPECT_EQ((*scanned)[0].second, *begun);
}

// Blocks the write at one stage after another. Each failure must name its stage and path, and
// where run-2 already had a record its bytes must be unchanged.
TEST(JournalWrite, FailuresNameTheStepAndLeaveTheEarlierRecord) {
  TempDir dir;
  const fs::path folder = dir / "transactions";
  fs::create_directories(folder);
  ASSERT_TRUE(write(folder, run_root_step_begun()).ok());
  const std::string before = file_of(folder, run_root_step_begun());
  const fs::path partial = folder / core::journal_partial_file_name(kRun);
  const fs::path target = folder / core::journal_file_name(kRun);

  // A partial name that cannot be removed.
  fs::create_directories(partial / "inside");
  // The partial name is now a folder with another folder inside, which a plain remove refuses to
  // delete. The write has to stop there, before it touches the journal itself.
  auto stale = write(folder, run_root_step_finished());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message(), "cannot remove stale transaction journal " + partial.string());
  EXPECT_EQ(file_of(folder, run_root_step_begun()), before);
  // Clears the obstacle, otherwise the next cases could stop at the stale partial instead of
  // reaching their own failure.
  fs::remove_all(partial);

  // A backup set that is not text: nothing is written.
  auto not_text = run_root_step_finished();
#ifdef _WIN32
  // A high surrogate with no partner has no UTF-8 form, so this path cannot be stored as JSON
  // text.
  not_text.primary_backup_set = fs::path(L"C:\\backups\\\xD800");
#else
  // The byte 0xFF does not occur in valid UTF-8, yet a POSIX path may hold it.
  not_text.primary_backup_set = fs::path("/backups/\xFF");
#endif
  auto refused = write(folder, not_text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(file_of(folder, run_root_step_begun()), before);
  EXPECT_FALSE(fs::exists(partial));

  // A missing folder.
  auto missing = write(dir / "absent", run_root_step_finished());
  ASSERT_FALSE(missing.ok());
  // The error names the partial file and not the journal, because the partial is what the write
  // creates first.
  EXPECT_EQ(missing.error().message(),
            "cannot create transaction journal " + (dir / "absent" / partial.filename()).string());

  // A journal name that cannot be replaced.
  TempDir other;
  // A folder that is not empty sits under the journal's own name. The partial can be written
  // normally, but renaming a file over that folder fails.
  fs::create_directories(other / "transactions" / target.filename() / "inside");
  auto blocked = write(other / "transactions", run_root_step_finished());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "cannot atomically replace transaction journal " +
                                           (other / "transactions" / target.filename()).string());

  // A state folder whose transactions name is a file.
  fs::create_directories(other / "st");
  vd::testing::write_file(other / "st" / "transactions", "x");
  auto prepared = prepare_transaction_paths(other / "st");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().message(),
            "cannot create transaction directory " + (other / "st" / "transactions").string());
}

// One entry added beside a valid journal.
struct FolderCase {
  const char* name;
  // Receives the transactions folder. Its parent is the case's temporary folder, where a case can
  // put files that the scan does not look at.
  std::function<void(const fs::path& folder)> add;
  // Empty when the scan reads the folder; else the whole outer error text, with {} for the entry.
  std::string error;
  const char* entry = "transaction-odd.json";
};

// The text belongs to run-2, but the cases store it as `transaction-odd.json`. The readable ones
// therefore also show that the file name need not match the session id inside.
std::string sample_text() { return *core::transaction_journal_to_json(run_root_step_finished()); }

std::string sample_edited(const std::string& from, const std::string& to) {
  std::string text = sample_text();
  // Changes the first match only. `from` must occur in the text: otherwise `find` gives `npos` and
  // `replace` throws, so a change in the stored form shows up as an error and not as an unedited
  // sample.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(JournalScan, ReadsWhatItMayAndFailsClosedOnEverythingElse) {
  const std::string not_regular =
      " is not a regular file; refusing to infer that recovery is unnecessary";
  const FolderCase cases[] = {
      {"empty folder", [](const fs::path&) {}, ""},
      {"extra key",
       [](const fs::path& f) {
         vd::testing::write_file(
             f / "transaction-odd.json",
             sample_edited("\"schema\": 1,", "\"schema\": 1,\n  \"note\": \"x\","));
       },
       ""},
      {"missing optional keys",
       [](const fs::path& f) {
         // The comma before the key is cut along with it, so what remains is valid JSON and only
         // the missing key is tested.
         std::string text = sample_edited(",\n  \"resolution_session\": null", "");
         text = std::string(text).replace(text.find("  \"current_step\": 5,\n"),
                                          std::string("  \"current_step\": 5,\n").size(), "");
         vd::testing::write_file(f / "transaction-odd.json", text);
       },
       ""},
      {"files the scan skips",
       [](const fs::path& f) {
         // A lone brace is not valid JSON, so the scan would fail if it read any of these files.
         // The suffix is matched by case, and `.json` alone is a name without an extension to
         // `std::filesystem`.
         vd::testing::write_file(f / "transaction-odd.txt", "{");
         vd::testing::write_file(f / "transaction-odd.JSON", "{");
         vd::testing::write_file(f / "transaction-odd", "{");
         vd::testing::write_file(f / ".json", "{");
         vd::testing::write_file(f / "transaction-odd.json.partial", "{\"schema\": 1, \"sess");
#ifndef _WIN32
         vd::testing::write_file(f / "transaction-\xFF.json", "{");  // not a Unicode name
#endif
         // A folder is ignored under this name, while the directory case below is refused because
         // its name ends in `.json`.
         fs::create_directories(f / "folder.partial");
       },
       ""},
      {"another schema",
       [](const fs::path& f) {
         vd::testing::write_file(f / "transaction-odd.json",
                                 sample_edited("\"schema\": 1", "\"schema\": 2"));
       },
       "transaction journal {} uses unsupported schema 2; refusing to infer that recovery is "
       "unnecessary"},
      {"missing required key",
       [](const fs::path& f) {
         // Unlike `current_step`, which may be absent, `completed_steps` has no fallback and its
         // absence rejects the file.
         vd::testing::write_file(f / "transaction-odd.json",
                                 sample_edited("  \"completed_steps\": 6,\n", ""));
       },
       "transaction journal {} is malformed"},
      {"duplicate key",
       [](const fs::path& f) {
         // The two entries carry the same value, and the record is refused all the same.
         vd::testing::write_file(
             f / "transaction-odd.json",
             sample_edited("\"schema\": 1,", "\"schema\": 1,\n  \"schema\": 1,"));
       },
       "transaction journal {} is malformed"},
      {"trailing bytes",
       [](const fs::path& f) {
         // The zero byte is appended as a one-character string, since a plain `"\0"` literal would
         // be taken as empty and add nothing.
         vd::testing::write_file(f / "transaction-odd.json", sample_text() + std::string(1, '\0'));
       },
       "transaction journal {} is malformed"},
      {"torn record",
       [](const fs::path& f) {
         // Keeps the first 150 bytes, the shape a write cut short would leave if it went straight
         // to the final name.
         vd::testing::write_file(f / "transaction-odd.json", sample_text().substr(0, 150));
       },
       "transaction journal {} is malformed"},
      {"directory", [](const fs::path& f) { fs::create_directories(f / "transaction-odd.json"); },
       "transaction journal {}" + not_regular},
#ifndef _WIN32
      {"symbolic link to a valid journal",
       [](const fs::path& f) {
         // The link's target is a valid journal outside the scanned folder, so the refusal can
         // only come from the entry being a link.
         vd::testing::write_file(f.parent_path() / "elsewhere.json", sample_text());
         fs::create_symlink(f.parent_path() / "elsewhere.json", f / "transaction-odd.json");
       },
       "transaction journal {}" + not_regular},
      {"dangling symbolic link",
       [](const fs::path& f) { fs::create_symlink(f / "gone", f / "transaction-odd.json"); },
       "transaction journal {}" + not_regular},
      {"symbolic link to a folder",
       [](const fs::path& f) {
         fs::create_directory_symlink(f.parent_path(), f / "transaction-odd.json");
       },
       "transaction journal {}" + not_regular},
      // A FIFO would block a read for ever.
      {"fifo",
       [](const fs::path& f) {
         ASSERT_EQ(::mkfifo((f / "transaction-odd.json").c_str(), 0600), 0);
       },
       "transaction journal {}" + not_regular},
#endif
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "transactions";
    fs::create_directories(folder);
    // Run-2's finished record has the root flag and is not complete, so each readable case, even
    // the one that adds nothing, must still find an unfinished install.
    ASSERT_TRUE(write(folder, run_root_step_finished()).ok());
    c.add(folder);
    const auto started = std::chrono::steady_clock::now();
    auto scanned = read_transaction_journals(folder);
    auto found = find_unfinished_install(folder, std::nullopt);
    // Comes last because on success it rewrites run-2 as resolved; the scan and the query above
    // have to see the folder as the case left it.
    auto resolved = resolve_journals_by_restore(folder, kDevice, "restore-run");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (c.error.empty()) {
      ASSERT_TRUE(scanned.ok()) << scanned.error().joined();
      ASSERT_TRUE(found.ok()) << found.error().joined();
      ASSERT_TRUE(found->has_value());
      EXPECT_TRUE(resolved.ok()) << resolved.error().joined();
      continue;
    }
    // Puts the full path of the added entry in place of the `{}`. One expected text then serves
    // all three calls, which must pass the scan's error on unchanged.
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, (folder / c.entry).string());
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().message(), expected);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(), expected);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().message(), expected);
    // Nothing was resolved past a scan that failed.
    EXPECT_EQ(file_of(folder, run_root_step_finished()), sample_text());
  }
}

TEST(JournalScan, MalformedTextCarriesTheReadersError) {
  TempDir dir;
  const fs::path folder = dir / "transactions";
  fs::create_directories(folder);
  vd::testing::write_file(folder / "transaction-x.json",
                          sample_edited("\"status\": \"running\"", "\"status\": \"paused\""));
  auto scanned = read_transaction_journals(folder);
  ASSERT_FALSE(scanned.ok());
  // The chain holds the outer message first and the JSON reader's cause second, so a maintainer
  // can see which value was rejected and not just which file.
  ASSERT_EQ(scanned.error().chain().size(), 2u);
  EXPECT_THAT(scanned.error().chain()[1], HasSubstr("unknown variant `paused`"));
  // A plain scan treats a missing folder as an error and does not create it, unlike
  // `scan_journal_blocking` in the last test.
  EXPECT_FALSE(read_transaction_journals(dir / "absent").ok());
  EXPECT_EQ(read_transaction_journals(dir / "absent").error().message(),
            "cannot inspect transaction directory " + (dir / "absent").string());
}

TEST(JournalQueries, FindTheNewestRootWriteOfTheTabletAndResolveOnlyItsOwn) {
  TempDir dir;
  auto paths = prepare_transaction_paths(dir.path());
  ASSERT_TRUE(paths.ok());
  const fs::path folder = paths->transactions_dir;
  // Among this tablet's records only those with the root flag and without completion qualify:
  // `older` at 3000, `moved` at 3500 and `newer` at 4000, so `newer` wins. The later stamps, 5000
  // to 7000, each break one condition and must not be picked.
  const auto older = journal("older", kDevice, JournalStatus::Failed, true, 3000);
  const auto newer = journal("newer", kDevice, JournalStatus::Running, true, 4000);
  const auto before_root = journal("download-failed", kDevice, JournalStatus::Failed, false, 5000);
  const auto other = journal("other-tablet", "000000000000", JournalStatus::Running, true, 6000);
  const auto done = journal("done", kDevice, JournalStatus::Complete, true, 7000);
  for (const auto& j : {older, newer, before_root, other, done}) ASSERT_TRUE(write(folder, j).ok());
  // A journal moved to another name by hand still counts, and still blocks after a resolution.
  auto moved = journal("moved", kDevice, JournalStatus::Failed, true, 3500);
  auto moved_text = core::transaction_journal_to_json(moved);
  vd::testing::write_file(folder / "transaction-renamed-by-hand.json", *moved_text);

  auto found = find_unfinished_install(folder, std::string(kDevice));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->session_id, "newer");
  // Without a device id the other tablet's record counts as well, and its 6000 beats 4000. The
  // completed run at 7000 stays excluded.
  auto any = find_unfinished_install(folder, std::nullopt);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->session_id, "other-tablet");
  // Takes the state folder, not the transactions folder inside it, and has to give the same answer
  // as the direct query.
  auto blocking = scan_journal_blocking(dir.path(), kDevice);
  ASSERT_TRUE(blocking.ok());
  EXPECT_EQ(**blocking, **found);

  const std::string untouched_other = file_of(folder, other);
  const std::string untouched_done = file_of(folder, done);
  const std::string untouched_before_root = file_of(folder, before_root);
  ASSERT_TRUE(resolve_journals_by_restore(folder, kDevice, "restore-run").ok());
  // `moved` is read here from the name made from its session id, a file that did not exist before:
  // resolution writes there and leaves the renamed source as it was.
  for (const auto& j : {older, newer, moved}) {
    auto text = file_of(folder, j);
    auto read = core::transaction_journal_from_json(text);
    ASSERT_TRUE(read.ok()) << j.session_id;
    EXPECT_EQ(read->status, JournalStatus::ResolvedByRestore);
    EXPECT_EQ(read->resolution_session, "restore-run");
    // The fixture stamps are only a few thousand, so a value this large shows that resolving set
    // the current time.
    EXPECT_GT(read->updated_unix_ms, 1700000000000u);
  }
  EXPECT_EQ(file_of(folder, other), untouched_other);
  EXPECT_EQ(file_of(folder, done), untouched_done);
  EXPECT_EQ(file_of(folder, before_root), untouched_before_root);
  EXPECT_EQ(vd::testing::read_file(folder / "transaction-renamed-by-hand.json"), *moved_text);

  // The hand-moved file is still unfinished under its own name.
  found = find_unfinished_install(folder, std::string(kDevice));
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  // Two files now hold session `moved`: the resolved one and the renamed one, still marked failed.
  // The resolved twin does not hide the other.
  EXPECT_EQ((*found)->session_id, "moved");
  fs::remove(folder / "transaction-renamed-by-hand.json");
  found = find_unfinished_install(folder, std::string(kDevice));
  ASSERT_TRUE(found.ok());
  // With the renamed file gone, what remains for this tablet is resolved, complete or without root
  // writes. The other tablet's run is still unfinished but does not count for this id.
  EXPECT_FALSE(found->has_value());
}

TEST(JournalQueries, ResolutionStopsAtTheFirstFailedWrite) {
  TempDir dir;
  const fs::path folder = dir / "transactions";
  fs::create_directories(folder);
  const auto stuck = journal("stuck", kDevice, JournalStatus::Failed, true, 3000);
  ASSERT_TRUE(write(folder, stuck).ok());
  const std::string stuck_text = file_of(folder, stuck);
  // A folder that is not empty under the partial name makes the rewrite fail at its first step, as
  // in the write failure test.
  fs::create_directories(folder / core::journal_partial_file_name("stuck") / "inside");
  auto resolved = resolve_journals_by_restore(folder, kDevice, "restore-run");
  ASSERT_FALSE(resolved.ok());
  EXPECT_THAT(resolved.error().message(), HasSubstr("cannot remove stale transaction journal"));
  EXPECT_EQ(file_of(folder, stuck), stuck_text);
  auto found = find_unfinished_install(folder, std::string(kDevice));
  ASSERT_TRUE(found.ok());
  // The failed resolution leaves the old record in force, so the install still blocks and a later
  // attempt can find it again.
  EXPECT_TRUE(found->has_value());
}

TEST(JournalQueries, EmptyOrMissingFolderHasNothingPending) {
  TempDir dir;
  // The `state` folder does not exist yet. The call creates it together with `transactions` and
  // then reports success with no value, so a first run is not mistaken for a failed scan.
  auto found = scan_journal_blocking(dir / "state", kDevice);
  ASSERT_TRUE(found.ok()) << found.error().joined();
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(fs::is_directory(dir / "state" / "transactions"));
}

}  // namespace
}  // namespace vd::runtime
