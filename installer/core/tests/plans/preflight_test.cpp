/*
 * Drives the preflight gates with one tablet that passes everything, then changes a few facts at a
 * time and checks how the report moves. Each case starts from a fresh `clean_tablet()`, goes
 * through `evaluate_preflight_checks` with a small catalog, and is compared by gate id, status,
 * wording and remedy. The table in `gate_cases()` feeds one loop that also checks which other
 * gates turned and that the gate order held. Separate tests cover a catalog without a fitting
 * release, the rule of `install_allowed`, the search for missing tools and the exact JSON text.
 * Titles and details are compared verbatim, so a change of wording in the gates has to be repeated
 * here.
 */
#include "plans/preflight.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "catalog/catalog_test_support.hpp"
#include "facts/fact_samples.hpp"
#include "facts/runtime_commands.hpp"

namespace vd::core {
namespace {

using testing::sample_release;

// Returned by value, so a case can change its copy without touching the next one. The facts have
// to keep fitting `release()`, because the expected texts quote both: slot a running, slot b
// inactive, stock 3.28.0.172.
DeviceFacts clean_tablet() { return samples::clean_paper_pro_facts(); }

// The release that fits `clean_tablet()`: it needs 12,373,889,024 free home bytes (runtime
// images, app data and 3 GiB of headroom), 3,784,048,640 when the app data is reused.
Release release() { return sample_release("android13-ferrari-3.28.0.172"); }
// The smallest free space that passes `home_space` when nothing is reused. The sum is written out
// by hand instead of being read from the release, so a changed size in the sample release makes
// the boundary cases fail. It is shown to the user as 12 GB because the text counts whole units of
// 1,000,000,000 bytes.
constexpr std::uint64_t kNeed = 562724864ull + 4096 + 8589934592ull + 3221225472ull;

// The order of a full report. A new gate has to be added here at its place, and the counts of 18
// and 16, the text table of the clean tablet and the fixed indexes 14 and 15 further down have to
// follow.
const std::vector<std::string> kGateIds = {
    "device_model",     "stock_running",        "developer_mode",      "no_pending_update",
    "selector_aligned", "target_error_counter", "stock_error_counter", "battery",
    "boot_flow",        "root_read_only",       "root_identity",       "root_layout",
    "device_identity",  "runtime_commands",     "base_version",        "home_space",
    "slot_layout",      "stock_prepared"};

// The pointer refers into `report.checks`, so the report must outlive it and its list must not
// change meanwhile. With two checks of the same id the first one is returned.
const PreflightCheck* find_check(const PreflightReport& report, std::string_view id) {
  for (const auto& check : report.checks) {
    if (check.id == id) return &check;
  }
  // Reached when a gate was left out of the report, as happens to `home_space` when no release
  // fits.
  return nullptr;
}

// A warning counts as not passing here, although it does not stop an install. The set drops order
// and duplicates, so order needs its own check.
std::set<std::string> not_passing(const PreflightReport& report) {
  std::set<std::string> ids;
  for (const auto& check : report.checks) {
    if (check.status != CheckStatus::Pass) ids.insert(check.id);
  }
  return ids;
}

// The baseline for the other gate tests: if this one fails, failures in the fixture table say
// little about the gate they name.
TEST(PreflightGates, CleanTabletPassesEveryGateInOrder) {
  auto report = evaluate_preflight_checks(clean_tablet(), {release()});
  // Ends the test on a wrong count, because the loops below use one index for the report,
  // `kGateIds` and `texts`, and a longer report would read past the end of `kGateIds`.
  ASSERT_EQ(report.checks.size(), 18u);
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    const auto& check = report.checks[i];
    EXPECT_EQ(check.id, kGateIds[i]);
    EXPECT_EQ(check.status, CheckStatus::Pass) << check.id << ": " << check.detail;
    // A passed gate carries no remedy, which later lets the JSON leave that key out.
    EXPECT_FALSE(check.remedy.has_value()) << check.id;
  }
  // Title and detail in gate order, one pair for each entry of `kGateIds`. The details show how
  // facts are formatted: the identity hash is cut to its first ten digits and an ellipsis, free
  // space is given in whole GB and root sizes in plain bytes.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"reMarkable Paper Pro detected", "reMarkable Ferrari (remarkable,ferrarifsl,imx8mm)"},
      {"Running the stock system", "Stock 3.28.0.172 on slot a"},
      {"Developer mode is on", "Secure boot reports unlocked."},
      {"No update is waiting", "No stock update is staged."},
      {"Boot selector is consistent", "Next boot uses slot a, the one running now."},
      {"Target slot has a clean boot record", "Slot b failure counter is 0."},
      {"Running stock slot is healthy", "Slot a failure counter is 0."},
      {"Battery is sufficient", "80%"},
      {"Normal boot mode", "Boot flow is regular."},
      {"Stock root is read-only", "/dev/mmcblk0p2"},
      {"Root slots are safely identified",
       "Running /dev/mmcblk0p2; inactive /dev/mmcblk0p3 is unmounted."},
      {"Stock A/B root layout verified", "4000000000 bytes per root."},
      {"Physical device identity captured", "eMMC CID hash 9b74c9897b\u2026"},
      {"Required stock tools are available",
       "All audited preparation and runtime commands were found."},
      {"A matching Android image is published",
       "Release android13-ferrari-3.28.0.172 is built for stock 3.28.0.172."},
      {"Enough free storage", "20 GB free."},
      {"Target slot matches the running one",
       "Slot b holds 4000000000 bytes, the same as the running slot."},
      {"Stock update guards are already active",
       "Automatic updates are off, Xovi is inhibited when present, and update services are "
       "runtime-masked."},
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(report.checks[i].title, texts[i].first);
    EXPECT_EQ(report.checks[i].detail, texts[i].second);
  }
  // The id is filled in because the catalog holds a release that fits exactly; together with the
  // absence of blockers this is what makes `install_allowed` true below.
  EXPECT_EQ(report.release_id, "android13-ferrari-3.28.0.172");
  EXPECT_EQ(report.base.kind, ReleaseMatch::Kind::Ready);
  EXPECT_TRUE(install_allowed(report));
}

