/*
 * Pins down what the user and other readers see of a plan: step titles and names, the destructive
 * and root-mutation flags, the JSON text and the confirmation tokens. A table with rows for each
 * step kind drives the title and flag checks, and a second test walks the kinds by number to hold
 * rules between the flags. The JSON tests build plans by hand and compare the output as exact
 * text, so key order and left-out keys count as part of the format. The token tests show how
 * operation, serial hash and slot are joined.
 */
#include "plans/operation_plan.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

// Two different digests of 64 characters, the length of a SHA-256 in hex. Steps with two digest
// fields get one of each, so swapped fields change the output.
const std::string kSha1(64, '1');
const std::string kSha2(64, '2');

// One step of every kind, with a field that shows in its title where the title has one.
struct KindCase {
  // The two flags depend on the step's kind alone, so rows that share a kind must have the same
  // flags, even where their titles differ.
  Step step;
  std::string_view name;
  std::string title;
  bool destructive;
  bool root_mutation;
};

// Kinds whose title depends on a field have a row for each wording: a download with and without a
// local path, and app data kept or removed. That makes 27 rows for 24 kinds. A new kind needs a
// row here, or the count check in the next test fails. Fields left out of a braced list, as in
// VerifyInstalledAndroid, take their default values.
std::vector<KindCase> kind_table() {
  const DeviceFacts facts = samples::ferrari_facts();
  return {
      {steps::Rebind{facts, {10, true}}, "rebind", "Re-check the tablet and safety gates", false,
       false},
      {steps::Download{"boot writers", "https://d.example.org/w", kSha1, 5, std::nullopt},
       "download", "Download boot writers", false, false},
      {steps::Download{"host payload", "https://d.example.org/p", kSha1, 5, "/cache/p.tar"},
       "download", "Check host payload", false, false},
      {steps::BackupSlot{Slot::A, "/dev/mmcblk0p2", 9}, "backup_slot",
       "Back up inactive stock slot a", false, false},
      {steps::VerifyRestoreBackup{Slot::B, "/backups/run", facts, 9}, "verify_restore_backup",
       "Verify backup for slot b", false, false},
      {steps::CloneStockRoot{Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", 9},
       "clone_stock_root", "Clone stock slot b to inactive slot a", true, true},
      {steps::VerifyClonedRoot{Slot::B, Slot::A, "/dev/mmcblk0p3", "/dev/mmcblk0p2", 9},
       "verify_cloned_root", "Verify slot a matches stock slot b", false, false},
      {steps::RestoreInactiveRoot{Slot::B, Slot::B, "/dev/mmcblk0p3", "stock root b", 9},
       "restore_inactive_root", "Restore original slot b", true, true},
      {steps::VerifyRestoredRoot{Slot::B, Slot::B, "/dev/mmcblk0p3", "stock root b", 9},
       "verify_restored_root", "Read back restored slot b", false, false},
      {steps::PrepareStock{"/dev/mmcblk0", Slot::A}, "prepare_stock", "Prepare stock update safety",
       true, false},
      {steps::VerifyInactiveRoot{Slot::B, "/dev/mmcblk0p3", "3.20", "6.1", kSha1, "boot writers",
                                 kSha2},
       "verify_inactive_root", "Check stock baseline on slot b", false, false},
      {steps::NormalizeInactiveFilesystem{Slot::A, "/dev/mmcblk0p2"},
       "normalize_inactive_filesystem", "Prepare slot a filesystem", true, true},
      {steps::VerifyInactiveFilesystem{Slot::B, "/dev/mmcblk0p3"}, "verify_inactive_filesystem",
       "Verify slot b filesystem", false, false},
      {steps::ComposeAndroidRoot{Slot::A,
                                 "/dev/mmcblk0p2",
                                 "host payload",
                                 kSha1,
                                 "boot writers",
                                 kSha2,
                                 {},
                                 {"u.service"},
                                 {}},
       "compose_android_root", "Build Android on slot a", true, true},
      {steps::VerifyComposedRoot{Slot::B, "/dev/mmcblk0p3", "host payload", kSha1, {}, {}, {}},
       "verify_composed_root", "Verify slot b", false, false},
      {steps::VerifyInstalledAndroid{Slot::A, "/dev/mmcblk0p2"}, "verify_installed_android",
       "Verify installed Android on slot a", false, false},
      {steps::SettleExistingAndroidStorage{"/home/root/data.img", 8, false},
       "settle_existing_android_storage", "Check existing Android app data", true, false},
      {steps::SettleExistingAndroidStorage{"/home/root/data.img", 8, true},
       "settle_existing_android_storage", "Remove existing Android app data", true, false},
      {steps::CreateAndroidStorage{"/home/root/data.img", 8, "android-data"},
       "create_android_storage", "Prepare Android storage", true, false},
      {steps::RemoveAndroidRuntime{"/home/root/.local/share/verdane/stable", true},
       "remove_android_runtime", "Remove Android runtime and app data", true, false},
      {steps::RemoveAndroidRuntime{"/home/root/.local/share/verdane/stable", false},
       "remove_android_runtime", "Remove Android runtime and keep app data", true, false},
      {steps::RestoreStockPolicy{}, "restore_stock_policy", "Restore normal stock update settings",
       true, false},
      {steps::StageSlotTool{"slot tool", "/tmp/vd-slotctl", kSha1}, "stage_slot_tool",
       "Prepare the slot tool", true, false},
      {steps::InstallRuntimeAsset{"container base", "/home/root/rootfs.img", kSha1},
       "install_runtime_asset", "Install container base", true, false},
      {steps::BootAndroid{"ferrari", "/dev/mmcblk0", Slot::B, Slot::A, kSha1, 600}, "boot_android",
       "Make Android slot a the default and boot it", true, false},
      {steps::ConfirmAndroidHealthy{Slot::A, 300}, "confirm_android_healthy",
       "Confirm Android is healthy", false, false},
      {steps::UnmaskUpdater{}, "unmask_updater", "Re-enable stock updates", true, false},
  };
}

TEST(StepKinds, TitlesAndFlagsOfEveryKind) {
  // Collects the kinds met in the table. Repeated kinds count once, so the size can be compared
  // with the number of kinds.
  std::set<StepKind> seen;
  for (const auto& c : kind_table()) {
    SCOPED_TRACE(std::string(c.name));
    seen.insert(c.step.kind());
    EXPECT_EQ(step_kind_name(c.step.kind()), c.name);
    EXPECT_EQ(c.step.title(), c.title);
    EXPECT_EQ(c.step.is_destructive(), c.destructive);
    EXPECT_EQ(c.step.root_mutation(), c.root_mutation);
    auto written = step_json(c.step);
    // Fatal, because the lines below read the written object.
    ASSERT_TRUE(written.ok());
    // The kind has to be written first, which needs a JSON object that keeps insertion order. With
    // sorted keys, a download would begin with "artifact".
    EXPECT_EQ(written->begin().key(), "kind");
    EXPECT_EQ(written->at("kind"), std::string(c.name));
  }
  // Fails when a kind has no row in the table, so a new kind cannot go without a checked title and
  // flags.
  EXPECT_EQ(seen.size(), kStepKindCount);
}

// Holds two rules over all kinds: a check must not change anything, and a step that writes the
// root filesystem must be marked destructive. The reverse of the second does not hold, as
// PrepareStock is destructive without touching the root.
TEST(StepKinds, NoVerificationIsDestructiveAndEveryRootMutationIs) {
  int verifications = 0;
  int mutations = 0;
  for (std::size_t i = 0; i < kStepKindCount; ++i) {
    // The cast relies on the kinds being numbered from 0 without gaps up to kStepKindCount.
    auto kind = static_cast<StepKind>(i);
    std::string_view name = step_kind_name(kind);
    SCOPED_TRACE(std::string(name));
    // The re-check of the tablet is a verification too.
    bool verification =
        name.starts_with("verify_") || name.starts_with("confirm_") || name == "rebind";
    // Verification is recognized by name here, so a new checking kind should start with "verify_"
    // or "confirm_" to fall under this rule. Download and backup are not destructive either, but
    // they do not count as checks.
    if (verification) {
      ++verifications;
      EXPECT_FALSE(is_destructive(kind));
      EXPECT_FALSE(root_mutation(kind));
    }
    if (root_mutation(kind)) {
      ++mutations;
      EXPECT_TRUE(is_destructive(kind));
    }
  }
  // The counts keep the loop from passing with nothing matched: seven "verify_" kinds, one
  // "confirm_" kind and the re-check make nine.
  EXPECT_EQ(verifications, 9);
  // The four are cloning stock, restoring the inactive root, normalizing its filesystem and
  // composing Android on it.
  EXPECT_EQ(mutations, 4);
}

// The two arrays are read side by side, so an operation and its name must be at the same index.
// Each pair is checked as plain text, as JSON and when read back.
TEST(OperationKinds, NamesRoundTripAndNothingElseReads) {
  const OperationKind kinds[] = {OperationKind::Install, OperationKind::BootAndroid,
                                 OperationKind::UpdateStock, OperationKind::Restore,
                                 OperationKind::Uninstall};
  const char* names[] = {"install", "boot_android", "update_stock", "restore", "uninstall"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(operation_kind_name(kinds[i]), names[i]);
    // The JSON form is a bare string, hence the added quotes.
    EXPECT_EQ(operation_kind_json(kinds[i]).dump(), "\"" + std::string(names[i]) + "\"");
    EXPECT_EQ(operation_kind_from_name(names[i]), kinds[i]);
  }
  // Reading is exact: a capital letter or a hyphen is refused with an empty result. The hyphen
  // matters because the confirmation token does spell this operation "boot-android".
  EXPECT_EQ(operation_kind_from_name("Install"), std::nullopt);
  EXPECT_EQ(operation_kind_from_name("boot-android"), std::nullopt);
  EXPECT_EQ(operation_kind_from_name(""), std::nullopt);
}

// A restore of slot b on the sample tablet running from slot a.
OperationPlan restore_plan(const std::filesystem::path& primary_set) {
  // The same sample facts go into the re-check, the backup check and the token, so the plan agrees
  // with itself. Callers choose only the backup path, which lets one test pass a path that cannot
  // be written as JSON.
  DeviceFacts facts = samples::chiappa_with_android_facts();
  OperationPlan plan;
  plan.kind = OperationKind::Restore;
  plan.steps = {
      steps::Rebind{facts, {0, false}},
      steps::VerifyRestoreBackup{Slot::B, primary_set, facts, 3500000000},
      steps::RemoveAndroidRuntime{"/home/root/.local/share/verdane/stable", false},
      steps::RestoreInactiveRoot{Slot::B, Slot::B, "/dev/mmcblk0p3", "stock root b", 3500000000},
      steps::VerifyRestoredRoot{Slot::B, Slot::B, "/dev/mmcblk0p3", "stock root b", 3500000000},
      steps::RestoreStockPolicy{},
  };
  // Made by the real token function, so the expected text below also fixes its result for this
  // tablet: "restore:9b74c9897b:slot-b".
  plan.confirmation = confirmation_token(OperationKind::Restore, facts.serial_hash, Slot::B);
  // The inner quotes are there to show that the summary is escaped in the JSON.
  plan.summary = "Restore slot b from \"the backup\".";
  return plan;
}

// Compares the whole text, so a change in key order, spacing or number format fails, not only a
// changed value.
TEST(PlanJson, RestorePlanByteForByte) {
  DeviceFacts facts = samples::chiappa_with_android_facts();
  auto plan = restore_plan("/backups/run-1/backup");
  EXPECT_EQ(plan.steps[3].title(), "Restore original slot b");
  EXPECT_EQ(plan.steps[4].title(), "Read back restored slot b");
  auto text = serialize_operation_plan(plan);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The facts are written by their own serializer and pasted in twice. This test therefore fixes
  // where they appear in a step, while their inner layout may change without breaking it.
  const std::string f = device_facts_to_json(facts);
  // The order is kind, steps, confirmation, summary. A plan without stock update guidance ends
  // after the summary, with no empty key, and a step without fields is written with its kind
  // alone.
  EXPECT_EQ(
      *text,
      R"({"kind":"restore","steps":[)"
      R"({"kind":"rebind","expected":)" +
          f +
          R"(,"requirements":{"required_home_bytes":0,"prepared_stock":false}},)"
          R"({"kind":"verify_restore_backup","slot":"b","primary_set":"/backups/run-1/backup","expected":)" +
          f +
          R"(,"size_bytes":3500000000},)"
          R"({"kind":"remove_android_runtime","runtime_root":"/home/root/.local/share/verdane/stable","delete_user_data":false},)"
          R"({"kind":"restore_inactive_root","slot":"b","source_slot":"b","partition":"/dev/mmcblk0p3","backup_artifact":"stock root b","size_bytes":3500000000},)"
          R"({"kind":"verify_restored_root","slot":"b","source_slot":"b","partition":"/dev/mmcblk0p3","backup_artifact":"stock root b","size_bytes":3500000000},)"
          R"({"kind":"restore_stock_policy"}],)"
          R"("confirmation":"restore:9b74c9897b:slot-b",)"
          R"("summary":"Restore slot b from \"the backup\"."})");
}

