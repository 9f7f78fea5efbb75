/*
 * Pins the host disk space check that runs on planned downloads and a backup. Byte needs are
 * worked out with a headroom, requirements on the same volume are added into one group, and each
 * group is then compared with the free space. Volume lookup and free space query are passed in as
 * functions, so the tests use fakes and need no real drives. The fakes also record which folders
 * were queried, which fixes the order and the early stop.
 */
#include "execution/host_storage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Two to the power of 30, the unit in which the refusal texts give their figures.
constexpr std::uint64_t kGiB = 1073741824;

TEST(HostStorage, DownloadsNeedTheirSizesPlusHeadroom) {
  struct Case {
    std::vector<PlannedDownload> downloads;
    std::optional<std::uint64_t> bytes;  // empty: overflow
  } cases[] = {
      {{}, 268435456},
      {{{1000, true}, {kMax, true}}, 268435456},  // local files are not fetched
      {{{1000, false}, {24, false}, {500, true}}, 268435456 + 1024},
      {{{kMax - 268435456, false}}, kMax},
      {{{kMax, false}}, kMax},  // the headroom saturates
      {{{kMax, false}, {1, false}}, std::nullopt},
  };
  // Two kinds of excess are treated differently. A sum of sizes beyond 64 bits is an error, as
  // with the maximum plus 1, but a headroom that no longer fits just leaves the need at the
  // maximum.
  for (const Case& c : cases) {
    auto bytes = downloads_bytes_needed(c.downloads);
    if (c.bytes) {
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, *c.bytes);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error().joined(), "download size overflow");
    }
  }
}

TEST(HostStorage, BackupNeedsTheInactiveRootPlusHeadroom) {
  DeviceFacts facts = samples::ferrari_facts();
  facts.root_a_bytes = 1000;
  facts.root_b_bytes = 2000;
  // Running from b makes root a the inactive one, so its 1000 bytes count and not the 2000 of b.
  facts.running_slot = Slot::B;
  EXPECT_EQ(backup_bytes_needed(facts), 1000 + kBackupHeadroomBytes);
  facts.running_slot = Slot::A;
  EXPECT_EQ(backup_bytes_needed(facts), 2000 + kBackupHeadroomBytes);
  // Slot a is running, so b is measured; adding the headroom to this size would wrap around, and
  // the result stays at the maximum instead.
  facts.root_b_bytes = kMax - 5;
  EXPECT_EQ(backup_bytes_needed(facts), kMax);
}

// Volumes named by the folder's first letter; free space from a table.
struct Fakes {
  // A letter that is not in this table makes the query fail like a drive that is not ready.
  std::map<std::string, std::uint64_t> free;
  std::vector<std::string> asked;
  VolumeOf volume_of() {
    return [](const std::filesystem::path& folder) -> Result<FolderVolume> {
      const std::string text = folder.string();
      if (text.empty() || text[0] == '?') return Error(text + " has no Windows volume prefix");
      return FolderVolume{folder, "windows-volume:disk:" + text.substr(0, 1)};
    };
  }
  // The returned function holds a pointer to this object, which must outlive it. It notes the
  // folder before looking it up, so failed queries are recorded too.
  AvailableBytes available() {
    return [this](const std::filesystem::path& folder) -> Result<std::uint64_t> {
      asked.push_back(folder.string());
      auto at = free.find(folder.string().substr(0, 1));
      if (at == free.end()) return Error("The device is not ready. (os error 21)");
      return at->second;
    };
  }
};

