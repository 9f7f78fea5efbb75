/*
 * Exercises two checks that stand between the installer and a tablet: recheck_device_facts, which
 * compares an expected record of facts with a current one, and check_root_clone_binding, which
 * judges the slots, partitions and length of a root clone. The tests start from a passing record,
 * alter a copy and compare the exact error text. A recheck can fail in two ways, by a listed
 * change between the records or by a requirement the current record misses, and changes are
 * reported first. To reach a requirement, a test therefore passes the same altered record as both
 * expected and current, or alters a fact that is not compared.
 */
#include "execution/stage_recheck.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

// The prefix ends in a colon and a blank, so a test appends the field names directly, joined by a
// comma and a blank when there are several.
const std::string kChanged =
    "device identity or safety-critical state changed unexpectedly for this installation stage: ";

// A stock Paper Pro that passes every requirement, running from slot b.
DeviceFacts clean_facts() {
  // The sample supplies the facts not set below. Those set here are pinned because the tests rely
  // on their exact values, so changing one can move a case across a limit.
  DeviceFacts f = samples::ferrari_facts();
  f.root_read_only = true;
  f.root_b_errors = 0;
  f.root_a_errors = 3;  // the inactive slot's counter is not the running slot's
  f.swu_applied = 0;
  // The roots must be equal and lie between 3,500,000,000 and 4,500,000,000 bytes. This value
  // leaves room on both sides, so a change of one byte breaks equality without touching a bound.
  f.root_a_bytes = f.root_b_bytes = 3'800'000'000;
  // Well above the limit of 50 percent, which applies because the tablet is not charging here.
  f.battery_percent = 80;
  f.battery_charging = false;
  // Twice the 1,000,000,000 bytes that recheck_text asks for by default, so free space fails only
  // where a test lowers it.
  f.home_free_bytes = 2'000'000'000;
  f.root_b_mounted = true;  // the live root
  return f;
}

// Stock as the preparation step leaves it.
DeviceFacts prepared_facts() {
  // Only automatic updates and the runtime mask are set here. The other facts the prepared
  // requirement looks at, an idle OTA state and no active Xovi autostart, come from clean_facts.
  DeviceFacts f = clean_facts();
  f.auto_update_enabled = false;
  f.updater_runtime_masked = true;
  return f;
}

// Folds the result into one string, "ok" or the joined error, so a single comparison covers both
// passing and the precise reason for failing. The home argument is the free space required, and
// prepared selects the rules for a tablet after the preparation step.
std::string recheck_text(const DeviceFacts& expected, const DeviceFacts& current,
                         std::uint64_t home = 1'000'000'000, bool prepared = false) {
  Status status = recheck_device_facts(expected, current, home, prepared);
  return status.ok() ? "ok" : status.error().joined();
}

