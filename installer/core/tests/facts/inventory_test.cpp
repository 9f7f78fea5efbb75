/*
 * Feeds key=value text to parse_inventory and checks that it either fills a DeviceFacts record or
 * refuses with one exact message. A complete good list of pairs is the base: with and without
 * change or drop a key in a copy, and text_of joins the pairs into the text to parse, so a table
 * row usually differs from good input only in the field it is about. Accepted rows hand the parsed
 * facts to their own check function, while refused rows compare the whole error chain. The last
 * test calls the slot-letter and path-character helpers directly. The tests share no state, since
 * good_lines builds a new list on each call.
 */
#include "facts/inventory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace vd::core {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// What the script prints for a Paper Pro Move running stock from slot a with Android on slot b.
Lines good_lines() {
  // Paired fields carry different values where they can, so a parser that swaps the two sides
  // fails: running slot a against selected slot b, 0 against 2 boot errors, and root sizes one
  // byte apart. The free space and the reusable data size both exceed 4294967295, so they also
  // show that byte counts are held in 64 bits.
  return {
      {"model", "reMarkable Chiappa"},
      {"compatible", "remarkable,chiappafsl,imx93"},
      {"os_version", "3.20.0.92"},
      {"kernel_release", "6.6.23-rm"},
      {"quill_library_sha256", "3c0f5a08e5f1c6a4bd4b7f0a2f6f4c1d2e3b4a5968778695a4b3c2d1e0f9a8b7"},
      {"root_source", "/dev/mmcblk0p2"},
      {"root_read_only", "no"},
      {"mmc_device", "/dev/mmcblk0"},
      {"serial_hash", "11c0ffee22c0ffee33c0ffee44c0ffee55c0ffee66c0ffee77c0ffee88c0ffee"},
      {"running_slot", "a"},
      {"selected_slot", "b"},
      {"root_a_errors", "0"},
      {"root_b_errors", "2"},
      {"swu_status", "0"},
      {"swu_applied", "1"},
      {"boot_flow", "regular"},
      {"secure_boot", "unlocked"},
      {"battery_percent", "57"},
      {"battery_status", "Charging"},
      {"home_free_bytes", "9876543210"},
      {"reusable_android_data_channel", "stable"},
      {"reusable_android_data_bytes", "4294967296"},
      {"root_a_bytes", "3500146688"},
      {"root_b_bytes", "3500146689"},
      {"root_a_mounted", "yes"},
      {"root_b_mounted", "no"},
      {"inactive_android_present", "yes"},
      {"inactive_android_os_version", "3.20.0.92"},
      {"inactive_android_quill_sha256", "aa"},
      {"inactive_android_runtime_channel", "stable"},
      {"inactive_android_release_id", "android-15-r3"},
      {"inactive_android_stock_slot", "a"},
      {"inactive_android_slot", "b"},
      {"inactive_android_device_family", "chiappa"},
      {"updater_runtime_masked", "yes"},
      {"android_present", "no"},
      {"auto_update_enabled", "no"},
      {"xovi_autostart_present", "yes"},
      {"xovi_kill_switch", "no"},
      {"runtime_commands", "awk,busctl,cat"},
      {"lpgpr_dir", "/sys/devices/platform/lpgpr@30370000"},
  };
}

// Writes the pairs in list order and keeps repeated keys, which the duplicate-field case depends
// on. Nothing is escaped, so a newline inside a value would start a new inventory line.
std::string text_of(const Lines& lines) {
  std::string text;
  for (const auto& [k, v] : lines) text += k + "=" + v + "\n";
  return text;
}

// Works on its own copy and keeps the pair's position, so calls can be nested to change two
// fields. A key that is not in the list changes nothing and raises no error; a misspelt key would
// leave the row testing good input.
Lines with(Lines lines, const std::string& key, const std::string& value) {
  for (auto& [k, v] : lines) {
    if (k == key) v = value;
  }
  return lines;
}

// Removes every pair with this key from a copy. As in with, an absent key is silently ignored.
Lines without(Lines lines, const std::string& key) {
  std::erase_if(lines, [&](const auto& kv) { return kv.first == key; });
  return lines;
}

