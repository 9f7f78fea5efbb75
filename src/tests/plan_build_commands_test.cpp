// The plan-building commands through the dispatcher on the headless backend: each refusal in its
// order with its text, what stays prepared after it, and the plan that a success prepares (the
// boot plan with no package list and the catalog host unreachable).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "catalog/catalog_test_support.hpp"
#include "catalog/release_rules.hpp"
#include "execution/payload_check.hpp"
#include "facts/fact_samples.hpp"
#include "host/digest.hpp"
#include "plans/boot_profiles.hpp"
#include "plans/install_plan.hpp"
#include "plans/stock_plans.hpp"
#include "running_app.hpp"
#include "shipped_boot_profiles.hpp"
#include "test_boot_profiles.hpp"

namespace vd::app {
namespace {

using core::samples::clean_paper_pro_facts;
using core::testing::sample_release;

// The refusal texts are written out here and not taken from the program, so a change of wording
// there fails these tests.
constexpr const char* kNotConnected =
    "The tablet is no longer connected. Return to the first step and reconnect.";
constexpr const char* kNoPackageList =
    "No package list is available. Reload the package list and try again.";
constexpr const char* kUnavailable =
    "The selected package is no longer available. Reload the package list and try again.";
constexpr const char* kIncompatible =
    "No available package supports this tablet's current stock software.";
constexpr const char* kBlocked =
    "The current safety checks block installation. Return to Checks and follow the listed steps.";
constexpr const char* kNoBackupFolder = "Choose a folder for the stock backup before continuing.";
// The id of the default sample_release(), the one release in the ready state that fits the sample
// Paper Pro facts.
constexpr const char* kReleaseId = "android13-ferrari-3.28.0.172";

// A plan that no build makes, prepared with a fixed identifier.
core::PreparedPlan earlier_plan() {
  core::OperationPlan plan;
  plan.kind = core::OperationKind::BootAndroid;
  plan.confirmation = "boot-android:earlier";
  core::PlanIdBytes id{};
  id.fill(0xab);
  // The fixed bytes give the same identifier on each call, so a test can call this again to learn
  // which id must have survived or been replaced.
  return core::prepare_plan(std::move(plan), clean_paper_pro_facts(), "earlier-release", id);
}

// Everything an install build needs, and an earlier plan prepared.
void ready_for_install(WorkState& work) {
  work.facts = clean_paper_pro_facts();
  // The other family's release comes first, so a lookup that simply took the first entry would
  // pick the wrong one.
  work.releases = core::ReleaseIndex{
      5,
      {core::testing::sample_release("android13-chiappa-3.28.0.172", "chiappa"), sample_release()}};
  work.downloads_dir = "/picked/verdane/downloads";
  work.backup_dir = "/picked/verdane/backups/run-1";
  work.prepared_plan = earlier_plan();
}

// With no `replace` value the key is left out altogether, which is how the tests reach the
// command's own default; passing false writes an explicit false.
json::Ordered install_request(std::string release_id, std::optional<bool> replace = {}) {
  json::Ordered request = {{"releaseId", std::move(release_id)}};
  if (replace) request["replaceAndroidData"] = *replace;
  return {{"request", request}};
}

// Keeps the order in which the object holds its keys, so callers can check the order of the
// answer's fields as well as their names.
std::vector<std::string> keys_of(const json::Ordered& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Gives an empty string when no plan is prepared. It takes the work-state lock itself, so call it
// only while the test does not hold that lock.
std::string prepared_id(AppState& state) {
  auto locked = state.lock_work_state();
  return locked.state.prepared_plan ? locked.state.prepared_plan->id : "";
}

// Each case starts from a state in which the build would succeed and then spoils part of it. Where
// two things are spoiled at once, the expected text shows which check comes first: with a blocking
// gate and no backup folder, the answer is the gate's text, so the gates are checked before the
// folder.
TEST(BuildInstallPlan, EachRefusalInOrderLeavesTheEarlierPlanPrepared) {
  struct Case {
    const char* name;
    std::function<void(WorkState&)> change;
    std::string release_id;
    const char* text;
  } cases[] = {
      {"no facts, nothing else either",
       [](WorkState& w) {
         w.facts.reset();
         w.releases.reset();
         w.backup_dir.reset();
       },
       kReleaseId, kNotConnected},
      {"no package list", [](WorkState& w) { w.releases.reset(); }, kReleaseId, kNoPackageList},
      {"an empty package list", [](WorkState& w) { w.releases->releases.clear(); }, kReleaseId,
       kUnavailable},
      {"an id that differs in case", [](WorkState&) {}, "Android13-ferrari-3.28.0.172",
       kUnavailable},
      {"another stock version, no backup folder either",
       [](WorkState& w) {
         // Besides the wrong stock version the backup folder is missing, so the compatibility text
         // proves that the release is compared with the tablet before the folder is looked at.
         w.facts->os_version = "3.20.0.92";
         w.backup_dir.reset();
       },
       kReleaseId, kIncompatible},
      {"another kernel", [](WorkState& w) { w.facts->kernel_release = "6.1.55-imx-2"; }, kReleaseId,
       kIncompatible},
      {"another display library",
       [](WorkState& w) { w.facts->quill_library_sha256 = std::string(64, 'b'); }, kReleaseId,
       kIncompatible},
      {"a release for the other family", [](WorkState&) {}, "android13-chiappa-3.28.0.172",
       kIncompatible},
      {"a tablet of no known family", [](WorkState& w) { w.facts->model = "reMarkable 2.0"; },
       kReleaseId, kIncompatible},
      {"a blocking gate, no backup folder either",
       [](WorkState& w) {
         // A low battery alone would be enough to block; the missing folder is there to fix the
         // order of the two checks.
         w.facts->battery_percent = 20;
         w.facts->battery_charging = false;
         w.backup_dir.reset();
       },
       kReleaseId, kBlocked},
      {"no backup folder", [](WorkState& w) { w.backup_dir.reset(); }, kReleaseId, kNoBackupFolder},
      {"no downloads folder", [](WorkState& w) { w.downloads_dir.reset(); }, kReleaseId,
       kNoBackupFolder},
  };
  RunningApp app;
  auto state = app.state();
  const std::string earlier_id = earlier_plan().id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block gives the lock back before the call, because the command needs the same
      // lock and would otherwise wait for this thread without end.
      auto locked = state->lock_work_state();
      // Run for each case, since the app and its state are shared by the whole loop and the
      // previous case left its damage behind. The case's own change must come after it.
      ready_for_install(locked.state);
      c.change(locked.state);
    }
    // The log grows across the cases, so only the lines added after this count belong to the
    // current call.
    const auto before = log_lines(*state).size();
    auto answer = app.call("build_install_plan", install_request(c.release_id, true));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
    // A refused install build must not cost the user the plan prepared before it; the stock update
    // build behaves differently.
    EXPECT_EQ(prepared_id(*state), earlier_id);
    auto lines = log_lines(*state);
    ASSERT_GE(lines.size(), before);
    std::vector<std::string> events;
    for (std::size_t i = before; i < lines.size(); ++i) events.push_back(lines[i]["event"]);
    // Wrapping one side in a string_view compares the characters; two plain char pointers would
    // compare addresses.
    if (std::string_view(c.text) == kIncompatible) {
      // Exactly one event is allowed here, and none for the other refusals, so an additional log
      // line fails the test too.
      EXPECT_THAT(events, ::testing::ElementsAre("install_package_compatibility_failed"));
    } else {
      EXPECT_THAT(events, ::testing::IsEmpty());
    }
  }
}

TEST(BuildInstallPlan, CompatibilityFailureLogsBothSidesOfEveryPin) {
  RunningApp app;
  auto state = app.state();
  {
    auto locked = state->lock_work_state();
    ready_for_install(locked.state);
    // The three pinned values are changed together, so each device value differs from its required
    // one and a mix-up of the two sides in the log would show.
    locked.state.facts->os_version = "3.20.0.92";
    locked.state.facts->kernel_release = "6.1.0-old";
    locked.state.facts->quill_library_sha256 = std::string(64, 'e');
  }
  auto answer = app.call("build_install_plan", install_request(kReleaseId));
  EXPECT_EQ(answer.text, kIncompatible);
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "install_package_compatibility_failed");
  // The required values come from the chosen release and the device values from the facts changed
  // above. The quill digests are 64 characters long on both sides and are logged in full.
  EXPECT_EQ(last["fields"], json::Ordered::parse(R"({
      "device_kernel": "6.1.0-old", "device_os": "3.20.0.92",
      "device_quill": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
      "release_id": "android13-ferrari-3.28.0.172", "required_kernel": "6.1.55-imx",
      "required_os": "3.28.0.172",
      "required_quill": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"));
}

// The expected plan comes from the same composer the program uses, so the comparison proves that
// the command passes on the right facts, release and flag. The step counts are fixed numbers and
// would catch a change in the composer itself: switching automatic updates on raises 28 steps to
// 29.
TEST(BuildInstallPlan, SuccessReplacesThePreparedPlanAndLogsIt) {
  struct Case {
    const char* name;
    std::function<void(core::DeviceFacts&)> change;
    std::optional<bool> replace;
    std::size_t steps;
  } cases[] = {
      {"guards in place, data kept by default", [](core::DeviceFacts&) {}, std::nullopt, 28},
      {"guards in place, data replaced", [](core::DeviceFacts&) {}, true, 28},
      // The only blocker is one the plan's stock preparation removes.
      {"automatic updates on", [](core::DeviceFacts& f) { f.auto_update_enabled = true; }, false,
       29},
  };
  RunningApp app;
  auto state = app.state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::DeviceFacts facts = clean_paper_pro_facts();
    c.change(facts);
    {
      auto locked = state->lock_work_state();
      ready_for_install(locked.state);
      // Set after ready_for_install, which would otherwise put the clean facts back over the
      // case's change.
      locked.state.facts = facts;
    }
    auto answer = app.call("build_install_plan", install_request(kReleaseId, c.replace));
    ASSERT_TRUE(answer.ok) << answer.text;
    // A request without the flag must build the same plan as one that says false, so the user's
    // Android data is kept unless replacement is asked for.
    const bool replace = c.replace.value_or(false);
    const core::OperationPlan expected =
        core::compose_install_plan(facts, sample_release(), replace);
    EXPECT_EQ(expected.steps.size(), c.steps);
    // Compares the whole serialized text, so field order and number format count as well as
    // content.
    EXPECT_EQ(answer.text, core::serialize_operation_plan(expected).value());
    // The list is exact: the answer carries neither the prepared plan's identifier nor the
    // stock_update field that an update plan has.
    EXPECT_THAT(keys_of(json::Ordered::parse(answer.text)),
                ::testing::ElementsAre("kind", "steps", "confirmation", "summary"));
    {
      auto locked = state->lock_work_state();
      const auto& prepared = locked.state.prepared_plan;
      // Stops the test when nothing is prepared, since the checks below read through the optional.
      ASSERT_TRUE(prepared);
      EXPECT_NE(prepared->id, earlier_plan().id);
      // 32 lowercase hexadecimal digits stand for 16 bytes.
      EXPECT_THAT(prepared->id, ::testing::MatchesRegex("[0-9a-f]{32}"));
      EXPECT_TRUE(prepared->plan == expected);
      EXPECT_EQ(prepared->release_id, kReleaseId);
      // The serial hash and both slots are kept beside the plan, so it stays tied to the tablet
      // and the slot state it was built for.
      EXPECT_EQ(prepared->serial_hash, facts.serial_hash);
      EXPECT_EQ(prepared->running_slot, core::Slot::A);
      EXPECT_EQ(prepared->selected_slot, core::Slot::A);
    }
    auto last = log_lines(*state).back();
    EXPECT_EQ(last["event"], "plan_built");
    // The parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(last["fields"], (json::Ordered{{"kind", "install"},
                                             {"release_id", kReleaseId},
                                             {"replace_android_data", replace},
                                             {"steps", c.steps}}));
  }
  // Two builds in a row prepare two plans with different identifiers.
  auto first = prepared_id(*state);
  // Repeats the build on the state left by the last case, so even unchanged facts must give a new
  // identifier.
  ASSERT_TRUE(app.call("build_install_plan", install_request(kReleaseId)).ok);
  EXPECT_NE(prepared_id(*state), first);
}

