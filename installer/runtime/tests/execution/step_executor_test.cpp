/*
 * Runs single steps through the executor against a fake tablet, with a test clock in place of real
 * waiting. Each step is paired with a transport; the pairing is checked first, then the step's own
 * bindings, and only then is the tablet contacted, so many tests compare the exact list of tablet
 * calls as well as the result. Covered are plain and marker commands, the first boot and the
 * health wait, uploads, restores and read-backs. Steps share state through the artifact table,
 * which an earlier step fills and the tests here often fill by hand.
 */
#include "execution/step_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "execution/execution_fixtures.hpp"
#include "facts/fact_samples.hpp"
#include "fake_tablet.hpp"
#include "host/digest.hpp"
#include "host/explainers.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using exec_testing::RecordingProgressSink;
using exec_testing::StepTestClock;
using testing::FakeTablet;
using testing::output;
namespace steps = core::steps;
namespace transports = core::transports;

// Expands over the step variant's indices and default-constructs each alternative, so a newly
// added kind joins the pairing test without an edit here.
template <std::size_t... I>
std::vector<core::Step> one_step_of_each_kind(std::index_sequence<I...>) {
  return {core::Step(std::variant_alternative_t<I, core::Step::Variant>{})...};
}

// One value for each transport alternative. The contents are plausible samples; the pairing
// depends on which alternative it is, not on these values.
std::vector<core::StepTransport> one_transport_of_each_variant() {
  return {transports::Exec{"echo sample"},
          transports::StreamToBlockDevice{"/dev/mmcblk0p3", 1048576},
          transports::CloneBlockDevice{"/dev/mmcblk0p2", "/dev/mmcblk0p3", 1048576},
          transports::CompareBlockDevices{"/dev/mmcblk0p2", "/dev/mmcblk0p3", 1048576},
          transports::HashBlockDevice{"/dev/mmcblk0p3", 1048576},
          transports::UploadFile{"/home/root/.local/share/verdane/tool", 448},
          transports::ReadBlockDevice{"/dev/mmcblk0p3", 1048576},
          transports::Local{}};
}

// One step's world: the tablet, the clock and what the run keeps.
struct Harness {
  FakeTablet tablet;
  StepTestClock clock;
  RecordingProgressSink sink;
  StepProgressReporter reporter{"step", sink, 0, 1, 0, 1, 1};
  ExecutionContext execution;
  core::DeviceFacts facts;
  VerifiedArtifactTable artifacts;

  // The executor reads the running slot from a file below this directory, as the expected command
  // "cat '/sys/lpgpr/root_part'" shows.
  Harness() { facts.lpgpr_dir = "/sys/lpgpr"; }
  // The context is new for each run but refers to the harness's members, so artifacts and recorded
  // calls carry over from one run to the next.
  Result<std::string> run(const core::Step& step, const core::StepTransport& transport) {
    StepContext context{tablet, reporter, execution, facts, artifacts, clock, {}};
    return execute_step(step, transport, context);
  }
};

// Tries each step kind except Download with each transport that is not its own. The outcome
// depends on the transport: a command runs and is judged by its last line, even for a kind that
// normally transfers data, while any other foreign transport is refused before the tablet is
// touched.
TEST(StepExecutor, EachKindRunsOnlyWithItsOwnTransportAndACommandRunsAsOne) {
  const auto kinds = one_step_of_each_kind(std::make_index_sequence<core::kStepKindCount>());
  const auto transports_list = one_transport_of_each_variant();
  int mismatches = 0;
  for (const auto& step : kinds) {
    if (step.kind() == core::StepKind::Download) continue;  // takes any transport
    for (const auto& transport : transports_list) {
      // Matching pairs are left out, as they would start the step's real work, for which the
      // default-constructed steps have no usable values. What is left is foreign pairs only.
      if (transport.value.index() == *own_transport_index(step.kind())) continue;
      Harness h;
      h.tablet.on_command = [](std::string_view) {
        return Result<CommandOutput>(output("first\nlast line\n"));
      };
      auto result = h.run(step, transport);
      if (transport.as<transports::Exec>()) {
        ASSERT_TRUE(result.ok()) << step.title() << ": " << result.error().joined();
        EXPECT_EQ(*result, "last line") << step.title();
        EXPECT_EQ(h.tablet.commands(), std::vector<std::string>{"echo sample"});
      } else {
        // Counted so that the loop cannot pass by skipping pairs: the sum below would no longer
        // match.
        ++mismatches;
        ASSERT_FALSE(result.ok()) << step.title() << " / " << transport.debug_form();
        EXPECT_EQ(result.error().message(),
                  "no executor for " + step.title() + " / " + transport.debug_form());
        EXPECT_TRUE(h.tablet.calls().empty()) << step.title();  // refused before any work
      }
    }
  }
  // 15 command kinds refuse 7 variants each; 8 transfer kinds refuse the 6 other non-commands.
  EXPECT_EQ(mismatches, 15 * 7 + 8 * 6);
}

