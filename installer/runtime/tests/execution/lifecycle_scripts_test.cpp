// The commands that carry the storage, removal, policy, boot and health scripts, and the storage
// event. The scripts' behaviour is tested on the tablet bench.

#include "execution/lifecycle_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/command_output.hpp"
#include "device/quoting.hpp"
#include "execution/storage_settled.hpp"
#include "host/diagnostics.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace steps = core::steps;

std::string run_shell(const std::string& shell, const std::string& command) {
  // The rendered command names "sh"; the same words run under the shell being tested.
  const std::string text = shell + command.substr(2);
  const testing::TempDir dir;
  const auto script = dir.path() / "command";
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
  const std::vector<std::string> values = {"it's", "two words", "$HOME `id`", "line\nbreak", ""};
  const std::string command =
      script_command("printf '<%s>' \"$0\"; for a in \"$@\"; do printf '<%s>' \"$a\"; done",
                     {values[0], values[1], values[2], values[3], values[4]});
  for (const std::string shell : {"dash", "busybox sh"}) {
    EXPECT_EQ(run_shell(shell, command),
              "<vd-installer><it's><two words><$HOME `id`><line\nbreak><>")
        << shell;
  }
}

TEST(LifecycleCommands, StorageStepsPassModeDestinationSizeAndLabel) {
  const std::string script =
      std::string(ANDROID_STORAGE_SCRIPT) + "\nandroid_storage_main \"$@\"\n";
  const std::string dest = "/home/root/.local/share/verdane/stable/android-data.ext4";
  EXPECT_EQ(
      settle_storage_command({dest, 8000000000ull, false}),
      "sh -c " + shell_quote(script) + " vd-installer 'check' '" + dest + "' '8000000000' ''");
  EXPECT_EQ(settle_storage_command({dest, 5, true}),
            "sh -c " + shell_quote(script) + " vd-installer 'replace' '" + dest + "' '5' ''");
  EXPECT_EQ(
      create_storage_command({dest, 0, "VERDANE_DATA"}),
      "sh -c " + shell_quote(script) + " vd-installer 'create' '" + dest + "' '0' 'VERDANE_DATA'");
  EXPECT_EQ(android_storage_command("create", dest, 7, "L"),
            create_storage_command({dest, 7, "L"}));
}

TEST(LifecycleCommands, RemovalPolicyAndUnmaskCommands) {
  EXPECT_EQ(remove_runtime_command({"/home/root/.local/share/verdane/stable", true}),
            "sh -c " + shell_quote(REMOVE_RUNTIME_SCRIPT) +
                " vd-installer '/home/root/.local/share/verdane/stable' 'yes'");
  EXPECT_EQ(remove_runtime_command({"/x", false}),
            "sh -c " + shell_quote(REMOVE_RUNTIME_SCRIPT) + " vd-installer '/x' 'no'");
  // Nothing follows the program name.
  EXPECT_EQ(restore_stock_policy_command(),
            "sh -c " + shell_quote(RESTORE_STOCK_POLICY_SCRIPT) + " vd-installer");
  const std::string unmask = unmask_updater_command();
  EXPECT_EQ(unmask + "\n", std::string(UNMASK_UPDATER_SCRIPT));
  EXPECT_EQ(unmask.find('\n'), std::string::npos);
}

TEST(LifecycleCommands, BootAndHealthArgumentsComeFromTheStepAndTheBootStateFolder) {
  const std::string dir = "/sys/devices/platform/lpgpr";
  steps::BootAndroid boot{"chiappa",     "/dev/mmcblk0",       core::Slot::A,
                          core::Slot::B, std::string(64, 'f'), 240};
  EXPECT_EQ(boot_android_command(boot, dir),
            "sh -c " + shell_quote(BOOT_ANDROID_SCRIPT) +
                " vd-installer '/dev/mmcblk0' '/sys/devices/platform/lpgpr/root_part' 'a' 'b' "
                "'chiappa:a->b' '/sys/devices/platform/lpgpr/rootb_errcnt' '" +
                std::string(64, 'f') +
                "' 'chiappa:restore-running:b->a' '/sys/devices/platform/lpgpr/boot_flow'");
  EXPECT_EQ(android_health_command({core::Slot::A, 300}, dir),
            "sh -c " + shell_quote(ANDROID_HEALTH_SCRIPT) +
                " vd-installer 'a' '/sys/devices/platform/lpgpr/root_part'");
}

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
  const char* writes[] = {"vd-slotctl select",
                          "AutoUpdate=false",
                          "systemctl mask",
                          "systemctl unmask",
                          "VDINSTALLER_FILESYSTEM_NORMALIZED",
                          "VDINSTALLER_ROOT_COMPOSED",
                          "VDINSTALLER_STORAGE_CREATED",
                          "VDINSTALLER_RUNTIME_REMOVED",
                          "VDINSTALLER_STOCK_POLICY_RESTORED"};
  for (const auto& c : cases) {
    if (c.write_text.empty()) {
      for (const char* w : writes) EXPECT_EQ(c.command.find(w), std::string::npos) << w;
    } else {
      EXPECT_NE(c.command.find(c.write_text), std::string::npos) << c.write_text;
    }
    EXPECT_EQ(c.command.size() <= kInlineCommandLimit, c.inline_delivery) << c.command.size();
  }
}

TEST(StorageSettledEvent, CarriesTheRequestStatusOutcomeAndFilesystemCheck) {
  const auto kept = storage_settled_fields(
      false, "VDINSTALLER_STORAGE_FSCK check=0 repair=none verify=none\nVDINSTALLER_STORAGE_KEPT\n",
      0, false, core::StorageOutcome::Kept);
  EXPECT_EQ(kept.dump(),
            R"({"filesystem_check":"check=0 repair=none verify=none","outcome":"kept",)"
            R"("remote_status":0,"requested":"keep"})");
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
  log_storage_settled(std::nullopt, true, "", 0, false, core::StorageOutcome::Removed);
  const std::string text = testing::read_file(logger->current_log_path());
  const auto at = text.find("\"android_storage_settled\"");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(R"("outcome":"removed")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("requested":"replace")"), std::string::npos) << text;
  EXPECT_EQ(text.find("android_storage_settled", at + 2), std::string::npos);
}

}  // namespace
}  // namespace vd::runtime
