/*
 * Runs the file helpers against what is particular to Windows: reparse points, system error codes,
 * drive letters and extended-length paths. Apart from the test of error kinds, each test builds a
 * temporary folder, calls the helpers on entries in it and checks the result or the error text.
 * The symbolic-link test first probes whether the system can make such a link and open it as
 * itself, and skips if not, so a skip says nothing about the refusals.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::platform {
namespace {

using vd::testing::TempDir;

TEST(WindowsFiles, OpenRegularLocalFileRefusesFoldersAndMissingFiles) {
  TempDir dir;
  vd::testing::write_file(dir / "plain", "content");
  std::filesystem::create_directory(dir / "folder");
  auto plain = open_regular_local_file(dir / "plain");
  ASSERT_TRUE(plain.ok()) << plain.error().joined();
  char buffer[16];
  auto n = plain->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "content");
  // A read of 0 bytes marks the end of the file; without the rewind, the next read would return
  // nothing again.
  ASSERT_EQ(*plain->read_some(buffer, sizeof buffer), 0u);
  ASSERT_TRUE(plain->rewind().ok());
  n = plain->read_some(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "content");
  auto folder = open_regular_local_file(dir / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), path_text(dir / "folder") + " is not a non-redirected regular file");
  auto missing = open_regular_local_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot inspect " + path_text(dir / "missing"));
}

TEST(WindowsFiles, SymbolicLinksAreRefusedWithoutOpeningTheTarget) {
  TempDir dir;
  vd::testing::write_file(dir / "target", "x");
  // The flag lets a process without elevation create the link where developer mode is on.
  if (!CreateSymbolicLinkW((dir / "link").c_str(), (dir / "target").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system cannot create symbolic links (error " << GetLastError() << ")";
  }
  // Wine 8 reports the link as created but cannot open it as itself; real Windows can.
  HANDLE probe = CreateFileW((dir / "link").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this system cannot open a symbolic link as itself";
  CloseHandle(probe);
  auto opened = open_regular_local_file(dir / "link");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), path_text(dir / "link") + " is not a non-redirected regular file")
      << opened.error().joined();
  // Three helpers meet the same link and each words its refusal differently; the state read alone
  // calls it a symbolic link.
  auto lock = lock_security_state(dir / "link");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "security-state lock " + path_text(dir / "link") + " is not a regular file");
  auto state = read_state_file(dir / "link", 64);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().joined(),
            path_text(dir / "link") + " is a symbolic link, not a regular file");
}

TEST(WindowsFiles, ErrorKindsOfMissingNamesAndTimeOuts) {
  // Each code is wrapped in a further context before the question is asked, so the predicate has
  // to look through the context to the system error below it.
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE,
                     ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME})
    EXPECT_TRUE(is_not_found_kind(Error::from_os(static_cast<int>(code), "x").context("y")))
        << code;
  // Being denied access does not show that the name is absent, so it must not count as not found;
  // nor may an error that carries no system code.
  EXPECT_FALSE(is_not_found_kind(Error::from_os(ERROR_ACCESS_DENIED, "x")));
  EXPECT_FALSE(is_not_found_kind(Error("plain")));
  for (int code : {10060, static_cast<int>(ERROR_TIMEOUT), static_cast<int>(ERROR_SEM_TIMEOUT)})
    EXPECT_TRUE(is_timed_out(Error::from_os(code, "x").context("y"))) << code;
  EXPECT_FALSE(is_timed_out(Error::from_os(10054, "connection reset")));
  // A drive letter that names no drive reads as not found through the real call.
  DWORD drives = GetLogicalDrives();
  // Bit n of the mask stands for the letter 'A' + n, so the search runs from Z (25) down. With C:
  // and Z: in use, bit 25 is set, bit 24 is clear, and Y: is chosen.
  int letter = 25;
  while (letter >= 0 && (drives & (1u << letter))) --letter;
  // The value -1 would mean that all 26 letters are taken, leaving no missing drive to ask about.
  ASSERT_GE(letter, 0);
  std::wstring path = std::wstring(1, static_cast<wchar_t>(L'A' + letter)) + L":\\no\\file";
  auto missing_drive = inspect_without_following(path);
  ASSERT_FALSE(missing_drive.ok());
  EXPECT_TRUE(is_not_found_kind(missing_drive.error())) << missing_drive.error().joined();
}

TEST(WindowsFiles, LockStateCreatesTheFolderChain) {
  TempDir dir;
  auto lock = lock_security_state(dir / "a" / "b" / "tablet-host-trust.lock");
  ASSERT_TRUE(lock.ok()) << lock.error().joined();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "tablet-host-trust.lock"));
  // A name without a folder part is refused here just as on Linux.
  auto bare = lock_security_state("x.lock");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message(), "security-state lock has no parent");
}

TEST(WindowsFiles, ResolvedFolderKeepsTheExtendedLengthPrefix) {
  TempDir dir;
  auto made = create_and_resolve_directory(dir / "x" / "y");
  ASSERT_TRUE(made.ok()) << made.error().joined();
  // Searching backwards from position 0 can match at the very start only, so this is a starts-with
  // test.
  EXPECT_EQ(path_text(*made).rfind("\\\\?\\", 0), 0u) << path_text(*made);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y"));
}

TEST(WindowsFiles, CreateNewFileReportsAnExistingName) {
  TempDir dir;
  vd::testing::write_file(dir / "taken", "");
  // Even an empty file takes the name: the call has to fail rather than open or truncate what is
  // there.
  auto again = create_new_file(dir / "taken");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is_already_exists(again.error())) << again.error().joined();
}

}  // namespace
}  // namespace vd::platform
