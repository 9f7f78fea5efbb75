/*
 * Pins the rules for a stock backup and for restoring from it: file names, the checksum sidecar,
 * the saved inventory, and the checks that tie a backup to one tablet. The writing side is tested
 * as exact text, and the reading side takes that text back and refuses what does not fit. A
 * restore has two separate gates here, the present boot state and the match between inventory,
 * plan and target size. Device facts come from shared samples, which the tests copy and alter.
 */
#include "execution/backup_set.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

TEST(BackupSet, FileNamesAndTheSidecarLine) {
  EXPECT_EQ(backup_image_file_name(Slot::A), "root_a.img");
  EXPECT_EQ(backup_image_file_name(Slot::B), "root_b.img");
  EXPECT_EQ(checksum_sidecar_file_name("root_a.img"), "root_a.img.sha256");
  const std::string digest(64, 'e');
  // Digest, two spaces, name and newline is the layout that sha256sum prints and can check.
  EXPECT_EQ(checksum_sidecar_line(digest, "root_a.img"), digest + "  root_a.img\n");
  EXPECT_EQ(kInventoryFileName, "inventory.json");
}

TEST(BackupSet, InventoryIsThePrettyFactsWithOneNewline) {
  const DeviceFacts facts = samples::ferrari_facts();
  const std::string text = inventory_file_text(facts);
  EXPECT_EQ(text, device_facts_to_pretty_json(facts) + "\n");
  // Reading the text back must give equal facts, since a restore later compares the saved
  // inventory with the plan's facts.
  auto back = device_facts_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(*back, facts);
}

TEST(BackupSet, BindingHoldsElevenFieldsAndIgnoresTheRest) {
  const DeviceFacts saved = samples::ferrari_facts();
  using Change = std::function<void(DeviceFacts&)>;
  // Each change must really alter the sample, or the copy stays equal and the check fails. Setting
  // the running slot to A, for example, relies on the sample running from B, and the Quill digest
  // must not already begin with 'a'.
  const Change bound[] = {
      [](DeviceFacts& f) { f.serial_hash += "0"; },
      [](DeviceFacts& f) { f.model = "reMarkable Chiappa"; },
      [](DeviceFacts& f) { f.compatible += ",x"; },
      [](DeviceFacts& f) { f.os_version = "3.21.0.1"; },
      [](DeviceFacts& f) { f.kernel_release += "+"; },
      [](DeviceFacts& f) { f.quill_library_sha256[0] = 'a'; },
      [](DeviceFacts& f) { f.mmc_device = "/dev/mmcblk1"; },
      [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p2"; },
      [](DeviceFacts& f) { f.running_slot = Slot::A; },
      [](DeviceFacts& f) { f.root_a_bytes += 1; },
      [](DeviceFacts& f) { f.root_b_bytes -= 1; },
  };
  for (std::size_t i = 0; i < std::size(bound); ++i) {
    // A fresh copy per round keeps the changes from piling up, so a failure points to a single
    // field.
    DeviceFacts current = saved;
    bound[i](current);
    EXPECT_FALSE(same_backup_binding(saved, current)) << "bound field " << i;
  }
  // These fields may differ between the time of the backup and the restore without breaking the
  // match. The selected slot is free here, although the stock state check looks at it separately.
  const Change free[] = {
      [](DeviceFacts& f) { f.battery_percent = 12; },
      [](DeviceFacts& f) { f.home_free_bytes = 5; },
      [](DeviceFacts& f) { f.root_a_mounted = !f.root_a_mounted; },
      [](DeviceFacts& f) { f.updater_runtime_masked = true; },
      [](DeviceFacts& f) { f.selected_slot = Slot::A; },
      [](DeviceFacts& f) { f.swu_status = 3; },
  };
  for (std::size_t i = 0; i < std::size(free); ++i) {
    DeviceFacts current = saved;
    free[i](current);
    EXPECT_TRUE(same_backup_binding(saved, current)) << "free field " << i;
  }
}

TEST(BackupSet, SidecarReadFailuresSayItIsMissing) {
  // The read error stays as the cause behind the new sentence, so the system's own reason is still
  // shown.
  auto failed = checksum_sidecar_context(Error("No such file or directory (os error 2)"),
                                         "/b/root_b.img.sha256");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().joined(),
            "checksum sidecar /b/root_b.img.sha256 is missing: No such file or directory (os "
            "error 2)");
  auto read = checksum_sidecar_context(std::string("line\n"), "/b/x");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "line\n");
}

