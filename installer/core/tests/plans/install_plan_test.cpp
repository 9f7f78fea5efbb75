/*
 * Checks the planner that turns device facts and a release into an ordered list of install steps.
 * Helper functions derive the facts expected at each stage, golden_install writes the whole list
 * out by hand, and the tests compare planned steps with it or with single steps picked by index.
 * The indexes depend on the facts: a plan with stock preparation has 29 steps, one without it has
 * 28, and steps after the tenth then sit one place earlier. The last two tests call the
 * environment and re-check builders directly, so a wrong value there can be told apart from a
 * wrong order in the plan.
 */
#include "plans/install_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_test_support.hpp"
#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

using samples::clean_paper_pro_facts;
using testing::sample_release;

// The release's folder in the home partition. Its last part matches the runtime channel in the
// expected facts, and the app data image and both runtime images are expected below it.
constexpr std::string_view kRoot = "/home/root/.local/share/verdane/android13-ferrari";
const std::string kImage = std::string(kRoot) + "/android-data.ext4";
// Both runtime images, 8 GiB of app data and 3 GiB of headroom.
constexpr std::uint64_t kFullHomeBytes = 562'724'864 + 4'096 + 8'589'934'592 + 3'221'225'472;
// App data already on the tablet takes no new space, so only the images and the headroom remain:
// 12,373,889,024 - 8,589,934,592 = 3,783,954,432 bytes.
constexpr std::uint64_t kHomeBytesWithReusableData = kFullHomeBytes - 8'589'934'592;

// The facts a rebind after composing the sample release onto slot b expects.
DeviceFacts composed_facts(DeviceFacts f) {
  // The facts come in by value, so the caller's copy keeps the state as read. Only the
  // inactive_android_ fields change; the running slot, sizes and reusable app data carry over from
  // the input.
  f.inactive_android_present = true;
  f.inactive_android_os_version = "3.28.0.172";
  // The baseline check in golden_install expects this same version and digest on the cloned stock
  // root, so the facts after composing must agree with what was verified before it.
  f.inactive_android_quill_sha256 = std::string(64, 'a');
  f.inactive_android_runtime_channel = "android13-ferrari";
  f.inactive_android_release_id = "android13-ferrari-3.28.0.172";
  f.inactive_android_stock_slot = Slot::A;
  f.inactive_android_slot = Slot::B;
  f.inactive_android_device_family = "ferrari";
  return f;
}

// The facts a rebind after cloning stock onto slot b expects: no Android there.
DeviceFacts cloned_facts(DeviceFacts f) {
  // Text fields become empty and the two slots become unset, because a Rebind step compares its
  // expected facts as a whole: a single leftover field from the earlier Android would make the
  // expected step differ. Reusable app data is left alone.
  f.inactive_android_present = false;
  f.inactive_android_os_version.clear();
  f.inactive_android_quill_sha256.clear();
  f.inactive_android_runtime_channel.clear();
  f.inactive_android_release_id.clear();
  f.inactive_android_stock_slot.reset();
  f.inactive_android_slot.reset();
  f.inactive_android_device_family.clear();
  return f;
}

// The clean tablet with an earlier Android release on slot b, so that every rebind stage expects
// something else.
DeviceFacts reinstall_facts() {
  // Version, digest and release id differ from those composed_facts writes, while channel, slots
  // and family are the same. The facts as read, after cloning and after composing are therefore
  // three different values, and a re-check planned for the wrong stage fails the comparison.
  DeviceFacts f = clean_paper_pro_facts();
  f.inactive_android_present = true;
  f.inactive_android_os_version = "3.26.0.68";
  f.inactive_android_quill_sha256 = std::string(64, 'c');
  f.inactive_android_runtime_channel = "android13-ferrari";
  f.inactive_android_release_id = "android13-ferrari-3.26.0.68";
  f.inactive_android_stock_slot = Slot::A;
  f.inactive_android_slot = Slot::B;
  f.inactive_android_device_family = "ferrari";
  return f;
}