// The model carries leading spaces and a trailing newline. Recognition has to cope with them,
// while the detail repeats the raw text unchanged, including the line break before the bracket.
TEST(PreflightGates, PaperProMoveIsNamedByItsFamily) {
  DeviceFacts f = clean_tablet();
  f.model = "  reMarkable Chiappa\n";
  f.compatible = "remarkable,chiappafsl,imx93";
  auto report = evaluate_preflight_checks(f, {sample_release("c-1", "chiappa")});
  EXPECT_EQ(report.checks[0].title, "reMarkable Paper Pro Move detected");
  EXPECT_EQ(report.checks[0].detail, "  reMarkable Chiappa\n (remarkable,chiappafsl,imx93)");
  EXPECT_EQ(report.release_id, "c-1");
}

// One row of the fixture table: a change to the clean tablet and the full check that must result
// from it.
struct GateCase {
  const char* what;
  // Applied to a new clean tablet, so it sets just the facts that differ and can rely on the rest
  // passing.
  std::function<void(DeviceFacts&)> change;
  // Its id selects the check in the report; title, status, detail and remedy are then compared one
  // by one. A row may expect a pass, which is how the allowed side of a boundary is pinned.
  PreflightCheck expected;
  // Further checks that the same change cannot help turning: the layout pair, and the
  // catalog match of a tablet that no longer fits the release.
  std::set<std::string> also_not_passing = {};
  // Set to 16 in rows where no release fits exactly. `home_space` and `slot_layout` are judged
  // against a release, so without one they are missing from the report rather than blocked.
  std::size_t checks = 18;
};

// For blockers the user has to clear by hand. One such blocker is enough to refuse the install,
// even beside automatic ones.
Remedy manual(std::string text) { return remedies::Manual{std::move(text)}; }
Remedy impossible(std::string text) { return remedies::Impossible{std::move(text)}; }
// The action is fixed to `PrepareStock`, and just the label varies. This is the one remedy kind
// that `install_allowed` accepts on a blocked check, since the confirmed plan itself clears it.
Remedy automatic(std::string text) {
  return remedies::Automatic{RemedyAction::PrepareStock, std::move(text)};
}
// Takes a remedy by value, so a blocked check built here cannot lack one. The test of the install
// rule builds its remedy-less blocker with braces instead.
PreflightCheck blocked(std::string id, std::string title, std::string detail, Remedy remedy) {
  return {std::move(id), std::move(title), CheckStatus::Blocked, std::move(detail),
          std::move(remedy)};
}
PreflightCheck passing(std::string id, std::string title, std::string detail) {
  return {std::move(id), std::move(title), CheckStatus::Pass, std::move(detail), std::nullopt};
}