TEST(BackupSet, ARestoreStartsOnlyFromACleanStockBoot) {
  const std::string refused =
      "restore requires a clean stock boot with the inactive root unmounted";
  DeviceFacts clean = samples::clean_paper_pro_facts();  // slot a, read-only, a mounted
  // The running root is marked as mounted on purpose: that must not count against the restore,
  // because just the inactive root has to be unmounted.
  clean.root_a_mounted = true;
  EXPECT_TRUE(check_restore_stock_state(clean).ok());
  DeviceFacts on_b = clean;
  // Moving to slot b takes all four fields. With the running slot changed alone, the selector
  // would point elsewhere and the inactive root a would count by the wrong mount flag.
  on_b.running_slot = on_b.selected_slot = Slot::B;
  on_b.root_a_mounted = false;
  on_b.root_b_mounted = true;
  EXPECT_TRUE(check_restore_stock_state(on_b).ok());

  using Change = std::function<void(DeviceFacts&)>;
  const std::pair<const char*, Change> unclean[] = {
      {"android", [](DeviceFacts& f) { f.android_running = true; }},
      {"read-write", [](DeviceFacts& f) { f.root_read_only = false; }},
      {"selector elsewhere", [](DeviceFacts& f) { f.selected_slot = Slot::B; }},
      {"inactive mounted", [](DeviceFacts& f) { f.root_b_mounted = true; }},
  };
  // The four causes share one refusal text, so the name streamed here is what tells them apart in
  // a failing run.
  for (const auto& [name, change] : unclean) {
    DeviceFacts facts = clean;
    change(facts);
    auto status = check_restore_stock_state(facts);
    ASSERT_FALSE(status.ok()) << name;
    EXPECT_EQ(status.error().joined(), refused) << name;
  }
  // With slot b selected, slot a is the root that must not be mounted.
  on_b.root_a_mounted = true;
  EXPECT_FALSE(check_restore_stock_state(on_b).ok());
}

TEST(BackupSet, TheInventoryMustBindThePlansFactsAndTheTargetSlotsSize) {
  const DeviceFacts expected = samples::ferrari_facts();  // root a 3500000000, root b 3500000256
  // The two roots differ by 256 bytes, so a size looked up for the wrong slot cannot pass
  // unnoticed.
  EXPECT_TRUE(check_restore_inventory(expected, expected, 3500000000, Slot::A).ok());
  EXPECT_TRUE(check_restore_inventory(expected, expected, 3500000256, Slot::B).ok());

  DeviceFacts other = expected;
  other.kernel_release += "+";
  // The size is right for slot a, which leaves the changed kernel release as the sole reason to
  // refuse.
  auto unbound = check_restore_inventory(other, expected, 3500000000, Slot::A);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().joined(),
            "the selected backup does not belong to this exact tablet, running stock slot, and "
            "OS/kernel/Quill baseline");
  // The other slot's size is not the target's.
  auto size = check_restore_inventory(expected, expected, 3500000256, Slot::A);
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().joined(), "restore plan target size does not match the bound inventory");
}

TEST(BackupSet, TheSidecarIsTwoWordsTheLowerCaseDigestAndTheImagesName) {
  const std::string d(64, 'e');
  const std::string no_break_space = "\xc2\xa0";
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The text is split at white space, so one blank, a tab, a leading tab, a carriage return or a
  // lacking final newline make no difference.
  const std::pair<std::string, std::string> accepted[] = {
      {hex + "  root_b.img\n", hex},
      {hex + "  root_b.img", hex},
      {d + " root_b.img\r\n", d},
      {"\t" + d + "\troot_b.img\n\n", d},
      {d + no_break_space + "root_b.img\n", d},  // Unicode white space too
  };
  for (const auto& [text, digest] : accepted) {
    auto read = checksum_sidecar_digest(text, "root_b.img", "/s/root_b.img.sha256");
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, digest);
  }
  // Exactly two words must remain, digest first. The digest needs 64 lower-case hex digits, so 63,
  // 65, a capital E or a g fail. The name is compared as written, so ./root_b.img is refused
  // although it would reach the same file. With an asterisk and no blank, the whole line is a
  // single word.
  const std::string malformed[] = {
      "",
      d + "\n",
      d + "  root_b.img  root_b.img\n",
      d + "  root_a.img\n",
      d + "  ./root_b.img\n",
      "E" + d.substr(1) + "  root_b.img\n",
      d.substr(1) + "  root_b.img\n",
      d + "0  root_b.img\n",
      std::string(63, 'e') + "g  root_b.img\n",
      "root_b.img  " + d + "\n",
      d + "*root_b.img\n",
  };
  for (const std::string& text : malformed) {
    auto read = checksum_sidecar_digest(text, "root_b.img", "/s/root_b.img.sha256");
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().joined(), "checksum sidecar /s/root_b.img.sha256 is malformed");
  }
}

TEST(BackupSet, ProgressTextsUseDecimalMegabytesRoundedDown) {
  // 1999999 bytes are cut to 1 MB and 3500000256 to 3500. A total below one megabyte therefore
  // reads as 0.
  EXPECT_EQ(backup_progress_detail(1999999, 3500000256),
            "reading stock from the tablet: 1 of 3500 MB");
  EXPECT_EQ(backup_progress_detail(0, 999999), "reading stock from the tablet: 0 of 0 MB");
  EXPECT_EQ(backup_done_detail("/b/backup"), "backup verified in /b/backup");
}

}  // namespace
}  // namespace vd::core
