/*
 * Checks moving an open diagnostic log to another folder while its logger stays usable. Most tests
 * open a log, move it with relocate_diagnostic_log, then compare the logger's current path, the
 * events in the files and the number of logs left. Logging once more after the move or the refusal
 * is what shows which file the logger really writes to. The last two tests use bind mounts to make
 * the old file undeletable, and so reach the rollback paths that plain files cannot trigger.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "host/diagnostics.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using vd::testing::read_lines;
using vd::testing::TempDir;

// Keeps the opened logs independent of the variables set on the machine running the tests.
std::optional<std::string> no_environment(const char*) { return std::nullopt; }

// The clock is fixed, so nothing here depends on the time of the run. A failed opening is reported
// with EXPECT because ASSERT can't be used in a function that returns a value. The component name
// must stay equal to the prefix used in make_old_logs, or pruning would not count those files as
// belonging to this log.
DiagnosticLogger open_log(const fs::path& dir) {
  auto log =
      open_diagnostic_log(dir, "verdane-installer",
                          LogSources{no_environment, [] { return std::uint64_t{1700000000000}; }});
  EXPECT_TRUE(log.ok()) << log.error().joined();
  return std::move(log).value();
}

// The 9 is the length of the searched text "event":" with its quotes and colon, so start lands on
// the first letter of the name. The line must contain that key; the "{}" lines of make_old_logs do
// not.
std::string event_of(const std::string& line) {
  auto start = line.find("\"event\":\"") + 9;
  return line.substr(start, line.find('"', start) - start);
}

std::vector<std::string> events_in(const fs::path& file) {
  std::vector<std::string> out;
  for (const std::string& line : read_lines(file)) out.push_back(event_of(line));
  return out;
}

// Old logs of the component with distinct, increasing write times.
void make_old_logs(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    fs::path file = dir / ("verdane-installer-" + std::to_string(1000 + i) + "-1.jsonl");
    vd::testing::write_file(file, "{}\n");
    // The times are set after the write, which would otherwise refresh them, and explicitly, since
    // files made in quick succession could share one. File 0 gets 1000000 and is the oldest; names
    // and times rise together.
    struct utimbuf times {
      static_cast<time_t>(1000000 + i), static_cast<time_t>(1000000 + i)
    };
    ::utime(file.c_str(), &times);
  }
}

// Counts by extension, so the open log is included along with the old ones. Subfolders are not
// entered.
int count_logs(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".jsonl") ++n;
  }
  return n;
}

TEST(LogRelocation, MovesTheLogAndLaterLinesFollowTheCopiedOnes) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir / "appdata" / "logs");
  log.log_event("before_move", Fields::object());
  // Taken before the move, because the logger answers with the new path afterwards.
  const fs::path old_path = log.current_log_path();

  auto moved = relocate_diagnostic_log(log, dir / "run" / "logs");
  ASSERT_TRUE(moved.ok()) << moved.error().joined();
  // canonical needs an existing folder, so this has to follow the move, which creates run/logs.
  // The file keeps its name.
  const fs::path destination = fs::canonical(dir / "run" / "logs") / old_path.filename();
  EXPECT_EQ(*moved, destination);
  EXPECT_EQ(log.current_log_path(), destination);
  EXPECT_FALSE(fs::exists(old_path));

  log.log_event("after_move", Fields::object());
  // The order shows that the copied lines come first and that the logger appends to them instead
  // of writing over them.
  EXPECT_EQ(events_in(destination),
            (std::vector<std::string>{"session_started", "before_move", "after_move"}));
  EXPECT_EQ(vd::testing::read_file(destination).back(), '\n');
}

TEST(LogRelocation, SameFolderAnswersTheCurrentPathWithoutPruning) {
  TempDir dir;
  make_old_logs(dir / "logs", 19);  // with the open log: 20, one more than pruning keeps
  DiagnosticLogger log = open_log(dir / "logs");
  ASSERT_EQ(count_logs(dir / "logs"), 20);
  // The trailing "." makes the path differ as text while naming the same folder, so comparing
  // strings would take this for a real move. A count still at 20 shows that no pruning ran.
  auto moved = relocate_diagnostic_log(log, dir / "logs" / ".");
  ASSERT_TRUE(moved.ok()) << moved.error().joined();
  EXPECT_EQ(*moved, log.current_log_path());
  EXPECT_EQ(count_logs(dir / "logs"), 20);
}

TEST(LogRelocation, TargetWithManyOldLogsKeepsTheNineteenNewest) {
  TempDir dir;
  make_old_logs(dir / "run", 25);
  DiagnosticLogger log = open_log(dir / "appdata");
  auto moved = relocate_diagnostic_log(log, dir / "run");
  ASSERT_TRUE(moved.ok()) << moved.error().joined();
  // Of the 25 old logs the 19 newest stay, and the moved log makes 20. The six oldest, 1000 to
  // 1005, go, which leaves 1006 as the oldest survivor.
  EXPECT_EQ(count_logs(dir / "run"), 20);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(
        fs::exists(dir / "run" / ("verdane-installer-" + std::to_string(1000 + i) + "-1.jsonl")));
  }
  EXPECT_TRUE(fs::exists(dir / "run" / "verdane-installer-1006-1.jsonl"));
}

TEST(LogRelocation, TargetGivenThroughALinkIsResolvedFirst) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  DiagnosticLogger log = open_log(dir / "appdata");
  auto moved = relocate_diagnostic_log(log, dir / "link");
  ASSERT_TRUE(moved.ok()) << moved.error().joined();
  // The answer names the real folder, not the link the caller passed.
  EXPECT_EQ(moved->parent_path(), fs::canonical(dir / "real"));
}

TEST(LogRelocation, ExistingDestinationIsRefusedAndTheLoggerStays) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir / "appdata");
  const fs::path old_path = log.current_log_path();
  fs::create_directories(dir / "run");
  const fs::path destination = fs::canonical(dir / "run") / old_path.filename();
  // Takes the exact name the move would use, so the destination is occupied before the call.
  vd::testing::write_file(destination, "someone else's\n");

  auto moved = relocate_diagnostic_log(log, dir / "run");
  ASSERT_FALSE(moved.ok());
  // The chain has one entry: the refusal is the whole error, with no system error beneath it.
  EXPECT_EQ(
      moved.error().chain(),
      (std::vector<std::string>{"diagnostic destination already exists: " + destination.string()}));
  EXPECT_EQ(log.current_log_path(), old_path);
  log.log_event("still_here", Fields::object());
  EXPECT_EQ(events_in(old_path), (std::vector<std::string>{"session_started", "still_here"}));
  // A refused move must neither overwrite the foreign file nor delete it while cleaning up.
  EXPECT_EQ(vd::testing::read_file(destination), "someone else's\n");
}

TEST(LogRelocation, TargetThatCannotBeCreatedIsReported) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir / "appdata");
  // A plain file where a parent folder is needed makes creating the target fail, even for root.
  vd::testing::write_file(dir / "file", "x");
  auto moved = relocate_diagnostic_log(log, dir / "file" / "logs");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(),
            "cannot create diagnostic directory " + (dir / "file" / "logs").string());
  // The message naming the folder comes first, and its cause is the second entry.
  EXPECT_EQ(moved.error().chain().size(), 2u);
}

TEST(LogRelocation, PoisonedLockRefusesTheMove) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir / "appdata");
  // The injected fault does its damage when the next event is logged, so that call must come
  // before the move. The exception does not reach the caller of log_event; it shows later as the
  // poisoned lock.
  log.inject_fault_for_tests([] { throw std::runtime_error("writer failed"); });
  log.log_event("poisons", Fields::object());
  auto moved = relocate_diagnostic_log(log, dir / "run");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().chain(), (std::vector<std::string>{"diagnostic log lock is poisoned"}));
}

// The old file cannot be deleted because it is a mount point in this namespace; it can still be
// reopened, so the logger goes back to it and the staged copy is removed.
TEST(LogRelocation, UndeletableOldFileRollsBackToIt) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  // The findings are collected in one string and compared after the call. Each return gives a
  // std::string because a lambda without a declared return type must deduce the same type from all
  // of them.
  std::string report = vd::testing::in_private_mount_namespace([&] {
    DiagnosticLogger log = open_log(dir / "appdata");
    log.log_event("before_move", Fields::object());
    const fs::path old_path = log.current_log_path();
    // Binding the file onto itself turns it into a mount point. Deleting it then fails with error
    // 16, while opening it for writing still works.
    if (::mount(old_path.c_str(), old_path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::string("bind mount failed");
    auto moved = relocate_diagnostic_log(log, dir / "run");
    std::string out = moved.ok() ? "moved" : moved.error().joined(" | ");
    // Logged after the failed move, so its place in the old file proves that the logger is writing
    // there again.
    log.log_event("after_rollback", Fields::object());
    out += "\nlogger on old file: " + std::to_string(log.current_log_path() == old_path);
    out += "\nstaged copy left: " +
           std::to_string(fs::exists(fs::canonical(dir / "run") / old_path.filename()));
    std::string events;
    for (const auto& e : events_in(old_path)) events += e + " ";
    out += "\nold file: " + events;
    ::umount(old_path.c_str());
    return out;
  });
  EXPECT_EQ(report,
            "cannot remove the staged diagnostic log | Device or resource busy (os error 16)\n"
            "logger on old file: 1\n"
            "staged copy left: 0\n"
            "old file: session_started before_move after_rollback ");
}

// The old folder is a read-only bind mount: the old file can neither be deleted nor reopened for
// writing, so the logger stays on the new file and both files remain.
TEST(LogRelocation, UndeletableAndUnreopenableOldFileLeavesTheLoggerOnTheNewFile) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  TempDir dir;
  std::string report = vd::testing::in_private_mount_namespace([&] {
    DiagnosticLogger log = open_log(dir / "appdata");
    log.log_event("before_move", Fields::object());
    const fs::path old_path = log.current_log_path();
    const fs::path old_dir = old_path.parent_path();
    // Two calls are needed: the first bind ignores the read-only flag, and the remount applies it.
    // The log is opened and written beforehand, since the folder takes no new files or writes
    // through this path afterwards.
    if (::mount(old_dir.c_str(), old_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, old_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return std::string("read-only bind mount failed");
    auto moved = relocate_diagnostic_log(log, dir / "run");
    std::string out = moved.ok() ? "moved" : moved.error().joined(" | ");
    const fs::path destination = fs::canonical(dir / "run") / old_path.filename();
    log.log_event("after_failure", Fields::object());
    out += "\nlogger on new file: " + std::to_string(log.current_log_path() == destination);
    out += "\nold file kept: " + std::to_string(fs::exists(old_path));
    std::string events;
    // The new file must hold the events from before the move too, because the logger goes on there
    // and the earlier lines belong to the same session.
    for (const auto& e : events_in(destination)) events += e + " ";
    out += "\nnew file: " + events;
    ::umount(old_dir.c_str());
    return out;
  });
  // Error 30 appears twice because both the message about restoring the log and the cause chained
  // to it carry the read-only failure.
  EXPECT_EQ(
      report,
      "cannot restore diagnostic log after relocation failed: Read-only file system (os error "
      "30) | Read-only file system (os error 30)\n"
      "logger on new file: 1\n"
      "old file kept: 1\n"
      "new file: session_started before_move after_failure ");
}

}  // namespace
}  // namespace vd::runtime