// Covers a missing argument, an argument of the wrong type, a missing field, and a wrong type in
// the required and in the optional field. The texts are compared whole, because they are what the
// page receives.
TEST(BuildInstallPlan, UnreadableRequestIsRefusedBeforeTheWorkStateIsLocked) {
  const std::string prefix = "invalid args `request` for command `build_install_plan`: ";
  struct Case {
    json::Ordered args;
    std::string text;
  } cases[] = {
      {json::Ordered::object(), "command build_install_plan missing required key request"},
      {{{"request", "android13"}},
       prefix + "invalid type: string \"android13\", expected struct PlanRequest"},
      {{{"request", json::Ordered::object()}}, prefix + "missing field `releaseId`"},
      {{{"request", {{"releaseId", 5}}}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"request", {{"releaseId", kReleaseId}, {"replaceAndroidData", "yes"}}}},
       prefix + "invalid type: string \"yes\", expected a boolean"},
  };
  RunningApp app;
  auto state = app.state();
  // The lock stays held by the test: an answer that comes proves the command never waited for it.
  auto locked = state->lock_work_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Uses the backend's future and not the blocking app.call, so the test can limit its wait
    // while it holds the lock.
    auto answered = app.backend().invoke("build_install_plan", c.args);
    // The five seconds are spent only when the command is stuck; an early refusal makes the future
    // ready at once.
    const bool in_time = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the command waited for the work-state lock";
    // Giving up the lock lets the stuck command finish. Without this the get() below would wait
    // forever and the failure would turn into a hang.
    if (!in_time) locked.lock.unlock();
    auto answer = answered.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
    // The lock is no longer held after a late answer, so the remaining cases could not prove
    // anything.
    if (!in_time) break;
  }
}