// The debug form is part of the error text, so field names, quotes and number format are pinned
// here. Modes are printed in decimal: 448 is octal 700.
TEST(StepExecutor, TheMismatchNamesTheTitleAndTheTransportsDebugForm) {
  Harness h;
  const core::Step step = steps::PrepareStock{"/dev/mmcblk0", core::Slot::A};
  auto clone =
      h.run(step, transports::CloneBlockDevice{"/dev/mmcblk0p2", "/dev/mmcblk0p3", 1048576});
  ASSERT_FALSE(clone.ok());
  EXPECT_EQ(clone.error().message(),
            "no executor for " + step.title() +
                " / CloneBlockDevice { source_partition: \"/dev/mmcblk0p2\", target_partition: "
                "\"/dev/mmcblk0p3\", byte_count: 1048576 }");
  auto upload = h.run(steps::Rebind{}, transports::UploadFile{"/tmp/x", 448});
  ASSERT_FALSE(upload.ok());
  EXPECT_EQ(upload.error().message(), "no executor for " + core::Step(steps::Rebind{}).title() +
                                          " / UploadFile { destination: \"/tmp/x\", mode: 448 }");
  // A transport without fields prints as its bare name, with no braces.
  auto local = h.run(steps::Rebind{}, transports::Local{});
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().message(),
            "no executor for " + core::Step(steps::Rebind{}).title() + " / Local");
}

