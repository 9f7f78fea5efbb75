/*
 * Checks how render_step_transport turns an installer step into what is carried out: a shell
 * command, a block device transfer, a file upload or local work. One table of script steps serves
 * three tests, which compare the full command line, the shared functions sent with each script,
 * and the phrases that mark a command as a device write. Other tests cover the steps that move
 * data, the two whose command is a bare script, and the debug text. The expected strings are
 * exact, so a change in argument order, quoting or temporary paths shows up here.
 */
#include "execution/step_transport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/quoting.hpp"
#include "execution/sent_scripts.hpp"
#include "execution/tablet_scripts.hpp"
#include "facts/fact_samples.hpp"

namespace vd::core {
namespace {

// Four digests of 64 characters that differ from each other, so a swapped argument changes the
// expected text. The parentheses matter: with braces the 64 would be taken as a character code and
// the string would be two characters long.
const std::string kSha1(64, '1');
const std::string kSha2(64, '2');
const std::string kSha3(64, '3');
const std::string kSha4(64, '4');
// Handed to the renderer by the tests. The script arguments below contain this directory itself or
// paths built on it.
constexpr std::string_view kStateDir = "/sys/devices/platform/lpgpr";

const std::string kDataImage = "/home/root/.local/share/verdane/stable/android-data.ext4";

// The storage script with the line that calls it.
std::string storage_script() {
  // The script text needs this call after it. Passing "$@" in quotes hands on each word unchanged,
  // including the empty last word of the check and replace forms. The first word, check, replace
  // or create, tells the uses apart.
  return std::string(embedded::android_storage_script_text()) + "\nandroid_storage_main \"$@\"\n";
}

// A script step: its script and the argument words that must follow " vd-installer".
struct ScriptCase {
  // The argument words start with a blank and are already quoted as the shell will see them. A
  // step without arguments has an empty string here, so nothing follows the script's name.
  Step step;
  std::string script;
  std::string argument_words;
  bool device_write;
};

// The steps sent as "sh -c" with a script. Rebind and UnmaskUpdater are commands too but are sent
// without that wrapper, so they have their own tests.
std::vector<ScriptCase> script_table() {
  // Not every step value becomes an argument: the 240 and 300 of the last cases and some digests
  // are absent. Flags turn into words, such as yes and no for the removal. Booting from a to b
  // names b's error counter, and its restore text has the slots reversed. The value it's $x checks
  // that a quote and a dollar sign reach the script literally.
  return {
      {steps::PrepareStock{"/dev/mmcblk0", Slot::B},
       std::string(embedded::prepare_stock_script_text()),
       " '/sys/devices/platform/lpgpr/root_part' '/dev/mmcblk0' 'b'", true},
      {steps::VerifyInactiveRoot{Slot::B, "/dev/mmcblk0p3", "3.20.0.92", "6.1.55", kSha1,
                                 "boot writers", kSha2},
       sent_scripts::verify_inactive_root(),
       " '/dev/mmcblk0p3' '3.20.0.92' '6.1.55' '" + kSha1 +
           "' '/tmp/vd-installer-boot-writers.sha256'",
       false},
      {steps::NormalizeInactiveFilesystem{Slot::A, "/dev/mmcblk0p2"},
       std::string(embedded::normalize_inactive_filesystem_script_text()), " '/dev/mmcblk0p2'",
       true},
      {steps::VerifyInactiveFilesystem{Slot::B, "/dev/mmcblk0p3"},
       std::string(embedded::verify_inactive_filesystem_script_text()), " '/dev/mmcblk0p3'", false},
      {steps::ComposeAndroidRoot{Slot::B,
                                 "/dev/mmcblk0p3",
                                 "host payload",
                                 kSha1,
                                 "boot writers",
                                 kSha2,
                                 {{"VERDANE_SLOT", "b"}},
                                 {"a.service", "b.service"},
                                 {}},
       sent_scripts::compose_android_root(),
       " '/dev/mmcblk0p3' '/tmp/vd-installer-payload.tar' '" + kSha1 +
           "' '/tmp/vd-installer-boot-writers.sha256' '/tmp/vd-installer-device.env' "
           "'a.service b.service' '/sys/devices/platform/lpgpr' ''",
       true},
      {steps::VerifyComposedRoot{Slot::A,
                                 "/dev/mmcblk0p2",
                                 "host payload",
                                 kSha1,
                                 {},
                                 {"usr/bin/runc", "etc/verdane"},
                                 {"mdm-software-force-restart.service"}},
       sent_scripts::verify_composed_root(),
       " '/dev/mmcblk0p2' '/tmp/vd-installer-payload.sha256' '' 'usr/bin/runc etc/verdane' "
       "'/sys/devices/platform/lpgpr' 'mdm-software-force-restart.service'",
       false},
      {steps::VerifyInstalledAndroid{Slot::B,
                                     "/dev/mmcblk0p3",
                                     "3.20.0.92",
                                     "6.1.55",
                                     kSha1,
                                     "manifest lines",
                                     "permission lines",
                                     kSha4,
                                     {"a.service"},
                                     {},
                                     {},
                                     {{"VERDANE_SLOT", "b"}},
                                     "stable",
                                     kSha2,
                                     kSha3,
                                     0},
       sent_scripts::verify_installed_android(),
       " '/dev/mmcblk0p3' '3.20.0.92' '6.1.55' '" + kSha1 +
           "' '/tmp/vd-installer-payload.sha256' 'a.service' '' '/sys/devices/platform/lpgpr' "
           "'/tmp/vd-installer-device.env' 'stable' '" +
           kSha2 + "' '" + kSha3 + "' '0' '" + kSha4 + "' ''",
       false},
      {steps::SettleExistingAndroidStorage{kDataImage, 8000000000ull, false}, storage_script(),
       " 'check' '" + kDataImage + "' '8000000000' ''", true},
      {steps::SettleExistingAndroidStorage{kDataImage, 5, true}, storage_script(),
       " 'replace' '" + kDataImage + "' '5' ''", true},
      {steps::CreateAndroidStorage{kDataImage, 0, "VERDANE_DATA"}, storage_script(),
       " 'create' '" + kDataImage + "' '0' 'VERDANE_DATA'", true},
      {steps::RemoveAndroidRuntime{"/home/root/.local/share/verdane/stable", true},
       std::string(embedded::remove_runtime_script_text()),
       " '/home/root/.local/share/verdane/stable' 'yes'", true},
      {steps::RemoveAndroidRuntime{"it's $x", false},
       std::string(embedded::remove_runtime_script_text()), " 'it'\\''s $x' 'no'", true},
      {steps::RestoreStockPolicy{}, std::string(embedded::restore_stock_policy_script_text()), "",
       true},
      {steps::BootAndroid{"chiappa", "/dev/mmcblk0", Slot::A, Slot::B, kSha1, 240},
       std::string(embedded::boot_android_script_text()),
       " '/dev/mmcblk0' '/sys/devices/platform/lpgpr/root_part' 'a' 'b' 'chiappa:a->b' "
       "'/sys/devices/platform/lpgpr/rootb_errcnt' '" +
           kSha1 + "' 'chiappa:restore-running:b->a' '/sys/devices/platform/lpgpr/boot_flow'",
       true},
      {steps::BootAndroid{"ferrari", "/dev/mmcblk0", Slot::B, Slot::A, kSha2, 240},
       std::string(embedded::boot_android_script_text()),
       " '/dev/mmcblk0' '/sys/devices/platform/lpgpr/root_part' 'b' 'a' 'ferrari:b->a' "
       "'/sys/devices/platform/lpgpr/roota_errcnt' '" +
           kSha2 + "' 'ferrari:restore-running:a->b' '/sys/devices/platform/lpgpr/boot_flow'",
       true},
      {steps::ConfirmAndroidHealthy{Slot::B, 300},
       std::string(embedded::android_health_script_text()),
       " 'b' '/sys/devices/platform/lpgpr/root_part'", false},
  };
}

// Compares the whole command, so a missing, extra or reordered word fails.
TEST(StepTransport, ScriptStepsRenderTheirScriptAndArgumentsInOrder) {
  for (const auto& c : script_table()) {
    SCOPED_TRACE(std::string(step_kind_name(c.step.kind())));
    auto transport = render_step_transport(c.step, kStateDir);
    ASSERT_TRUE(transport.has_value());
    const auto* exec = transport->as<transports::Exec>();
    // Confirms the variant before the command is read through the pointer.
    ASSERT_NE(exec, nullptr);
    // With "sh -c", the first word after the script becomes $0 and the next one $1. The name
    // vd-installer fills $0; without it the first real argument would be lost from the numbered
    // ones.
    EXPECT_EQ(exec->command, "sh -c " + shell_quote(c.script) + " vd-installer" + c.argument_words);
    EXPECT_EQ(transport->label(), "remote_command");
    EXPECT_EQ(transport->declared_bytes(), std::nullopt);
    EXPECT_EQ(is_device_write(*transport), c.device_write);
  }
}

// A shared function that a script calls without the host sending it would fail on the tablet as
// a missing command, with the shell's status 127 in place of the script's own code.
TEST(StepTransport, EveryScriptIsSentWithTheSharedFunctionsItCalls) {
  // Pairs each function's name, as a script would call it, with the text that defines it.
  const std::vector<std::pair<std::string, std::string_view>> functions = {
      {"require_commands", embedded::require_commands_function_text()},
      {"check_boot_state_dir", embedded::check_boot_state_dir_function_text()},
      {"call_on_exit", embedded::call_on_exit_function_text()},
      {"fixed_masks", embedded::fixed_masks_function_text()},
      {"verify_payload_permissions", embedded::verify_payload_permissions_function_text()},
      {"verify_payload_files", embedded::verify_payload_files_function_text()},
      {"verify_slot_mapping", embedded::verify_slot_mapping_function_text()},
  };
  // Collects the functions found in use across the whole table, for the count at the end.
  std::set<std::string> called_somewhere;
  for (const auto& c : script_table()) {
    SCOPED_TRACE(std::string(step_kind_name(c.step.kind())));
    for (const auto& [name, text] : functions) {
      // Makes sure the name belongs to this text. After a rename, the search below would look for
      // a word that no script contains.
      ASSERT_NE(text.find(name + "() {"), std::string_view::npos) << name;
      std::size_t at = 0;
      bool called = false;
      // Looks through the occurrences of the name until one is a call, meaning a blank, a newline
      // or a closing parenthesis follows. In "fixed_masks() {" an opening parenthesis follows, so
      // the definition itself does not count.
      while (!called && (at = c.script.find(name, at)) != std::string::npos) {
        // A name at the very end of the script has no next character. It is treated as if a
        // newline followed, which makes it a call and avoids reading past the end.
        const char after = at + name.size() < c.script.size() ? c.script[at + name.size()] : '\n';
        called = after == ' ' || after == '\n' || after == ')';
        // Moves past this occurrence, or the next search would find the same one again and never
        // finish.
        at += name.size();
      }
      if (!called) continue;
      called_somewhere.insert(name);
      // The full definition must be present and end in a newline, so that the text after it starts
      // on its own line.
      EXPECT_NE(c.script.find(std::string(text) + "\n"), std::string::npos) << name;
    }
  }
  // Each listed function has to be called by at least one script. This also catches a search that
  // finds no calls, which would otherwise let the loop pass without checking anything.
  EXPECT_EQ(called_somewhere.size(), functions.size());
}

TEST(StepTransport, ScriptTextsAreTheEmbeddedFilesWholeAndQuotedAsOneWord) {
  // The quoted script holds every single quote of the file as the four characters '\''.
  const std::string script(embedded::prepare_stock_script_text());
  // Needed for the later check: a script without a single quote would never produce the escaped
  // form.
  ASSERT_NE(script.find('\''), std::string::npos);
  const std::string quoted = shell_quote(script);
  EXPECT_EQ(quoted.front(), '\'');
  EXPECT_NE(quoted.find("'\\''"), std::string::npos);
  // An empty value must still be a word. Unquoted it would vanish and shift the arguments after
  // it.
  EXPECT_EQ(shell_quote(""), "''");
}

// The inventory script is the command itself, with no "sh -c", quoting or arguments around it.
TEST(StepTransport, RebindIsTheInventoryScriptByteForByte) {
  auto transport = render_step_transport(steps::Rebind{samples::ferrari_facts(), {}}, kStateDir);
  ASSERT_TRUE(transport.has_value());
  ASSERT_NE(transport->as<transports::Exec>(), nullptr);
  EXPECT_EQ(transport->as<transports::Exec>()->command, INVENTORY_SCRIPT);
  // Equality alone would also hold if both sides were empty or cut short in the same way, so a
  // minimum length is required as well.
  EXPECT_GT(INVENTORY_SCRIPT.size(), 4096u);
  EXPECT_FALSE(is_device_write(*transport));
}

// Covers the steps that are not shell commands. Each byte count from 77 to 81 occurs in one case
// only, so a value taken from the wrong field or step is noticed.
TEST(StepTransport, TransfersUploadsAndLocalWorkCarryTheStepsValues) {
  struct Case {
    Step step;
    // Compared as a whole, so the variant and its fields must both match.
    StepTransport expected;
    std::string_view label;
    // Block device transports report the step's byte count. Local work and uploads report none.
    std::optional<std::uint64_t> bytes;
    bool device_write;
  };
  // Cloning, restoring and uploading count as device writes; reading, comparing and hashing do
  // not. The slot tool is uploaded with mode 0700 because it must be executable, the runtime asset
  // with 0600.
  const std::vector<Case> cases = {
      {steps::Download{"host payload", "https://d.example.org/p", kSha1, 5, std::nullopt},
       transports::Local{}, "local", std::nullopt, false},
      {steps::VerifyRestoreBackup{Slot::B, "/backups/run", samples::ferrari_facts(), 9},
       transports::Local{}, "local", std::nullopt, false},
      {steps::BackupSlot{Slot::B, "/dev/mmcblk0p3", 77},
       transports::ReadBlockDevice{"/dev/mmcblk0p3", 77}, "read_block_device", 77, false},
      {steps::CloneStockRoot{Slot::A, Slot::B, "/dev/mmcblk0p2", "/dev/mmcblk0p3", 78},
       transports::CloneBlockDevice{"/dev/mmcblk0p2", "/dev/mmcblk0p3", 78}, "clone_block_device",
       78, true},
      {steps::VerifyClonedRoot{Slot::A, Slot::B, "/dev/mmcblk0p2", "/dev/mmcblk0p3", 79},
       transports::CompareBlockDevices{"/dev/mmcblk0p2", "/dev/mmcblk0p3", 79},
       "compare_block_devices", 79, false},
      {steps::RestoreInactiveRoot{Slot::B, Slot::B, "/dev/mmcblk0p3", "stock root b", 80},
       transports::StreamToBlockDevice{"/dev/mmcblk0p3", 80}, "write_block_device", 80, true},
      {steps::VerifyRestoredRoot{Slot::B, Slot::B, "/dev/mmcblk0p3", "stock root b", 81},
       transports::HashBlockDevice{"/dev/mmcblk0p3", 81}, "hash_block_device", 81, false},
      {steps::StageSlotTool{"slot tool", "/tmp/vd-slotctl", kSha1},
       transports::UploadFile{"/tmp/vd-slotctl", 0700}, "upload_file", std::nullopt, true},
      {steps::InstallRuntimeAsset{"runtime rootfs", "/home/root/x/redroid-rootfs.squashfs", kSha1},
       transports::UploadFile{"/home/root/x/redroid-rootfs.squashfs", 0600}, "upload_file",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(step_kind_name(c.step.kind())));
    auto transport = render_step_transport(c.step, kStateDir);
    ASSERT_TRUE(transport.has_value());
    EXPECT_EQ(*transport, c.expected);
    EXPECT_EQ(transport->label(), c.label);
    EXPECT_EQ(transport->declared_bytes(), c.bytes);
    EXPECT_EQ(is_device_write(*transport), c.device_write);
  }
}

// Like Rebind, this step has no "sh -c" around its script.
TEST(StepTransport, UnmaskUpdaterIsItsOneLineScriptAsTheWholeCommand) {
  auto transport = render_step_transport(steps::UnmaskUpdater{}, kStateDir);
  ASSERT_TRUE(transport.has_value());
  ASSERT_NE(transport->as<transports::Exec>(), nullptr);
  const std::string line(embedded::unmask_updater_script_text());
  // The command is the embedded text without its final newline, so adding one back must give the
  // same text.
  EXPECT_EQ(transport->as<transports::Exec>()->command + "\n", line);
  // The first newline is also the last character, which means the script is a single line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(is_device_write(*transport));
}

// Holds one step of each kind, in the order of the kind values. Most are left empty, since only
// the presence of a transport is checked here and not its content.
TEST(StepTransport, EveryKindHasATransport) {
  const std::vector<Step> all = {
      steps::Rebind{samples::ferrari_facts(), {}},
      steps::Download{"host payload", "https://d.example.org/p", kSha1, 5, std::nullopt},
      steps::BackupSlot{Slot::B, "/dev/mmcblk0p3", 77},
      steps::VerifyRestoreBackup{Slot::B, "/backups/run", samples::ferrari_facts(), 9},
      steps::CloneStockRoot{},
      steps::VerifyClonedRoot{},
      steps::RestoreInactiveRoot{},
      steps::VerifyRestoredRoot{},
      steps::PrepareStock{},
      steps::VerifyInactiveRoot{},
      steps::NormalizeInactiveFilesystem{},
      steps::VerifyInactiveFilesystem{},
      steps::ComposeAndroidRoot{},
      steps::VerifyComposedRoot{},
      steps::VerifyInstalledAndroid{},
      steps::SettleExistingAndroidStorage{},
      steps::CreateAndroidStorage{},
      steps::RemoveAndroidRuntime{},
      steps::RestoreStockPolicy{},
      steps::StageSlotTool{},
      steps::InstallRuntimeAsset{},
      steps::BootAndroid{},
      steps::ConfirmAndroidHealthy{},
      steps::UnmaskUpdater{},
  };
  // Adding a kind without extending the list stops the test here, before the positions are
  // compared.
  ASSERT_EQ(all.size(), kStepKindCount);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The position in the list must equal the numeric kind. A duplicate or misplaced entry fails
    // at its index, so together with the count this shows that no kind is missing.
    EXPECT_EQ(static_cast<std::size_t>(all[i].kind()), i);
    EXPECT_TRUE(render_step_transport(all[i], kStateDir).has_value())
        << step_kind_name(all[i].kind());
  }
}

// is_device_write has to recognise writing commands by phrases in their text. This test ties the
// phrases to the step names in both directions: a writing script holds at least one, a reading
// script none.
TEST(StepTransport, DeviceWritePhrasesAppearOnlyInTheWritingScripts) {
  // Names the storage step that settles existing data even though it has a check form. Both forms
  // send the same script, so the text contains the writing phrases either way.
  const std::set<std::string_view> writing = {
      "prepare_stock",          "normalize_inactive_filesystem",
      "compose_android_root",   "settle_existing_android_storage",
      "create_android_storage", "remove_android_runtime",
      "restore_stock_policy",   "boot_android"};
  for (const auto& c : script_table()) {
    // Reads the result without checking it first, which relies on the whole table rendering to
    // shell commands, as the first table test asserts.
    const auto command = render_step_transport(c.step, kStateDir)->as<transports::Exec>()->command;
    int found = 0;
    for (auto marker : device_write_command_markers) {
      if (command.find(marker) != std::string::npos) ++found;
    }
    const bool writes = writing.contains(step_kind_name(c.step.kind()));
    // Works both ways: a reading script that gains a phrase fails here just as a writing script
    // that loses its last one does.
    EXPECT_EQ(found > 0, writes) << step_kind_name(c.step.kind());
  }
  // Each phrase alone makes a command a device write.
  for (auto marker : device_write_command_markers) {
    // A harmless echo around the phrase shows that one phrase is enough, wherever in the command
    // it stands.
    EXPECT_TRUE(is_device_write(transports::Exec{"echo " + std::string(marker)})) << marker;
  }
  // Asking systemctl for a state changes nothing, so the program's name alone must not count as a
  // write.
  EXPECT_FALSE(is_device_write(transports::Exec{"systemctl is-active xochitl.service"}));
}

TEST(StepTransport, DebugFormsNameTheVariantAndItsFields) {
  // The mode is printed in decimal: octal 0700 is 7 times 64, which is 448.
  EXPECT_EQ(StepTransport(transports::UploadFile{"/tmp/vd-slotctl", 0700}).debug_form(),
            "UploadFile { destination: \"/tmp/vd-slotctl\", mode: 448 }");
  EXPECT_EQ(StepTransport(transports::CloneBlockDevice{"/dev/mmcblk0p2", "/dev/mmcblk0p3", 5})
                .debug_form(),
            "CloneBlockDevice { source_partition: \"/dev/mmcblk0p2\", target_partition: "
            "\"/dev/mmcblk0p3\", byte_count: 5 }");
  // A variant without fields prints its bare name, with no braces.
  EXPECT_EQ(StepTransport(transports::Local{}).debug_form(), "Local");
  // The quote inside the command is escaped with a backslash, so the printed value still has a
  // clear end.
  EXPECT_EQ(StepTransport(transports::Exec{"a\"b"}).debug_form(), "Exec { command: \"a\\\"b\" }");
}

// The script reads its arguments by position, so an empty value must keep its place. If one were
// dropped, each later word would move up by one.
TEST(StepTransport, EmptyListsAndZeroBecomeTheirOwnArguments) {
  // The braces give the fields their empty or zero defaults, so the lists and texts not set below
  // are empty.
  steps::VerifyInstalledAndroid step{};
  step.partition = "/dev/mmcblk0p3";
  step.data_bytes = 0;
  const auto command = render_step_transport(step, kStateDir)->as<transports::Exec>()->command;
  // enabled units and required paths are empty words; the extra masks the last, empty word.
  EXPECT_NE(command.find(" '' '' '/sys/devices/platform/lpgpr' "), std::string::npos);
  // A size of zero is sent as the digit 0, not as an empty word.
  EXPECT_NE(command.find(" '0' "), std::string::npos);
  // The last three characters are a blank and two quotes, so the empty list at the end is still
  // sent as an argument.
  EXPECT_EQ(command.substr(command.size() - 3), " ''");
}

}  // namespace
}  // namespace vd::core
