// Host storage validation against real folders: the machine's own disk, and small tmpfs volumes
// mounted in a private mount namespace for the not-enough-space cases.

#include "execution/host_storage_validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "platform/volumes.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vd::testing::TempDir;

// Sizes are plain bytes. The inactive root is the slot that is not running, so with B running it
// is root_a_bytes that the backup has to find room for.
core::DeviceFacts facts_with_roots(std::uint64_t a, std::uint64_t b, core::Slot running) {
  core::DeviceFacts facts;
  facts.root_a_bytes = a;
  facts.root_b_bytes = b;
  facts.running_slot = running;
  return facts;
}

// Matches the beginning of the event name, so other events in the same log are left out. Whole
// lines are kept in file order, which lets a test take the first as the start event and look for
// further fields in it.
std::vector<std::string> events_of(const DiagnosticLogger& logger) {
  std::vector<std::string> events;
  for (const std::string& line : vd::testing::read_lines(logger.current_log_path())) {
    auto at = line.find("\"event\":\"host_storage_validation_");
    if (at != std::string::npos) events.push_back(line);
  }
  return events;
}

TEST(HostStorageValidation, CreatesBothFoldersAndPassesWithRoomOnTheDisk) {
  TempDir dir;
  auto logger = open_diagnostic_log(dir / "logs", "storage");
  // The logger is dereferenced below, so the test has to stop here if the log could not be opened.
  ASSERT_TRUE(logger.ok());
  const fs::path downloads = dir / "base" / "downloads";
  const fs::path backup = dir / "base" / "runs" / "install-1" / "backup";
  Status checked = validate_host_storage(downloads, backup, {{1048576, false}},
                                         facts_with_roots(64, 128, core::Slot::A), *logger);
  ASSERT_TRUE(checked.ok()) << checked.error().joined();
  // Not even "base" existed before the call, so this also shows that missing parent folders are
  // made.
  EXPECT_TRUE(fs::is_directory(downloads));
  EXPECT_TRUE(fs::is_directory(backup));
  auto events = events_of(*logger);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], HasSubstr("\"event\":\"host_storage_validation_started\""));
  EXPECT_THAT(events[0], HasSubstr("\"backup_folder_selected\":true"));
  EXPECT_THAT(events[1], HasSubstr("\"event\":\"host_storage_validation_passed\""));
}

TEST(HostStorageValidation, OverflowingDownloadsFailAndAreLogged) {
  TempDir dir;
  auto logger = open_diagnostic_log(dir / "logs", "storage");
  ASSERT_TRUE(logger.ok());
  // UINT64_MAX + 1 wraps to 0 in 64 bits, so an unchecked sum would look like no download at all
  // and the check would pass.
  Status checked = validate_host_storage(dir / "dl", dir / "bk", {{UINT64_MAX, false}, {1, false}},
                                         facts_with_roots(64, 128, core::Slot::A), *logger);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().joined(), "download size overflow");
  auto events = events_of(*logger);
  // The refusal is logged as well as returned: one start event and one failed event, with no
  // passed event between or after them.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[1], HasSubstr("\"event\":\"host_storage_validation_failed\""));
  EXPECT_THAT(events[1], HasSubstr("\"error_chain\":[\"download size overflow\"]"));
  // A refused run still leaves its folders behind, because they are made before the sizes are
  // judged.
  EXPECT_TRUE(fs::is_directory(dir / "bk"));
}

TEST(HostStorageValidation, AFolderThatCannotBeCreatedFailsWithItsContext) {
  TempDir dir;
  vd::testing::write_file(dir / "file", "x");
  // dir / "file" is a regular file, so no folder can be made below it. An empty download list and
  // an absent logger are both valid input here.
  Status checked = validate_host_storage(dir / "file" / "dl", dir / "bk", {},
                                         facts_with_roots(64, 128, core::Slot::A), std::nullopt);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "cannot create " + (dir / "file" / "dl").string());
}

TEST(LinuxVolumes, OneFileSystemGivesOneKeyAndAnotherADifferentOne) {
  TempDir dir;
  fs::create_directories(dir / "x" / "y");
  auto a = platform::volume_key(fs::canonical(dir.path()));
  // volume_key refuses relative paths, as the end of this test shows. canonical() gives an
  // absolute path with its links resolved.
  auto b = platform::volume_key(fs::canonical(dir / "x" / "y"));
  auto proc = platform::volume_key("/proc");
  ASSERT_TRUE(a.ok() && b.ok() && proc.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *proc);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(a->rfind("linux-volume:", 0), 0u) << *a;
  auto relative = platform::volume_key("relative/dir");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().joined(), "relative/dir has no Linux volume prefix");
}