TEST(BuildInstallPlan, KeysBeyondTheRequestsTwoAreIgnored) {
  RunningApp app;
  auto state = app.state();
  // The lock belongs to a temporary that lives to the end of this statement, so it is free again
  // before the command runs.
  ready_for_install(state->lock_work_state().state);
  json::Ordered args = install_request(kReleaseId, false);
  // Added inside the request object, beside the two fields the command reads; a strict reader
  // would refuse it.
  args["request"]["releaseName"] = "ignored";
  auto answer = app.call("build_install_plan", args);
  EXPECT_TRUE(answer.ok) << answer.text;
}

// A tablet on older stock with a newer release published: ready for a stock update.
core::DeviceFacts older_stock_facts() {
  core::DeviceFacts facts = clean_paper_pro_facts();
  facts.os_version = "3.20.0.92";
  return facts;
}

// Unlike the install and boot builds, a refusal here also drops the plan prepared earlier.
// ready_for_install puts one in place for each case, so finding none afterwards proves that the
// command cleared it, even when the tablet is not connected.
TEST(BuildUpdatePlan, EveryRefusalLeavesNoPreparedPlan) {
  constexpr const char* kNotReady =
      "The tablet is not ready to prepare a stock update. Return to Checks and follow the listed "
      "steps.";
  constexpr const char* kNoUpgrade =
      "No compatible stock upgrade can be prepared. Return to Checks; this installer cannot "
      "downgrade or reinstall stock.";
  struct Case {
    const char* name;
    std::function<void(WorkState&)> change;
    const char* text;
    bool refusal_event;
  } cases[] = {
      {"no facts", [](WorkState& w) { w.facts.reset(); }, kNotConnected, false},
      {"Android running, no package list either",
       [](WorkState& w) {
         // With Android running and no package list, the answer is the not-ready text, so the
         // tablet's state is checked before the list.
         w.facts->android_running = true;
         w.releases.reset();
       },
       kNotReady, true},
      {"locked tablet", [](WorkState& w) { w.facts->secure_boot_unlocked = false; }, kNotReady,
       true},
      {"writable root", [](WorkState& w) { w.facts->root_read_only = false; }, kNotReady, true},
      {"selector elsewhere", [](WorkState& w) { w.facts->selected_slot = core::Slot::B; },
       kNotReady, true},
      {"no package list", [](WorkState& w) { w.releases.reset(); }, kNoPackageList, false},
      {"already on the newest stock", [](WorkState& w) { w.facts = clean_paper_pro_facts(); },
       kNoUpgrade, false},
  };
  RunningApp app;
  auto state = app.state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto locked = state->lock_work_state();
      ready_for_install(locked.state);
      // Replaces the clean facts from ready_for_install, with which the build would be refused for
      // lack of an upgrade; the last case puts them back for that very purpose.
      locked.state.facts = older_stock_facts();
      c.change(locked.state);
    }
    const auto before = log_lines(*state).size();
    auto answer = app.call("build_update_plan");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
    // Locks for this one expression, after the command has finished with the state.
    EXPECT_FALSE(state->lock_work_state().state.prepared_plan.has_value());
    auto lines = log_lines(*state);
    // Only the refusals for the tablet's state are logged, with one line each. Missing facts, a
    // missing list and a lack of upgrade add nothing.
    ASSERT_EQ(lines.size(), before + (c.refusal_event ? 1 : 0));
    if (c.refusal_event) {
      EXPECT_EQ(lines.back()["event"], "stock_update_plan_refused");
      EXPECT_EQ(lines.back()["fields"],
                (json::Ordered{{"reason", "tablet state did not satisfy the stock-update gates"}}));
    }
  }
}