TEST(StepExecutor, ThePlainCommandStepsAreJudgedByTheirStatusAndLastLine) {
  struct Case {
    CommandOutput out;
    bool passes;
    std::string text;
  };
  // The table also shows how texts are formed. Empty output becomes "done", a carriage return at
  // the end of the last line is dropped, and a failure quotes stderr if there is some and stdout
  // otherwise.
  const std::vector<Case> cases = {
      {output(""), true, "done"},
      {output("preparing\nVDPREPARE_STOCK_READY\r\n"), true, "VDPREPARE_STOCK_READY"},
      // A marker is no success when the script then failed.
      {output("VDPREPARE_STOCK_READY\n", 42, "mask failed\n"), false,
       "the tablet returned status 42: mask failed"},
      {output("VDPREPARE_STOCK_READY\n", 42), false,
       "the tablet returned status 42: VDPREPARE_STOCK_READY"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.tablet.on_command = [&](std::string_view) { return Result<CommandOutput>(c.out); };
    auto result =
        h.run(steps::PrepareStock{"/dev/mmcblk0", core::Slot::A}, transports::Exec{"prepare"});
    ASSERT_EQ(result.ok(), c.passes) << c.out.stdout_text;
    // One column serves both outcomes: the detail on success and the message on failure.
    EXPECT_EQ(result.ok() ? *result : result.error().message(), c.text);
  }
}

TEST(StepExecutor, TheMarkerAndLastLineTests) {
  // Anywhere: in the middle of a line, whatever the status.
  EXPECT_TRUE(marker_anywhere(output("x VDINSTALLER_FILESYSTEM_VERIFIED y\n", 7),
                              "VDINSTALLER_FILESYSTEM_VERIFIED"));
  // The output lacks the marker's last letter, so a partial match does not count.
  EXPECT_FALSE(marker_anywhere(output("VDINSTALLER_FILESYSTEM_VERIFIE\n"),
                               "VDINSTALLER_FILESYSTEM_VERIFIED"));
  // Last line after exit 0.
  EXPECT_EQ(*last_line_after_success(output("one\ntwo\n\n")), "two");
  EXPECT_EQ(last_line_after_success(output("two\n", 1, "bad")).error().message(),
            "the tablet returned status 1: bad");
}

// The marker alone decides for this kind of step: status 4 with the marker passes, and status 0
// with empty output does not. Plain command steps are judged the other way round.
TEST(StepExecutor, AContainsStepPassesOnAMarkerInsideALineEvenAfterAFailingStatus) {
  Harness h;
  h.tablet.on_command = [](std::string_view) {
    return Result<CommandOutput>(output("e2fsck: ok VDINSTALLER_FILESYSTEM_VERIFIED done\n", 4));
  };
  const core::Step step = steps::VerifyInactiveFilesystem{core::Slot::B, "/dev/mmcblk0p3"};
  auto passed = h.run(step, transports::Exec{"check"});
  ASSERT_TRUE(passed.ok()) << passed.error().joined();
  EXPECT_EQ(*passed, "read-only filesystem check passed");

  Harness silent;
  silent.tablet.on_command = [](std::string_view) { return Result<CommandOutput>(output("", 0)); };
  EXPECT_FALSE(silent.run(step, transports::Exec{"check"}).ok());
}

// The health check's tablet: "cat .../root_part" answers the slot, the health script `health`.
void script_health(FakeTablet& tablet, std::string slot, CommandOutput health, int* health_runs) {
  tablet.on_command = [slot, health, health_runs](std::string_view command) {
    if (command.starts_with("cat ")) return Result<CommandOutput>(output(slot + "\n"));
    ++*health_runs;
    return Result<CommandOutput>(health);
  };
}

TEST(StepExecutor, TheHealthWaitEndsAtItsDeadlineWhileAndroidStaysPending) {
  Harness h;
  int health_runs = 0;
  script_health(h.tablet, "b",
                output("VDINSTALLER_ANDROID_PENDING slot=b smoke=0 units=0 ready=0\n", 3),
                &health_runs);
  // Time is read from the harness's clock, which the executor waits on too, so 300 seconds can be
  // measured exactly without the test taking that long.
  const auto start = h.clock.now();
  auto result = h.run(steps::ConfirmAndroidHealthy{core::Slot::B, 300}, transports::Exec{"health"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "Android did not report healthy within 300s. Its failure counter was not "
            "acknowledged; preserve the log and restart once to let the one-attempt first-boot "
            "guard select untouched stock.");
  // One attempt at each 5-second mark up to and including the deadline itself.
  EXPECT_EQ(health_runs, 61);
  EXPECT_EQ(h.clock.now() - start, std::chrono::seconds(300));
  // The one-time access stays for an inspection.
  for (const auto& call : h.tablet.calls()) EXPECT_NE(call, "remove key");
}

// The health marker has to match a whole line byte for byte, because acting on it ends the wait
// and removes the one-time access. A near match is treated as still pending, so the wait runs on
// to its deadline.
TEST(StepExecutor, AHealthyLineWithACarriageReturnIsNotHealthyButTheExactLineIs) {
  Harness doubtful;
  int runs = 0;
  script_health(doubtful.tablet, "b", output("VDINSTALLER_ANDROID_HEALTHY\r\n"), &runs);
  EXPECT_FALSE(
      doubtful.run(steps::ConfirmAndroidHealthy{core::Slot::B, 20}, transports::Exec{"h"}).ok());
  // A limit of 20 seconds gives attempts at 0, 5, 10, 15 and 20.
  EXPECT_EQ(runs, 5);

  Harness healthy;
  runs = 0;
  script_health(healthy.tablet, "b", output("VDINSTALLER_ANDROID_HEALTHY\n"), &runs);
  auto result = healthy.run(steps::ConfirmAndroidHealthy{core::Slot::B, 20}, transports::Exec{"h"});
  ASSERT_TRUE(result.ok()) << result.error().joined();
  EXPECT_EQ(*result, "host stack and Android framework acknowledged");
  EXPECT_EQ(runs, 1);
  // The one-time key is removed last, after health has been confirmed over the same connection.
  EXPECT_EQ(healthy.tablet.calls().back(), "remove key");
  // The slot is read before the health script runs, so an answer from the stock system cannot be
  // taken for Android's.
  EXPECT_EQ(healthy.tablet.commands().front(), "cat '/sys/lpgpr/root_part'");
}

TEST(StepExecutor, AFailedReconnectIsRetriedUntilTheDeadlineAndTheStockSlotEndsAtOnce) {
  Harness dark;
  dark.tablet.on_reconnect = [] { return Status(Error("connection refused")); };
  auto result = dark.run(steps::ConfirmAndroidHealthy{core::Slot::B, 10}, transports::Exec{"h"});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("Android did not report healthy within 10s."));
  // Attempts at 0, 5 and 10 seconds have two pauses between them; nothing is slept after the last
  // one.
  EXPECT_EQ(dark.clock.sleeps, 2);

  Harness fell_back;
  int runs = 0;
  // The health script would report success here, so only the slot check in front of it can cause
  // the refusal.
  script_health(fell_back.tablet, "a", output("VDINSTALLER_ANDROID_HEALTHY\n"), &runs);
  auto stock =
      fell_back.run(steps::ConfirmAndroidHealthy{core::Slot::B, 300}, transports::Exec{"h"});
  ASSERT_FALSE(stock.ok());
  EXPECT_TRUE(stock.error().message().starts_with(
      "the tablet returned to stock slot a before Android became healthy."));
  // The slot alone settles the matter: the script does not run, and the rest of the 300 seconds is
  // not waited out.
  EXPECT_EQ(runs, 0);
}

// Four ways a first boot can go: onto the Android slot, back to stock, no proof that the reboot
// was queued, and no return at all. The call lists show how far each one gets before it ends.
TEST(StepExecutor, TheFirstBootWaitsForTheAndroidSlotAndReportsAFallback) {
  const steps::BootAndroid boot{"chiappa",     "/dev/mmcblk0",       core::Slot::A,
                                core::Slot::B, std::string(64, 'd'), 240};
  // Answers the slot question with one text and the boot command with another, so each of the four
  // cases is described by a slot and an output.
  auto script = [](FakeTablet& tablet, std::string slot, std::string boot_out) {
    tablet.on_command = [slot, boot_out](std::string_view command) {
      if (command.starts_with("cat ")) return Result<CommandOutput>(output(slot + "\n"));
      return Result<CommandOutput>(output(boot_out));
    };
  };
  Harness good;
  script(good.tablet, "b", "VDINSTALLER_REBOOT_QUEUED\n");
  auto booted = good.run(boot, transports::Exec{"boot"});
  ASSERT_TRUE(booted.ok()) << booted.error().joined();
  EXPECT_EQ(*booted, "back on slot b");
  // The key is staged before the boot command, since the tablet must accept it after the restart.
  // The old connection is closed before the reconnect, and the last command reads the slot that
  // came up.
  EXPECT_EQ(good.tablet.calls(),
            (std::vector<std::string>{"stage key", "command", "close", "reconnect", "command"}));

  Harness fallback;
  script(fallback.tablet, "a", "VDINSTALLER_REBOOT_QUEUED\n");
  auto fell = fallback.run(boot, transports::Exec{"boot"});
  ASSERT_FALSE(fell.ok());
  EXPECT_EQ(fell.error().message(),
            "the tablet came back on slot a instead of slot b. It fell back to the stock system; "
            "Android did not take.");
  // After a fallback the staged key has no further use, so it is taken off the stock system again.
  EXPECT_EQ(fallback.tablet.calls().back(), "remove key");

  Harness unproven;
  script(unproven.tablet, "a", "selector refused\n");
  auto refused = unproven.run(boot, transports::Exec{"boot"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with(
      "the selector/reboot transaction did not prove reboot was queued"));
  // Without the queued marker the tablet is taken not to be restarting, so the connection stays
  // open and is used to take the key back.
  EXPECT_EQ(unproven.tablet.calls(),
            (std::vector<std::string>{"stage key", "command", "remove key"}));  // not closed

  Harness gone;
  script(gone.tablet, "b", "VDINSTALLER_REBOOT_QUEUED\n");
  // The reconnect keeps failing, so the wait runs to the step's limit of 240 seconds, the last
  // value in the boot step above.
  gone.tablet.on_reconnect = [] { return Status(Error("no route")); };
  auto dark = gone.run(boot, transports::Exec{"boot"});
  ASSERT_FALSE(dark.ok());
  EXPECT_TRUE(dark.error().message().starts_with("the tablet did not come back within 240s."));
}

// After the boot command the tablet answers from its stock slot: whether the restart was confirmed
// decides what the user is told, and the log records which road it was.
TEST(StepExecutor, AFirstBootThatCameBackOnStockTellsWhetherTheRestartWasConfirmed) {
  const steps::BootAndroid boot{"ferrari",     "/dev/mmcblk0",       core::Slot::A,
                                core::Slot::B, std::string(64, 'd'), 240};
  // The two cases differ in how the boot command ends. From then on the tablet behaves the same,
  // so differences in the texts and the log come from that one answer.
  struct Case {
    const char* name;
    Result<CommandOutput> boot_answer;
    std::string waiting;
    std::string error;
    bool restart_confirmed;
    std::string page_sentence_start;
  };
  // In the second case the command ends in an error instead of an output. That is no immediate
  // failure, because a restart can itself cut the connection; the step waits and lets the slot it
  // finds decide.
  const Case cases[] = {
      {"restart confirmed",
       output("VDINSTALLER_STAGE=boot_select_slot\nVDINSTALLER_REBOOT_QUEUED\n"),
       "Restart requested; waiting for the USB connection to return",
       "the tablet came back on slot a instead of slot b. It fell back to the stock system; "
       "Android did not take.",
       true, ""},
      {"connection ended first", Error("the SSH channel closed before the command ended"),
       "The connection closed while the restart was requested; waiting to see which system starts",
       "the restart into Android was not confirmed before the tablet stopped answering, and the "
       "tablet is running stock slot a. Android slot b was not started; nothing else was changed.",
       false, "The tablet did not restart into Android: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    vd::testing::TempDir dir;
    auto logger = open_diagnostic_log(dir / "logs", "boot");
    ASSERT_TRUE(logger.ok()) << logger.error().joined();
    // The step writes to the log only through the execution state, so the logger has to be placed
    // there before the run.
    h.execution.logger = *logger;
    h.tablet.on_command = [&](std::string_view command) {
      if (command.starts_with("cat ")) return Result<CommandOutput>(output("a\n"));
      return c.boot_answer;
    };
    auto result = h.run(boot, transports::Exec{"boot"});
    ASSERT_FALSE(result.ok());
    // The joined form covers the whole chain, so this also shows that no lower-level error is
    // attached.
    EXPECT_EQ(result.error().joined(), c.error);
    if (!c.page_sentence_start.empty()) {
      EXPECT_TRUE(explain_operation_error(result.error()).starts_with(c.page_sentence_start))
          << explain_operation_error(result.error());
    }
    // Both roads make the same calls: even a lost connection is closed and opened again, and the
    // key is removed once the stock slot has been read.
    EXPECT_EQ(h.tablet.calls(), (std::vector<std::string>{"stage key", "command", "close",
                                                          "reconnect", "command", "remove key"}));
    std::vector<std::string> details;
    for (const auto& step : h.sink.steps) details.push_back(step.detail);
    EXPECT_NE(std::find(details.begin(), details.end(), c.waiting), details.end());

    // The event is counted, so a log that lacks it or holds it twice fails as well as one with
    // wrong fields.
    int ended = 0;
    for (const auto& line : vd::testing::read_lines(logger->current_log_path())) {
      if (line.empty()) continue;
      auto parsed = json::Ordered::parse(line);
      if (parsed["event"] != "boot_transaction_ended") continue;
      ++ended;
      EXPECT_EQ(parsed["fields"]["restart_confirmed"], c.restart_confirmed) << line;
      // In these two cases the fields are opposites: either the marker arrived or the connection
      // ended before it.
      EXPECT_EQ(parsed["fields"]["connection_ended_first"], !c.restart_confirmed) << line;
    }
    EXPECT_EQ(ended, 1);
  }
}

TEST(StepExecutor, ATransferKindsOwnWorkChecksItsBindingBeforeTheTablet) {
  Harness h;
  h.facts.running_slot = core::Slot::A;
  // Source and target are swapped: the clone would read slot b and overwrite slot a, which is the
  // running one. Step and transport agree with each other, so only the comparison with the
  // tablet's facts can stop it.
  const core::Step clone = steps::CloneStockRoot{core::Slot::B, core::Slot::A, "/dev/mmcblk0p3",
                                                 "/dev/mmcblk0p2", 1048576};
  auto result =
      h.run(clone, transports::CloneBlockDevice{"/dev/mmcblk0p3", "/dev/mmcblk0p2", 1048576});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "root clone is not bound from the running stock slot to the inactive slot");
  EXPECT_TRUE(h.tablet.calls().empty());
}

TEST(StepExecutor, ALocalFileOfTheWrongLengthFailsBeforeHashingAndStaysOutOfTheTable) {
  Harness h;
  // The process id keeps test processes that run side by side from using the same file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vd-step-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("123", f);
    std::fclose(f);
  }
  // The step expects 4 bytes and the file holds 3. Its digest would not match either, so the
  // length text shows that the size is compared first.
  steps::Download download{"boot writers", "", std::string(64, 'a'), 4, file};
  auto result = h.run(download, transports::Local{});
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(file);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), file.string() + " is 3 bytes, expected exactly 4");
  EXPECT_TRUE(h.artifacts.empty());
}

