#include "execution/backup_set.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

TEST(BackupSet, FileNamesAndTheSidecarLine) {
  EXPECT_EQ(backup_image_file_name(Slot::A), "root_a.img");
  EXPECT_EQ(backup_image_file_name(Slot::B), "root_b.img");
  EXPECT_EQ(checksum_sidecar_file_name("root_a.img"), "root_a.img.sha256");
  const std::string digest(64, 'e');
  EXPECT_EQ(checksum_sidecar_line(digest, "root_a.img"), digest + "  root_a.img\n");
  EXPECT_EQ(kInventoryFileName, "inventory.json");
}

TEST(BackupSet, InventoryIsThePrettyFactsWithOneNewline) {
  const DeviceFacts facts = samples::ferrari_facts();
  const std::string text = inventory_file_text(facts);
  EXPECT_EQ(text, device_facts_to_pretty_json(facts) + "\n");
  auto back = device_facts_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(*back, facts);
}

TEST(BackupSet, BindingHoldsElevenFieldsAndIgnoresTheRest) {
  const DeviceFacts saved = samples::ferrari_facts();
  using Change = std::function<void(DeviceFacts&)>;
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
    DeviceFacts current = saved;
    bound[i](current);
    EXPECT_FALSE(same_backup_binding(saved, current)) << "bound field " << i;
  }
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

TEST(BackupSet, ProgressTextsUseDecimalMegabytesRoundedDown) {
  EXPECT_EQ(backup_progress_detail(1999999, 3500000256),
            "reading stock from the tablet: 1 of 3500 MB");
  EXPECT_EQ(backup_progress_detail(0, 999999), "reading stock from the tablet: 0 of 0 MB");
  EXPECT_EQ(backup_done_detail("/b/backup"), "backup verified in /b/backup");
}

}  // namespace
}  // namespace vd::core