TEST(ParseInventory, BuildsEveryFieldFromTheScriptsLines) {
  // Ties the list to the hand-written checks below: adding a line to good_lines fails here until
  // the count, and with it the matching expectation, is brought up to date.
  ASSERT_EQ(good_lines().size(), 41u);
  auto facts = parse_inventory(text_of(good_lines()));
  // Must stop the test on failure, because the next line dereferences a result that would hold no
  // facts.
  ASSERT_TRUE(facts.ok()) << facts.error().joined();
  const DeviceFacts& f = *facts;
  EXPECT_EQ(f.model, "reMarkable Chiappa");
  EXPECT_EQ(f.compatible, "remarkable,chiappafsl,imx93");
  EXPECT_EQ(f.os_version, "3.20.0.92");
  EXPECT_EQ(f.kernel_release, "6.6.23-rm");
  EXPECT_EQ(f.quill_library_sha256,
            "3c0f5a08e5f1c6a4bd4b7f0a2f6f4c1d2e3b4a5968778695a4b3c2d1e0f9a8b7");
  EXPECT_EQ(f.root_source, "/dev/mmcblk0p2");
  EXPECT_FALSE(f.root_read_only);
  EXPECT_EQ(f.mmc_device, "/dev/mmcblk0");
  EXPECT_EQ(f.serial_hash, "11c0ffee22c0ffee33c0ffee44c0ffee55c0ffee66c0ffee77c0ffee88c0ffee");
  // The single letters become Slot values. The two slots differ here, which the parser accepts;
  // whether they agree is not its concern.
  EXPECT_EQ(f.running_slot, Slot::A);
  EXPECT_EQ(f.selected_slot, Slot::B);
  EXPECT_EQ(f.root_a_errors, 0u);
  EXPECT_EQ(f.root_b_errors, 2u);
  EXPECT_EQ(f.swu_status, 0u);
  EXPECT_EQ(f.swu_applied, 1u);
  EXPECT_EQ(f.boot_flow, "regular");
  // This field comes from the words unlocked and locked, not from yes and no like the other flags.
  EXPECT_TRUE(f.secure_boot_unlocked);
  EXPECT_EQ(f.battery_percent, 57u);
  // The flag is derived from the battery_status text, so there is no yes/no line for it.
  EXPECT_TRUE(f.battery_charging);
  EXPECT_EQ(f.home_free_bytes, 9876543210u);
  EXPECT_EQ(f.reusable_android_data_channel, "stable");
  EXPECT_EQ(f.reusable_android_data_bytes, 4294967296u);
  EXPECT_EQ(f.root_a_bytes, 3500146688u);
  EXPECT_EQ(f.root_b_bytes, 3500146689u);
  EXPECT_TRUE(f.root_a_mounted);
  EXPECT_FALSE(f.root_b_mounted);
  EXPECT_TRUE(f.updater_runtime_masked);
  // Filled from the line named android_present; the key and the field have different names.
  EXPECT_FALSE(f.android_running);
  EXPECT_TRUE(f.inactive_android_present);
  EXPECT_EQ(f.inactive_android_os_version, "3.20.0.92");
  // A two-character digest gets through unchanged, so parsing puts no length rule on this value.
  EXPECT_EQ(f.inactive_android_quill_sha256, "aa");
  EXPECT_EQ(f.inactive_android_runtime_channel, "stable");
  EXPECT_EQ(f.inactive_android_release_id, "android-15-r3");
  EXPECT_EQ(f.inactive_android_stock_slot, Slot::A);
  EXPECT_EQ(f.inactive_android_slot, Slot::B);
  EXPECT_EQ(f.inactive_android_device_family, "chiappa");
  EXPECT_FALSE(f.auto_update_enabled);
  EXPECT_TRUE(f.xovi_autostart_present);
  EXPECT_FALSE(f.xovi_kill_switch);
  // The comma-separated list is split in its written order and is not sorted.
  EXPECT_EQ(f.runtime_commands, (std::vector<std::string>{"awk", "busctl", "cat"}));
  EXPECT_EQ(f.lpgpr_dir, "/sys/devices/platform/lpgpr@30370000");
}

