/*
 * Checks the security-state lock, the regular-file opener, the bounded state-file read and the
 * folder resolver against real entries in a temporary folder made for each test. The lock tests
 * hold one handle and contend for it from a thread and from a forked process, so their steps have
 * a fixed order: the contender starts while the handle is open, and the handle is dropped before
 * anyone waits for the contender to finish. The refusal tests build links, FIFOs and folders and
 * compare error text exactly, so rewording a message fails them as surely as a change of
 * behaviour.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::platform {
namespace {

using vd::testing::TempDir;

TEST(SecurityLock, CreatesFolderChainAndEmptyLockFile) {
  TempDir dir;
  // Neither "a" nor "a/b" exists yet, so the lock call has to make both before it can make the
  // file.
  auto lock_path = dir / "a" / "b" / "tablet-host-trust.lock";
  auto lock = lock_security_state(lock_path);
  ASSERT_TRUE(lock.ok()) << lock.error().joined();
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_path));
  EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);
}

TEST(SecurityLock, SecondThreadWaitsUntilTheFirstHandleCloses) {
  TempDir dir;
  auto lock_path = dir / "catalog-trust.lock";
  auto first = lock_security_state(lock_path);
  ASSERT_TRUE(first.ok());
  // Atomic because the other thread may write it while this one reads it.
  std::atomic<bool> acquired{false};
  // Declared after `first`, so a return before the release would join this thread while the lock
  // is still held, and wait forever. Checks between here and the release must not return early,
  // which EXPECT does not.
  std::jthread other([&] {
    auto second = lock_security_state(lock_path);
    EXPECT_TRUE(second.ok());
    acquired = true;
  });
  // Gives the thread time to reach the lock. A thread that starts late cannot cause a false
  // failure, since the flag stays false either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load());
  first = Error("released");  // drops the handle
  // Comes after the release: joined earlier, this would wait for a thread that is itself waiting
  // for the lock.
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(SecurityLock, SecondProcessWaitsRatherThanFails) {
  TempDir dir;
  auto lock_path = dir / "tablet-host-trust.lock";
  auto first = lock_security_state(lock_path);
  ASSERT_TRUE(first.ok());
  // Carries the child's result as one byte, written only once its lock call has returned, so the
  // parent's read also waits for that moment.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The inherited descriptor shares the parent's lock; a second process would not have it.
    close(first->fd());
    auto second = lock_security_state(lock_path);
    char byte = second.ok() ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    // Ends the child without running destructors or exit handlers and without flushing output
    // buffers copied from the parent, so the folder and the test log are left to the parent.
    _exit(second.ok() ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies silently turns the read below into end
  // of file (0) instead of an endless wait.
  close(ready[1]);
  // While the parent holds the lock the child must not get past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // With WNOHANG, 0 means the child is still running; its pid would mean it had already got past
  // the lock call, granted or refused.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
  first = Error("released");
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  // The blocking wait collects the exit status, which must agree with the byte: 'y' goes with exit
  // code 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
}

TEST(SecurityLock, RefusesLinksFoldersAndPathsWithoutParent) {
  TempDir dir;
  vd::testing::write_file(dir / "target", "");
  // The target is an ordinary empty file, so a refusal can only be about the link itself.
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  std::filesystem::create_directory(dir / "folder.lock");
  auto link = lock_security_state(dir / "link.lock");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().joined(), "security-state lock " + (dir / "link.lock").string() + " is not a regular file");
  auto folder = lock_security_state(dir / "folder.lock");
  ASSERT_FALSE(folder.ok());
  // message() gives just the outermost text, which leaves any cause reported by the system out of
  // the comparison.
  EXPECT_EQ(folder.error().message(), "cannot open security-state lock " + (dir / "folder.lock").string());
  // A bare file name has an empty parent path, so there is no folder to create or to lock in.
  auto bare = lock_security_state("x.lock");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().joined(), "security-state lock has no parent");
}

TEST(OpenRegularLocalFile, OpensPlainFilesOnly) {
  TempDir dir;
  vd::testing::write_file(dir / "plain", "content");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so
  // an opener that did not guard against it would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "real");
  vd::testing::write_file(dir / "real" / "inner", "inner");
  std::filesystem::create_directory_symlink(dir / "real", dir / "linked-parent");

  auto plain = open_regular_local_file(dir / "plain");
  ASSERT_TRUE(plain.ok()) << plain.error().joined();
  char buffer[16];
  // "content" is 7 bytes and the buffer holds 16, so one read is expected to take the whole file.
  auto n = plain->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "content");
  // Read to its end, the same handle reads the same bytes again from the start.
  ASSERT_EQ(*plain->read_some(buffer, sizeof buffer), 0u);
  ASSERT_TRUE(plain->rewind().ok());
  n = plain->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "content");

  struct Case {
    std::string name;
    std::string message;
  } refused[] = {
      {"link", (dir / "link").string() + " is not a non-redirected regular file"},
      {"folder", (dir / "folder").string() + " is not a non-redirected regular file"},
      {"fifo", (dir / "fifo").string() + " is not a non-redirected regular file"},
      {"missing", "cannot inspect " + (dir / "missing").string()},
  };
  // The link leads to the file that was opened successfully above, and is still refused. The
  // missing name fails with another message, because there is nothing whose kind could be judged.
  for (const Case& c : refused) {
    auto r = open_regular_local_file(dir / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Only the last component is examined: folders along the path are the workspace's business.
  EXPECT_TRUE(open_regular_local_file(dir / "linked-parent" / "inner").ok());
}

// What only Linux has: symbolic links (here, as Wine cannot make them), FIFOs and device nodes.
TEST(ReadStateFile, RefusesLinksFifosAndDevicesAtOnce) {
  TempDir dir;
  vd::testing::write_file(dir / "plain", "{}\n");
  std::filesystem::create_symlink(dir / "plain", dir / "link-to-file");
  std::filesystem::create_symlink("/dev/zero", dir / "link-to-zero");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  // The target does not exist, yet the entry does: the answer must be that it is a link, not that
  // nothing is there.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    std::filesystem::path path;
    std::string message;
  } refused[] = {
      {dir / "link-to-file", " is a symbolic link, not a regular file"},
      {dir / "link-to-zero", " is a symbolic link, not a regular file"},
      {dir / "link-to-fifo", " is a symbolic link, not a regular file"},
      {dir / "dangling", " is a symbolic link, not a regular file"},
      {dir / "fifo", " is a FIFO, not a regular file"},
      {"/dev/zero", " is a device, not a regular file"},
  };
  for (const Case& c : refused) {
    // The clock brackets the read alone, so a refusal that comes only after waiting on a FIFO or
    // reading from a device counts as a failure.
    const auto started = std::chrono::steady_clock::now();
    auto r = read_state_file(c.path, kStateFileMaxBytes);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.path;
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().joined(), c.path.string() + c.message);
    // Keeps an entry of the wrong kind apart from an absent file, for callers that treat the two
    // differently.
    EXPECT_FALSE(is_not_found(r.error())) << c.path;
  }
}

TEST(CreateAndResolveDirectory, CreatesAndCanonicalises) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto made = create_and_resolve_directory(dir / "link" / "x" / "y");
  ASSERT_TRUE(made.ok()) << made.error().joined();
  // The temporary folder is canonicalised as well, since its own path may run through a link;
  // "link" must come out as "real".
  EXPECT_EQ(*made, std::filesystem::canonical(dir.path()) / "real" / "x" / "y");
  vd::testing::write_file(dir / "file", "");
  // A regular file stands where a parent folder is needed, so creation has to fail, and the
  // message names the whole requested path.
  auto under_file = create_and_resolve_directory(dir / "file" / "sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(), "cannot create " + (dir / "file" / "sub").string());
}

}  // namespace
}  // namespace vd::platform
