/*
 * Checks the plans that bring a tablet back to stock: restoring a slot from a backup, uninstalling
 * Android by cloning the running root, and preparing a stock update. The tests alter sample facts,
 * compose a plan and compare its steps, confirmation phrase and summary exactly, so a change of
 * wording or step order fails here. The rules that pick the runtime folder for removal have their
 * own table, where the refusal text shows which rule fired.
 */
#include "plans/stock_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_test_support.hpp"
#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

using samples::clean_paper_pro_facts;
using testing::sample_release;

// Compares two step lists position by position, so order counts as much as content. The size check
// comes first because it is fatal and leaves this helper before the loop could index past the end
// of actual. The trace gives the step, counted from 1, and its expected title, since EXPECT_TRUE
// alone would print only the expression.
void expect_steps(const std::vector<Step>& actual, const std::vector<Step>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + expected[i].title());
    EXPECT_TRUE(actual[i] == expected[i]);
  }
}

// The step order is the rule under test: the backup is verified before the inactive root is
// written, the tablet is bound again between the two, and the written root is read back last. With
// b running, the target is a on /dev/mmcblk0p2; the second half mirrors this with a running and b
// on /dev/mmcblk0p3.
TEST(RestorePlan, WritesTheBackupBackOntoTheInactiveSlot) {
  const DeviceFacts facts = samples::ferrari_facts();  // running b: slot a is restored
  const OperationPlan plan = compose_restore_plan(facts, "/backups/run-1");
  EXPECT_EQ(plan.kind, OperationKind::Restore);
  expect_steps(plan.steps,
               {steps::Rebind{facts, {0, false}},
                steps::VerifyRestoreBackup{Slot::A, "/backups/run-1", facts, 3'500'000'000},
                steps::Rebind{facts, {0, false}},
                steps::RestoreInactiveRoot{Slot::A, Slot::A, "/dev/mmcblk0p2", "stock root a",
                                           3'500'000'000},
                steps::VerifyRestoredRoot{Slot::A, Slot::A, "/dev/mmcblk0p2", "stock root a",
                                          3'500'000'000}});
  // The phrase joins the operation, ten characters that identify the tablet and the slot to be
  // overwritten, here the inactive a.
  EXPECT_EQ(plan.confirmation, "restore:9b74c9897b:slot-a");
  EXPECT_EQ(plan.summary,
            "Restore inactive slot a exactly as it was from its user-selected, device-bound, "
            "hash-verified backup. Running stock slot b remains untouched and selected.");
  EXPECT_FALSE(plan.stock_update);

  const DeviceFacts from_a = clean_paper_pro_facts();  // running a: slot b is restored
  const OperationPlan b = compose_restore_plan(from_a, "/backups/run-2");
  EXPECT_EQ(b.confirmation, "restore:9b74c9897b:slot-b");
  EXPECT_EQ(b.steps[3].title(), "Restore original slot b");
  EXPECT_EQ(b.steps[4].title(), "Read back restored slot b");
  EXPECT_TRUE(b.steps[3] == Step(steps::RestoreInactiveRoot{Slot::B, Slot::B, "/dev/mmcblk0p3",
                                                            "stock root b", 4'000'000'000}));
}

// Runs the same facts with both values of delete_data: the flag changes only the removal step and
// the summary, while the clone, its verification, the policy step and the confirmation stay the
// same. The source is the running slot b and the target the inactive a, so swapping the partitions
// would fail.
TEST(UninstallPlan, ClonesStockAndRemovesTheRuntimeKeepingOrDeletingAppData) {
  DeviceFacts facts = samples::ferrari_facts();  // running b, no Android, no data
  // This differs from the 3'500'000'000 bytes that the restore test expects for slot a of the same
  // sample, so taking the target's size in place of the source's would be caught.
  facts.root_b_bytes = 3'600'000'000;            // the clone copies the running root
  struct Case {
    bool delete_data;
    std::string title;
    std::string action;
  } cases[] = {
      {false, "Remove Android runtime and keep app data",
       "remove Android while preserving app data"},
      {true, "Remove Android runtime and app data", "permanently remove Android and its app data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto plan = compose_uninstall_plan(facts, c.delete_data);
    ASSERT_TRUE(plan.ok()) << plan.error().joined();
    EXPECT_EQ(plan->kind, OperationKind::Uninstall);
    // These facts name no installed or data channel, so the removal path ends in android13, the
    // ferrari default.
    expect_steps(
        plan->steps,
        {steps::Rebind{facts, {0, false}},
         steps::CloneStockRoot{Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", 3'600'000'000},
         steps::VerifyClonedRoot{Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2",
                                 3'600'000'000},
         steps::RemoveAndroidRuntime{"/home/root/.local/share/verdane/android13", c.delete_data},
         steps::RestoreStockPolicy{}});
    EXPECT_EQ(plan->steps[3].title(), c.title);
    EXPECT_EQ(plan->confirmation, "uninstall:9b74c9897b:slot-a");
    EXPECT_EQ(plan->summary,
              "Replace inactive slot a with a fully verified clone of running stock slot b, then " +
                  c.action +
                  ". No host backup is required for uninstall, and the running stock slot remains "
                  "untouched and selected.");
  }

  DeviceFacts unsafe = facts;
  // The channel ends up in the path given to the removal step, so a name that climbs out of its
  // folder has to refuse the whole plan.
  unsafe.inactive_android_runtime_channel = "../android13";
  auto refused = compose_uninstall_plan(unsafe, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "The Android runtime folder is unsafe or belongs to a different tablet model.");
}

// The table pins the order of the checks as well as their results. An unsupported model refuses
// first, even with a wrong family and bad names. Differing installed and data channels refuse
// before the names are checked, as a/b against c.d shows. After that the installed channel is
// used, then the data channel, then the family's default. Accepted names here use letters, digits,
// hyphens and underscores; a slash, dot, space or non-ASCII byte refuses.
TEST(RemovalRuntimeChannel, FamiliesChannelsAndUnsafeNames) {
  constexpr const char* kUnsafe =
      "The Android runtime folder is unsafe or belongs to a different tablet model.";
  constexpr const char* kDisagree =
      "Android runtime and app-data folders disagree. Inspect recovery diagnostics before "
      "removing Android.";
  const DeviceFacts ferrari = samples::ferrari_facts();
  DeviceFacts chiappa = ferrari;
  chiappa.model = "reMarkable Chiappa";
  chiappa.compatible = "remarkable,chiappafsl,imx93";
  // Only the model differs; compatible stays that of the ferrari, so the model alone is enough to
  // refuse.
  DeviceFacts unknown = ferrari;
  unknown.model = "reMarkable 2.0";

  // One family's default folder is refused on the other: android13 on a chiappa, whether the
  // installation or the app data names it, and android13-chiappa on a ferrari.
  struct Case {
    const char* name;
    DeviceFacts base;
    std::string installed_family;
    std::string installed;
    std::string data;
    std::string channel;  // empty: refused with `text`
    std::string text;
  } cases[] = {
      {"ferrari default", ferrari, "", "", "", "android13", ""},
      {"chiappa default", chiappa, "", "", "", "android13-chiappa", ""},
      {"unsupported tablet", unknown, "", "", "", "", "Unsupported tablet for Android removal."},
      {"unsupported tablet before anything else", unknown, "chiappa", "a/b", "c", "",
       "Unsupported tablet for Android removal."},
      {"installed for the other family", ferrari, "chiappa", "android13", "", "",
       "The installed Android device family does not match this tablet."},
      {"installed for this family", ferrari, "ferrari", "stable", "", "stable", ""},
      {"installed channel first", ferrari, "", "beta_2", "", "beta_2", ""},
      {"app data channel next", chiappa, "", "", "stable-x", "stable-x", ""},
      {"equal channels agree", ferrari, "", "stable", "stable", "stable", ""},
      {"different channels disagree", ferrari, "", "stable", "beta", "", kDisagree},
      {"disagreement before the name check", ferrari, "", "a/b", "c.d", "", kDisagree},
      {"a path", ferrari, "", "x/../../etc", "", "", kUnsafe},
      {"a dot", ferrari, "", "android13.bak", "", "", kUnsafe},
      {"a space", ferrari, "", "", "android 13", "", kUnsafe},
      {"non-ASCII letter", ferrari, "", "andr\xc3\xb6id", "", "", kUnsafe},
      {"chiappa may not remove the ferrari folder", chiappa, "", "android13", "", "", kUnsafe},
      {"chiappa data in the ferrari folder", chiappa, "", "", "android13", "", kUnsafe},
      {"ferrari may not remove the chiappa folder", ferrari, "", "", "android13-chiappa", "",
       kUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFacts facts = c.base;
    facts.inactive_android_device_family = c.installed_family;
    facts.inactive_android_runtime_channel = c.installed;
    facts.reusable_android_data_channel = c.data;
    auto channel = removal_runtime_channel(facts);
    if (c.channel.empty()) {
      ASSERT_FALSE(channel.ok());
      EXPECT_EQ(channel.error().message(), c.text);
    } else {
      ASSERT_TRUE(channel.ok()) << channel.error().joined();
      EXPECT_EQ(*channel, c.channel);
    }
  }
}

// A ferrari tablet on 3.20.0.92 that may move up to the sample release's stock.
DeviceFacts older_stock_facts() {
  DeviceFacts facts = clean_paper_pro_facts();
  facts.os_version = "3.20.0.92";
  return facts;
}

TEST(UpdateStockPlan, UnmasksTheUpdaterWithTheManualSteps) {
  const DeviceFacts facts = older_stock_facts();
  auto plan = compose_update_stock_guidance(facts, {sample_release()});
  ASSERT_TRUE(plan.ok()) << plan.error().joined();
  EXPECT_EQ(plan->kind, OperationKind::UpdateStock);
  expect_steps(plan->steps, {steps::Rebind{facts, {0, false}}, steps::UnmaskUpdater{}});
  // Unlike in restore and uninstall, the slot named here is the running one.
  EXPECT_EQ(plan->confirmation, "update:9b74c9897b:slot-a");
  EXPECT_EQ(plan->summary,
            "Re-enable stock updates on 3.20.0.92. Afterwards, manually check whether the tablet "
            "offers exactly 3.28.0.172. No firmware is installed by this preparation.");
  ASSERT_TRUE(plan->stock_update);
  EXPECT_EQ(plan->stock_update->required_os, "3.28.0.172");
  EXPECT_EQ(plan->stock_update->instructions,
            (std::vector<std::string>{
                "On the tablet, open Settings > General > Software and check for updates.",
                "Install only if the offered version is exactly 3.28.0.172. If another version or "
                "no update is offered, stop and wait for a compatible Android release. This "
                "installer cannot select, reinstall or downgrade stock firmware.",
                "If the exact version is offered, keep the tablet plugged in while installing it. "
                "The stock updater replaces Android in the inactive slot if it is installed there.",
                "After the update, restart and unlock the tablet. Reconnect with this installer to "
                "check that stock 3.28.0.172, its kernel and display driver match before "
                "installing Android again."}));
  auto json = serialize_operation_plan(*plan);
  ASSERT_TRUE(json.ok());
  // The leading comma ties the match to a field that follows another one, with required_os before
  // instructions.
  EXPECT_NE(json->find(",\"stock_update\":{\"required_os\":\"3.28.0.172\",\"instructions\":["),
            std::string::npos);
}

// Two refusals are told apart: no listed release is a step up from the current stock, or the
// tablet's state fails the gate.
TEST(UpdateStockPlan, RefusesWithoutAnUpgradeOrOutsideTheGate) {
  const std::vector<Release> releases = {sample_release()};
  constexpr const char* kNoUpgrade =
      "No compatible stock upgrade can be prepared. Return to Checks; this installer cannot "
      "downgrade or reinstall stock.";
  constexpr const char* kNotReady =
      "The tablet is not ready to prepare a stock update. Return to Checks and follow the listed "
      "steps.";
  struct Case {
    const char* name;
    DeviceFacts facts;
    std::vector<Release> releases;
    const char* text;
  };
  // Starts from facts that do allow an upgrade, so the one changed field is the reason for the
  // refusal. The lambdas passed in capture nothing, which lets them convert to a plain function
  // pointer.
  auto changed = [](void (*change)(DeviceFacts&)) {
    DeviceFacts f = older_stock_facts();
    change(f);
    return f;
  };
  Case cases[] = {
      {"already on the release's stock", clean_paper_pro_facts(), releases, kNoUpgrade},
      {"no release list entries", older_stock_facts(), {}, kNoUpgrade},
      {"newer than every release", changed([](DeviceFacts& f) { f.os_version = "3.30.0.1"; }),
       releases, kNoUpgrade},
      {"Android running", changed([](DeviceFacts& f) { f.android_running = true; }), releases,
       kNotReady},
      {"locked", changed([](DeviceFacts& f) { f.secure_boot_unlocked = false; }), releases,
       kNotReady},
      {"writable root", changed([](DeviceFacts& f) { f.root_read_only = false; }), releases,
       kNotReady},
      {"selector elsewhere", changed([](DeviceFacts& f) { f.selected_slot = Slot::B; }), releases,
       kNotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = compose_update_stock_guidance(c.facts, c.releases);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), c.text);
  }
  // The unchanged base passes the gate, so the kNotReady rows fail through their own change.
  EXPECT_TRUE(stock_update_gate(older_stock_facts()));
}

}  // namespace
}  // namespace vd::core
