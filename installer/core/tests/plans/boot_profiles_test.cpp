// The offline boot-profile document's rules, the profile lookup, the boot gates and the boot plan.

#include "plans/boot_profiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "catalog/catalog_test_support.hpp"
#include "facts/fact_samples.hpp"
#include "plans/install_plan.hpp"

namespace vd::core {
namespace {

using samples::clean_paper_pro_facts;
using testing::sample_release;

// The slot-tool line of sample_release, whose slot-tool digest is 64 '5's.
const std::string kSlotToolLine = std::string(64, '5') + "  usr/sbin/vd-slotctl";

// Builds a profile that meets the loader's rules for the release it is given. The release is taken
// by value and moved in, so the caller's copy is untouched.
BootProfile sample_profile(Release release = sample_release()) {
  BootProfile p;
  p.release = std::move(release);
  // Manifest lines are a digest, two spaces and a path. The slot-tool line has to carry the same
  // digest as the release, or the loader calls the profile incomplete; the runc line is only there
  // as a neighbour.
  p.payload_manifest = std::string(64, 'c') + "  usr/bin/runc\n" + kSlotToolLine + "\n";
  // Each line gives the mode, d or f for a directory or file, and the path. The loader tests only
  // need this text to be more than white space.
  p.payload_permissions = "755 d .\n755 d usr\n755 f usr/bin/runc\n755 f usr/sbin/vd-slotctl\n";
  p.source_catalog_sha256 = std::string(64, 'd');
  return p;
}

// Goes through the real writer and parses the result back, so tests can alter one key of a
// document known to be good. Profile 0 is the ferrari release and profile 1 the chiappa one; their
// ids differ because a repeated release id is refused.
json::Ordered sample_document() {
  return json::Ordered::parse(write_boot_profiles(
      {kBootProfilesSchema,
       {sample_profile(),
        sample_profile(sample_release("android13-chiappa-3.28.0.172", "chiappa"))}}));
}

// A tablet running stock from slot a with the sample release installed on slot b.
DeviceFacts installed_facts(const Release& release = sample_release()) {
  // Starts from facts that pass the preflight gates and adds the installation. The recorded values
  // are copied from the release, so the two match until a test changes one side.
  DeviceFacts f = clean_paper_pro_facts();
  f.inactive_android_present = true;
  f.inactive_android_os_version = release.requires_base_os;
  f.inactive_android_quill_sha256 = release.requires_quill_sha256;
  f.inactive_android_runtime_channel = release.runtime_channel;
  f.inactive_android_release_id = release.id;
  // Has to equal the running slot of the base facts, with the Android slot on the other side, or
  // the A/B mapping gate refuses.
  f.inactive_android_stock_slot = Slot::A;
  f.inactive_android_slot = Slot::B;
  f.inactive_android_device_family = release.device;
  return f;
}

TEST(LoadBootProfiles, WrittenDocumentReadsBackWithEveryProfile) {
  const std::string text = json::pretty(sample_document());
  // Checks key order as well as layout: schema comes before profiles, which holds only because the
  // JSON type keeps insertion order.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"schema\": 1,\n  \"profiles\": [\n    {\n"));
  auto loaded = load_boot_profiles(text);
  ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
  // Asserted before the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(loaded->size(), 2u);
  // Comparing the whole profile shows that writing and reading lose no field, the manifest's
  // newlines included.
  EXPECT_EQ((*loaded)[0], sample_profile());
  EXPECT_EQ((*loaded)[1].release.device, "chiappa");
}

// Each row breaks one thing in a fresh copy of the good document. The faults are spread over both
// profiles, so a loader that checked only the first or only the last would fail.
TEST(LoadBootProfiles, EachBrokenRuleIsRefusedWithItsText) {
  const std::string incomplete(kIncompleteBootProfileText);
  struct Case {
    const char* name;
    // Edits the parsed document in place, before it is turned back into text for the loader.
    std::function<void(json::Ordered&)> change;
    std::string text;  // the whole text, or its start when `prefix`
    // Set for errors from reading the JSON structure, where only the start of the message is
    // pinned and whatever follows it is ignored.
    bool prefix = false;
  } cases[] = {
      {"schema 2", [](json::Ordered& d) { d["schema"] = 2; },
       std::string(kUnsupportedBootProfileSchemaText)},
      {"schema 0", [](json::Ordered& d) { d["schema"] = 0; },
       std::string(kUnsupportedBootProfileSchemaText)},
      {"a schema that is no number", [](json::Ordered& d) { d["schema"] = "1"; },
       "invalid type: string \"1\", expected u32", true},
      {"an unknown key in the document", [](json::Ordered& d) { d["generated_by"] = "x"; },
       "unknown field `generated_by`, expected `schema` or `profiles`", true},
      {"an unknown key in a profile", [](json::Ordered& d) { d["profiles"][1]["signed"] = true; },
       "unknown field `signed`, expected one of `release`, `payload_manifest`, "
       "`payload_permissions`, `source_catalog_sha256`",
       true},
      {"no profiles key", [](json::Ordered& d) { d.erase("profiles"); }, "missing field `profiles`",
       true},
      {"a profile without its source digest",
       [](json::Ordered& d) { d["profiles"][0].erase("source_catalog_sha256"); },
       "missing field `source_catalog_sha256`", true},
      {"a profile that is no record", [](json::Ordered& d) { d["profiles"][0] = "profile"; },
       "invalid type: string \"profile\", expected struct BootProfile", true},
      {"a document that is no record", [](json::Ordered& d) { d = "profiles"; },
       "invalid type: string \"profiles\", expected struct BootProfiles", true},
      {"no slot-tool line",
       [](json::Ordered& d) {
         // The manifest is still well formed and not empty, so the refusal can only come from the
         // absent slot-tool line.
         d["profiles"][1]["payload_manifest"] = std::string(64, 'c') + "  usr/bin/runc\n";
       },
       incomplete},
      {"the slot-tool line of another digest",
       [](json::Ordered& d) {
         // The path is right, but the release names a digest of 5s. Finding the tool's path is not
         // enough; the digest must agree with the release.
         d["profiles"][0]["payload_manifest"] = std::string(64, '6') + "  usr/sbin/vd-slotctl\n";
       },
       incomplete},
      {"the slot tool under another path",
       [](json::Ordered& d) {
         // The reverse case: the right digest under usr/bin where usr/sbin is required.
         d["profiles"][0]["payload_manifest"] = std::string(64, '5') + "  usr/bin/vd-slotctl\n";
       },
       incomplete},
      {"the slot-tool line with one space",
       [](json::Ordered& d) {
         // One space where the format has two. The line is compared as exact text, not split into
         // digest and path.
         d["profiles"][0]["payload_manifest"] = std::string(64, '5') + " usr/sbin/vd-slotctl\n";
       },
       incomplete},
      {"the slot-tool line inside a longer one",
       [](json::Ordered& d) {
         // The good line appears here in full, with a 0 before it and .old after it. A plain
         // substring search would accept this, so the comparison has to be made line by line.
         d["profiles"][0]["payload_manifest"] = "0" + kSlotToolLine + ".old\n";
       },
       incomplete},
      {"empty permissions", [](json::Ordered& d) { d["profiles"][1]["payload_permissions"] = ""; },
       incomplete},
      {"permissions of white space only",
       [](json::Ordered& d) { d["profiles"][0]["payload_permissions"] = " \n\t\n"; }, incomplete},
      {"a source digest of 63 digits",
       [](json::Ordered& d) { d["profiles"][1]["source_catalog_sha256"] = std::string(63, 'd'); },
       incomplete},
      {"a source digest of 65 digits",
       [](json::Ordered& d) { d["profiles"][0]["source_catalog_sha256"] = std::string(65, 'd'); },
       incomplete},
      {"a source digest with a letter beyond f",
       [](json::Ordered& d) {
         // The length is still 64, so this row reaches the check on the characters and not the one
         // on length.
         d["profiles"][0]["source_catalog_sha256"] = std::string(63, 'd') + "g";
       },
       incomplete},
      {"a release naming a local file",
       [](json::Ordered& d) {
         // The message speaks of the release index because the releases inside profiles are held
         // to the same rules as a published index.
         d["profiles"][1]["release"]["host_payload"]["local_path"] = "/tmp/host-payload.tar";
       },
       "release index is malformed: android13-chiappa-3.28.0.172.host_payload names a file on "
       "this computer; a published index may not"},
      {"a release without corresponding source",
       [](json::Ordered& d) { d["profiles"][0]["release"].erase("corresponding_source"); },
       "release index is malformed: android13-ferrari-3.28.0.172 does not offer corresponding "
       "source"},
      {"two profiles of one release",
       [](json::Ordered& d) {
         // Each profile is fine by itself; the clash shows only when the releases of all profiles
         // are checked together.
         d["profiles"][1]["release"]["id"] = d["profiles"][0]["release"]["id"];
       },
       "release index is malformed: release id 'android13-ferrari-3.28.0.172' is unsafe or "
       "duplicated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so one row's damage cannot carry over into the next.
    json::Ordered document = sample_document();
    c.change(document);
    auto loaded = load_boot_profiles(json::pretty(document));
    // Nothing may be returned for a partly good document: one bad profile refuses the whole of it.
    ASSERT_FALSE(loaded.ok());
    if (c.prefix) {
      EXPECT_THAT(loaded.error().joined(), ::testing::StartsWith(c.text));
    } else {
      EXPECT_EQ(loaded.error().joined(), c.text);
    }
  }
}

TEST(LoadBootProfiles, RepeatedKeysAreRefused) {
  // Written as raw text because a parsed JSON object cannot hold the same key twice, so
  // sample_document could not express this case.
  auto loaded = load_boot_profiles(R"({"schema": 1, "schema": 1, "profiles": []})");
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().joined(), ::testing::StartsWith("duplicate field `schema`"));
}

TEST(LoadBootProfiles, LenientFormsThatTheRulesAllow) {
  // A slot-tool line ending in a carriage return, an upper-case source digest.
  json::Ordered document = sample_document();
  // The exact line match must ignore the carriage return before the newline. This manifest also
  // has no other line, so the slot-tool line alone is enough.
  document["profiles"][0]["payload_manifest"] = kSlotToolLine + "\r\n";
  // The digest check accepts hexadecimal digits in either case, and this one is still 64 long.
  document["profiles"][1]["source_catalog_sha256"] = std::string(64, 'D');
  auto loaded = load_boot_profiles(json::pretty(document));
  EXPECT_TRUE(loaded.ok()) << loaded.error().joined();
  // The release index reader refuses an empty release list; a document without profiles has
  // nothing to re-check and simply offers no profile.
  auto empty = load_boot_profiles("{\"schema\": 1, \"profiles\": []}");
  ASSERT_TRUE(empty.ok()) << empty.error().joined();
  EXPECT_TRUE(empty->empty());
}

// Both profiles have the same release id and differ only in family. The wrong family comes first,
// so a lookup by id alone would return the chiappa profile.
TEST(FindBootProfile, MatchesTheInstalledReleaseOfThisFamilyOnly) {
  const std::vector<BootProfile> profiles = {
      sample_profile(sample_release("android13-shared", "chiappa")),
      sample_profile(sample_release("android13-shared", "ferrari")),
  };
  DeviceFacts facts = installed_facts(profiles[1].release);
  // Compares addresses: the result points into the caller's vector and is valid only while that
  // vector lives and is not resized.
  EXPECT_EQ(find_boot_profile(profiles, facts), &profiles[1]);
  // Only the case of the first letter changes, and the id must no longer match.
  facts.inactive_android_release_id = "Android13-shared";
  EXPECT_EQ(find_boot_profile(profiles, facts), nullptr);
  // An empty recorded id finds nothing; it does not act as a wildcard.
  facts.inactive_android_release_id = "";
  EXPECT_EQ(find_boot_profile(profiles, facts), nullptr);
  // Restores facts that match, so the model set next is the only reason for the lookup to fail.
  facts = installed_facts(profiles[1].release);
  // The recorded family of the installation still says ferrari. The lookup must therefore go by
  // the tablet's own model, and a model of neither family gets no profile.
  facts.model = "reMarkable 2.0";
  EXPECT_EQ(find_boot_profile(profiles, facts), nullptr);
}

TEST(BootReadinessGates, EachGateRefusesWithItsMessage) {
  // Three facts share this message: a writable root, a root device that is not the running slot's,
  // and a mounted inactive root. Slot a is /dev/mmcblk0p2, so p3 is refused while running from a.
  // The running root's own mount flag has no effect.
  const char* kClean =
      "booting Android requires a clean read-only stock boot with the inactive root unmounted";
  // Both roots must have the same size, from 3,500,000,000 to 4,500,000,000 bytes inclusive. Sizes
  // of 4,000,000,000 and 4,000,000,001 are each in range but are refused for being unequal.
  const char* kLayout = "the A/B root layout is not the verified reMarkable layout";
  // Only the running slot's error count matters: one error on a is refused, while two on the
  // Android slot b pass. The boot flow must also be regular.
  const char* kHealthy = "the running stock boot is not acknowledged healthy and regular";
  // A staged update, status 1, passes because it can still be cancelled. Status 2 is refused, and
  // so is an applied update even at status 0.
  const char* kUpdater = "the stock updater is in a state the installer cannot safely cancel";
  // The limit includes 50, and charging lifts it: 49 while charging passes, 49 on battery does
  // not.
  const char* kBattery = "battery must be at least 50% or charging";
  // Needs Android on the inactive slot and both recorded slots, with the stock one equal to the
  // running slot. A missing slot record is refused just like a wrong one.
  const char* kMapping =
      "the inactive slot is not a complete Android host installed for this A/B mapping";
  // Compares the recorded pins, channel and id with the release. An empty recorded family is let
  // through, while a different one is refused.
  const char* kMismatch =
      "the signed release does not match the Android installation on the inactive slot";
  struct Case {
    const char* name;
    std::function<void(DeviceFacts&)> change;
    // No value means that every gate passes.
    std::optional<std::string> refusal;
  } cases[] = {
      {"clean", [](DeviceFacts&) {}, std::nullopt},
      {"Android running, locked too",
       [](DeviceFacts& f) {
         // Breaks two gates at once to fix their order: the message about running Android must win
         // over the one about developer mode.
         f.android_running = true;
         f.secure_boot_unlocked = false;
       },
       "Android is already running"},
      {"locked", [](DeviceFacts& f) { f.secure_boot_unlocked = false; },
       "developer mode is not enabled"},
      {"writable root", [](DeviceFacts& f) { f.root_read_only = false; }, kClean},
      {"root from the other slot", [](DeviceFacts& f) { f.root_source = "/dev/mmcblk0p3"; },
       kClean},
      {"inactive root mounted", [](DeviceFacts& f) { f.root_b_mounted = true; }, kClean},
      {"running root's own mount flag", [](DeviceFacts& f) { f.root_a_mounted = true; },
       std::nullopt},
      {"selector on the Android slot", [](DeviceFacts& f) { f.selected_slot = Slot::B; },
       "the boot selector does not match the running stock slot"},
      {"roots at the lower bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 3'500'000'000; }, std::nullopt},
      {"roots at the upper bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 4'500'000'000; }, std::nullopt},
      {"roots past the upper bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 4'500'000'001; }, kLayout},
      {"roots below the lower bound",
       [](DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 3'499'999'999; }, kLayout},
      {"unequal roots", [](DeviceFacts& f) { f.root_b_bytes = 4'000'000'001; }, kLayout},
      {"boot errors on the running slot", [](DeviceFacts& f) { f.root_a_errors = 1; }, kHealthy},
      {"boot errors on the Android slot", [](DeviceFacts& f) { f.root_b_errors = 2; },
       std::nullopt},
      {"an unusual boot flow", [](DeviceFacts& f) { f.boot_flow = "recovery"; }, kHealthy},
      {"a staged update", [](DeviceFacts& f) { f.swu_status = 1; }, std::nullopt},
      {"update status 2", [](DeviceFacts& f) { f.swu_status = 2; }, kUpdater},
      {"an applied update", [](DeviceFacts& f) { f.swu_applied = 1; }, kUpdater},
      {"battery 49 on battery",
       [](DeviceFacts& f) {
         f.battery_percent = 49;
         f.battery_charging = false;
       },
       kBattery},
      {"battery 49 charging",
       [](DeviceFacts& f) {
         f.battery_percent = 49;
         f.battery_charging = true;
       },
       std::nullopt},
      {"battery 50 on battery",
       [](DeviceFacts& f) {
         f.battery_percent = 50;
         f.battery_charging = false;
       },
       std::nullopt},
      {"no Android on the inactive slot",
       [](DeviceFacts& f) { f.inactive_android_present = false; }, kMapping},
      {"installed for the other stock slot",
       [](DeviceFacts& f) { f.inactive_android_stock_slot = Slot::B; }, kMapping},
      {"no stock slot recorded", [](DeviceFacts& f) { f.inactive_android_stock_slot.reset(); },
       kMapping},
      {"no Android slot recorded", [](DeviceFacts& f) { f.inactive_android_slot.reset(); },
       kMapping},
      {"an empty installed family", [](DeviceFacts& f) { f.inactive_android_device_family = ""; },
       std::nullopt},
      {"another installed family",
       [](DeviceFacts& f) { f.inactive_android_device_family = "chiappa"; }, kMismatch},
      {"another stock pin", [](DeviceFacts& f) { f.inactive_android_os_version = "3.29.1.0"; },
       kMismatch},
      {"another display library",
       [](DeviceFacts& f) { f.inactive_android_quill_sha256 = std::string(64, 'b'); }, kMismatch},
      {"another channel",
       [](DeviceFacts& f) { f.inactive_android_runtime_channel = "android13-chiappa"; }, kMismatch},
      {"another release id", [](DeviceFacts& f) { f.inactive_android_release_id = "other"; },
       kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts again from facts that pass, so its own change alone decides the result.
    DeviceFacts facts = installed_facts();
    c.change(facts);
    EXPECT_EQ(boot_readiness_gates(facts, sample_release()), c.refusal);
  }
}

TEST(BootReadinessGates, ReleaseOfAnotherFamilyIsRefused) {
  // Uses the id of the ferrari release with the chiappa family, so the recorded release id still
  // matches.
  const Release chiappa = sample_release("android13-ferrari-3.28.0.172", "chiappa");
  DeviceFacts facts = installed_facts();
  // Makes the channel agree and blanks the recorded family, which removes those two reasons to
  // refuse. What remains is the tablet's own model, a Ferrari, against a chiappa release.
  facts.inactive_android_runtime_channel = chiappa.runtime_channel;
  facts.inactive_android_device_family = "";
  EXPECT_EQ(boot_readiness_gates(facts, chiappa),
            "the signed release does not match the Android installation on the inactive slot");
}

// With the updater already masked and no update staged, the plan needs no preparation of stock.
TEST(ComposeBootPlan, GuardsInPlaceGiveFourStepsWithPreparedStock) {
  const BootProfile profile = sample_profile();
  const DeviceFacts facts = installed_facts();
  const OperationPlan plan = compose_boot_plan(facts, profile);
  EXPECT_EQ(plan.kind, OperationKind::BootAndroid);
  // Asserted first because the checks below index the steps; their order is rebind, verify, boot,
  // confirm.
  ASSERT_EQ(plan.steps.size(), 4u);
  // The true argument expects stock to be prepared already, which holds from the start in this
  // case.
  EXPECT_EQ(plan.steps[0], rebind_step(facts, true));
  const auto* verify = plan.steps[1].as<steps::VerifyInstalledAndroid>();
  // The typed lookup gives null when the step is of another kind, so the test must stop before
  // reading its fields.
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->slot, Slot::B);
  // The Android slot decides the partition: b is p3 here, and a is p2 in the next test.
  EXPECT_EQ(verify->partition, "/dev/mmcblk0p3");
  EXPECT_EQ(verify->base_os, "3.28.0.172");
  EXPECT_EQ(verify->kernel_release, "6.1.55-imx");
  EXPECT_EQ(verify->quill_sha256, std::string(64, 'a'));
  EXPECT_EQ(verify->payload_manifest, profile.payload_manifest);
  EXPECT_EQ(verify->payload_permissions, profile.payload_permissions);
  EXPECT_EQ(verify->slotctl_sha256, std::string(64, '5'));
  EXPECT_EQ(verify->enabled_units, profile.release.enabled_units);
  EXPECT_EQ(verify->required_paths, profile.release.required_paths);
  EXPECT_EQ(verify->android_slot_masks, profile.release.android_slot_masks);
  // Uses the same composing function as the plan, so this alone would not notice a mistake inside
  // it; the literal value checked next does.
  EXPECT_EQ(verify->device_env, compose_device_env(facts, profile.release, Slot::B));
  EXPECT_EQ(verify->device_env.at("VERDANE_SLOT"), "b");
  EXPECT_EQ(verify->runtime_channel, "android13-ferrari");
  // The root file system and overlay digests differ, 3s and 4s, so swapping them would show.
  EXPECT_EQ(verify->runtime_rootfs_sha256, std::string(64, '3'));
  EXPECT_EQ(verify->runtime_overlay_sha256, std::string(64, '4'));
  // Eight times 2^30 bytes, a size that needs 64 bits.
  EXPECT_EQ(verify->data_bytes, 8589934592ull);
  EXPECT_EQ(plan.steps[2], Step(steps::BootAndroid{"ferrari", "/dev/mmcblk0", Slot::A, Slot::B,
                                                   std::string(64, '5'), 240}));
  EXPECT_EQ(plan.steps[3], Step(steps::ConfirmAndroidHealthy{Slot::B, 300}));
  // The text holds the first ten characters of the serial hash and the target slot, which ties a
  // confirmation to one tablet and one slot.
  EXPECT_EQ(plan.confirmation, "boot-android:9b74c9897b:slot-b");
  EXPECT_EQ(plan.summary,
            "Verify the existing Android 13 for the tablet installation on inactive slot b against "
            "its signed release, then make that slot the persistent boot target. No downloads or "
            "reinstallation. No root, Android data, or runtime file is rewritten.");
  EXPECT_FALSE(plan.stock_update);
  // Goes over the steps one by one to back the summary's promise that no root is rewritten.
  for (const Step& step : plan.steps) EXPECT_FALSE(step.root_mutation()) << step.title();
}

TEST(ComposeBootPlan, StockPreparationAddsItsStepAndASecondRebind) {
  DeviceFacts facts = installed_facts();
  // Mirrors the installation: stock runs from b and Android sits on a. The slots, the root device
  // and the recorded mapping have to change together, or the facts would contradict each other.
  facts.running_slot = facts.selected_slot = Slot::B;
  facts.root_source = "/dev/mmcblk0p3";
  facts.inactive_android_stock_slot = Slot::B;
  facts.inactive_android_slot = Slot::A;
  facts.swu_status = 1;  // a staged update the preparation cancels
  const OperationPlan plan = compose_boot_plan(facts, sample_profile());
  // The four usual steps plus the preparation and a second rebind.
  ASSERT_EQ(plan.steps.size(), 6u);
  // The first rebind must not expect prepared stock, because the staged update is still there at
  // that point.
  EXPECT_EQ(plan.steps[0], rebind_step(facts, false));
  EXPECT_EQ(plan.steps[1].as<steps::VerifyInstalledAndroid>()->partition, "/dev/mmcblk0p2");
  // Preparation acts on the stock slot b and comes after verification, so a bad installation is
  // found before stock is changed.
  EXPECT_EQ(plan.steps[2], Step(steps::PrepareStock{"/dev/mmcblk0", Slot::B}));
  // After the preparation the tablet is checked again, this time expecting the prepared state,
  // before the boot step.
  EXPECT_EQ(plan.steps[3], rebind_step(facts, true));
  EXPECT_EQ(plan.steps[4].as<steps::BootAndroid>()->android_slot, Slot::A);
  EXPECT_EQ(plan.steps[5], Step(steps::ConfirmAndroidHealthy{Slot::A, 300}));
  // Names the Android slot that will be booted, not the slot stock is running from.
  EXPECT_EQ(plan.confirmation, "boot-android:9b74c9897b:slot-a");
}

}  // namespace
}  // namespace vd::core