// The same pairs are written once untidily and once plainly, and both texts must give equal facts.
TEST(ParseInventory, ToleratesSpacingBlankLinesAndCarriageReturns) {
  // Starts with an empty line and then one holding only a space, a tab and a carriage return;
  // neither may count as a malformed line.
  std::string text = "\n \t\r\n";
  // Puts white space on both sides of the key and of the value, ends the line with a carriage
  // return, and adds an empty line after each pair.
  for (const auto& [k, v] : good_lines()) text += "  " + k + " \t=  " + v + " \r\n\n";
  // These two bytes are a no-break space in UTF-8. The line must count as blank, so trimming has
  // to know Unicode white space and not just the ASCII kind.
  text += "\xC2\xA0\n";
  auto messy = parse_inventory(text);
  auto clean = parse_inventory(text_of(good_lines()));
  ASSERT_TRUE(messy.ok()) << messy.error().joined();
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(*messy, *clean);
}

// Each row alters the good list in a way that must still parse, then checks only the fields it
// touched.
TEST(ParseInventory, ReadsValuesByTheirRules) {
  struct Case {
    const char* what;
    Lines lines;
    std::function<void(const DeviceFacts&)> check;
  } cases[] = {
      {"value with '='", with(good_lines(), "boot_flow", "a=b = c"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.boot_flow, "a=b = c"); }},
      {"trailing commas",
       with(with(good_lines(), "model", "reMarkable, Chiappa,,"), "compatible", "x,,y,"),
       [](const DeviceFacts& f) {
         // All commas at the end are removed, not just one, while the comma inside the text stays.
         EXPECT_EQ(f.model, "reMarkable, Chiappa");
         // An empty item in the middle survives, because these two fields are trimmed at the end
         // and not split into lists.
         EXPECT_EQ(f.compatible, "x,,y");
       }},
      {"upper-case slot", with(good_lines(), "running_slot", "A"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.running_slot, Slot::A); }},
      {"empty Android slot",
       with(with(good_lines(), "inactive_android_slot", ""), "inactive_android_stock_slot", "x"),
       [](const DeviceFacts& f) {
         // For the Android slots, an empty or unknown letter means no slot and is not an error.
         // The running and selected slots are stricter and refuse the whole inventory.
         EXPECT_EQ(f.inactive_android_slot, std::nullopt);
         EXPECT_EQ(f.inactive_android_stock_slot, std::nullopt);
       }},
      {"no family line", without(good_lines(), "inactive_android_device_family"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.inactive_android_device_family, ""); }},
      {"command list", with(good_lines(), "runtime_commands", ",awk,,cat,awk, sed,"),
       [](const DeviceFacts& f) {
         // Splitting drops empty items but keeps repeats, order and inner spaces: ',awk,,cat,awk,
         // sed,' gives four entries, the last with its leading space.
         EXPECT_EQ(f.runtime_commands, (std::vector<std::string>{"awk", "cat", "awk", " sed"}));
       }},
      {"no commands", with(good_lines(), "runtime_commands", ""),
       [](const DeviceFacts& f) { EXPECT_TRUE(f.runtime_commands.empty()); }},
      {"plus sign and largest u64",
       with(with(good_lines(), "root_a_bytes", "+12"), "home_free_bytes", "18446744073709551615"),
       [](const DeviceFacts& f) {
         // A leading plus sign is accepted, although a plus sign alone is refused in the next
         // test.
         EXPECT_EQ(f.root_a_bytes, 12u);
         // This is 2^64 - 1, the largest value that fits; one more is refused as not a number.
         EXPECT_EQ(f.home_free_bytes, 18446744073709551615u);
       }},
      {"battery over 100", with(good_lines(), "battery_percent", "150"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.battery_percent, 150u); }},
      {"largest u32", with(good_lines(), "root_a_errors", "4294967295"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.root_a_errors, 4294967295u); }},
      {"battery full", with(good_lines(), "battery_status", "Full"),
       [](const DeviceFacts& f) { EXPECT_TRUE(f.battery_charging); }},
      {"battery case", with(good_lines(), "battery_status", "charging"),
       [](const DeviceFacts& f) { EXPECT_FALSE(f.battery_charging); }},
      {"battery discharging", with(good_lines(), "battery_status", "Discharging"),
       [](const DeviceFacts& f) { EXPECT_FALSE(f.battery_charging); }},
      {"locked", with(good_lines(), "secure_boot", "locked"),
       [](const DeviceFacts& f) { EXPECT_FALSE(f.secure_boot_unlocked); }},
      {"other root", with(good_lines(), "root_source", "/dev/mmcblk0p3"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.root_source, "/dev/mmcblk0p3"); }},
      {"safe path characters",
       with(good_lines(), "lpgpr_dir", "/sys/devices/platform/a-b.c:d_e@1/F9"),
       [](const DeviceFacts& f) {
         // Shows every punctuation mark the path rule admits, next to letters of both cases and
         // digits.
         EXPECT_EQ(f.lpgpr_dir, "/sys/devices/platform/a-b.c:d_e@1/F9");
       }},
      {"bare prefix", with(good_lines(), "lpgpr_dir", "/sys/devices/platform/"),
       [](const DeviceFacts& f) { EXPECT_EQ(f.lpgpr_dir, "/sys/devices/platform/"); }},
  };
  // The row's name goes into the failure message, since all rows share the same assertion line.
  for (const Case& c : cases) {
    auto facts = parse_inventory(text_of(c.lines));
    ASSERT_TRUE(facts.ok()) << c.what << ": " << facts.error().joined();
    c.check(*facts);
  }
}

