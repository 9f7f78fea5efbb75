/*
 * Tests three questions about a device's facts: which supported family it belongs to, where the
 * root partition of a slot lies, and whether two sets of facts describe the same tablet. Each
 * check of the facts starts from one valid sample and changes single fields, so the result can be
 * traced to that change. The identity check is stricter than plain equality of its fields, since
 * it also refuses an unusable serial hash.
 */
#include "facts/device_identity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

// The model and the chip must agree; either one from the other tablet gives no family. White space
// around the model is dropped, including the UTF-8 no-break space, ideographic space and paragraph
// separator, but doubled inner spaces and a lone \xC2 byte are not. The chip name is found inside
// a longer run of joined names, with exact case, and " fsl,imx8m" is one letter short.
TEST(DeviceFamily, NamesTheTwoSupportedTabletsOnly) {
  struct Case {
    std::string model;
    std::string compatible;
    std::optional<std::string_view> family;
  } cases[] = {
      {"reMarkable Ferrari", "fsl,imx8mm", "ferrari"},
      {"  reMarkable Ferrari \n", "remarkable,ferrarifsl,imx8mm-evkfsl,imx8mm", "ferrari"},
      {"\xC2\xA0\xE3\x80\x80reMarkable Ferrari\xE2\x80\xA9\t", "fsl,imx8mm", "ferrari"},
      {"reMarkable Chiappa", "remarkable,chiappafsl,imx93", "chiappa"},
      {"reMarkable Ferrari", "fsl,imx93", std::nullopt},
      {"reMarkable Chiappa", "fsl,imx8mm", std::nullopt},
      {"reMarkable chiappa", "fsl,imx93", std::nullopt},
      {"reMarkable Ferrari", "FSL,IMX8MM", std::nullopt},
      {"reMarkable Ferrari", " fsl,imx8m", std::nullopt},
      {"reMarkable 2.0", "remarkable,zero-sugar", std::nullopt},
      {"", "", std::nullopt},
      {"reMarkable  Ferrari", "fsl,imx8mm", std::nullopt},
      {"\xC2reMarkable Ferrari", "fsl,imx8mm", std::nullopt},
  };
  for (const Case& c : cases) {
    DeviceFacts f = samples::ferrari_facts();
    f.model = c.model;
    f.compatible = c.compatible;
    EXPECT_EQ(device_family(f), c.family) << c.model << " / " << c.compatible;
  }
}

// Slot A is partition 2 and slot B is partition 3, on whichever eMMC device is given.
TEST(RootPartitionPath, AppendsThePartitionOfTheSlot) {
  EXPECT_EQ(root_partition_path("/dev/mmcblk0", Slot::A), "/dev/mmcblk0p2");
  EXPECT_EQ(root_partition_path("/dev/mmcblk0", Slot::B), "/dev/mmcblk0p3");
  EXPECT_EQ(root_partition_path("/dev/mmcblk1", Slot::B), "/dev/mmcblk1p3");
}

TEST(SameDeviceIdentity, ComparesTheSixIdentityFieldsOnly) {
  const DeviceFacts base = samples::ferrari_facts();
  struct Case {
    const char* what;
    std::function<void(DeviceFacts&)> change;
    bool same;
  } cases[] = {
      {"nothing", [](DeviceFacts&) {}, true},
      {"slots, battery and version",
       [](DeviceFacts& f) {
         // These fields may change on one tablet between two readings, so none of them may affect
         // the result.
         f.running_slot = Slot::A;
         f.selected_slot = Slot::A;
         f.battery_percent = 3;
         f.os_version = "3.21.0.1";
         f.root_a_errors = 2;
         f.inactive_android_present = true;
         f.auto_update_enabled = false;
         f.home_free_bytes = 1;
       },
       true},
      {"serial", [](DeviceFacts& f) { f.serial_hash[0] = 'a'; }, false},
      {"serial case", [](DeviceFacts& f) { f.serial_hash[1] = 'B'; }, false},
      {"model", [](DeviceFacts& f) { f.model += " "; }, false},
      {"compatible", [](DeviceFacts& f) { f.compatible = "fsl,imx8mm"; }, false},
      {"eMMC device", [](DeviceFacts& f) { f.mmc_device = "/dev/mmcblk1"; }, false},
      {"slot a size", [](DeviceFacts& f) { f.root_a_bytes += 1; }, false},
      {"slot b size", [](DeviceFacts& f) { f.root_b_bytes -= 1; }, false},
  };
  for (const Case& c : cases) {
    DeviceFacts other = base;
    c.change(other);
    EXPECT_EQ(same_device_identity(base, other), c.same) << c.what;
    // The swapped call guards the symmetry: the answer may not depend on which facts come first.
    EXPECT_EQ(same_device_identity(other, base), c.same) << c.what;
  }
}

TEST(SameDeviceIdentity, AnUnreadableIdentityNeverMatches) {
  // Two different tablets of one model whose identity register could not be read look alike in
  // every other identity field; they must not pass for one tablet.
  for (const char* serial :
       {"", "not-a-digest", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "9B74C9897BAC770FFC029102A200C5DE7F3D1E2B4A5C6D8E9F0A1B2C3D4E5F60"}) {
    DeviceFacts one = samples::ferrari_facts();
    one.serial_hash = serial;
    // The second set is an exact copy, so the serial alone causes the refusal. The function may
    // therefore return false for facts compared with themselves, and an upper-case hex serial is
    // refused too.
    DeviceFacts two = one;
    EXPECT_FALSE(same_device_identity(one, two)) << serial;
  }
}

}  // namespace
}  // namespace vd::core