// Three uploads over an existing remote file: the wanted digest is there already, an older image
// cannot be moved aside, and an older image can be moved but there is no local file to send.
TEST(StepExecutor, UploadsSkipAPresentDigestAndSetAnOlderRuntimeImageAside) {
  const std::string digest(64, 'a');
  const std::string older(64, 'b');
  const transports::UploadFile upload{"/home/root/.local/share/verdane/c/rootfs.squashfs", 384};
  Harness present;
  // The remote file already has the wanted digest, so the step succeeds although no local artifact
  // was entered.
  present.tablet.remote_digest = digest;
  auto skipped =
      present.run(steps::InstallRuntimeAsset{"container base", upload.destination, digest}, upload);
  ASSERT_TRUE(skipped.ok()) << skipped.error().joined();
  EXPECT_EQ(*skipped, "already present and verified");

  Harness stale;
  stale.tablet.remote_digest = older;
  // The move is the command that fails here. The older image must not be overwritten while it has
  // no second name, so no upload may follow.
  stale.tablet.on_command = [](std::string_view) {
    return Result<CommandOutput>(output("", 1, "mv: cannot move"));
  };
  auto refused =
      stale.run(steps::InstallRuntimeAsset{"container base", upload.destination, digest}, upload);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the tablet returned status 1: mv: cannot move");
  // The old image is renamed in its own folder after its own digest, so images with different
  // digests get different rollback names.
  EXPECT_EQ(stale.tablet.commands(),
            std::vector<std::string>{"mv '/home/root/.local/share/verdane/c/rootfs.squashfs' "
                                     "'/home/root/.local/share/verdane/c/rollback-" +
                                     older + ".squashfs'"});
  for (const auto& call : stale.tablet.calls()) EXPECT_FALSE(call.starts_with("upload")) << call;

  // Moved aside, the image must still be one the run verified.
  Harness missing;
  // No command hook is set here, so the move does not stop the step and it goes on to look up its
  // artifact.
  missing.tablet.remote_digest = older;
  auto absent =
      missing.run(steps::InstallRuntimeAsset{"container base", upload.destination, digest}, upload);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "container base was not downloaded");
}