// Covers the keys that come and go. The download without a local path has no "local_path", and the
// composed-root check with an empty mask list has no "android_slot_masks", while the compose step,
// which has one mask, writes it.
TEST(PlanJson, InstallStepsLeaveOutAbsentKeysAndSortTheEnvironment) {
  OperationPlan plan;
  plan.kind = OperationKind::Install;
  steps::ComposeAndroidRoot compose{
      Slot::A, "/dev/mmcblk0p2",           "host payload", kSha1, "boot writers", kSha2,
      {},      {"a.service", "b.service"}, {"x.service"}};
  // Added out of order on purpose. The output must be B_UPPER, VD_Z, a, b_lower: by byte value,
  // with upper case before lower case.
  compose.device_env["b_lower"] = "2";
  compose.device_env["VD_Z"] = "1";
  compose.device_env["a"] = "3";
  compose.device_env["B_UPPER"] = "4";
  plan.steps = {
      steps::Download{"host payload", "https://d.example.org/p.tar", kSha1, 1000, std::nullopt},
      steps::Download{"boot writers", "https://d.example.org/w.tar", kSha2, 2000,
                      "/cache/downloads/w.tar"},
      compose,
      steps::VerifyComposedRoot{Slot::A,
                                "/dev/mmcblk0p2",
                                "host payload",
                                kSha1,
                                {"a.service"},
                                {"usr/sbin/vd-slotctl"},
                                {}},
      steps::BootAndroid{"chiappa", "/dev/mmcblk0", Slot::B, Slot::A, kSha2, 900},
      steps::ConfirmAndroidHealthy{Slot::A, 600},
  };
  // The serializer writes the token as it is given and does not check it against the steps, so a
  // made-up one will do here.
  plan.confirmation = "install:0123456789:slot-a";
  plan.summary = "Install.";
  // The local path decides the title as well as the extra key: the first artifact is downloaded,
  // the second only checked.
  EXPECT_EQ(plan.steps[0].title(), "Download host payload");
  EXPECT_EQ(plan.steps[1].title(), "Check boot writers");
  auto text = serialize_operation_plan(plan);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"kind":"install","steps":[)"
      R"({"kind":"download","artifact":"host payload","url":"https://d.example.org/p.tar","sha256":")" +
          kSha1 +
          R"(","size_bytes":1000},)"
          R"({"kind":"download","artifact":"boot writers","url":"https://d.example.org/w.tar","sha256":")" +
          kSha2 +
          R"(","size_bytes":2000,"local_path":"/cache/downloads/w.tar"},)"
          R"({"kind":"compose_android_root","slot":"a","partition":"/dev/mmcblk0p2","payload_artifact":"host payload","payload_sha256":")" +
          kSha1 + R"(","writers_artifact":"boot writers","writers_sha256":")" + kSha2 +
          R"(","device_env":{"B_UPPER":"4","VD_Z":"1","a":"3","b_lower":"2"},)"
          R"("enabled_units":["a.service","b.service"],"android_slot_masks":["x.service"]},)"
          R"({"kind":"verify_composed_root","slot":"a","partition":"/dev/mmcblk0p2","payload_artifact":"host payload","payload_sha256":")" +
          kSha1 +
          R"(","enabled_units":["a.service"],"required_paths":["usr/sbin/vd-slotctl"]},)"
          R"({"kind":"boot_android","device_family":"chiappa","mmc_device":"/dev/mmcblk0","stock_slot":"b","android_slot":"a","slotctl_sha256":")" +
          kSha2 +
          R"(","timeout_s":900},)"
          R"({"kind":"confirm_android_healthy","android_slot":"a","timeout_s":600}],)"
          R"("confirmation":"install:0123456789:slot-a","summary":"Install."})");
}