// The expected device environment, starting from the release's own keys and setting the seven that
// depend on the tablet and the release id. The values are literals, not results of
// compose_device_env, so a mistake in that function cannot also slip into the expectation.
std::map<std::string, std::string> composed_env() {
  auto env = sample_release().device_env;
  env["VD_DEVICE_FAMILY"] = "ferrari";
  env["VD_MMC_DEVICE"] = "/dev/mmcblk0";
  env["VD_ROOT_STATE_SYSFS"] = "/sys/devices/platform/lpgpr/root_part";
  env["VD_STOCK_SLOT"] = "a";
  env["VD_STOCK_KERNEL_RELEASE"] = "6.1.55-imx";
  env["VERDANE_SLOT"] = "b";
  env["VERDANE_RELEASE_ID"] = "android13-ferrari-3.28.0.172";
  return env;
}

// The whole install of the sample release from slot a onto slot b, with stock preparation, as
// written out by hand.
std::vector<Step> golden_install(const DeviceFacts& facts) {
  // Both are derived from the facts passed in, so a caller may change an unrelated field, such as
  // auto_update_enabled, and still get matching re-checks at the later stages.
  const DeviceFacts cloned = cloned_facts(facts);
  const DeviceFacts composed = composed_facts(facts);
  // Partition 2 holds slot a and partition 3 holds slot b. Steps that carry both a slot and a
  // partition must keep this pairing; the slot b test below checks it the other way round.
  const std::string p2 = "/dev/mmcblk0p2";
  const std::string p3 = "/dev/mmcblk0p3";
  const std::string url = "https://downloads.example.org/stable/";
  // One digest per artifact, numbered in download order. As no two are alike, a step that picks up
  // the digest of a neighbouring artifact does not compare equal.
  const std::string a1(64, '1'), a2(64, '2'), a3(64, '3'), a4(64, '4'), a5(64, '5');
  // Used twice in the list: once right after the clone is verified and again after the filesystem
  // has been normalized, with the same expected values, since normalizing must not alter the stock
  // baseline.
  const steps::VerifyInactiveRoot baseline{
      Slot::B, p3, "3.28.0.172", "6.1.55-imx", std::string(64, 'a'), "boot writers", a2};
  // Guards the input: if the facts already equalled a later stage, the list could not tell the
  // re-checks apart. These are EXPECT and not ASSERT because a fatal assertion may only be used in
  // a function returning void.
  EXPECT_NE(cloned, facts);
  EXPECT_NE(composed, facts);
  const std::vector<std::string> units = {"verdane-container.service", "vd-inkd.service"};
  const std::vector<std::string> paths = {"usr/sbin/vd-slotctl", "usr/lib/libjpeg.so.62"};
  const std::vector<std::string> masks = {"mdm-software-force-restart.service"};
  // The seven re-checks mark the stages. The first three ask for home space with stock not yet
  // prepared; from the fourth on it is {0, true}, as the downloads and backup are behind. The
  // fourth still expects the facts as read, the next two expect the clone without Android, and the
  // last expects the new release, just before the boot target changes.
  return {
      steps::Rebind{facts, {kFullHomeBytes, false}},
      steps::SettleExistingAndroidStorage{kImage, 8'589'934'592, false},
      steps::Download{"host payload", url + "host-payload.tar", a1, 1000, {}},
      steps::Download{"boot writers", url + "boot-writers.tar", a2, 2000, {}},
      steps::Download{"container base", url + "rootfs.img", a3, 562'724'864, {}},
      steps::Download{"device overlay", url + "overlay.img", a4, 4096, {}},
      steps::Download{"slot tool", url + "vd-slotctl", a5, 3000, {}},
      steps::Rebind{facts, {kFullHomeBytes, false}},
      steps::BackupSlot{Slot::B, p3, 4'000'000'000},
      steps::Rebind{facts, {kFullHomeBytes, false}},
      steps::PrepareStock{"/dev/mmcblk0", Slot::A},
      steps::Rebind{facts, {0, true}},
      steps::CloneStockRoot{Slot::A, Slot::B, p2, p3, 4'000'000'000},
      steps::VerifyClonedRoot{Slot::A, Slot::B, p2, p3, 4'000'000'000},
      baseline,
      steps::Rebind{cloned, {0, true}},
      steps::NormalizeInactiveFilesystem{Slot::B, p3},
      steps::VerifyInactiveFilesystem{Slot::B, p3},
      baseline,
      steps::InstallRuntimeAsset{"container base", std::string(kRoot) + "/redroid-rootfs.squashfs",
                                 a3},
      steps::InstallRuntimeAsset{"device overlay", std::string(kRoot) + "/verdane-overlay.squashfs",
                                 a4},
      steps::CreateAndroidStorage{kImage, 8'589'934'592, "VERDANE_DATA"},
      steps::StageSlotTool{"slot tool", "/tmp/vd-slotctl", a5},
      steps::Rebind{cloned, {0, true}},
      steps::ComposeAndroidRoot{Slot::B, p3, "host payload", a1, "boot writers", a2, composed_env(),
                                units, masks},
      steps::VerifyComposedRoot{Slot::B, p3, "host payload", a1, units, paths, masks},
      steps::Rebind{composed, {0, true}},
      steps::BootAndroid{"ferrari", "/dev/mmcblk0", Slot::A, Slot::B, a5, 240},
      steps::ConfirmAndroidHealthy{Slot::B, 300},
  };
}

// Compares two step lists place by place. A fatal size mismatch returns from this helper only, so
// the calling test goes on with its remaining checks.
void expect_steps(const std::vector<Step>& actual, const std::vector<Step>& expected) {
  // The size must match before the loop, which indexes both lists up to the expected length.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The trace counts from one, while the tests index from zero: a failure at "step 11" is
    // steps[10].
    SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + expected[i].title());
    // The kind names are compared first so that a missing or moved step shows up as two readable
    // names. The full comparison after it then covers the fields.
    EXPECT_EQ(step_kind_name(actual[i].kind()), step_kind_name(expected[i].kind()));
    EXPECT_TRUE(actual[i] == expected[i]);
  }
}

// The summary when app data is kept. The replacement test cuts it at the first "Android app data"
// and puts another ending there, so that phrase must not appear earlier in the text.
const std::string kKeptSummary =
    "Build Android 13 for the tablet on inactive slot b from a fully verified clone of the running "
    "stock 3.28.0.172 root, after preserving the original inactive root in the user-selected "
    "verified backup folder. Android becomes the persistent boot target and stock remains intact "
    "on slot a as the automatic failure fallback. Android app data left by an earlier "
    "installation is checked, repaired if needed, and kept.";

// Automatic updates being on is the one change to the reinstall facts, and it is enough to bring
// in the PrepareStock step and so the full list of 29.
TEST(InstallPlan, TwentyNineStepsWithStockPreparation) {
  DeviceFacts facts = reinstall_facts();
  facts.auto_update_enabled = true;
  const OperationPlan plan = compose_install_plan(facts, sample_release(), false);
  EXPECT_EQ(plan.kind, OperationKind::Install);
  expect_steps(plan.steps, golden_install(facts));
  // The middle part is the first ten characters of the tablet's serial hash, and the slot is the
  // one written to, not the one running.
  EXPECT_EQ(plan.confirmation, "install:9b74c9897b:slot-b");
  EXPECT_EQ(plan.summary, kKeptSummary);
  EXPECT_FALSE(plan.stock_update);
  // The titles the user reviews, in order, for the steps whose title carries a value.
  EXPECT_EQ(plan.steps[8].title(), "Back up inactive stock slot b");
  EXPECT_EQ(plan.steps[12].title(), "Clone stock slot a to inactive slot b");
  EXPECT_EQ(plan.steps[27].title(), "Make Android slot b the default and boot it");
  EXPECT_TRUE(serialize_operation_plan(plan).ok());
}

TEST(InstallPlan, GuardsInPlaceLeaveOutStockPreparationAndAnyMissingGuardPutsItAtEleven) {
  const DeviceFacts clean = reinstall_facts();
  std::vector<Step> without = golden_install(clean);
  // Only PrepareStock goes; the re-check behind it stays. Two re-checks then stand next to each
  // other, the first asking for home space with false and the second being {0, true}.
  without.erase(without.begin() + 10);
  const OperationPlan guarded = compose_install_plan(clean, sample_release(), false);
  expect_steps(guarded.steps, without);
  EXPECT_FALSE(stock_preparation_needed(clean));

  // Each case changes a copy of facts that need no preparation, so the result comes from that
  // change alone. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* name;
    void (*change)(DeviceFacts&);
    bool needed;
  } cases[] = {
      {"staged update", [](DeviceFacts& f) { f.swu_status = 1; }, true},
      {"applied update", [](DeviceFacts& f) { f.swu_applied = 1; }, true},
      {"automatic updates", [](DeviceFacts& f) { f.auto_update_enabled = true; }, true},
      {"Xovi autostart", [](DeviceFacts& f) { f.xovi_autostart_present = true; }, true},
      {"Xovi autostart behind its kill switch",
       [](DeviceFacts& f) {
         f.xovi_autostart_present = true;
         f.xovi_kill_switch = true;
       },
       false},
      {"kill switch alone", [](DeviceFacts& f) { f.xovi_kill_switch = true; }, false},
      {"updater not masked", [](DeviceFacts& f) { f.updater_runtime_masked = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case; otherwise a guard broken in one row would still be broken in the
    // next and hide its result.
    DeviceFacts facts = clean;
    c.change(facts);
    EXPECT_EQ(stock_preparation_needed(facts), c.needed);
    const OperationPlan plan = compose_install_plan(facts, sample_release(), false);
    // Fatal, because the checks below index the list. The difference between the two sizes is the
    // PrepareStock step.
    ASSERT_EQ(plan.steps.size(), c.needed ? 29u : 28u);
    if (c.needed) {
      EXPECT_TRUE(plan.steps[10] == Step(steps::PrepareStock{"/dev/mmcblk0", Slot::A}));
      // The re-check after preparation still expects the facts as first read, including the
      // setting that called for preparation; only its requirements change.
      EXPECT_TRUE(plan.steps[11] == Step(steps::Rebind{facts, {0, true}}));
    } else {
      // Without preparation the re-check moves up into this place. Checking the kind is enough
      // here, since the full list without PrepareStock was compared above.
      EXPECT_EQ(plan.steps[10].kind(), StepKind::Rebind);
    }
  }
}

TEST(InstallPlan, ReplacingAppDataDeletesItFirstAndStopsCountingItAsReusable) {
  DeviceFacts facts = clean_paper_pro_facts();
  // Channel and size both match the sample release, which is what makes the data count as reusable
  // and lowers the home space asked for.
  facts.reusable_android_data_channel = "android13-ferrari";
  facts.reusable_android_data_bytes = 8'589'934'592;
  DeviceFacts without_data = facts;
  without_data.reusable_android_data_channel.clear();
  without_data.reusable_android_data_bytes = 0;

  const OperationPlan kept = compose_install_plan(facts, sample_release(), false);
  ASSERT_EQ(kept.steps.size(), 28u);
  // Keeping the data asks for 3,783,954,432 bytes, both before the downloads and after them,
  // instead of 12,373,889,024.
  EXPECT_TRUE(kept.steps[0] == Step(steps::Rebind{facts, {kHomeBytesWithReusableData, false}}));
  EXPECT_TRUE(kept.steps[7] == Step(steps::Rebind{facts, {kHomeBytesWithReusableData, false}}));
  EXPECT_TRUE(kept.steps[1] ==
              Step(steps::SettleExistingAndroidStorage{kImage, 8'589'934'592, false}));
  EXPECT_EQ(kept.steps[1].title(), "Check existing Android app data");
  EXPECT_EQ(kept.confirmation, "install:9b74c9897b:slot-b");

  const OperationPlan replaced = compose_install_plan(facts, sample_release(), true);
  ASSERT_EQ(replaced.steps.size(), 28u);
  // The first re-check expects the tablet as read, the later ones without the deleted data.
  EXPECT_TRUE(replaced.steps[0] == Step(steps::Rebind{facts, {kFullHomeBytes, false}}));
  EXPECT_TRUE(replaced.steps[1] ==
              Step(steps::SettleExistingAndroidStorage{kImage, 8'589'934'592, true}));
  EXPECT_EQ(replaced.steps[1].title(), "Remove existing Android app data");
  // Step 2 has deleted the data by now, so the expected facts no longer list it. The space asked
  // for is the full amount, since the new image has to be created from nothing.
  EXPECT_TRUE(replaced.steps[7] == Step(steps::Rebind{without_data, {kFullHomeBytes, false}}));
  EXPECT_TRUE(replaced.steps[9] == Step(steps::Rebind{without_data, {kFullHomeBytes, false}}));
  EXPECT_TRUE(replaced.steps[10] == Step(steps::Rebind{without_data, {0, true}}));
  // The missing data must carry through to the last stage too: the expected facts combine the new
  // release on slot b with no reusable data.
  EXPECT_TRUE(replaced.steps[25] == Step(steps::Rebind{composed_facts(without_data), {0, true}}));
  // A different prefix keeps a confirmation given for an install that keeps the data from matching
  // one that deletes it.
  EXPECT_EQ(replaced.confirmation, "install-delete-app-data:9b74c9897b:slot-b");
  // Everything before the last sentence is shared by both summaries; only the part on app data
  // differs.
  EXPECT_EQ(replaced.summary,
            kKeptSummary.substr(0, kKeptSummary.find("Android app data")) +
                "Android app data left by an earlier installation is permanently deleted first.");

  // Data of another channel is not the data being deleted: it stays in every re-check.
  DeviceFacts other = facts;
  other.reusable_android_data_channel = "android13-chiappa";
  const OperationPlan other_plan = compose_install_plan(other, sample_release(), true);
  EXPECT_TRUE(other_plan.steps[7] == Step(steps::Rebind{other, {kFullHomeBytes, false}}));
}

// The mirror image of the usual direction. Slots, partitions, sizes, environment and confirmation
// all have to swap together, which a planner with slot b fixed as the target would fail.
TEST(InstallPlan, RunningFromSlotBTargetsSlotA) {
  DeviceFacts facts = clean_paper_pro_facts();
  facts.running_slot = Slot::B;
  facts.selected_slot = Slot::B;
  // The root source has to agree with the running slot, here partition 3 for slot b.
  facts.root_source = "/dev/mmcblk0p3";
  facts.root_b_bytes = 4'100'000'000;  // the clone copies the running root's size
  const OperationPlan plan = compose_install_plan(facts, sample_release(), false);
  ASSERT_EQ(plan.steps.size(), 28u);
  // The backup takes the size of the slot being overwritten, 4,000,000,000 bytes, while the clone
  // below takes the 4,100,000,000 of the running root. The two sizes differ so that a swap is
  // noticed.
  EXPECT_TRUE(plan.steps[8] == Step(steps::BackupSlot{Slot::A, "/dev/mmcblk0p2", 4'000'000'000}));
  EXPECT_TRUE(plan.steps[11] == Step(steps::CloneStockRoot{Slot::B, Slot::A, "/dev/mmcblk0p3",
                                                           "/dev/mmcblk0p2", 4'100'000'000}));
  EXPECT_TRUE(plan.steps[12] == Step(steps::VerifyClonedRoot{Slot::B, Slot::A, "/dev/mmcblk0p3",
                                                             "/dev/mmcblk0p2", 4'100'000'000}));
  // Without stock preparation the compose step is at index 23 and not 24. The typed access gives a
  // pointer, so it is checked before its fields are read.
  const auto* compose = plan.steps[23].as<steps::ComposeAndroidRoot>();
  ASSERT_TRUE(compose);
  EXPECT_EQ(compose->partition, "/dev/mmcblk0p2");
  EXPECT_EQ(compose->device_env.at("VD_STOCK_SLOT"), "b");
  EXPECT_EQ(compose->device_env.at("VERDANE_SLOT"), "a");
  const auto* expected = plan.steps[25].as<steps::Rebind>();
  ASSERT_TRUE(expected);
  // After composing, the record on slot a must name slot b as its stock slot, the reverse of what
  // composed_facts writes.
  EXPECT_EQ(expected->expected.inactive_android_stock_slot, Slot::B);
  EXPECT_EQ(expected->expected.inactive_android_slot, Slot::A);
  EXPECT_TRUE(plan.steps[26] == Step(steps::BootAndroid{"ferrari", "/dev/mmcblk0", Slot::B, Slot::A,
                                                        std::string(64, '5'), 240}));
  EXPECT_TRUE(plan.steps[27] == Step(steps::ConfirmAndroidHealthy{Slot::A, 300}));
  EXPECT_EQ(plan.confirmation, "install:9b74c9897b:slot-a");
  EXPECT_NE(plan.summary.find("on inactive slot a from"), std::string::npos);
  EXPECT_NE(plan.summary.find("intact on slot b as"), std::string::npos);
}

TEST(InstallPlan, LocalArtifactsAreCheckedInsteadOfDownloaded) {
  Release release = sample_release();
  // A local path changes the step's title and path but not its kind or place: it is still a
  // Download at index 3, and the other artifacts are still fetched.
  release.boot_writers.local_path = "/cache/boot-writers.tar";
  const OperationPlan plan = compose_install_plan(clean_paper_pro_facts(), release, false);
  const auto* writers = plan.steps[3].as<steps::Download>();
  ASSERT_TRUE(writers);
  EXPECT_EQ(writers->local_path, std::filesystem::path("/cache/boot-writers.tar"));
  EXPECT_EQ(plan.steps[3].title(), "Check boot writers");
  EXPECT_EQ(plan.steps[2].title(), "Download host payload");
}

TEST(DeviceEnv, TheTabletsKeysReplaceTheReleasesAndAllComeOutInByteOrder) {
  Release release = sample_release();
  // Three keys the tablet decides are given wrong values first, so the checks below show that they
  // are overwritten and not just filled in when missing. The fourth key is one the planner does
  // not know and must pass through.
  release.device_env["VD_STOCK_SLOT"] = "b";
  release.device_env["VERDANE_RELEASE_ID"] = "something-else";
  release.device_env["VD_DEVICE_FAMILY"] = "chiappa";
  release.device_env["aaa_lower"] = "kept";
  DeviceFacts facts = clean_paper_pro_facts();
  // A folder and kernel release unlike the sample's show that both are taken from the facts. The
  // sysfs path is the folder with "/root_part" added.
  facts.lpgpr_dir = "/sys/firmware/lpgpr";
  facts.kernel_release = "6.1.99-other";
  const auto env = compose_device_env(facts, release, Slot::B);
  EXPECT_EQ(env.at("VD_DEVICE_FAMILY"), "ferrari");
  EXPECT_EQ(env.at("VD_MMC_DEVICE"), "/dev/mmcblk0");
  EXPECT_EQ(env.at("VD_ROOT_STATE_SYSFS"), "/sys/firmware/lpgpr/root_part");
  EXPECT_EQ(env.at("VD_STOCK_SLOT"), "a");
  EXPECT_EQ(env.at("VD_STOCK_KERNEL_RELEASE"), "6.1.99-other");
  EXPECT_EQ(env.at("VERDANE_SLOT"), "b");
  EXPECT_EQ(env.at("VERDANE_RELEASE_ID"), "android13-ferrari-3.28.0.172");
  EXPECT_EQ(env.at("VERDANE_DPI"), "229");
  EXPECT_EQ(env.at("aaa_lower"), "kept");
  EXPECT_EQ(env.size(), release.device_env.size() + 4);  // three of the seven were there already
  // Upper-case keys before lower-case ones, as the step's JSON writes them.
  std::vector<std::string> keys;
  for (const auto& entry : env) keys.push_back(entry.first);
  // Byte order puts "VD_" before "VERDANE_" because D comes before E, and lower-case letters come
  // after all upper-case ones.
  EXPECT_EQ(keys.front(), "VD_DEVICE_FAMILY");
  EXPECT_EQ(keys.back(), "aaa_lower");
  // The plan must carry the same environment as the direct call. These facts need no preparation
  // and run from slot a, so compose is at index 23 and its target is slot b, as passed above.
  const OperationPlan plan = compose_install_plan(facts, release, false);
  const auto* compose = plan.steps[23].as<steps::ComposeAndroidRoot>();
  ASSERT_TRUE(compose);
  EXPECT_EQ(compose->device_env, env);
}

// Calls the builder for one stage at a time, on a tablet that already has Android on slot b. The
// facts passed in stay the same; the stage decides which inactive-slot fields are replaced, and
// the flag decides the requirements.
TEST(RebindSteps, EachStageExpectsWhatTheInactiveSlotThenHolds) {
  const DeviceFacts facts = samples::chiappa_with_android_facts();  // Android on slot b
  Release release = testing::sample_release("android13-chiappa-3.28.0.172", "chiappa");

  // The sample's reusable data belongs to channel "stable", not to this release's
  // "android13-chiappa", so the full home space is asked for.
  EXPECT_TRUE(rebind_step_for_stage(facts, release, false, RebindStage::Unchanged) ==
              Step(steps::Rebind{facts, {kFullHomeBytes, false}}));

  DeviceFacts clone = facts;
  clone.inactive_android_present = false;
  clone.inactive_android_os_version.clear();
  clone.inactive_android_quill_sha256.clear();
  clone.inactive_android_runtime_channel.clear();
  clone.inactive_android_release_id.clear();
  clone.inactive_android_stock_slot.reset();
  clone.inactive_android_slot.reset();
  clone.inactive_android_device_family.clear();
  const Step fresh = rebind_step_for_stage(facts, release, true, RebindStage::FreshStockClone);
  EXPECT_TRUE(fresh == Step(steps::Rebind{clone, {0, true}}));
  // The reusable app data lives in the home folder, not on the slot: it stays expected.
  EXPECT_EQ(fresh.as<steps::Rebind>()->expected.reusable_android_data_channel, "stable");

  // The present flag and both slot fields are not set here, because the Android already on slot b
  // gives them the values the new release would.
  DeviceFacts composed = facts;
  composed.inactive_android_os_version = "3.28.0.172";
  composed.inactive_android_quill_sha256 = std::string(64, 'a');
  composed.inactive_android_runtime_channel = "android13-chiappa";
  composed.inactive_android_release_id = "android13-chiappa-3.28.0.172";
  composed.inactive_android_device_family = "chiappa";
  EXPECT_TRUE(rebind_step_for_stage(facts, release, true, RebindStage::ThisRelease) ==
              Step(steps::Rebind{composed, {0, true}}));

  // Reusable data of the release's channel and size is not counted again.
  DeviceFacts reusable = facts;
  reusable.reusable_android_data_channel = "android13-chiappa";
  reusable.reusable_android_data_bytes = release.data_bytes;
  EXPECT_EQ(rebind_step_for_stage(reusable, release, false, RebindStage::Unchanged)
                .as<steps::Rebind>()
                ->requirements.required_home_bytes,
            kHomeBytesWithReusableData);

  // This variant takes no release, so it asks for no home space in either case; the flag only sets
  // whether stock must be prepared.
  EXPECT_TRUE(rebind_step(facts, true) == Step(steps::Rebind{facts, {0, true}}));
  EXPECT_TRUE(rebind_step(facts, false) == Step(steps::Rebind{facts, {0, false}}));
}

}  // namespace
}  // namespace vd::core