// The baseline for the other tests: if either record failed by itself, the failures they expect
// would no longer point at the one fact they alter.
TEST(RecheckDeviceFacts, CleanTabletPasses) {
  EXPECT_EQ(recheck_text(clean_facts(), clean_facts()), "ok");
  EXPECT_EQ(recheck_text(prepared_facts(), prepared_facts(), 1'000'000'000, true), "ok");
}

// Each case alters one compared fact and expects that name alone. Several of these changes break a
// requirement too, such as root_read_only turning false, yet the change list is what comes back.
// This fixes that the comparison runs before the requirements.
TEST(RecheckDeviceFacts, NamesEachChangedFact) {
  struct Case {
    const char* field;
    std::function<void(DeviceFacts&)> change;
  } cases[] = {
      {"model", [](DeviceFacts& f) { f.model = "reMarkable Chiappa"; }},
      {"compatible", [](DeviceFacts& f) { f.compatible += "x"; }},
      {"os_version", [](DeviceFacts& f) { f.os_version = "3.21.0.1"; }},
      {"kernel_release", [](DeviceFacts& f) { f.kernel_release = "6.1.56-rm"; }},
      {"quill_library_sha256", [](DeviceFacts& f) { f.quill_library_sha256[0] = '6'; }},
      {"root_source", [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p2"; }},
      {"root_read_only", [](DeviceFacts& f) { f.root_read_only = false; }},
      {"mmc_device", [](DeviceFacts& f) { f.mmc_device = "/dev/mmcblk1"; }},
      {"serial_hash", [](DeviceFacts& f) { f.serial_hash[63] = '1'; }},
      {"running_slot", [](DeviceFacts& f) { f.running_slot = Slot::A; }},
      {"selected_slot", [](DeviceFacts& f) { f.selected_slot = Slot::A; }},
      {"root_a_bytes", [](DeviceFacts& f) { f.root_a_bytes += 1; }},
      {"root_b_bytes", [](DeviceFacts& f) { f.root_b_bytes -= 1; }},
      {"root_a_mounted", [](DeviceFacts& f) { f.root_a_mounted = true; }},
      {"root_b_mounted", [](DeviceFacts& f) { f.root_b_mounted = false; }},
      {"secure_boot_unlocked", [](DeviceFacts& f) { f.secure_boot_unlocked = false; }},
      {"android_running", [](DeviceFacts& f) { f.android_running = true; }},
      {"inactive_android_present", [](DeviceFacts& f) { f.inactive_android_present = true; }},
      {"inactive_android_os_version", [](DeviceFacts& f) { f.inactive_android_os_version = "3"; }},
      {"inactive_android_quill_sha256",
       [](DeviceFacts& f) { f.inactive_android_quill_sha256 = "ab"; }},
      {"inactive_android_runtime_channel",
       [](DeviceFacts& f) { f.inactive_android_runtime_channel = "stable"; }},
      {"inactive_android_release_id",
       [](DeviceFacts& f) { f.inactive_android_release_id = "android-15-r3"; }},
      {"inactive_android_stock_slot",
       [](DeviceFacts& f) { f.inactive_android_stock_slot = Slot::B; }},
      {"inactive_android_slot", [](DeviceFacts& f) { f.inactive_android_slot = Slot::A; }},
      {"inactive_android_device_family",
       [](DeviceFacts& f) { f.inactive_android_device_family = "ferrari"; }},
      {"lpgpr_dir", [](DeviceFacts& f) { f.lpgpr_dir = "/sys/devices/platform/other"; }},
      {"reusable_android_data_channel",
       [](DeviceFacts& f) { f.reusable_android_data_channel = "stable"; }},
      {"reusable_android_data_bytes", [](DeviceFacts& f) { f.reusable_android_data_bytes = 4096; }},
  };
  // A fresh copy per case keeps changes from adding up. Cases that overwrite one character, such
  // as position 63 of serial_hash, need a sample that is long enough and holds a different
  // character there.
  for (const Case& c : cases) {
    DeviceFacts current = clean_facts();
    c.change(current);
    EXPECT_EQ(recheck_text(clean_facts(), current), kChanged + c.field) << c.field;
  }
}

// An optional slot has three states: absent, a and b. Expected a against absent must count as a
// change rather than be skipped as unknown, while a against a is equal.
TEST(RecheckDeviceFacts, AbsentSlotEqualsOnlyAnAbsentSlot) {
  DeviceFacts expected = clean_facts();
  expected.inactive_android_slot = Slot::A;
  DeviceFacts current = clean_facts();
  EXPECT_EQ(recheck_text(expected, current), kChanged + "inactive_android_slot");
  current.inactive_android_slot = Slot::A;
  EXPECT_EQ(recheck_text(expected, current), "ok");
}

// The order of names in the message is fixed by the check, not by the order in which facts were
// altered. A failing requirement is left out as soon as there is a change to report.
TEST(RecheckDeviceFacts, ListsSeveralChangesInTableOrderAndSkipsRequirements) {
  DeviceFacts current = clean_facts();
  // Set before model but reported after it, which shows the fixed order.
  current.lpgpr_dir = "/sys/x";
  current.model = "reMarkable 2.0";
  current.battery_percent = 3;  // a requirement, never a listed change
  EXPECT_EQ(recheck_text(clean_facts(), current), kChanged + "model, lpgpr_dir");

  // The assignments run in a different order from the expected names again: the reusable data size
  // is set first and named last. Zero free bytes would fail the space requirement, but the message
  // does not mention it.
  current = clean_facts();
  current.reusable_android_data_bytes = 1;
  current.serial_hash = "other";
  current.running_slot = Slot::A;
  current.home_free_bytes = 0;
  EXPECT_EQ(recheck_text(clean_facts(), current),
            kChanged + "serial_hash, running_slot, reusable_android_data_bytes");
}

// These facts may differ from the expected record as long as the current values meet the
// requirements. The values sit on or near the limits: 51 percent, and exactly the 1,000,000,000
// free bytes asked for.
TEST(RecheckDeviceFacts, FreeFactsMayChange) {
  DeviceFacts current = clean_facts();
  current.root_a_errors = 7;  // inactive slot
  current.battery_percent = 51;
  current.battery_charging = true;
  current.home_free_bytes = 1'000'000'000;
  // A status of 1 is accepted before preparation. The requirement cases further down reject 1 once
  // prepared is true, and 2 even before that.
  current.swu_status = 1;
  current.updater_runtime_masked = true;
  current.auto_update_enabled = false;
  current.xovi_autostart_present = true;
  current.runtime_commands = {"sh"};
  EXPECT_EQ(recheck_text(clean_facts(), current), "ok");
}

// The same pair of records is judged twice. With prepared true the two reusable data facts are not
// compared, with prepared false both are listed. The required space is 0, so it plays no part in
// either outcome.
TEST(RecheckDeviceFacts, ReusableDataMayChangeOnceStockIsPrepared) {
  DeviceFacts current = prepared_facts();
  current.reusable_android_data_bytes = 1;
  current.reusable_android_data_channel = "beta";
  EXPECT_EQ(recheck_text(prepared_facts(), current, 0, true), "ok");
  EXPECT_EQ(recheck_text(prepared_facts(), current, 0, false),
            kChanged + "reusable_android_data_channel, reusable_android_data_bytes");
}

// Pins the message of each requirement and, in the last case, their order.
TEST(RecheckDeviceFacts, FirstFailingRequirementDecides) {
  struct Case {
    const char* message;
    bool prepared;
    std::function<void(DeviceFacts&)> change;
  } cases[] = {
      {"the tablet is no longer a clean, unlocked supported reMarkable stock boot", false,
       [](DeviceFacts& f) { f.model = "reMarkable 2.0"; }},
      {"the tablet is no longer a clean, unlocked supported reMarkable stock boot", false,
       [](DeviceFacts& f) { f.root_read_only = false; }},
      {"the tablet is no longer a clean, unlocked supported reMarkable stock boot", false,
       [](DeviceFacts& f) { f.secure_boot_unlocked = false; }},
      {"the tablet is no longer a clean, unlocked supported reMarkable stock boot", false,
       [](DeviceFacts& f) { f.android_running = true; }},
      {"the eMMC selector no longer matches the running stock slot", false,
       [](DeviceFacts& f) { f.selected_slot = Slot::A; }},
      {"live-root identity changed or the inactive root became mounted", false,
       [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p2"; }},
      {"live-root identity changed or the inactive root became mounted", false,
       [](DeviceFacts& f) { f.root_a_mounted = true; }},
      {"the A/B root layout is not the verified equal reMarkable layout", false,
       [](DeviceFacts& f) { f.root_a_bytes += 512; }},
      {"the running stock slot no longer has a clean boot acknowledgement", false,
       [](DeviceFacts& f) { f.root_b_errors = 1; }},
      {"stock boot flow changed from regular", false,
       [](DeviceFacts& f) { f.boot_flow = "regular\n"; }},
      {"stock OTA state is outside the audited idle/pending-reboot states", false,
       [](DeviceFacts& f) { f.swu_applied = 1; }},
      {"stock OTA state is outside the audited idle/pending-reboot states", false,
       [](DeviceFacts& f) { f.swu_status = 2; }},
      {"battery fell below the safe threshold and is not charging", false,
       [](DeviceFacts& f) { f.battery_percent = 49; }},
      {"encrypted home no longer has enough free space for this release", false,
       [](DeviceFacts& f) { f.home_free_bytes = 999'999'999; }},
      {"stock preparation did not leave OTA idle, automatic updates off, Xovi inhibited, and "
       "update services runtime-masked",
       true, [](DeviceFacts& f) { f.swu_status = 1; }},
      {"stock preparation did not leave OTA idle, automatic updates off, Xovi inhibited, and "
       "update services runtime-masked",
       true, [](DeviceFacts& f) { f.auto_update_enabled = true; }},
      {"stock preparation did not leave OTA idle, automatic updates off, Xovi inhibited, and "
       "update services runtime-masked",
       true, [](DeviceFacts& f) { f.xovi_autostart_present = true; }},
      {"stock preparation did not leave OTA idle, automatic updates off, Xovi inhibited, and "
       "update services runtime-masked",
       true, [](DeviceFacts& f) { f.updater_runtime_masked = false; }},
      // Two failing requirements: the earlier one is reported.
      {"the eMMC selector no longer matches the running stock slot", false,
       [](DeviceFacts& f) {
         // 1 percent without charging would fail the battery rule, but the selector rule comes
         // earlier and its message is the one returned.
         f.battery_percent = 1;
         f.selected_slot = Slot::A;
       }},
  };
  for (const Case& c : cases) {
    // The base record must suit the flag. clean_facts checked with prepared true would already
    // fail the preparation rule, whatever the case changes.
    DeviceFacts current = c.prepared ? prepared_facts() : clean_facts();
    c.change(current);
    // The expected record follows the change, so only the requirement can fail.
    EXPECT_EQ(recheck_text(current, current, 1'000'000'000, c.prepared), c.message) << c.message;
  }
}

// Values exactly on a limit, and exceptions that let an otherwise failing value through.
TEST(RecheckDeviceFacts, RequirementEdges) {
  DeviceFacts f = clean_facts();
  // 50 passes without charging, while 49 fails in the table above.
  f.battery_percent = 50;
  EXPECT_EQ(recheck_text(f, f), "ok");
  // Below the limit, and accepted only because the tablet is charging.
  f.battery_percent = 40;
  f.battery_charging = true;
  EXPECT_EQ(recheck_text(f, f), "ok");
  f = clean_facts();
  f.home_free_bytes = 1'000'000'000;
  EXPECT_EQ(recheck_text(f, f), "ok");
  // A need of 0 bytes is met by 0 free bytes, so the comparison includes equality at the bottom
  // too.
  f.home_free_bytes = 0;
  EXPECT_EQ(recheck_text(f, f, 0), "ok");
  f = prepared_facts();
  // The autostart alone fails the preparation rule. The kill switch makes it acceptable.
  f.xovi_autostart_present = true;
  f.xovi_kill_switch = true;
  EXPECT_EQ(recheck_text(f, f, 0, true), "ok");
  // Running from slot a: slot a is the live root and may be mounted, slot b may not.
  f = clean_facts();
  // Both slots have to move together, or the selector rule would fail first. The root source,
  // mounts and error counters below then swap roles to match slot a.
  f.running_slot = f.selected_slot = Slot::A;
  f.root_source = "/dev/mmcblk0p2";
  f.root_a_mounted = true;
  f.root_b_mounted = false;
  // The running slot needs a counter of 0. The 4 on slot b is ignored because b is now inactive.
  f.root_a_errors = 0;
  f.root_b_errors = 4;
  EXPECT_EQ(recheck_text(f, f), "ok");
  f.root_b_mounted = true;
  EXPECT_EQ(recheck_text(f, f), "live-root identity changed or the inactive root became mounted");
  // Undone so that the mount rule passes again and the error counter is the only thing left to
  // fail.
  f.root_b_mounted = false;
  f.root_a_errors = 1;
  EXPECT_EQ(recheck_text(f, f),
            "the running stock slot no longer has a clean boot acknowledgement");
}

// The expected record still says 80 percent, so the two records differ, yet the answer is the
// requirement's message and not a list naming battery_percent.
TEST(RecheckDeviceFacts, BatteryAloneIsARequirementNotAChange) {
  DeviceFacts current = clean_facts();
  current.battery_percent = 40;
  current.battery_charging = false;
  EXPECT_EQ(recheck_text(clean_facts(), current),
            "battery fell below the safe threshold and is not charging");
}

// Walks both bounds one byte at a time: 3,499,999,999 fails and 3,500,000,000 passes,
// 4,500,000,000 passes and 4,500,000,001 fails. Two sizes one byte apart fail in either order
// though both are in range, and two zeros fail though they are equal.
TEST(RecheckDeviceFacts, RootSizeBoundsAreInclusive) {
  const std::string layout = "the A/B root layout is not the verified equal reMarkable layout";
  struct Case {
    std::uint64_t a, b;
    bool ok;
  } cases[] = {
      {3'500'000'000, 3'500'000'000, true},
      {3'499'999'999, 3'499'999'999, false},
      {3'500'000'001, 3'500'000'001, true},
      {4'500'000'000, 4'500'000'000, true},
      {4'500'000'001, 4'500'000'001, false},
      {4'499'999'999, 4'499'999'999, true},
      {3'800'000'000, 3'800'000'001, false},
      {3'800'000'001, 3'800'000'000, false},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    DeviceFacts f = clean_facts();
    f.root_a_bytes = c.a;
    f.root_b_bytes = c.b;
    EXPECT_EQ(recheck_text(f, f), c.ok ? "ok" : layout) << c.a << " " << c.b;
  }
}

// One call of check_root_clone_binding: the two slots, their partitions, the bytes to copy and the
// size the step recorded, with the expected error.
struct CloneCase {
  const char* what;
  Slot source, target;
  std::string source_partition, target_partition;
  std::uint64_t byte_count, size_bytes;
  const char* message;  // nullptr: passes
};

// The checks run in the order slots, partitions, live root, length, and the first failure is
// reported. The case that clones b onto itself shows it: partitions "x" and "y" and a count of 0
// are wrong too, but only the slot binding is named.
TEST(CheckRootCloneBinding, FirstFailureWins) {
  const DeviceFacts f = clean_facts();  // running from b, both roots 3,800,000,000 bytes
  const std::uint64_t n = 3'800'000'000;
  const char* binding = "root clone is not bound from the running stock slot to the inactive slot";
  const char* layout = "root clone partitions do not match the rebound tablet slot layout";
  const char* live = "refusing a root clone that could write the running stock root";
  const char* length = "root clone length does not match both verified root partitions";
  CloneCase cases[] = {
      {"good", Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", n, n, nullptr},
      {"from the inactive slot", Slot::A, Slot::B, "/dev/mmcblk0p2", "/dev/mmcblk0p3", n, n,
       binding},
      {"onto itself, partitions not looked at", Slot::B, Slot::B, "x", "y", 0, 1, binding},
      {"swapped partitions", Slot::B, Slot::A, "/dev/mmcblk0p2", "/dev/mmcblk0p3", n, n, layout},
      {"other device", Slot::B, Slot::A, "/dev/mmcblk1p3", "/dev/mmcblk1p2", n, n, layout},
      {"target with a trailing blank", Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2 ", n, n,
       layout},
      {"count one byte short", Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", n - 1, n,
       length},
      {"count one byte long", Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", n + 1, n,
       length},
      {"step size not the roots'", Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", n + 1,
       n + 1, length},
  };
  for (const CloneCase& c : cases) {
    // The facts stay the same for the whole table, so the step's own values decide each outcome.
    Status s = check_root_clone_binding(f, c.source, c.target, c.source_partition,
                                        c.target_partition, c.byte_count, c.size_bytes);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().joined();
    } else {
      // Stops the test here when the call passed unexpectedly, because the next line reads the
      // error.
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().joined(), c.message) << c.what;
    }
  }

  // Facts whose live root names the slot that would be written.
  DeviceFacts odd = f;
  // Slot b still runs and both partitions fit their slots, so the earlier checks pass. Only the
  // live root source equals the target partition, which isolates the refusal to write it.
  odd.root_source = "/dev/mmcblk0p2";
  Status s =
      check_root_clone_binding(odd, Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", n, n);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), live);

  // Roots of different sizes: neither equals the step's size for both.
  DeviceFacts uneven = f;
  // Root a becomes 3,800,000,001 bytes while root b, the count and the step's size stay at
  // 3,800,000,000. The length must match both roots, so agreeing with one is not enough.
  uneven.root_a_bytes = n + 1;
  s = check_root_clone_binding(uneven, Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", n, n);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().joined(), length);
}

}  // namespace
}  // namespace vd::core