// Starts from a prepared plan of another kind, so the test also shows that a successful update
// build replaces it.
TEST(BuildUpdatePlan, SuccessPreparesTheUpdatePlanWithItsGuidance) {
  RunningApp app;
  auto state = app.state();
  {
    auto locked = state->lock_work_state();
    ready_for_install(locked.state);
    locked.state.facts = older_stock_facts();
  }
  auto answer = app.call("build_update_plan");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Composed from the Paper Pro release alone, while the work state also lists one for the other
  // family. Equal plans show that the other release has no influence.
  auto expected = core::compose_update_stock_guidance(older_stock_facts(), {sample_release()});
  // The result is dereferenced below, which needs a success.
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(answer.text, core::serialize_operation_plan(*expected).value());
  const auto parsed = json::Ordered::parse(answer.text);
  // The same four fields as an install plan, followed by the stock guidance.
  EXPECT_THAT(keys_of(parsed),
              ::testing::ElementsAre("kind", "steps", "confirmation", "summary", "stock_update"));
  // Names slot a, which the tablet runs from; the boot plan's confirmation has the same middle
  // part but ends in slot b, where Android is installed.
  EXPECT_EQ(parsed["confirmation"], "update:9b74c9897b:slot-a");
  EXPECT_EQ(parsed["stock_update"]["required_os"], "3.28.0.172");
  EXPECT_EQ(parsed["stock_update"]["instructions"].size(), 4u);
  {
    auto locked = state->lock_work_state();
    const auto& prepared = locked.state.prepared_plan;
    ASSERT_TRUE(prepared);
    EXPECT_NE(prepared->id, earlier_plan().id);
    EXPECT_TRUE(prepared->plan == *expected);
    // The guidance is derived from a published release, yet the prepared plan records no release
    // id, and the log entry below has none either.
    EXPECT_FALSE(prepared->release_id);
  }
  auto last = log_lines(*state).back();
  EXPECT_EQ(last["event"], "plan_built");
  EXPECT_EQ(last["fields"], (json::Ordered{{"kind", "update_stock"}, {"steps", 2}}));
}

