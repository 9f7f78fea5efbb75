/*
 * Checks file replacement that survives a crash, and locks that hold between processes. A
 * replacement is written to a temporary file beside the target and then moved over it, so readers
 * see the old or the new content. Crash and lock tests start child processes that run the actions
 * below and answer through their exit codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::platform {
namespace {

using vd::testing::Child;
using vd::testing::TempDir;

// Exit code 3 means that the lock is held elsewhere and 4 means another failure, so a broken lock
// file can't pass for a refusal.
VD_CHILD_ACTION(try_lock) {
  auto lock = try_lock_exclusive(argument);
  if (lock.ok()) return 0;
  return is_lock_held(lock.error()) ? 3 : 4;
}

VD_CHILD_ACTION(wait_lock) { return lock_security_state(argument).ok() ? 0 : 4; }

// Writes the temporary file of a replacement and dies before the move.
VD_CHILD_ACTION(die_before_move) {
  std::filesystem::path target = argument;
  if (!write_new_file_durably(temporary_path_beside(target), "new content").ok()) return 4;
  // _Exit runs no destructors or exit handlers, so nothing is tidied up, much as in a crash. The 9
  // tells this planned end from a failed write, which gives 4.
  std::_Exit(9);
}

TEST(DurableFiles, ReplacesTheTargetWhole) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The old content is much longer than the new, so leftover bytes would show if the file were
  // overwritten in place.
  vd::testing::write_file(target, std::string(10000, 'o'));
  const auto temporary = temporary_path_beside(target);
  // Staying in the same folder keeps the move within one file system, where a rename can replace
  // the target in one step.
  EXPECT_EQ(temporary.parent_path(), target.parent_path());
  const std::string name = temporary.filename().string();
  EXPECT_EQ(name.rfind(".state.json.", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  ASSERT_TRUE(write_new_file_durably(temporary, "{\"schema\":1}").ok());
  ASSERT_TRUE(move_replacing(temporary, target).ok());
  EXPECT_EQ(vd::testing::read_file(target), "{\"schema\":1}");
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(DurableFiles, NewFileRefusesAnExistingName) {
  TempDir dir;
  vd::testing::write_file(dir / "taken", "old");
  auto written = write_new_file_durably(dir / "taken", "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "cannot create " + path_text(dir / "taken"));
  EXPECT_EQ(vd::testing::read_file(dir / "taken"), "old");
}

TEST(DurableFiles, RenameWithoutReplacingRefusesAnExistingName) {
  TempDir dir;
  vd::testing::write_file(dir / "image.partial", "new");
  vd::testing::write_file(dir / "image", "old");
  Status refused = rename_no_replace(dir / "image.partial", dir / "image");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_already_exists(refused.error())) << refused.error().joined();
  EXPECT_EQ(vd::testing::read_file(dir / "image"), "old");
  // The refused source must survive as well, or the new content would be lost.
  EXPECT_EQ(vd::testing::read_file(dir / "image.partial"), "new");
  ASSERT_TRUE(rename_no_replace(dir / "image.partial", dir / "fresh").ok());
  EXPECT_EQ(vd::testing::read_file(dir / "fresh"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "image.partial"));
}

TEST(DurableFiles, CrashBeforeTheMoveLeavesTheOldContent) {
  TempDir dir;
  const auto target = dir / "state.json";
  vd::testing::write_file(target, "old content");
  Child child("die_before_move", path_text(target));
  EXPECT_EQ(child.wait(), 9);
  EXPECT_EQ(vd::testing::read_file(target), "old content");
}

TEST(RunLock, SecondProcessIsRefusedAtOnce) {
  TempDir dir;
  const auto lock_path = dir / "installer.lock";
  auto held = try_lock_exclusive(lock_path);
  ASSERT_TRUE(held.ok()) << held.error().joined();
  auto start = std::chrono::steady_clock::now();
  Child child("try_lock", path_text(lock_path));
  EXPECT_EQ(child.wait(), 3);
  // A generous limit that allows for a slow process start but still catches a child that waits for
  // the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Assigning an error destroys the lock held in the result, which releases it for the next child.
  held = Error("released");
  Child again("try_lock", path_text(lock_path));
  EXPECT_EQ(again.wait(), 0);
}

TEST(SecurityLockAcrossProcesses, WaitsForTheHolder) {
  TempDir dir;
  const auto lock_path = dir / "tablet-host-trust.lock";
  auto held = lock_security_state(lock_path);
  ASSERT_TRUE(held.ok()) << held.error().joined();
  Child child("wait_lock", path_text(lock_path));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Half a second gives the child time to reach the lock. It must still be waiting then, and it
  // ends with 0 after the release below.
  EXPECT_TRUE(child.running());
  held = Error("released");
  EXPECT_EQ(child.wait(), 0);
}

TEST(AvailableSpace, AnswersForAFolderAndFailsForAMissingOne) {
  TempDir dir;
  auto space = available_space_bytes(dir.path());
  ASSERT_TRUE(space.ok()) << space.error().joined();
  EXPECT_GT(*space, 0u);
  EXPECT_FALSE(available_space_bytes(dir / "missing").ok());
}

}  // namespace
}  // namespace vd::platform