// Mounts a tmpfs of `mib` MiB at `where` (inside the private namespace of the calling child).
bool mount_tmpfs(const fs::path& where, int mib) {
  // The mount point must exist before mount() is called. The size option is what makes the volume
  // small, since a tmpfs without one may grow to half of the machine's memory.
  fs::create_directories(where);
  const std::string options = "size=" + std::to_string(mib) + "m";
  return ::mount("vd-storage-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Turns a Status into text, because the lambdas run in the private namespace hand back one string
// and the assertions are made on that string outside.
std::string outcome_text(const Status& status) {
  return status.ok() ? std::string("passed") : status.error().joined();
}

TEST(HostStorageValidation, ASmallVolumeIsRefusedWithItsSpaceAndTheHeadroom) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  const fs::path small = dir / "small";
  // 16 MiB cannot hold 256 MiB of download headroom plus a 64 MiB root and its 512 MiB headroom.
  std::string outcome = vd::testing::in_private_mount_namespace([&] {
    // The literal is wrapped because a lambda without a declared return type needs every return to
    // have the same type, and the last one returns a std::string.
    if (!mount_tmpfs(small, 16)) return std::string("cannot mount tmpfs");
    Status checked =
        validate_host_storage(small / "dl", small / "bk", {},
                              facts_with_roots(64 << 20, 64 << 20, core::Slot::B), std::nullopt);
    std::string text = outcome_text(checked);
    // This has to be asked inside the namespace: the tmpfs is mounted only there, so its folders
    // cannot be seen once the lambda has returned.
    text += fs::is_directory(small / "bk") ? "|backup folder exists" : "|no backup folder";
    return text;
  });
  // 256 + 64 + 512 = 832 MiB, which is 0.8125 GiB and prints as 0.8; the 16 MiB volume prints as
  // 0.0. Both folders share one volume, so their needs are added and named together.
  EXPECT_EQ(outcome, "not enough host space on " + small.string() +
                         "/dl for downloads + inactive-root backup: 0.0 GiB available, 0.8 GiB "
                         "required including safety headroom|backup folder exists");
}

TEST(HostStorageValidation, TwoVolumesAreCheckedInKeyOrderAndTheFirstShortOneIsNamed) {
  if (!vd::testing::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  // Nothing is mounted at roomy, so it stays on the disk that holds the temporary folder.
  const fs::path first = dir / "first", second = dir / "second", roomy = dir / "roomy";
  std::string outcome = vd::testing::in_private_mount_namespace([&] {
    if (!mount_tmpfs(first, 8) || !mount_tmpfs(second, 8)) return std::string("cannot mount");
    auto key_first = platform::volume_key(first);
    auto key_second = platform::volume_key(second);
    // The test means something only if the two mounts count as different volumes; with equal keys
    // both folders would fall into one group.
    if (!key_first.ok() || !key_second.ok() || *key_first == *key_second)
      return std::string("keys");
    // Which mount gets the lower key is not known beforehand, so it is worked out from the keys
    // and not from the folder names.
    const bool first_is_lower = *key_first < *key_second;
    const fs::path lower = first_is_lower ? first : second;
    std::string text;
    // Both short: only the group with the lower key is named.
    Status both =
        validate_host_storage(first / "dl", second / "bk", {},
                              facts_with_roots(1 << 20, 1 << 20, core::Slot::A), std::nullopt);
    // The slash after the folder makes the match end at a whole path component. If the wrong
    // folder is named, the actual text goes into the result so that the failed comparison shows
    // it.
    text += outcome_text(both).rfind("not enough host space on " + lower.string() + "/", 0) == 0
                ? "lower named"
                : outcome_text(both);
    // Downloads on the machine's disk (room), backup on a tmpfs (short): one group fails alone.
    Status split =
        validate_host_storage(roomy / "dl", second / "bk", {},
                              facts_with_roots(1 << 20, 1 << 20, core::Slot::A), std::nullopt);
    text += "|" + outcome_text(split);
    return text;
  });
  // The backup group alone needs 1 MiB of root plus 512 MiB of headroom, 513 MiB or 0.5 GiB. The
  // downloads' 256 MiB headroom is not in it, since they are on another volume.
  EXPECT_EQ(outcome, "lower named|not enough host space on " + second.string() +
                         "/bk for inactive-root backup: 0.0 GiB available, 0.5 GiB required "
                         "including safety headroom");
}

}  // namespace
}  // namespace vd::runtime