// ---- The boot plan, against the boot profiles this test program was linked with (generated at
// build time from the release kit's payloads).

std::vector<core::BootProfile> compiled_profiles() {
  // Loads the document anew on each call. A failure is recorded without ending the test, and the
  // callers then get an empty list.
  auto loaded = core::load_boot_profiles(vd::testing::test_boot_profiles_json());
  EXPECT_TRUE(loaded.ok()) << loaded.error().joined();
  return loaded.ok() ? *loaded : std::vector<core::BootProfile>{};
}

// The test build's Paper Pro profile.
core::BootProfile ferrari_profile() {
  for (const auto& profile : compiled_profiles()) {
    if (profile.release.device == "ferrari") return profile;
  }
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and an empty profile goes back to the caller.
  ADD_FAILURE() << "the compiled document has no ferrari profile";
  return {};
}

// A Paper Pro running stock from slot a with the profile's release installed on slot b.
core::DeviceFacts installed_facts(const core::Release& release) {
  // The Android fields are copied from the release, so the installed system agrees with the
  // profile in base version, library, channel, id and family. The tests then change single facts
  // to break one agreement at a time.
  core::DeviceFacts f = clean_paper_pro_facts();
  f.inactive_android_present = true;
  f.inactive_android_os_version = release.requires_base_os;
  f.inactive_android_quill_sha256 = release.requires_quill_sha256;
  f.inactive_android_runtime_channel = release.runtime_channel;
  f.inactive_android_release_id = release.id;
  f.inactive_android_stock_slot = core::Slot::A;
  f.inactive_android_slot = core::Slot::B;
  f.inactive_android_device_family = release.device;
  return f;
}

