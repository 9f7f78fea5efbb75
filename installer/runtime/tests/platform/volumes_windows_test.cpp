// The Windows side of host storage validation: volume prefixes of canonical paths, and the whole
// validation against Wine's drives (C: holds the prefix, Z: the machine's root).

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "execution/host_storage_validation.hpp"
#include "platform/files.hpp"
#include "platform/volumes.hpp"
#include "platform/workspace.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using platform::path_text;
using vd::testing::TempDir;

// Different spellings of one volume must meet in one key. Drive letters are raised, so \\?\c:\x
// gives disk:C just as C: does, and server and share names are lowered, so \\?\UNC\Server\Share
// and \\server\share agree. Volume and device names keep their case.
TEST(WindowsVolumes, KeysNameThePrefixKindAndParts) {
  struct Case {
    const wchar_t* path;
    const char* key;  // nullptr: no volume prefix
  } cases[] = {
      {L"\\\\?\\C:\\Users\\me\\Backups", "windows-volume:disk:C"},
      {L"\\\\?\\c:\\x", "windows-volume:disk:C"},
      {L"D:\\x", "windows-volume:disk:D"},
      {L"d:", "windows-volume:disk:D"},
      {L"\\\\?\\UNC\\Server\\Share\\x", "windows-volume:unc:server\\share"},
      {L"\\\\server\\share", "windows-volume:unc:server\\share"},
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
       "windows-volume:verbatim:Volume{01234567-89ab-cdef-0123-456789abcdef}"},
      {L"\\\\.\\PhysicalDrive0", "windows-volume:device:PhysicalDrive0"},
      {L"\\x", nullptr},
      {L"x\\y", nullptr},
      {L"\\\\server", nullptr},
      {L"\\\\?\\UNC\\server", nullptr},
      {L"", nullptr},
  };
  for (const Case& c : cases) {
    auto key = platform::volume_key(c.path);
    // A null key marks a path whose prefix is absent or incomplete: \x names no drive, and
    // \\server names no share.
    if (c.key) {
      ASSERT_TRUE(key.ok()) << path_text(c.path) << ": " << key.error().joined();
      EXPECT_EQ(*key, c.key) << path_text(c.path);
    } else {
      ASSERT_FALSE(key.ok()) << path_text(c.path);
      EXPECT_EQ(key.error().joined(), path_text(c.path) + " has no Windows volume prefix");
    }
  }
  // A lower drive letter sorts first.
  EXPECT_LT(*platform::volume_key(L"C:\\"), *platform::volume_key(L"D:\\"));
}

// Slot A is the running one, which makes root B the inactive root whose size the backup needs room
// for.
core::DeviceFacts facts_with_inactive_root(std::uint64_t bytes) {
  core::DeviceFacts facts;
  facts.running_slot = core::Slot::A;
  facts.root_b_bytes = bytes;
  return facts;
}

TEST(WindowsHostStorage, OneDriveWithRoomPassesAndCreatesBothFolders) {
  TempDir dir;
  // 4096 bytes and 1 MiB are small enough for an ordinary drive. Neither folder exists beforehand,
  // nor does "runs", so the check has to create the whole chain.
  Status checked = validate_host_storage(dir / "dl", dir / "runs" / "bk", {{4096, false}},
                                         facts_with_inactive_root(1048576), std::nullopt);
  ASSERT_TRUE(checked.ok()) << checked.error().joined();
  EXPECT_TRUE(fs::is_directory(dir / "dl"));
  EXPECT_TRUE(fs::is_directory(dir / "runs" / "bk"));
}

TEST(WindowsHostStorage, TwoShortDrivesNameTheLowerLetterOnly) {
  TempDir dir;  // on C:
  // Borrows the temporary folder's name, so the folder on Z: is as distinct as the one on C:.
  const fs::path other = fs::path(L"Z:\\tmp") / dir.path().filename();
  std::error_code ec;
  fs::create_directories(other, ec);
  if (ec) GTEST_SKIP() << "Wine's Z: drive is not writable here";
  // Sizes no disk has: both volumes are short.
  Status checked = validate_host_storage(other / "dl", dir / "bk", {{1ull << 62, false}},
                                         facts_with_inactive_root(1ull << 62), std::nullopt);
  // Done before the assertions, because a failing ASSERT returns at once and TempDir does not
  // cover this second folder.
  fs::remove_all(other, ec);
  ASSERT_FALSE(checked.ok());
  auto canonical = platform::canonical_path(dir / "bk");
  ASSERT_TRUE(canonical.ok());
  // The downloads lie on Z: and the backup on C:. Both are short, but C: sorts first, so the
  // message names the backup folder and its purpose.
  const std::string prefix =
      "not enough host space on " + path_text(*canonical) + " for inactive-root backup: ";
  EXPECT_EQ(checked.error().joined().rfind(prefix, 0), 0u) << checked.error().joined();
  // 2^62 bytes divided by 2^30 is 4294967296 GiB; the remaining 0.5 GiB is the headroom.
  EXPECT_NE(checked.error().joined().find("4294967296.5 GiB required including safety headroom"),
            std::string::npos)
      << checked.error().joined();
}

}  // namespace
}  // namespace vd::runtime