// Starts with a semicolon because the two status values are put in front of it, giving for example
// "swu_status=2 swu_applied=0; the installer ...". The left operand must be a `std::string`, as
// two character pointers cannot be added.
const char* kUnsupportedUpdate =
    "; the installer only knows how to handle idle or pending-reboot with swu_applied=0.";
const char* kCleanStock = "Return the tablet to a clean, fully booted stock state before retrying.";
// The reason given by `root_layout`, which looks at both roots together. `slot_layout` looks at
// the target beside the running slot and gives the next reason, so one wrong size produces two
// blockers with different texts.
const char* kLayoutReason = "This installer supports only the verified equal A/B root partitions.";
const char* kSlotReason = "The partition layout does not match what this release was built for.";
const char* kIdentityReason = "Repeat from a clean stock boot; do not bypass device binding.";
const char* kNoSpace =
    "Remove some documents from the tablet, or sync and delete large PDFs, then re-run the checks.";
// Shared by the rows for automatic updates, Xovi and the updater mask. The gate describes the
// whole preparation whichever guard is open, so the text does not tell them apart.
const char* kPrepareDetail =
    "Before any system write, the confirmed plan will disable automatic updates, inhibit Xovi "
    "autostart, and runtime-mask the stock updater.";
const char* kPrepareLabel =
    "Run the audited stock-preparation transaction after final confirmation";