// Numbers fail in two stages. Text that does not fit 64 bits, such as 99999999999999999999 for
// swu_status, is not a number at all; 4294967296 for battery_percent does parse, but is one above
// the largest u32 and gets the range message.
TEST(ParseInventory, RefusesWithTheFirstProblemsText) {
  Lines extra = good_lines();
  // The pair itself is well formed, so only the unknown key can cause the refusal.
  extra.push_back({"battery_health", "good"});
  Lines duplicate = good_lines();
  // The second model line has a different value from the first; neither the first nor the last one
  // wins, the repeat itself is refused.
  duplicate.push_back({"model", "reMarkable Ferrari"});
  struct Case {
    // The path rows fail for separate reasons: '..' is made only of permitted characters and so
    // needs its own rule, '/sys/devices/platfor' is shorter than the required prefix, and the
    // /sys/class path is long enough but starts differently. The empty text reports running_slot,
    // which shows that this field is looked up first.
    std::string text;
    std::string message;
  } cases[] = {
      {text_of(good_lines()) + "  no equals sign  \n",
       "inventory contains a malformed line: no equals sign"},
      {text_of(extra), "inventory contains an unexpected field 'battery_health'"},
      {text_of(good_lines()) + "Model=x\n", "inventory contains an unexpected field 'Model'"},
      {text_of(duplicate), "inventory contains duplicate field 'model'"},
      {text_of(without(good_lines(), "runtime_commands")),
       "inventory is missing 'runtime_commands'"},
      {text_of(without(good_lines(), "inactive_android_slot")),
       "inventory is missing 'inactive_android_slot'"},
      {text_of(without(good_lines(), "running_slot")), "inventory is missing 'running_slot'"},
      {"", "inventory is missing 'running_slot'"},
      {text_of(with(good_lines(), "running_slot", "ab")), "running slot is neither a nor b"},
      {text_of(with(good_lines(), "running_slot", "1")), "running slot is neither a nor b"},
      {text_of(with(good_lines(), "running_slot", "")), "running slot is neither a nor b"},
      {text_of(with(good_lines(), "selected_slot", "unknown")), "selected slot is neither a nor b"},
      {text_of(with(good_lines(), "mmc_device", "/dev/mmcblk1")),
       "inventory names unsupported eMMC device '/dev/mmcblk1'"},
      {text_of(with(good_lines(), "root_source", "/dev/mmcblk0p1")),
       "inventory names unsupported root device '/dev/mmcblk0p1'"},
      {text_of(with(good_lines(), "root_source", "/dev/sda2")),
       "inventory names unsupported root device '/dev/sda2'"},
      {text_of(with(good_lines(), "lpgpr_dir", "/sys/devices/platform/../../etc")),
       "inventory has an unsafe LPGPR path"},
      {text_of(with(good_lines(), "lpgpr_dir", "/sys/devices/platform/a b")),
       "inventory has an unsafe LPGPR path"},
      {text_of(with(good_lines(), "lpgpr_dir", "/sys/devices/platform/a;rm")),
       "inventory has an unsafe LPGPR path"},
      {text_of(with(good_lines(), "lpgpr_dir", "/sys/devices/platfor")),
       "inventory has an unsafe LPGPR path"},
      {text_of(with(good_lines(), "lpgpr_dir", "/sys/class/lpgpr/xxxxxxxxxxxx")),
       "inventory has an unsafe LPGPR path"},
      {text_of(with(good_lines(), "secure_boot", "Unlocked")),
       "inventory secure_boot is neither unlocked nor locked"},
      {text_of(with(good_lines(), "root_read_only", "Yes")),
       "inventory field 'root_read_only' is neither yes nor no"},
      {text_of(with(good_lines(), "xovi_kill_switch", "")),
       "inventory field 'xovi_kill_switch' is neither yes nor no"},
      {text_of(with(good_lines(), "root_a_bytes", "-1")),
       "inventory field 'root_a_bytes' is not a number"},
      {text_of(with(good_lines(), "root_a_bytes", "1 2")),
       "inventory field 'root_a_bytes' is not a number"},
      {text_of(with(good_lines(), "root_a_bytes", "+")),
       "inventory field 'root_a_bytes' is not a number"},
      {text_of(with(good_lines(), "root_a_bytes", "")),
       "inventory field 'root_a_bytes' is not a number"},
      {text_of(with(good_lines(), "root_a_bytes", "0x10")),
       "inventory field 'root_a_bytes' is not a number"},
      {text_of(with(good_lines(), "home_free_bytes", "18446744073709551616")),
       "inventory field 'home_free_bytes' is not a number"},
      {text_of(with(good_lines(), "battery_percent", "4294967296")),
       "inventory field 'battery_percent' is outside the u32 range"},
      {text_of(with(good_lines(), "swu_status", "99999999999999999999")),
       "inventory field 'swu_status' is not a number"},
      // Line problems come before field problems; fields are read in their fixed order.
      {text_of(without(good_lines(), "model")) + "garbage\n",
       "inventory contains a malformed line: garbage"},
      {text_of(with(with(good_lines(), "mmc_device", "/dev/sda"), "running_slot", "c")),
       "running slot is neither a nor b"},
      {text_of(with(with(good_lines(), "root_read_only", "maybe"), "lpgpr_dir", "/tmp")),
       "inventory has an unsafe LPGPR path"},
  };
  for (const Case& c : cases) {
    auto facts = parse_inventory(c.text);
    ASSERT_FALSE(facts.ok()) << c.message;
    // The chain must hold exactly one message, so parsing stops at the first problem and wraps it
    // in no further context.
    EXPECT_EQ(facts.error().chain(), std::vector<std::string>{c.message});
  }
}

TEST(InventoryHelpers, SlotLettersAndSafeCharacters) {
  // Surrounding white space is trimmed before the letter is read, and the next line shows that
  // case does not matter.
  EXPECT_EQ(parse_slot_letter(" b\n"), Slot::B);
  EXPECT_EQ(parse_slot_letter("B"), Slot::B);
  EXPECT_EQ(parse_slot_letter("c"), std::nullopt);
  EXPECT_EQ(parse_slot_letter(""), std::nullopt);
  // Empty text passes because it has no character to object to; a caller that needs a path must
  // check for emptiness itself.
  EXPECT_TRUE(only_safe_path_characters(""));
  EXPECT_TRUE(only_safe_path_characters("aZ09@-./:_"));
  for (const char* bad : {" ", ";", "$", "'", "\\", "é", "*", "\n"}) {
    // The leading 'a' puts the bad character second, so a check of the first character alone would
    // not pass this test.
    EXPECT_FALSE(only_safe_path_characters(std::string("a") + bad)) << bad;
  }
}

}  // namespace
}  // namespace vd::core
