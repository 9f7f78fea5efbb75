/*
 * Pins how the text and exit status that come back from the tablet are turned into outcomes,
 * failures and the sentences shown to the user. For storage, the status and output first become an
 * outcome or an error, and a second function then decides whether that outcome fits the step that
 * was run. Runtime removal, restart and health are judged from marker lines in a similar way. A
 * marker counts only as a whole line, so a carriage return or a stray space spoils it. The
 * functions are called directly on literal text, with no shared state and no order between the
 * tests.
 */
#include "execution/lifecycle_outcomes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vd::core {
namespace {

TEST(StorageOutcome, SuccessIsTheFirstMarkerInMarkerOrderStandingAsAWholeLine) {
  struct Case {
    std::string output;
    // Empty means that the parse must fail.
    std::optional<StorageOutcome> outcome;
  };
  // The repaired case ends without a line feed, which shows that an unfinished last line still
  // counts. With two markers present their fixed order decides: Absent goes before Kept and
  // Removed before Created, wherever they stand in the output.
  const Case cases[] = {
      {"VDINSTALLER_STORAGE_ABSENT\n", StorageOutcome::Absent},
      {"VDINSTALLER_STORAGE_FSCK check=0 repair=none verify=none\nVDINSTALLER_STORAGE_KEPT\n",
       StorageOutcome::Kept},
      {"VDINSTALLER_STORAGE_FSCK check=4 repair=1 verify=0\nVDINSTALLER_STORAGE_REPAIRED",
       StorageOutcome::Repaired},
      {"VDINSTALLER_STORAGE_REMOVED\n", StorageOutcome::Removed},
      {"VDINSTALLER_STORAGE_CREATED\n", StorageOutcome::Created},
      // Marker order, not line order.
      {"VDINSTALLER_STORAGE_KEPT\nVDINSTALLER_STORAGE_ABSENT\n", StorageOutcome::Absent},
      {"VDINSTALLER_STORAGE_CREATED\nVDINSTALLER_STORAGE_REMOVED\n", StorageOutcome::Removed},
      // Doubtful lines prove nothing.
      {"VDINSTALLER_STORAGE_KEPT\r\n", std::nullopt},
      {" VDINSTALLER_STORAGE_KEPT\n", std::nullopt},
      {"VDINSTALLER_STORAGE_KEPT2\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The status is 0 throughout, so the output alone decides.
    const auto parsed = parse_storage_outcome(0, c.output);
    if (c.outcome) {
      ASSERT_TRUE(parsed.ok()) << c.output;
      EXPECT_EQ(*parsed, *c.outcome) << c.output;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.output;
      // Status 0 without a marker is a failure too, and it falls back to the general text with the
      // number in it.
      EXPECT_EQ(parsed.error().message(),
                "the tablet could not prepare Android storage (status 0)");
    }
  }
}

// Any status other than 0 here is an error whatever the output says: 87 fails although a KEPT
// marker is present. Statuses without a text of their own share the general one that names the
// number.
TEST(StorageOutcome, EachRefusalStatusHasItsOwnText) {
  struct Case {
    std::uint32_t status;
    std::string output;
    std::string message;
  };
  // For status 86 the repair number picks the text. Values 1, 2 and 3 have one of the two lowest
  // bits set and mean that the image was changed; 0 and 8 have neither, so the text may say that
  // it was left unchanged.
  const Case cases[] = {
      {80, "", "a tool needed to prepare Android storage is missing on the tablet"},
      {81, "",
       "the existing Android app data on the tablet is not a storage file this release can reuse"},
      {82, "VDINSTALLER_STORAGE_FSCK check=4 repair=4 verify=none\n",
       "the existing Android app data on the tablet is damaged and could not be repaired "
       "automatically"},
      {83, "", "could not create the Android storage filesystem on the tablet"},
      {84, "", "could not create the Android storage filesystem on the tablet"},
      {85, "", "the Android app data on the tablet is in use by a running Android system"},
      // A repair that made no change left the image as it was.
      {86, "VDINSTALLER_STORAGE_FSCK check=8 repair=8 verify=none\n",
       "the existing Android app data on the tablet could not be checked; it was left unchanged"},
      {86, "VDINSTALLER_STORAGE_FSCK check=4 repair=0 verify=8\n",
       "the existing Android app data on the tablet could not be checked; it was left unchanged"},
      // A repair that corrected the file system changed the image: saying otherwise would be false.
      {86, "VDINSTALLER_STORAGE_FSCK check=4 repair=2 verify=none\n",
       "the existing Android app data on the tablet was changed by an automatic repair, but the "
       "repaired image could not be checked"},
      {86, "VDINSTALLER_STORAGE_FSCK check=4 repair=1 verify=8\n",
       "the existing Android app data on the tablet was changed by an automatic repair, but the "
       "repaired image could not be checked"},
      {86, "VDINSTALLER_STORAGE_FSCK check=4 repair=3 verify=none\n",
       "the existing Android app data on the tablet was changed by an automatic repair, but the "
       "repaired image could not be checked"},
      {87, "VDINSTALLER_STORAGE_KEPT\n",
       "the tablet could not prepare Android storage (status 87)"},
      {1, "", "the tablet could not prepare Android storage (status 1)"},
      {255, "", "the tablet could not prepare Android storage (status 255)"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_storage_outcome(c.status, c.output);
    ASSERT_FALSE(parsed.ok()) << c.status;
    EXPECT_EQ(parsed.error().message(), c.message) << c.status << " " << c.output;
    // The page recognises these failures by their words.
    if (c.status >= 81 && c.status <= 86 && c.status != 83 && c.status != 84) {
      EXPECT_NE(parsed.error().message().find("Android app data"), std::string::npos);
    }
  }
}

TEST(StorageOutcome, FilesystemCheckIsTheFirstFsckLineWhenItIsPlain) {
  // The unrelated first line is skipped, and the result is what follows the marker and its space.
  // The second check line is ignored.
  EXPECT_EQ(storage_filesystem_check("x\nVDINSTALLER_STORAGE_FSCK check=4 repair=1 verify=0\n"
                                     "VDINSTALLER_STORAGE_FSCK check=0 repair=none verify=none\n"),
            "check=4 repair=1 verify=0");
  // A slash makes the line not plain, so nothing is returned, not even the part before it.
  EXPECT_EQ(storage_filesystem_check("VDINSTALLER_STORAGE_FSCK check=/tmp repair=none\n"),
            std::nullopt);
  EXPECT_EQ(storage_filesystem_check("VDINSTALLER_STORAGE_FSCK check=0\r\n"), std::nullopt);
  // Only the first such line counts, even when a later one is plain.
  EXPECT_EQ(storage_filesystem_check("VDINSTALLER_STORAGE_FSCK a/b\nVDINSTALLER_STORAGE_FSCK ok\n"),
            std::nullopt);
  EXPECT_EQ(storage_filesystem_check("VDINSTALLER_STORAGE_KEPT\n"), std::nullopt);
  // A marker followed by nothing gives an empty text, which differs from no value at all: the line
  // was there.
  EXPECT_EQ(storage_filesystem_check("VDINSTALLER_STORAGE_FSCK \n"), "");
}

TEST(StorageOutcome, EachStepAcceptsOnlyItsOwnOutcomes) {
  struct Case {
    StorageStep step;
    StorageOutcome outcome;
    bool ok;
    // The detail text when the outcome is accepted, otherwise the error message.
    std::string text;
  };
  const std::string create_failed = "could not create the Android storage filesystem on the tablet";
  // Settling may end in anything but Created, since that step must not create storage. Creating
  // must end with storage in place, so Absent and Removed are failures there. Kept and Repaired
  // suit both steps but read differently in each.
  const Case cases[] = {
      {StorageStep::Settle, StorageOutcome::Absent, true,
       "no earlier Android app data on the tablet"},
      {StorageStep::Settle, StorageOutcome::Kept, true,
       "existing Android app data checked and kept"},
      {StorageStep::Settle, StorageOutcome::Repaired, true,
       "existing Android app data repaired, checked and kept"},
      {StorageStep::Settle, StorageOutcome::Removed, true, "existing Android app data removed"},
      {StorageStep::Settle, StorageOutcome::Created, false,
       "the tablet created Android storage during a check that must not create it"},
      {StorageStep::Create, StorageOutcome::Absent, false, create_failed},
      {StorageStep::Create, StorageOutcome::Kept, true, "kept verified existing Android storage"},
      {StorageStep::Create, StorageOutcome::Repaired, true,
       "repaired, checked and kept existing Android storage"},
      {StorageStep::Create, StorageOutcome::Removed, false, create_failed},
      {StorageStep::Create, StorageOutcome::Created, true, "created and checked"},
  };
  for (const auto& c : cases) {
    const auto detail = storage_step_detail(c.step, c.outcome);
    // Stops the test on a mismatch, because the next line takes the value or the error according
    // to the expected result and would otherwise reach for the one that is not there.
    ASSERT_EQ(detail.ok(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *detail : detail.error().message(), c.text);
  }
  // While settling, the flag switches the text between checking and removing; the size does not
  // appear in it.
  EXPECT_EQ(storage_progress_detail(StorageStep::Settle, false, 1),
            "checking Android app data left by an earlier installation");
  EXPECT_EQ(storage_progress_detail(StorageStep::Settle, true, 1),
            "removing Android app data left by an earlier installation");
  // The text gives whole gigabytes and does not overstate them: 7999999999 is one short of eight
  // billion and reads as 7 GB.
  EXPECT_EQ(storage_progress_detail(StorageStep::Create, false, 7999999999ull),
            "preparing 7 GB of Android storage");
}

// The second argument says whether app data was to be removed as well. If so, both markers are
// required, and neither can stand in for the other.
TEST(RuntimeRemoval, OutputMustConfirmWhatWasAsked) {
  const std::string refused = "Android runtime removal did not confirm the requested cleanup";
  EXPECT_TRUE(check_runtime_removal_output("VDINSTALLER_RUNTIME_REMOVED\n", false).ok());
  EXPECT_TRUE(check_runtime_removal_output(
                  "VDINSTALLER_USERDATA_REMOVED\nVDINSTALLER_RUNTIME_REMOVED\n", true)
                  .ok());
  const auto no_data = check_runtime_removal_output("VDINSTALLER_RUNTIME_REMOVED\n", true);
  ASSERT_FALSE(no_data.ok());
  EXPECT_EQ(no_data.error().message(), refused);
  EXPECT_FALSE(check_runtime_removal_output("VDINSTALLER_USERDATA_REMOVED\n", true).ok());
  EXPECT_FALSE(check_runtime_removal_output("VDINSTALLER_RUNTIME_REMOVED\r\n", false).ok());
  EXPECT_EQ(runtime_removal_detail(false), "Android runtime removed; app data retained.");
  EXPECT_EQ(runtime_removal_detail(true), "Android runtime and app-data removal verified.");
  // Empty output still needs something to show, hence the fixed word. Otherwise the last line is
  // used, with or without earlier lines before it.
  EXPECT_EQ(last_line_detail(""), "done");
  EXPECT_EQ(last_line_detail("a\nVDINSTALLER_STOCK_POLICY_RESTORED"),
            "VDINSTALLER_STOCK_POLICY_RESTORED");
  EXPECT_EQ(last_line_detail("unmasked"), "unmasked");
}

TEST(BootAndHealth, RestartIsRequestedByTheMarkerOrByALostConnection) {
  EXPECT_TRUE(restart_requested(false,
                                "VDINSTALLER_STAGE=boot_select_slot\n"
                                "VDINSTALLER_REBOOT_QUEUED\n"));
  // A restarting tablet can drop the connection before its answer arrives, so a lost connection
  // counts even with no output. With the connection intact, the marker has to be there.
  EXPECT_TRUE(restart_requested(true, ""));
  EXPECT_FALSE(restart_requested(false, "VDINSTALLER_STAGE=boot_select_slot\n"));
  EXPECT_FALSE(restart_requested(false, "VDINSTALLER_REBOOT_QUEUED\r\n"));
}

TEST(BootAndHealth, HealthyNeedsStatusZeroAndTheWholeLine) {
  EXPECT_TRUE(parse_health_answer(0, "VDINSTALLER_ANDROID_HEALTHY\n").healthy);
  EXPECT_TRUE(parse_health_answer(0, "a\nVDINSTALLER_ANDROID_HEALTHY\nb").healthy);
  EXPECT_TRUE(parse_health_answer(0, "VDINSTALLER_ANDROID_HEALTHY").healthy);
  // The marker does not outweigh a failing status.
  EXPECT_FALSE(parse_health_answer(3, "VDINSTALLER_ANDROID_HEALTHY\n").healthy);
  EXPECT_FALSE(parse_health_answer(0, "VDINSTALLER_ANDROID_HEALTHY\r\n").healthy);
  EXPECT_FALSE(parse_health_answer(0, "VDINSTALLER_ANDROID_HEALTHY \n").healthy);
  EXPECT_FALSE(parse_health_answer(0, "").healthy);
  EXPECT_FALSE(parse_health_answer(100, "").pending.has_value());

  // The units value itself contains equals signs and a comma, so a field has to end at the space
  // and its name at the first equals sign. The same holds for the gpu value, which keeps its own
  // prefix.
  const auto pending = parse_health_answer(
      3,
      "VDINSTALLER_ANDROID_PENDING slot=a smoke=missing units=verdane-container=active,"
      "verdaned=unknown ready=missing session=missing gpu=gpu:unknown\n");
  EXPECT_FALSE(pending.healthy);
  ASSERT_TRUE(pending.pending.has_value());
  EXPECT_EQ(*pending.pending,
            (HealthPending{"a", "missing", "verdane-container=active,verdaned=unknown", "missing",
                           "missing", "gpu:unknown"}));
  // With only two of the six fields the line gives no pending state at all, rather than one that
  // is partly filled.
  EXPECT_FALSE(
      parse_health_answer(3, "VDINSTALLER_ANDROID_PENDING slot=a smoke=x\n").pending.has_value());
}

}  // namespace
}  // namespace vd::core
