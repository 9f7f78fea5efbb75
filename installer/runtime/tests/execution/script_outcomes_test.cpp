/*
 * Tests the judging of finished tablet scripts without any tablet: a step and a made-up command
 * output go in, a detail text or an error comes out. The steps fall into three groups with
 * different rules. Some pass on a marker in the output whatever the exit status, the
 * installed-Android check needs both status zero and an exact marker line, and stock preparation
 * goes by the status alone. The text shown while a script runs is checked beside them.
 */
#include "execution/script_outcomes.hpp"

#include <gtest/gtest.h>

namespace vd::runtime {
namespace {

using namespace core;

// The status comes first here because the tests vary it most, while the struct itself is filled in
// the order stdout, stderr, status.
CommandOutput output(std::uint32_t status, std::string out, std::string err = "") {
  return {std::move(out), std::move(err), status};
}

TEST(ScriptOutcomes, MarkerStepsPassOnTheirMarkerWhateverTheStatus) {
  struct Case {
    Step step;
    std::string marker;
    std::string detail;
    std::string failure_start;
    std::string progress;
  };
  // The placeholder values such as "v" and "k" do not enter the expected texts; the slot does, so
  // the cases use both a and b.
  const std::vector<Case> cases = {
      {steps::VerifyInactiveRoot{Slot::B, "/dev/mmcblk0p3", "v", "k", "q", "w", "s"},
       "VDINSTALLER_BASE_VERIFIED", "stock files match the expected baseline",
       "slot b does not match the reviewed stock baseline", "inspecting slot b"},
      {steps::NormalizeInactiveFilesystem{Slot::A, "/dev/mmcblk0p2"},
       "VDINSTALLER_FILESYSTEM_NORMALIZED", "offline filesystem metadata repaired",
       "preparing the filesystem on inactive slot a did not finish",
       "repairing only inactive slot a"},
      {steps::VerifyInactiveFilesystem{Slot::B, "/dev/mmcblk0p3"},
       "VDINSTALLER_FILESYSTEM_VERIFIED", "read-only filesystem check passed",
       "inactive slot b is not a clean filesystem after repair",
       "checking inactive slot b without writing"},
      {steps::ComposeAndroidRoot{Slot::B, "/dev/mmcblk0p3", "p", "s", "w", "s", {}, {}, {}},
       "VDINSTALLER_ROOT_COMPOSED", "payload unpacked onto the slot's stock root",
       "building Android on slot b did not finish", "building slot b"},
      {steps::VerifyComposedRoot{Slot::A, "/dev/mmcblk0p2", "p", "s", {}, {}, {}},
       "VDINSTALLER_ROOT_VERIFIED", "every installed file read back and matched",
       "slot a does not match what was installed", "reading slot a back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    EXPECT_EQ(script_progress_text(c.step), c.progress);
    auto passed = judge_script_outcome(c.step, output(0, "noise\n" + c.marker + "\n"));
    ASSERT_TRUE(passed.ok());
    EXPECT_EQ(*passed, c.detail);
    // The status reaches only the log: a marker passes even beside a non-zero status.
    EXPECT_TRUE(judge_script_outcome(c.step, output(3, c.marker)).ok());
    // A clean status without the marker still fails, and a stage line does not count as one.
    auto failed = judge_script_outcome(c.step, output(0, "VDINSTALLER_STAGE=x\n"));
    ASSERT_FALSE(failed.ok());
    // Only the start is compared, as the message may go on after it; rfind from position 0 is a
    // prefix test.
    EXPECT_EQ(failed.error().message().rfind(c.failure_start, 0), 0u) << failed.error().message();
  }
}

TEST(ScriptOutcomes, InstalledAndroidNeedsStatusZeroAndItsWholeMarkerLine) {
  const Step step = steps::VerifyInstalledAndroid{.slot = Slot::B};
  EXPECT_EQ(*judge_script_outcome(step, output(0,
                                               "VDINSTALLER_STAGE=verify_unmount\n"
                                               "VDINSTALLER_ANDROID_INSTALL_VERIFIED\n")),
            "installed host and runtime match the signed release");
  const std::string failure =
      "slot b or its Android runtime does not exactly match the signed release; no boot state "
      "changed";
  // Each output breaks one condition: a non-zero status, a carriage return inside the line, text
  // before the marker, and no output. All four give the same text.
  for (const auto& bad : {output(1, "VDINSTALLER_ANDROID_INSTALL_VERIFIED\n"),
                          output(0, "VDINSTALLER_ANDROID_INSTALL_VERIFIED\r\n"),
                          output(0, "x VDINSTALLER_ANDROID_INSTALL_VERIFIED\n"), output(0, "")}) {
    auto result = judge_script_outcome(step, bad);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), failure);
  }
}

TEST(ScriptOutcomes, StockPreparationIsJudgedByItsStatusAlone) {
  const Step step = steps::PrepareStock{"/dev/mmcblk0", Slot::A};
  EXPECT_EQ(
      *judge_script_outcome(
          step, output(0, "VDPREPARE_STOCK_STAGE=sync_stock_settings\nVDPREPARE_STOCK_READY\n")),
      "VDPREPARE_STOCK_READY");
  // Output of nothing but white space has no last line to show, so a fixed word stands in.
  EXPECT_EQ(*judge_script_outcome(step, output(0, "  \n")), "done");
  // The ready marker does not rescue status 41, and the error quotes stderr without its line feed.
  auto failed = judge_script_outcome(step, output(41, "VDPREPARE_STOCK_READY\n", "no busctl\n"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the tablet returned status 41: no busctl");
  // Plain command steps have no progress text of their own, which is told apart from an empty one.
  EXPECT_EQ(script_progress_text(step), std::nullopt);
}

// A line feed is the only separator, and the last line may lack it. A carriage return stays part
// of its line and so makes it a different one, as does a marker that is merely contained in a
// longer line.
TEST(ScriptOutcomes, MarkerLinesAreWholeLinesByteForByte) {
  EXPECT_TRUE(core::has_whole_line("a\nM\nb", "M"));
  EXPECT_TRUE(core::has_whole_line("M", "M"));
  EXPECT_FALSE(core::has_whole_line("M\r\n", "M"));
  EXPECT_FALSE(core::has_whole_line("MM\n", "M"));
  EXPECT_FALSE(core::has_whole_line("", "M"));
}

}  // namespace
}  // namespace vd::runtime