TEST(CompiledBootProfiles, BothDocumentsLoad) {
  // The test build's document: one generated profile per family, each release passing the
  // release rules, each manifest taken from a real payload carrying the slot tool.
  const auto profiles = compiled_profiles();
  ASSERT_EQ(profiles.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& profile : profiles) {
    SCOPED_TRACE(profile.release.id);
    // A new list for each profile, so the check of one release does not see what the check of
    // another left in it.
    std::vector<std::string> seen;
    // A false result means the release broke no rule.
    EXPECT_FALSE(core::check_release(profile.release, seen));
    // A manifest line is the digest, two spaces and the path, as sha256sum writes it. Taking the
    // digest from the release ties its slot tool entry to the file inside the payload.
    EXPECT_THAT(profile.payload_manifest,
                ::testing::HasSubstr(profile.release.slotctl.sha256 + "  usr/sbin/vd-slotctl\n"));
    // A permission line holds the mode, d for a directory or f for a file, and the path; the
    // single dot is the payload's top folder.
    EXPECT_THAT(profile.payload_permissions, ::testing::HasSubstr("755 d .\n"));
    EXPECT_THAT(profile.payload_permissions, ::testing::HasSubstr("755 f usr/sbin/vd-slotctl\n"));
    // The manifests are what the archive check gives for the payload the release names.
    const std::filesystem::path payload =
        std::filesystem::path(VD_BOOT_PROFILE_KITS) / profile.release.device / "host-payload.tar";
    // The payload on disk must be the one the release names before its manifests are worth
    // comparing.
    EXPECT_EQ(runtime::sha256_hex(vd::testing::read_file(payload)),
              profile.release.host_payload.sha256);
    auto manifests = runtime::verify_host_payload_archive(payload);
    ASSERT_TRUE(manifests.ok()) << manifests.error().joined();
    EXPECT_EQ(profile.payload_manifest, manifests->file_manifest);
    EXPECT_EQ(profile.payload_permissions, manifests->permission_manifest);
    // The invalid top-level domain is reserved and never resolves, so a test that tried to
    // download this payload would fail.
    EXPECT_THAT(profile.release.host_payload.url,
                ::testing::StartsWith("https://releases.invalid/offline-boot/"));
    ids.push_back(profile.release.device);
  }
  // Compared without order, since nothing here depends on which family's profile comes first in
  // the document.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("ferrari", "chiappa"));
  // The installer's own document: the build has no published release, so no profile.
  auto shipped = core::load_boot_profiles(shipped_boot_profiles_json());
  // An empty document must still load without an error; an empty list of profiles is a valid
  // result.
  ASSERT_TRUE(shipped.ok()) << shipped.error().joined();
  EXPECT_TRUE(shipped->empty());
}

// A failed gate answers with its own reason here, where the install build gives one general text.
// The numeric cases sit just outside the limits: 49% on battery, and root sizes one byte below
// 3,500,000,000 or above 4,500,000,000. The success test covers the other side of those limits.
TEST(BuildBootPlan, EachRefusalLeavesTheEarlierPlanPreparedAndLogsNothing) {
  const core::BootProfile profile = ferrari_profile();
  const std::string no_profile(core::kNoBootProfileText);
  struct Case {
    const char* name;
    std::function<void(WorkState&)> change;
    std::string text;
  } cases[] = {
      {"no facts", [](WorkState& w) { w.facts.reset(); }, kNotConnected},
      {"a release the profiles lack, every gate passing",
       [](WorkState& w) { w.facts->inactive_android_release_id = "android13-vrdn-unknown"; },
       no_profile},
      {"no Android on the inactive slot",
       [](WorkState& w) {
         // The id is emptied along with the flag, so the lookup finds no profile and the answer is
         // the same as for an unknown release.
         w.facts->inactive_android_present = false;
         w.facts->inactive_android_release_id = "";
       },
       no_profile},
      {"the ferrari release on a chiappa tablet",
       [](WorkState& w) { w.facts->model = "reMarkable Chiappa"; }, no_profile},
      {"Android already running", [](WorkState& w) { w.facts->android_running = true; },
       "Android is already running"},
      {"battery 49 on battery",
       [](WorkState& w) {
         // Both values matter: 49% is accepted while charging, and 50% is accepted without it.
         w.facts->battery_percent = 49;
         w.facts->battery_charging = false;
       },
       "battery must be at least 50% or charging"},
      {"roots past the upper bound",
       [](WorkState& w) { w.facts->root_a_bytes = w.facts->root_b_bytes = 4'500'000'001; },
       "the A/B root layout is not the verified reMarkable layout"},
      {"roots below the lower bound",
       [](WorkState& w) { w.facts->root_a_bytes = w.facts->root_b_bytes = 3'499'999'999; },
       "the A/B root layout is not the verified reMarkable layout"},
      {"an update status the plan cannot cancel", [](WorkState& w) { w.facts->swu_status = 2; },
       "the stock updater is in a state the installer cannot safely cancel"},
      {"another channel installed",
       [](WorkState& w) { w.facts->inactive_android_runtime_channel = "android13-chiappa"; },
       "the signed release does not match the Android installation on the inactive slot"},
  };
  RunningApp app;
  auto state = app.state();
  const std::string earlier_id = earlier_plan().id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto locked = state->lock_work_state();
      // Built anew for each case, which undoes the previous case's change; the earlier plan is put
      // back as well, so its survival is tested each time.
      locked.state.facts = installed_facts(profile.release);
      locked.state.prepared_plan = earlier_plan();
      c.change(locked.state);
    }
    const auto before = log_lines(*state).size();
    auto answer = app.call("build_boot_plan");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_EQ(prepared_id(*state), earlier_id);
    EXPECT_EQ(log_lines(*state).size(), before);
  }
}