TEST(HostStorage, VolumesFreeSpaceAndHeadrooms) {
  // The two needs print as 3.2 and 3.8 GiB, and together as 7.0. Figures have one decimal, which
  // is why the case that is one byte short shows 7.0 available and 7.0 required.
  const std::uint64_t downloads = 3 * kGiB + kDownloadHeadroomBytes;
  const std::uint64_t backup = 3338ull * 1048576 + kBackupHeadroomBytes;
  struct Case {
    const char* name;
    const char* downloads_folder;
    const char* backup_folder;
    std::map<std::string, std::uint64_t> free;
    const char* error;  // nullptr: passes
    // Groups are checked in the order of their volume keys, not of the requirements: C comes
    // before D although the downloads are listed first. A shared drive is queried once, and the
    // first group that fails ends the check, so with both drives short D is not asked at all.
    std::vector<std::string> asked;
  } cases[] = {
      {"one drive, room for both",
       "C:\\dl",
       "C:\\bk",
       {{"C", downloads + backup}},
       nullptr,
       {"C:\\dl"}},
      {"one drive, one byte short",
       "C:\\dl",
       "C:\\bk",
       {{"C", downloads + backup - 1}},
       "not enough host space on C:\\dl for downloads + inactive-root backup: 7.0 GiB available, "
       "7.0 GiB required including safety headroom",
       {"C:\\dl"}},
      {"two drives, both fit exactly",
       "D:\\dl",
       "C:\\bk",
       {{"C", backup}, {"D", downloads}},
       nullptr,
       {"C:\\bk", "D:\\dl"}},
      {"two drives, both short: the lower letter is named",
       "D:\\dl",
       "C:\\bk",
       {{"C", 0}, {"D", 0}},
       "not enough host space on C:\\bk for inactive-root backup: 0.0 GiB available, 3.8 GiB "
       "required including safety headroom",
       {"C:\\bk"}},
      {"two drives, the second short",
       "E:\\dl",
       "C:\\bk",
       {{"C", backup}, {"E", kGiB}},
       "not enough host space on E:\\dl for downloads: 1.0 GiB available, 3.2 GiB required "
       "including safety headroom",
       {"C:\\bk", "E:\\dl"}},
      {"free-space query fails",
       "C:\\dl",
       "C:\\bk",
       {},
       "The device is not ready. (os error 21)",
       {"C:\\dl"}},
      {"no volume prefix", "?dl", "C:\\bk", {{"C", kMax}}, "?dl has no Windows volume prefix", {}},
  };
  for (const Case& c : cases) {
    // A new object per case starts with an empty record of queries.
    Fakes fakes;
    fakes.free = c.free;
    const std::vector<HostStorageRequirement> requirements = {
        {c.downloads_folder, downloads, "downloads"},
        {c.backup_folder, backup, "inactive-root backup"},
    };
    auto groups = group_by_volume(requirements, fakes.volume_of());
    // A failed grouping skips the free space check, so a folder without a volume prefix leaves no
    // query behind.
    Status checked =
        groups.ok() ? check_volume_groups(*groups, fakes.available()) : Status(groups.error());
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().joined(), c.error) << c.name;
    } else {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().joined();
    }
    EXPECT_EQ(fakes.asked, c.asked) << c.name;
  }
}

TEST(HostStorage, OneVolumeSumsItsRequirementsInOrder) {
  Fakes fakes;
  auto groups = group_by_volume({{"C:\\dl", 5, "downloads"}, {"C:\\bk", 7, "inactive-root backup"}},
                                fakes.volume_of());
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].key, "windows-volume:disk:C");
  // The group takes the folder of its first requirement, and that folder is the one queried and
  // named in a refusal.
  EXPECT_EQ((*groups)[0].folder, "C:\\dl");
  EXPECT_EQ((*groups)[0].required_bytes, 12u);
  EXPECT_EQ((*groups)[0].labels, (std::vector<std::string>{"downloads", "inactive-root backup"}));

  // Two saturated requirements on one volume overflow.
  auto overflow = group_by_volume({{"C:\\dl", kMax, "downloads"}, {"C:\\bk", kMax, "backup"}},
                                  fakes.volume_of());
  // Unlike the headroom, a sum over several requirements does not stop at the maximum but is
  // refused.
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().joined(), "host storage requirement overflow");
}

}  // namespace
}  // namespace vd::core