// This step has the longest field list, and its fields are set by position. Most values differ
// from their neighbours, so two fields written in the wrong order change the text.
TEST(PlanJson, VerifyInstalledAndroidFieldOrderWithAndWithoutMasks) {
  steps::VerifyInstalledAndroid v{Slot::B,    "/dev/mmcblk0p3", "3.20",   "6.1", kSha1,
                                  "m  ./x\n", "p 0755 ./x\n",   kSha2,    {"u"}, {"p"},
                                  {"mask"},   {{"K", "v"}},     "stable", kSha1, kSha2,
                                  4294967296};
  // The line breaks in the manifest texts must come out as the two characters \n. The data size,
  // 4294967296, is one more than an unsigned 32-bit number can hold, so it also shows that sizes
  // are written in full.
  auto with = step_json(v);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(
      json::compact(*with),
      R"({"kind":"verify_installed_android","slot":"b","partition":"/dev/mmcblk0p3","base_os":"3.20","kernel_release":"6.1","quill_sha256":")" +
          kSha1 +
          R"(","payload_manifest":"m  ./x\n","payload_permissions":"p 0755 ./x\n","slotctl_sha256":")" +
          kSha2 +
          R"(","enabled_units":["u"],"required_paths":["p"],"android_slot_masks":["mask"],"device_env":{"K":"v"},"runtime_channel":"stable","runtime_rootfs_sha256":")" +
          kSha1 + R"(","runtime_overlay_sha256":")" + kSha2 + R"(","data_bytes":4294967296})");
  // The same step without masks: the key must vanish and not be written as an empty list.
  v.android_slot_masks.clear();
  auto without = step_json(v);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->find("android_slot_masks"), without->end());
  // Looks for the two neighbouring keys side by side, which shows that nothing, not even a stray
  // comma, is left between them.
  EXPECT_NE(json::compact(*without).find(R"("required_paths":["p"],"device_env")"),
            std::string::npos);
}