// Rows for numeric limits come in pairs around the edge. Root sizes pass at 3,500,000,000 and
// 4,500,000,000 bytes and block one byte outside; free space passes at `kNeed` and blocks at
// `kNeed - 1`. Layout faults appear twice, once for `root_layout` and once for `slot_layout`,
// since a row can spell out just one expected check and names the other in `also_not_passing`.
std::vector<GateCase> gate_cases() {
  // All 64 characters are valid hex digits, so letter case is the sole reason for the refusal. The
  // lambda that uses it captures a copy, because this local is gone by the time the returned rows
  // run.
  const std::string upper_hash = "9B74C9897BAC770FFC029102A200C5DE7F3D1E2B4A5C6D8E9F0A1B2C3D4E5F60";
  return {
      {"unsupported model",
       [](DeviceFacts& f) { f.model = "reMarkable 2"; },
       blocked("device_model", "Unsupported device",
               "Found 'reMarkable 2'. This installer supports the reMarkable Paper Pro and Paper "
               "Pro Move.",
               impossible("No Android payload targets this reMarkable hardware.")),
       {"base_version"},
       16},
      {"Android running", [](DeviceFacts& f) { f.android_running = true; },
       blocked("stock_running", "Android is already running",
               "The inactive slot holds your stock system, which must stay as the way back. "
               "Reboot into stock first.",
               manual("Switch to the reMarkable session, then use the documented stock-recovery "
                      "path before running this installer again."))},
      {"developer mode off", [](DeviceFacts& f) { f.secure_boot_unlocked = false; },
       blocked("developer_mode", "Developer mode is off",
               "The tablet will not accept a third-party system while it is locked.",
               manual("On the tablet: Settings > General > Software > Advanced > Developer mode. "
                      "WARNING: turning developer mode on erases all user data on the tablet. "
                      "Back up your notebooks first."))},
      {"update staged for the next reboot", [](DeviceFacts& f) { f.swu_status = 1; },
       blocked("no_pending_update", "A stock update is waiting to install",
               "swu_status=1 swu_applied=0. The next reboot would switch slots and overwrite "
               "whatever we install.",
               automatic("Cancel it inside the confirmed stock-preparation transaction"))},
      {"update pending and applied", [](DeviceFacts& f) { f.swu_status = f.swu_applied = 1; },
       blocked("no_pending_update", "Unsupported stock update state",
               std::string("swu_status=1 swu_applied=1") + kUnsupportedUpdate,
               impossible(kCleanStock))},
      {"update state 2", [](DeviceFacts& f) { f.swu_status = 2; },
       blocked("no_pending_update", "Unsupported stock update state",
               std::string("swu_status=2 swu_applied=0") + kUnsupportedUpdate,
               impossible(kCleanStock))},
      {"applied without a pending update", [](DeviceFacts& f) { f.swu_applied = 1; },
       blocked("no_pending_update", "Unsupported stock update state",
               std::string("swu_status=0 swu_applied=1") + kUnsupportedUpdate,
               impossible(kCleanStock))},
      {"selector on the other slot", [](DeviceFacts& f) { f.selected_slot = Slot::B; },
       blocked("selector_aligned", "Boot selector points elsewhere",
               "Running slot a but slot b is selected for next boot; an earlier switch did not "
               "finish.",
               manual("Stop here. Treat the selector as uncertain and use the documented "
                      "stock/recovery inspection path before retrying."))},
      {"failures recorded on the target slot",
       [](DeviceFacts& f) { f.root_b_errors = 3; },
       {"target_error_counter", "Target slot has recorded boot failures", CheckStatus::Warn,
        "Slot b failure counter is 3. The rollback-protected boot transaction arms a single "
        "first-boot attempt; Android clears the counter only after it proves healthy.",
        std::nullopt}},
      {"failures recorded on the running slot", [](DeviceFacts& f) { f.root_a_errors = 2; },
       blocked("stock_error_counter", "Running stock slot is not acknowledged healthy",
               "Slot a failure counter is 2.",
               manual("Restart stock normally and let it complete boot before re-running the "
                      "checks."))},
      {"battery 49, not charging", [](DeviceFacts& f) { f.battery_percent = 49; },
       blocked("battery", "Battery too low to flash safely",
               "49% and not charging; 50% or a charger is required.",
               manual("Leave the tablet plugged in for a few minutes, then re-run the checks."))},
      {"battery 49, charging",
       [](DeviceFacts& f) {
         // One below the limit of 50. The row before blocks at the same level without a charger,
         // so the charging flag alone decides here.
         f.battery_percent = 49;
         f.battery_charging = true;
       },
       passing("battery", "Battery is sufficient", "49%, charging")},
      {"battery 50, not charging", [](DeviceFacts& f) { f.battery_percent = 50; },
       passing("battery", "Battery is sufficient", "50%")},
      {"battery 0, charging",
       [](DeviceFacts& f) {
         // With a charger connected there is no lower limit: even 0% passes, and the detail still
         // reports the level.
         f.battery_percent = 0;
         f.battery_charging = true;
       },
       passing("battery", "Battery is sufficient", "0%, charging")},
      {"special boot flow", [](DeviceFacts& f) { f.boot_flow = "regular "; },
       blocked("boot_flow", "Unusual boot mode",
               "Boot flow reports 'regular ' rather than 'regular'.",
               manual("Boot stock normally and re-run the checks. Do not install from a recovery "
                      "or special boot flow."))},
      {"root mounted writable", [](DeviceFacts& f) { f.root_read_only = false; },
       blocked("root_read_only", "Stock root is writable",
               "/dev/mmcblk0p2 is not mounted read-only, so its block backup may be inconsistent.",
               manual("Restart into an untouched stock boot and re-run the checks."))},
      {"root source is the other partition",
       [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p3"; },
       blocked("root_identity", "Root device or mount state is unsafe",
               "running source=/dev/mmcblk0p3, expected=/dev/mmcblk0p2, inactive mounted=false",
               impossible("The installer will never write while the live root identity is "
                          "ambiguous or the inactive root is mounted."))},
      {"inactive root mounted", [](DeviceFacts& f) { f.root_b_mounted = true; },
       blocked("root_identity", "Root device or mount state is unsafe",
               "running source=/dev/mmcblk0p2, expected=/dev/mmcblk0p2, inactive mounted=true",
               impossible("The installer will never write while the live root identity is "
                          "ambiguous or the inactive root is mounted."))},
      {"running root mounted (it always is) does not count",
       [](DeviceFacts& f) { f.root_a_mounted = true; },
       passing("root_identity", "Root slots are safely identified",
               "Running /dev/mmcblk0p2; inactive /dev/mmcblk0p3 is unmounted.")},
      {"both roots at the lower bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 3'500'000'000; },
       passing("root_layout", "Stock A/B root layout verified", "3500000000 bytes per root.")},
      {"both roots at the upper bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 4'500'000'000; },
       passing("root_layout", "Stock A/B root layout verified", "4500000000 bytes per root.")},
      {"both roots just past the upper bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 4'500'000'001; },
       blocked("root_layout", "Unexpected root partition layout",
               "root A=4500000001 bytes, root B=4500000001 bytes", impossible(kLayoutReason)),
       {"slot_layout"}},
      {"both roots just below the lower bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 3'499'999'999; },
       blocked("root_layout", "Unexpected root partition layout",
               "root A=3499999999 bytes, root B=3499999999 bytes", impossible(kLayoutReason)),
       {"slot_layout"}},
      {"unequal roots: the target slot's view",
       [](DeviceFacts& f) { f.root_b_bytes = 4'000'000'512; },
       blocked("slot_layout", "The two system slots are not an interchangeable pair",
               "Slot b is 4000000512 bytes; the running slot a is 4000000000.",
               impossible(kSlotReason)),
       {"root_layout"}},
      {"target slot just past the upper bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 4'500'000'001; },
       blocked("slot_layout", "The two system slots are not an interchangeable pair",
               "Slot b is 4500000001 bytes; the running slot a is 4500000001.",
               impossible(kSlotReason)),
       {"root_layout"}},
      {"serial hash in upper case", [upper_hash](DeviceFacts& f) { f.serial_hash = upper_hash; },
       blocked("device_identity", "Physical device identity is invalid",
               "The eMMC CID could not be bound to this plan.", impossible(kIdentityReason))},
      {"serial hash of 63 characters", [](DeviceFacts& f) { f.serial_hash.pop_back(); },
       blocked("device_identity", "Physical device identity is invalid",
               "The eMMC CID could not be bound to this plan.", impossible(kIdentityReason))},
      {"serial hash of 65 characters", [](DeviceFacts& f) { f.serial_hash += "0"; },
       blocked("device_identity", "Physical device identity is invalid",
               "The eMMC CID could not be bound to this plan.", impossible(kIdentityReason))},
      {"serial hash with a letter past f", [](DeviceFacts& f) { f.serial_hash[5] = 'g'; },
       blocked("device_identity", "Physical device identity is invalid",
               "The eMMC CID could not be bound to this plan.", impossible(kIdentityReason))},
      {"two tools missing, the list in another order",
       [](DeviceFacts& f) {
         // Holds the audited names except two, in reverse order. The gate must look names up
         // instead of comparing the lists position by position.
         std::vector<std::string> kept;
         for (auto name : AUDITED_RUNTIME_COMMANDS) {
           // Inserting at the front reverses the list. The expected text still says "mkfs.ext4,
           // wpa_cli", so the message follows the audited order and not the order found on the
           // tablet.
           if (name != "wpa_cli" && name != "mkfs.ext4")
             kept.insert(kept.begin(), std::string(name));
         }
         f.runtime_commands = kept;
       },
       blocked("runtime_commands", "Stock tools are missing", "Missing: mkfs.ext4, wpa_cli",
               impossible("The running stock root is not a reviewed installer baseline."))},
      {"a tool listed in another case", [](DeviceFacts& f) { f.runtime_commands[0] = "AWK"; },
       blocked("runtime_commands", "Stock tools are missing", "Missing: awk",
               impossible("The running stock root is not a reviewed installer baseline."))},
      {"older stock than the release",
       [](DeviceFacts& f) { f.os_version = "3.27.0.1"; },
       blocked("base_version", "Your stock version has no matching image",
               "This tablet runs stock 3.27.0.1; the published Android image is built on stock "
               "3.28.0.172. Android inherits the stock display driver, so the versions must "
               "match. The tablet must offer exactly 3.28.0.172; this installer only re-enables "
               "updates.",
               remedies::UpdateStock{"3.27.0.1", "3.28.0.172"}),
       {},
       16},
      {"newer stock than every release",
       [](DeviceFacts& f) { f.os_version = "3.30.0.0"; },
       blocked("base_version", "No compatible stock upgrade is available in this catalog",
               "This tablet runs stock 3.30.0.0. Published Android images require stock "
               "3.28.0.172.",
               impossible("The stock updater cannot install an older version. No update is "
                          "suggested if the current version is unrecognized. This installer "
                          "cannot downgrade or reinstall stock. Wait for an Android release "
                          "matching your current stock OS.")),
       {},
       16},
      {"same stock, another kernel",
       [](DeviceFacts& f) { f.kernel_release = "6.1.56-imx"; },
       blocked("base_version", "Stock display ABI does not match the release",
               "Release android13-ferrari-3.28.0.172 names stock 3.28.0.172, but the exact "
               "kernel or Quill library differs.",
               impossible("Use a release that pins this exact OS/kernel/Quill combination; do not "
                          "install by version number alone.")),
       {},
       16},
      {"free space exactly the need", [](DeviceFacts& f) { f.home_free_bytes = kNeed; },
       passing("home_space", "Enough free storage", "12 GB free.")},
      {"free space one byte short", [](DeviceFacts& f) { f.home_free_bytes = kNeed - 1; },
       blocked("home_space", "Not enough free storage",
               "12 GB free, 12 GB needed for the Android runtime files.", manual(kNoSpace))},
      {"5,999,999,999 bytes free count as 5 GB",
       [](DeviceFacts& f) { f.home_free_bytes = 5'999'999'999; },
       blocked("home_space", "Not enough free storage",
               "5 GB free, 12 GB needed for the Android runtime files.", manual(kNoSpace))},
      {"reusable app data of the release lowers the need",
       [](DeviceFacts& f) {
         // Leaves 3,783,954,432 bytes, far below `kNeed`, and still passes because the
         // 8,589,934,592 bytes of app data already on the tablet are taken off the need. The text
         // shows this as 3 GB.
         f.home_free_bytes = kNeed - 8589934592ull;
         // The channel is the release id without its stock version, so app data can be recognised
         // across stock versions of the same release line.
         f.reusable_android_data_channel = "android13-ferrari";
         // The size has to equal the app data size in the release. The next row keeps the channel
         // and changes just this number, and the data is then not counted.
         f.reusable_android_data_bytes = 8589934592ull;
       },
       passing("home_space", "Enough free storage",
               "3 GB free; Android app data from an earlier installation will be checked, "
               "repaired if needed, and kept.")},
      {"reusable app data of another size",
       [](DeviceFacts& f) {
         // The same channel as the row above, so that the size is the one difference.
         f.reusable_android_data_channel = "android13-ferrari";
         // Half of the expected size. The gate passes all the same, because 20 GB covers the full
         // need, but the plain text without the promise to keep app data shows that nothing is
         // being reused.
         f.reusable_android_data_bytes = 4294967296ull;
       },
       passing("home_space", "Enough free storage", "20 GB free.")},
      {"automatic updates on", [](DeviceFacts& f) { f.auto_update_enabled = true; },
       blocked("stock_prepared", "Stock update guards need preparation", kPrepareDetail,
               automatic(kPrepareLabel))},
      {"Xovi autostart without its kill switch",
       [](DeviceFacts& f) { f.xovi_autostart_present = true; },
       blocked("stock_prepared", "Stock update guards need preparation", kPrepareDetail,
               automatic(kPrepareLabel))},
      {"Xovi autostart inhibited by its kill switch",
       [](DeviceFacts& f) {
         // On its own this flag blocks, as the row before shows.
         f.xovi_autostart_present = true;
         // The kill switch outweighs the autostart, so the guard counts as active. The clean
         // tablet, where neither matters, gives the same text.
         f.xovi_kill_switch = true;
       },
       passing("stock_prepared", "Stock update guards are already active",
               "Automatic updates are off, Xovi is inhibited when present, and update services "
               "are runtime-masked.")},
      {"updater not masked", [](DeviceFacts& f) { f.updater_runtime_masked = false; },
       blocked("stock_prepared", "Stock update guards need preparation", kPrepareDetail,
               automatic(kPrepareLabel))},
  };
}

// Checks each row in three ways: the named check matches in full, no unlisted gate stopped
// passing, and the report keeps its length and order.
TEST(PreflightGates, EachFixtureFlipsItsGate) {
  for (const auto& c : gate_cases()) {
    // Adds the row's name to failures, as the rows share the same assertions and line numbers.
    SCOPED_TRACE(c.what);
    DeviceFacts facts = clean_tablet();
    c.change(facts);
    auto report = evaluate_preflight_checks(facts, {release()});
    EXPECT_EQ(report.checks.size(), c.checks);
    const PreflightCheck* check = find_check(report, c.expected.id);
    // The pointer is read right after this, so a missing check has to stop the test; the remaining
    // rows are then not run.
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->title, c.expected.title);
    EXPECT_EQ(check->status, c.expected.status);
    EXPECT_EQ(check->detail, c.expected.detail);
    EXPECT_EQ(check->remedy, c.expected.remedy);
    std::set<std::string> expected_ids = c.also_not_passing;
    // Rows that expect a pass add nothing, so for battery 49 with a charger the set stays empty
    // and the whole report must pass.
    if (c.expected.status != CheckStatus::Pass) expected_ids.insert(c.expected.id);
    EXPECT_EQ(not_passing(report), expected_ids);
    // Every gate is still listed in order, whatever blocked.
    std::size_t gate = 0;
    // `gate` moves forward only, so an id that belongs before the previous one runs it off the end
    // and fails. Gates left out are stepped over: in a report of 16 it goes from `base_version` at
    // index 14 straight to `stock_prepared` at 17.
    for (const auto& listed : report.checks) {
      while (gate < kGateIds.size() && kGateIds[gate] != listed.id) ++gate;
      EXPECT_LT(gate, kGateIds.size()) << listed.id << " out of order";
    }
  }
}

// The tablet is fine, but the one release in the catalog is for the other family. That gives a
// different text from a release of the right family on another stock version.
TEST(PreflightGates, NoCatalogMatchForTheFamilyAndSixteenChecks) {
  auto report = evaluate_preflight_checks(clean_tablet(), {sample_release("c-1", "chiappa")});
  // Guards the fixed indexes 14 and 15 used below.
  ASSERT_EQ(report.checks.size(), 16u);
  EXPECT_EQ(report.checks[14].id, "base_version");
  EXPECT_EQ(report.checks[14].title, "No Android image is published for this device");
  EXPECT_EQ(report.checks[14].detail, "Nothing in the release index applies to stock 3.28.0.172.");
  EXPECT_EQ(report.checks[14].remedy,
            impossible("Wait for a release that names this device and stock version."));
  // Moves up from index 17 to 15, because the two gates that need a release are absent.
  EXPECT_EQ(report.checks[15].id, "stock_prepared");
  EXPECT_FALSE(report.release_id.has_value());
  EXPECT_EQ(report.base.kind, ReleaseMatch::Kind::NoRelease);
  EXPECT_FALSE(install_allowed(report));

  // Several catalog versions are joined with a comma and a space.
  DeviceFacts newer = clean_tablet();
  // Newer than both releases below, so updating stock cannot reach either of them and the check
  // lists what the catalog requires.
  newer.os_version = "3.30.0.0";
  // A copy keeps the family and the other requirements, so the two releases differ just in id and
  // stock version.
  Release other = release();
  other.id = "other";
  other.requires_base_os = "3.29.0.1";
  auto unsupported = evaluate_preflight_checks(newer, {release(), other});
  EXPECT_EQ(unsupported.checks[14].detail,
            "This tablet runs stock 3.30.0.0. Published Android images require stock "
            "3.28.0.172, 3.29.0.1.");
}

// Covers the rule twice: through real reports from changed facts, then on small reports made by
// hand for combinations the gates do not yield in these fixtures.
TEST(PreflightGates, InstallAllowedOnlyWithAnExactReleaseAndAutomaticBlockers) {
  struct Case {
    const char* what;
    std::function<void(DeviceFacts&)> change;
    bool allowed;
  } cases[] = {
      {"clean", [](DeviceFacts&) {}, true},
      {"staged update and unprepared guards only",
       [](DeviceFacts& f) {
         // Blocks `no_pending_update`, while the two lines after it block `stock_prepared`. Both
         // carry an automatic remedy, so a report with two blocked checks still allows the
         // install.
         f.swu_status = 1;
         f.auto_update_enabled = true;
         f.updater_runtime_masked = false;
       },
       true},
      {"a warning only", [](DeviceFacts& f) { f.root_b_errors = 9; }, true},
      {"an automatic blocker beside a manual one",
       [](DeviceFacts& f) {
         // Would be allowed alone; the low battery next to it has a manual remedy and turns the
         // answer to no.
         f.auto_update_enabled = true;
         f.battery_percent = 10;
       },
       false},
      {"an impossible blocker", [](DeviceFacts& f) { f.root_b_mounted = true; }, false},
      {"update stock first (no exact release)", [](DeviceFacts& f) { f.os_version = "3.27.0.1"; },
       false},
  };
  for (const auto& c : cases) {
    DeviceFacts facts = clean_tablet();
    c.change(facts);
    EXPECT_EQ(install_allowed(evaluate_preflight_checks(facts, {release()})), c.allowed) << c.what;
  }

  // The rule itself, on reports made by hand.
  PreflightReport report;
  // A pass, an automatic blocker and a warning: the mix that is allowed once a release id is
  // present. The ids are made up, as the rule goes by status and remedy and not by gate name.
  report.checks = {passing("a", "A", "a"),
                   blocked("b", "B", "b", automatic("prepare")),
                   {"c", "C", CheckStatus::Warn, "c", std::nullopt}};
  EXPECT_FALSE(install_allowed(report));  // no release id
  // Nothing but the id changes between the two expectations, so a report whose checks are all
  // acceptable still needs a release to install.
  report.release_id = "r";
  EXPECT_TRUE(install_allowed(report));
  report.checks.push_back({"d", "D", CheckStatus::Blocked, "d", std::nullopt});
  EXPECT_FALSE(install_allowed(report));  // a blocker without remedy never counts as automatic
  // Updating stock is something the user does first, so this remedy blocks like a manual one even
  // though a release id is set.
  report.checks.back().remedy = remedies::UpdateStock{"1", "2"};
  EXPECT_FALSE(install_allowed(report));
}

// Names must match exactly, and the result keeps the audited order.
TEST(MissingRuntimeCommands, AuditOrderAndExactNames) {
  DeviceFacts facts;
  // With no commands recorded, every audited name is reported missing.
  EXPECT_EQ(missing_runtime_commands(facts).size(), AUDITED_RUNTIME_COMMANDS.size());
  // Two of these five count as found. "awk " with a trailing space and "Awk" with a capital do not
  // stand in for "awk", which therefore heads the result.
  facts.runtime_commands = {"wpa_cli", "sh", "awk ", "Awk", "cat"};
  auto missing = missing_runtime_commands(facts);
  ASSERT_EQ(missing.size(), AUDITED_RUNTIME_COMMANDS.size() - 2);
  EXPECT_EQ(missing.front(), "awk");
  EXPECT_EQ(missing[1], "busctl");
  // `wpa_cli` was found although it was listed first, so the last audited name still missing is
  // this one.
  EXPECT_EQ(missing.back(), "umount");
  facts = clean_tablet();
  EXPECT_TRUE(missing_runtime_commands(facts).empty());
}

// Compares whole strings, so key names, key order and left-out keys are all fixed for whoever
// reads the JSON.
TEST(PreflightJson, KeyOrderAndOmittedKeys) {
  PreflightReport report;
  // One check for each remedy kind, plus a pass and a warning that have no remedy and must not
  // print the key, not even as null. The id "battery" appears twice on purpose of coverage: checks
  // are written as listed, without merging.
  report.checks = {
      passing("battery", "Battery is sufficient", "80%"),
      {"target_error_counter", "T", CheckStatus::Warn, "w", std::nullopt},
      blocked("stock_prepared", "S", "d", automatic("L")),
      blocked("battery", "B", "d", manual("M")),
      blocked("base_version", "V", "d", remedies::UpdateStock{"3.1", "3.2"}),
      blocked("device_model", "U", "d", impossible("R")),
  };
  // The release id comes second in this initialiser but last in the JSON. It shows up inside
  // "base" alone, because `report.release_id` was never set and its top-level key is left out.
  report.base = {ReleaseMatch::Kind::UpdateStockFirst, "r-1", "3.1", "3.2", {}};
  EXPECT_EQ(
      json::compact(preflight_report_json(report)),
      R"({"checks":[)"
      R"({"id":"battery","title":"Battery is sufficient","status":"pass","detail":"80%"},)"
      R"({"id":"target_error_counter","title":"T","status":"warn","detail":"w"},)"
      R"({"id":"stock_prepared","title":"S","status":"blocked","detail":"d","remedy":{"kind":"automatic","action":"prepare_stock","label":"L"}},)"
      R"({"id":"battery","title":"B","status":"blocked","detail":"d","remedy":{"kind":"manual","instructions":"M"}},)"
      R"({"id":"base_version","title":"V","status":"blocked","detail":"d","remedy":{"kind":"update_stock","device_os":"3.1","needed_os":"3.2"}},)"
      R"({"id":"device_model","title":"U","status":"blocked","detail":"d","remedy":{"kind":"impossible","reason":"R"}}],)"
      R"("base":{"kind":"update_stock_first","device_os":"3.1","needed_os":"3.2","release_id":"r-1"}})");
  // An empty list is still written as "checks":[], unlike the optional keys, which disappear.
  report.checks.clear();
  report.release_id = "r-1";
  // For a ready match the empty stock versions leave no keys, so "base" holds just the kind and
  // the release id. The id now appears at both levels.
  report.base = {ReleaseMatch::Kind::Ready, "r-1", "", "", {}};
  EXPECT_EQ(json::compact(preflight_report_json(report)),
            R"({"checks":[],"release_id":"r-1","base":{"kind":"ready","release_id":"r-1"}})");
}

}  // namespace
}  // namespace vd::core