// The accepted values lie exactly on the limits, so both root bounds and the 50% battery level are
// inclusive. A staged update, status 1, is not a refusal but lengthens the plan from 4 steps to 6,
// while status 2 is refused in the test above.
TEST(BuildBootPlan, SuccessOfflineReplacesThePreparedPlanAndLogsIt) {
  const core::BootProfile profile = ferrari_profile();
  struct Case {
    const char* name;
    std::function<void(core::DeviceFacts&)> change;
    std::size_t steps;
  } cases[] = {
      {"guards in place", [](core::DeviceFacts&) {}, 4},
      {"battery 49 charging",
       [](core::DeviceFacts& f) {
         f.battery_percent = 49;
         f.battery_charging = true;
       },
       4},
      {"battery 50 on battery",
       [](core::DeviceFacts& f) {
         // The lowest charge accepted without a charger; one percent less is refused.
         f.battery_percent = 50;
         f.battery_charging = false;
       },
       4},
      {"roots at the lower bound",
       [](core::DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 3'500'000'000; }, 4},
      {"roots at the upper bound",
       [](core::DeviceFacts& f) { f.root_a_bytes = f.root_b_bytes = 4'500'000'000; }, 4},
      {"a staged update", [](core::DeviceFacts& f) { f.swu_status = 1; }, 6},
  };
  RunningApp app;
  auto state = app.state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::DeviceFacts facts = installed_facts(profile.release);
    c.change(facts);
    {
      auto locked = state->lock_work_state();
      // Nothing but the facts: no package list, no backup folder, the catalog host refusing.
      locked.state.facts = facts;
      locked.state.releases.reset();
      // An earlier plan is present, so the changed identifier below shows a replacement and not
      // just a first plan.
      locked.state.prepared_plan = earlier_plan();
    }
    auto answer = app.call("build_boot_plan");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The composer gets the same profile that the command must find by the installed release's id,
    // so equal plans prove that the lookup chose the right one.
    const core::OperationPlan expected = core::compose_boot_plan(facts, profile);
    EXPECT_EQ(expected.steps.size(), c.steps);
    EXPECT_EQ(answer.text, core::serialize_operation_plan(expected).value());
    // Slot b is the inactive slot that holds Android, not slot a, from which the tablet is
    // running.
    EXPECT_EQ(json::Ordered::parse(answer.text)["confirmation"], "boot-android:9b74c9897b:slot-b");
    {
      auto locked = state->lock_work_state();
      const auto& prepared = locked.state.prepared_plan;
      ASSERT_TRUE(prepared);
      EXPECT_NE(prepared->id, earlier_plan().id);
      EXPECT_TRUE(prepared->plan == expected);
      // The id comes from the compiled profile, since no package list is loaded that could supply
      // it.
      EXPECT_EQ(prepared->release_id, profile.release.id);
      EXPECT_EQ(prepared->serial_hash, facts.serial_hash);
    }
    auto last = log_lines(*state).back();
    EXPECT_EQ(last["event"], "plan_built");
    // The root_rewrite field is false in all these cases, the staged update included; only the
    // step count varies.
    EXPECT_EQ(last["fields"], (json::Ordered{{"kind", "boot_android"},
                                             {"release_id", profile.release.id},
                                             {"root_rewrite", false},
                                             {"steps", c.steps}}));
  }
}

}  // namespace
}  // namespace vd::app