// The guidance is an optional part of the plan and is written last, after the summary. Its
// instructions keep the order in which they were given, as they are steps to follow.
TEST(PlanJson, StockUpdateGuidanceClosesTheUpdatePlan) {
  OperationPlan plan;
  plan.kind = OperationKind::UpdateStock;
  plan.steps = {steps::UnmaskUpdater{}};
  plan.confirmation = "update:abc:slot-a";
  plan.summary = "S";
  plan.stock_update = StockUpdateGuidance{"3.21.0.1", {"Open Settings.", "Install 3.21.0.1."}};
  auto text = serialize_operation_plan(plan);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"kind":"update_stock","steps":[{"kind":"unmask_updater"}],)"
      R"("confirmation":"update:abc:slot-a","summary":"S",)"
      R"("stock_update":{"required_os":"3.21.0.1","instructions":["Open Settings.","Install 3.21.0.1."]}})");
}

// Paths must be exact to be of use, so one that is not valid UTF-8 makes the whole plan fail.
// Replacing the bad bytes would name a different file.
TEST(PlanJson, HostPathsThatAreNotUtf8AreRefused) {
  // The bytes ff and fe cannot occur in UTF-8 at all. The bad path sits in the second step, so one
  // failing step is enough to refuse the plan.
  auto bad_set = serialize_operation_plan(restore_plan("/backups/\xff\xfe"));
  ASSERT_FALSE(bad_set.ok());
  EXPECT_EQ(bad_set.error().message(), "path contains invalid UTF-8 characters");
  // The error reaches the caller with a single entry in its chain, so the serializer adds no
  // context of its own.
  EXPECT_EQ(bad_set.error().chain().size(), 1u);

  OperationPlan plan;
  // The byte c3 opens a two-byte character, but "(" cannot be its second byte. This is the other
  // way to be invalid: a good start with a wrong continuation.
  plan.steps = {steps::Download{"slot tool", "https://d.example.org/s", kSha1, 1,
                                std::filesystem::path("/cache/\xc3(")}};
  auto bad_local = serialize_operation_plan(plan);
  ASSERT_FALSE(bad_local.ok());
  EXPECT_EQ(bad_local.error().message(), "path contains invalid UTF-8 characters");

  // Other texts with stray bytes are written with replacement characters, as every writer does.
  plan.steps = {steps::Download{"slot \xff", "https://d.example.org/s", kSha1, 1,
                                std::filesystem::path("/cache/\xc3\xa9t\xc3\xa9")}};
  auto fine = serialize_operation_plan(plan);
  ASSERT_TRUE(fine.ok());
  EXPECT_NE(fine->find("\"local_path\":\"/cache/\xc3\xa9t\xc3\xa9\""), std::string::npos);
  // The stray byte ff in the artifact name becomes ef bf bd, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_NE(fine->find("\"artifact\":\"slot \xef\xbf\xbd\""), std::string::npos);
}

