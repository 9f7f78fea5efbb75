// The commands of the storage, removal, policy, boot and health steps as the shells see them, and
// the storage event. The scripts' behaviour is tested on the tablet bench.

#include "execution/lifecycle_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/command_output.hpp"
#include "device/quoting.hpp"
#include "execution/step_transport.hpp"
#include "execution/storage_settled.hpp"
#include "host/diagnostics.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace steps = core::steps;
using core::android_health_command;
using core::boot_android_command;
using core::create_storage_command;
using core::remove_runtime_command;
using core::restore_stock_policy_command;
using core::settle_storage_command;
using core::unmask_updater_command;

// Runs a rendered command as a real shell would and gives back its standard output. /bin/sh reads
// the text first and undoes the outer quoting, then starts the shell under test with the resulting
// words. A pipe that cannot be opened gives an empty string, which the caller's comparison then
// reports.
std::string run_shell(const std::string& shell, const std::string& command) {
  // The rendered command names "sh"; the same words run under the shell being tested.
  const std::string text = shell + command.substr(2);
  const testing::TempDir dir;
  const auto script = dir.path() / "command";
  // Going through a file keeps the command out of the popen() string, so it needs no further layer
  // of quoting that could hide a mistake.
  testing::write_file(script, text);
  std::string output;
  FILE* pipe = ::popen(("/bin/sh " + script.string()).c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

TEST(LifecycleCommands, ArgumentsArriveAsExactlyTheirText) {
  // Each value breaks a different kind of careless quoting: a single quote, a space, variable and
  // command expansion, a newline, and an argument that vanishes if it is not quoted.
  const std::vector<std::string> values = {"it's", "two words", "$HOME `id`", "line\nbreak", ""};
  const std::string command = core::script_command(
      "printf '<%s>' \"$0\"; for a in \"$@\"; do printf '<%s>' \"$a\"; done", values);
  for (const std::string shell : {"dash", "busybox sh"}) {
    // The first field is $0, which script_command fills with its own name, so the values start at
    // $1. The last value still arrives as an empty pair of brackets.
    EXPECT_EQ(run_shell(shell, command),
              "<vd-installer><it's><two words><$HOME `id`><line\nbreak><>")
        << shell;
  }
}

// Pins two properties of each command: whether its text is recognised as a device write, and
// whether it is short enough to be sent inline. Lengthening a script past the limit changes its
// delivery and fails here.
TEST(LifecycleCommands, DeviceWritesAndDeliveryRoads) {
  const std::string dest = "/home/root/.local/share/verdane/stable/android-data.ext4";
  const std::string dir = "/sys/devices/platform/lpgpr";
  const steps::BootAndroid boot{"ferrari",     "/dev/mmcblk0",       core::Slot::B,
                                core::Slot::A, std::string(64, '0'), 240};
  struct Case {
    std::string command;
    std::string write_text;  // empty: the command must count as no device write
    bool inline_delivery;
  };
  const Case cases[] = {
      {settle_storage_command({dest, 1, false}), "VDINSTALLER_STORAGE_CREATED", false},
      {create_storage_command({dest, 1, "VERDANE_DATA"}), "VDINSTALLER_STORAGE_CREATED", false},
      {remove_runtime_command({"/home/root/.local/share/verdane/stable", true}),
       "VDINSTALLER_RUNTIME_REMOVED", true},
      {restore_stock_policy_command(), "VDINSTALLER_STOCK_POLICY_RESTORED", true},
      {unmask_updater_command(), "systemctl unmask", true},
      {boot_android_command(boot, dir), "vd-slotctl select", false},
      {android_health_command({core::Slot::A, 300}, dir), "", true},
  };
  for (const auto& c : cases) {
    if (c.write_text.empty()) {
      // A read-only command must contain none of the markers, so the whole list is tried; for a
      // writing command its one expected text is enough.
      for (const auto w : core::device_write_command_markers)
        EXPECT_EQ(c.command.find(w), std::string::npos) << w;
    } else {
      EXPECT_NE(c.command.find(c.write_text), std::string::npos) << c.write_text;
    }
    // A command of exactly kInlineCommandLimit characters still counts as inline. Comparing with
    // the flag checks both directions, so a long command that becomes short fails as well.
    EXPECT_EQ(c.command.size() <= kInlineCommandLimit, c.inline_delivery) << c.command.size();
  }
}

TEST(StorageSettledEvent, CarriesTheRequestStatusOutcomeAndFilesystemCheck) {
  // The first argument false is reported as "keep" and true as "replace". The check text is what
  // follows the FSCK marker on its line, without the marker itself.
  const auto kept = storage_settled_fields(
      false, "VDINSTALLER_STORAGE_FSCK check=0 repair=none verify=none\nVDINSTALLER_STORAGE_KEPT\n",
      0, false, core::StorageOutcome::Kept);
  EXPECT_EQ(kept.dump(),
            R"({"filesystem_check":"check=0 repair=none verify=none","outcome":"kept",)"
            R"("remote_status":0,"requested":"keep"})");
  // Here the outcome reads "refused" although Absent is passed in, and the marker line holds a
  // path in place of check results, so the check field is null.
  const auto refused = storage_settled_fields(true, "VDINSTALLER_STORAGE_FSCK /home\n", 85, true,
                                              core::StorageOutcome::Absent);
  EXPECT_EQ(refused.dump(), R"({"filesystem_check":null,"outcome":"refused","remote_status":85,)"
                            R"("requested":"replace"})");

  const testing::TempDir dir;
  auto logger = open_diagnostic_log(dir.path(), "storage");
  ASSERT_TRUE(logger.ok()) << logger.error().joined();
  const std::optional<DiagnosticLogger> present = *logger;
  log_storage_settled(present, true, "VDINSTALLER_STORAGE_REMOVED\n", 0, false,
                      core::StorageOutcome::Removed);
  // Without a logger the call must do nothing; the last search in this test would find a second
  // event if it wrote one.
  log_storage_settled(std::nullopt, true, "", 0, false, core::StorageOutcome::Removed);
  const std::string text = testing::read_file(logger->current_log_path());
  const auto at = text.find("\"android_storage_settled\"");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(R"("outcome":"removed")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("requested":"replace")"), std::string::npos) << text;
  // The first search stopped at the opening quote, so the name begins at at + 1. Starting at at +
  // 2 skips that occurrence and finds only a further one.
  EXPECT_EQ(text.find("android_storage_settled", at + 2), std::string::npos);
}

}  // namespace
}  // namespace vd::runtime