constexpr std::uint64_t kSmallRoot = 4096;
constexpr const char* kSlotB = "/dev/mmcblk0p3";

std::string checked_image() {
  std::string bytes(kSmallRoot, '\0');
  // The pattern starts 0, 7, 14 and wraps after 252 to 6, so leaving out the first byte changes
  // the content as well as the length.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
  return bytes;
}

// The restore guards the write on both sides. Before it, the plan's size is compared with the
// transport, then the file's size and digest with the checked ones; after it, the count the tablet
// reports is compared with the plan.
TEST(StepExecutor, TheRestoreWritesOnlyTheCheckedImageAndJudgesTheBytesSent) {
  const std::string image = checked_image();
  std::string changed = image;
  // One bit of byte 2048 is flipped and the length kept, so the size test passes and the digest
  // has to find it.
  changed[kSmallRoot / 2] ^= 1;
  struct Case {
    const char* name;
    std::string on_disk;                // what the image file holds when the restore runs
    std::uint64_t transport_bytes;      // the transport's expected byte count
    std::optional<std::uint64_t> sent;  // what the tablet answers; unset: the bytes it was given
    std::string answer;                 // the detail, or the refusal
    bool writes;
  };
  // The refusals before the write come with false in the last column. The last two cases have true
  // although they fail: the bytes have already gone out when the count is judged, so the partition
  // must be taken as changed.
  const Case cases[] = {
      {"unchanged", image, kSmallRoot, std::nullopt,
       "inactive stock root written; read-back still required", true},
      {"transport of another size", image, kSmallRoot * 2, std::nullopt,
       "restore plan and transport disagree about the partition size", false},
      {"one byte longer", image + "x", kSmallRoot, std::nullopt,
       "the verified backup changed size before restore", false},
      {"one byte shorter", image.substr(1), kSmallRoot, std::nullopt,
       "the verified backup changed size before restore", false},
      {"one byte changed", changed, kSmallRoot, std::nullopt,
       "the verified backup changed after it was checked", false},
      {"the tablet took one byte less", image, kSmallRoot, kSmallRoot - 1,
       "restore sent 4095 bytes, expected exactly 4096", true},
      {"the tablet reports one byte more", image, kSmallRoot, kSmallRoot + 1,
       "restore sent 4097 bytes, expected exactly 4096", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vd::testing::TempDir dir;
    const std::filesystem::path path = dir / "root_b.img";
    vd::testing::write_file(path, c.on_disk);
    Harness h;
    // The digest is that of the unchanged image in each case, while the file holds the case's own
    // bytes. This stands for a file that changed between the check and the restore.
    h.artifacts.insert_or_assign("stock root b", VerifiedArtifact{path, sha256_hex(image)});
    std::string given;
    std::uint64_t asked = 0;
    h.tablet.on_write_block_device = [&](std::string_view, platform::FileHandle& file,
                                         std::uint64_t byte_count) {
      asked = byte_count;
      given = testing::read_up_to(file, byte_count);
      // If the case sets no count, the tablet reports the bytes it really read; otherwise it
      // reports 4095 or 4097 although all 4096 were handed over.
      return Result<std::uint64_t>(c.sent.value_or(given.size()));
    };
    auto result = h.run(steps::RestoreInactiveRoot{core::Slot::B, core::Slot::B, kSlotB,
                                                   "stock root b", kSmallRoot},
                        transports::StreamToBlockDevice{kSlotB, c.transport_bytes});
    EXPECT_EQ(result.ok() ? *result : result.error().message(), c.answer);
    if (c.writes) {
      EXPECT_EQ(h.tablet.calls(), std::vector<std::string>{std::string("write ") + kSlotB});
      EXPECT_EQ(asked, kSmallRoot);
      // Also holds for the cases with a wrong count: the data handed over was right and only the
      // reported number is not.
      EXPECT_EQ(sha256_hex(given), sha256_hex(image));
    } else {
      EXPECT_TRUE(h.tablet.calls().empty());
    }
  }
}

// The two read-backs have different references. A clone is compared with the running root as the
// tablet hashes it, a restore with the digest kept in the artifact table.
TEST(StepExecutor, TheReadBackStepsPassOnlyOnTheDigestTheyCompareWith) {
  const std::string backup(64, 'b');
  const std::string other(64, 'e');
  const steps::VerifyClonedRoot cloned{core::Slot::A, core::Slot::B, "/dev/mmcblk0p2", kSlotB,
                                       kSmallRoot * 256};
  const transports::CompareBlockDevices compared{"/dev/mmcblk0p2", kSlotB, kSmallRoot * 256};
  const steps::VerifyRestoredRoot restored{core::Slot::B, core::Slot::B, kSlotB, "stock root b",
                                           kSmallRoot * 256};
  const transports::HashBlockDevice read_back{kSlotB, kSmallRoot * 256};
  struct Case {
    const char* name;
    bool clone;
    std::string running_root;   // what the tablet answers for slot a
    std::string inactive_root;  // and for slot b
    std::string answer;
  };
  // The running root is chosen to mislead the restore cases: it differs from the backup where the
  // restore is right and equals it where the restore is wrong. A restore compared with the running
  // slot would get both answers wrong.
  const Case cases[] = {
      {"clone equal", true, backup, backup, "both full roots have the same SHA-256 digest"},
      {"clone differs", true, backup, other,
       "inactive slot b does not match running stock slot a; do not boot it"},
      {"restore equal", false, other, backup, "full partition read back and matched the backup"},
      {"restore differs", false, backup, other,
       "restored slot b failed its full read-back hash; do not select or boot it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.facts = core::samples::clean_paper_pro_facts();
    h.facts.root_a_bytes = h.facts.root_b_bytes = kSmallRoot * 256;
    // No file is created at this path, since the read-back needs only the stored digest.
    h.artifacts.insert_or_assign("stock root b", VerifiedArtifact{"/unused/root_b.img", backup});
    // The answer depends on the partition asked for, so hashing the wrong one shows up as the
    // wrong result.
    h.tablet.on_hash_block_device = [&](std::string_view partition) {
      return Result<std::string>(partition == kSlotB ? c.inactive_root : c.running_root);
    };
    auto result = c.clone ? h.run(cloned, compared) : h.run(restored, read_back);
    EXPECT_EQ(result.ok() ? *result : result.error().message(), c.answer);
  }
}

// By the read-back the root is composed, so the refusal is the check's own, without the download
// step's word that no tablet write has started.
TEST(StepExecutor, TheComposedRootCheckGivesThePayloadChecksOwnMessage) {
  vd::testing::TempDir dir;
  // A tar header takes 512 bytes, so 100 bytes end inside the first one.
  const std::string bytes(100, 'x');
  const std::filesystem::path payload = dir / "payload.tar";
  {
    std::FILE* f = std::fopen(payload.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  Harness h;
  // The digest is the file's true one in both the table and the step, so the payload gets past the
  // digest comparison and fails when it is read as an archive.
  h.artifacts.insert_or_assign("host payload", VerifiedArtifact{payload, sha256_hex(bytes)});
  const steps::VerifyComposedRoot verify{
      core::Slot::B, "/dev/mmcblk0p3", "host payload", sha256_hex(bytes), {}, {}, {}};
  auto result = h.run(verify, transports::Exec{"verify"});
  ASSERT_FALSE(result.ok());
  // The whole chain is compared, not just the top message, so wording added around the error would
  // fail the test.
  EXPECT_EQ(result.error().chain(),
            std::vector<std::string>{"the host payload archive ended mid-header"});
  // The payload is examined on the host first, so a broken one costs no command on the tablet.
  EXPECT_TRUE(h.tablet.calls().empty());
}

}  // namespace
}  // namespace vd::runtime