// A token is a prefix for the operation, up to ten characters of the serial hash and the slot. The
// prefixes are not the JSON names: "update" stands for update_stock, and "boot-android" has a
// hyphen. A hash shorter than ten is used whole, and an empty one leaves two colons in a row.
TEST(ConfirmationToken, PrefixesHashLengthsAndTheReplaceDataVariant) {
  const std::string hash = "9b74c9897bac770ffc029102a200c5de7f3d1e2b4a5c6d8e9f0a1b2c3d4e5f60";
  struct Case {
    OperationKind kind;
    std::string serial;
    Slot slot;
    std::string token;
  } cases[] = {
      {OperationKind::Install, hash, Slot::A, "install:9b74c9897b:slot-a"},
      {OperationKind::BootAndroid, hash, Slot::B, "boot-android:9b74c9897b:slot-b"},
      {OperationKind::UpdateStock, hash, Slot::A, "update:9b74c9897b:slot-a"},
      {OperationKind::Restore, hash, Slot::B, "restore:9b74c9897b:slot-b"},
      {OperationKind::Uninstall, hash, Slot::A, "uninstall:9b74c9897b:slot-a"},
      {OperationKind::Restore, "abc123", Slot::B, "restore:abc123:slot-b"},
      {OperationKind::Install, "", Slot::B, "install::slot-b"},
      {OperationKind::Install, "0123456789", Slot::A, "install:0123456789:slot-a"},
      // Characters, not bytes: ten two-byte letters are kept whole.
      {OperationKind::Install,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "\xc3\xa9\xc3\xa9\xc3\xa9",
       Slot::A,
       "install:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       ":slot-a"},
  };
  // In the last row, eleven letters of two bytes each are cut to ten letters, or 20 bytes. Cutting
  // at ten bytes would have left only five.
  for (const auto& c : cases) {
    EXPECT_EQ(confirmation_token(c.kind, c.serial, c.slot), c.token);
  }
  // Applied to a finished install token, it changes the prefix and leaves the hash and slot alone.
  // The install plan with data replacement ends up with this same token.
  EXPECT_EQ(app_data_replacement_token(confirmation_token(OperationKind::Install, hash, Slot::B)),
            "install-delete-app-data:9b74c9897b:slot-b");
  // Only the first occurrence changes; a token without the prefix stays as it is.
  EXPECT_EQ(app_data_replacement_token("install:install:slot-a"),
            "install-delete-app-data:install:slot-a");
  // A restore has no variant that replaces app data, so its token comes back unchanged and not as
  // an error.
  EXPECT_EQ(app_data_replacement_token("restore:9b74c9897b:slot-b"), "restore:9b74c9897b:slot-b");
}

}  // namespace
}  // namespace vd::core
