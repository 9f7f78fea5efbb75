// The tablet scripts as the shells of a tablet run them: BusyBox sh and dash, the command arriving
// inline ("sh -c" as the exec request) or as the standard input of "sh -s".
#include "execution/tablet_scripts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/quoting.hpp"
#include "device/command_output.hpp"
#include "execution/sent_scripts.hpp"
#include "execution/step_transport.hpp"
#include "test_support.hpp"

namespace vd::core {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the shell did not end by a normal exit. Only standard output is
// captured, since run_command discards standard error.
struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs `command` the way sshd runs an exec request, with `shell` as the login shell: inline as
// `shell -c command`, or as `shell -s` reading the command from its standard input. The "sh" that
// the command starts is the same shell.
ShellRun run_command(const std::string& shell, const std::string& command, bool on_stdin,
                     const std::string& env = "") {
  // The process id keeps parallel test processes apart, but calls within one process share this
  // path. They must run one after another, and each removes the folder at the end because
  // create_symlink throws if the link is still there.
  const fs::path dir = fs::temp_directory_path() / ("vd-scripts-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  // The link has to be called sh: BusyBox chooses its applet from the name it is started under,
  // and the "sh" inside the command is looked up through PATH, which begins with this folder.
  fs::create_symlink(shell == "dash" ? "/usr/bin/dash" : "/bin/busybox", dir / "bin/sh");
  testing::write_file(dir / "command", command + "\n");
  const std::string quoted_command = shell_quote(command);
  // env follows the default PATH, so a PATH assignment in env replaces it. The missing-command
  // test depends on this order. The shell itself is started by its full path and is found either
  // way.
  std::string line = "PATH=" + (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin " + env +
                     " " + (dir / "bin/sh").string();
  // On the inline road standard input is /dev/null, so a script that reads it gets end of file and
  // does not wait on the test's own input.
  line += on_stdin ? " -s <" + (dir / "command").string() : " -c " + quoted_command + " </dev/null";
  line += " >" + (dir / "out").string() + " 2>/dev/null";
  int raw = std::system(line.c_str());
  ShellRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = testing::read_file(dir / "out");
  fs::remove_all(dir);
  return run;
}

const std::vector<std::string> kShells = {"busybox", "dash"};
// Cannot collide with a real result, as run_command returns either -1 or an exit status from 0 to
// 255.
constexpr int kFailsWithoutMarker = -2;

// Prints $0 and every argument, each followed by a NUL byte.
constexpr std::string_view kProbe = "printf '%s\\0' \"$0\" \"$@\"";

TEST(TabletScripts, ArgumentValuesArriveExactlyOnBothRoadsAndShells) {
  const std::string tricky = "it's a $HOME `x` \"q\"\nsecond line \\ end";
  steps::VerifyInstalledAndroid step{};
  step.partition = "/dev/mmcblk0p3";
  step.base_os = tricky;
  step.kernel_release = "6.1 55";
  // Would create the file if a shell expanded the value. The last check of this test looks for
  // that file.
  step.quill_sha256 = "$(touch /tmp/vd-never)";
  step.enabled_units = {"a.service", "b's.service"};
  step.runtime_channel = "stable";
  step.data_bytes = 42;
  auto transport = render_step_transport(step, "/sys/devices/platform/lp gpr$");
  ASSERT_TRUE(transport.has_value());
  const std::string command = transport->as<transports::Exec>()->command;
  // The rendered command is this prefix followed by the quoted arguments. The probe takes the
  // script's place and keeps the rest unchanged, so the test sees the very words the script would
  // get. The prefix check must stop the test, since the substr below counts on its length.
  const std::string script_word = "sh -c " + shell_quote(sent_scripts::verify_installed_android());
  ASSERT_EQ(command.rfind(script_word, 0), 0u);
  const std::string probe_command =
      "sh -c " + shell_quote(kProbe) + command.substr(script_word.size());

  // The first entry is $0 and the rest are the positional arguments. Fields left unset arrive as
  // empty strings, which keeps the later positions from shifting, and the unit list arrives as one
  // argument joined by spaces.
  const std::vector<std::string> expected = {"vd-installer",
                                             "/dev/mmcblk0p3",
                                             tricky,
                                             "6.1 55",
                                             "$(touch /tmp/vd-never)",
                                             "/tmp/vd-installer-payload.sha256",
                                             "a.service b's.service",
                                             "",
                                             "/sys/devices/platform/lp gpr$",
                                             "/tmp/vd-installer-device.env",
                                             "stable",
                                             "",
                                             "",
                                             "42",
                                             "",
                                             ""};
  std::string joined;
  // Built with a count because the literal "\0" would convert to an empty string and drop the
  // separator.
  for (const auto& value : expected) joined += value + std::string(1, '\0');
  for (const auto& shell : kShells) {
    for (bool on_stdin : {false, true}) {
      SCOPED_TRACE(shell + (on_stdin ? " -s" : " -c"));
      ShellRun run = run_command(shell, probe_command, on_stdin);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, joined);
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/vd-never"));
}

// Each script refuses at its first check in both shells, on both roads.
TEST(TabletScripts, EveryScriptRunsItsChecksUnderBusyBoxAndDash) {
  // One step to render and the status its script must end with. kFailsWithoutMarker stands for a
  // non-zero status of no particular value, together with output that contains no "VDINSTALLER_"
  // text.
  struct Case {
    std::string name;
    Step step;
    std::string state_dir;
    std::string env;
    int status;
  };
  steps::VerifyInstalledAndroid installed{};
  installed.partition = "/dev/mmcblk0p3";
  installed.runtime_channel = "../escape";
  const std::vector<Case> cases = {
      {"preparation on a tablet without its boot-state files",
       steps::PrepareStock{"/dev/mmcblk0", Slot::A}, "/nonexistent", "", 1},
      {"baseline of a partition that does not exist",
       steps::VerifyInactiveRoot{Slot::B, "/dev/vd-absent", "1", "2", "3", "w", "4"}, "/sys/x", "",
       kFailsWithoutMarker},
      {"repair of the first partition",
       steps::NormalizeInactiveFilesystem{Slot::B, "/dev/mmcblk0p1"}, "/sys/x", "", 59},
      {"check of another device", steps::VerifyInactiveFilesystem{Slot::B, "/dev/sda3"}, "/sys/x",
       "", 59},
      {"composition with an unsafe state folder",
       steps::ComposeAndroidRoot{Slot::B, "/dev/mmcblk0p3", "p", "0", "w", "0", {}, {}, {}},
       "/sys/a|b", "", 60},
      {"verification with a state folder outside /sys",
       steps::VerifyComposedRoot{Slot::B, "/dev/mmcblk0p3", "p", "0", {}, {}, {}}, "/tmp/x", "",
       69},
      {"installed check with an escaping channel", installed, "/sys/x", "", 110},
  };
  auto mount_points = [] {
    std::set<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
      if (entry.path().filename().string().starts_with("vd-installer-installed.")) {
        found.insert(entry.path());
      }
    }
    return found;
  };
  // Records the mount point folders that exist before the runs, so the clean-up below removes only
  // those that appeared during them.
  const auto before = mount_points();
  for (const auto& c : cases) {
    auto transport = render_step_transport(c.step, c.state_dir);
    ASSERT_TRUE(transport.has_value()) << c.name;
    const std::string command = transport->as<transports::Exec>()->command;
    for (const auto& shell : kShells) {
      for (bool on_stdin : {false, true}) {
        SCOPED_TRACE(c.name + " / " + shell + (on_stdin ? " -s" : " -c"));
        ShellRun run = run_command(shell, command, on_stdin, c.env);
        if (c.status == kFailsWithoutMarker) {
          EXPECT_NE(run.status, 0);
          EXPECT_EQ(run.out.find("VDINSTALLER_"), std::string::npos);
        } else {
          EXPECT_EQ(run.status, c.status);
        }
      }
    }
  }
  // The baseline check leaves its empty mount point folder, as on the tablet.
  for (const auto& path : mount_points()) {
    // fs::remove deletes an empty folder and throws on one with contents, so nothing inside a
    // folder that is unexpectedly in use gets deleted, as remove_all would do.
    if (!before.contains(path)) fs::remove(path);
  }
  // The stock slot is mapped before any file is read.
  steps::PrepareStock prepare{"/dev/mmcblk0", Slot::A};
  std::string command =
      render_step_transport(prepare, "/nonexistent")->as<transports::Exec>()->command;
  // Overwrites the last argument, one quoted letter and thus three characters, with a slot letter
  // the script must refuse. The state folder is the same "/nonexistent" that gives status 1 in the
  // table above, so getting 40 here shows that the slot is checked first.
  command.replace(command.size() - 3, 3, "'c'");
  for (const auto& shell : kShells)
    EXPECT_EQ(run_command(shell, command, true).status, 40) << shell;
}

// The opening checks of the scripts that mount a root, each ending with the script's own code:
// every command of its list is required, and a boot-state folder outside its rule is refused
// before anything is mounted.
TEST(TabletScripts, RootScriptsRefuseAtTheirOpeningChecksWithTheirOwnCodes) {
  // Has the shape of a SHA-256 in hexadecimal, 64 digits, without being the hash of any file used
  // here.
  const std::string sha(64, 'a');
  steps::VerifyInstalledAndroid installed{};
  installed.partition = "/dev/mmcblk0p3";
  installed.quill_sha256 = sha;
  installed.runtime_channel = "stable";
  installed.runtime_rootfs_sha256 = sha;
  installed.runtime_overlay_sha256 = sha;
  installed.data_bytes = 42;
  installed.slotctl_sha256 = sha;
  // code is the one status shared by a script's opening checks, commands is the list it requires,
  // and has_state_dir_rule tells whether the refused folders below apply to it.
  struct Case {
    std::string name;
    Step step;
    int code;
    std::vector<std::string> commands;
    bool has_state_dir_rule;
  };
  const std::vector<Case> cases = {
      {"baseline",
       steps::VerifyInactiveRoot{Slot::B, "/dev/mmcblk0p3", "1", "2", sha, "w", sha},
       50,
       {"mount", "umount", "grep", "cut", "tr", "sha256sum", "mkdir"},
       false},
      {"composition",
       steps::ComposeAndroidRoot{Slot::B, "/dev/mmcblk0p3", "p", sha, "w", sha, {}, {}, {}},
       60,
       {"mount", "umount", "tar", "grep", "find", "sha256sum", "ln", "rm", "mkdir", "cp", "chmod",
        "sed", "sync"},
       true},
      {"composed-root verification",
       steps::VerifyComposedRoot{Slot::B, "/dev/mmcblk0p3", "p", sha, {}, {}, {}},
       69,
       {"mount", "umount", "grep", "find", "sha256sum", "mkdir", "readlink", "sed", "cp", "rm",
        "stat"},
       true},
      {"installed check",
       installed,
       110,
       {"chmod", "cp", "cut", "find", "grep", "mkdir", "mount", "readlink", "rm", "rmdir", "sed",
        "sha256sum", "stat", "tr", "umount"},
       true},
  };
  // The first five stay under /sys but contain a space, a bar, a dollar sign, a single quote or a
  // newline. The others lie outside /sys, lack the leading slash, or are empty.
  const std::vector<std::string> refused_dirs = {
      "/sys/devices/lp gpr",  "/sys/devices/lp|gpr", "/sys/devices/$lpgpr", "/sys/devices/lp'gpr",
      "/sys/devices/lp\ngpr", "/tmp/lpgpr",          "sys/devices/lpgpr",   ""};
  // Separate from the folder of run_command, which is deleted after each run, while this one must
  // last for the whole test.
  const testing::TempDir tools;
  // A search path holding dash as sh and every command of `commands` but `missing`.
  auto path_without = [&](const std::vector<std::string>& commands, const std::string& missing) {
    // Starts from an empty folder on each call; otherwise the command left out this time would
    // still be linked from the previous call.
    fs::remove_all(tools.path() / "bin");
    fs::create_directories(tools.path() / "bin");
    fs::create_symlink("/usr/bin/dash", tools / "bin/sh");
    for (const auto& name : commands) {
      if (name == missing) continue;
      // Takes the first folder that has the command and stops, because a second link with the same
      // name would throw.
      for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        if (fs::exists(fs::path(dir) / name)) {
          fs::create_symlink(fs::path(dir) / name, tools.path() / "bin" / name);
          break;
        }
      }
      // Reports a command that the test machine itself lacks. Without this, its absence would also
      // make the script refuse, and the run would seem to prove something about the command left
      // out on purpose.
      EXPECT_TRUE(fs::exists(tools.path() / "bin" / name)) << name;
    }
    // Returned as an assignment to pass as env, where it overrides the default search path of
    // run_command. No system folder is on it, so the left-out command cannot be found elsewhere.
    return "PATH=" + (tools.path() / "bin").string();
  };
  const std::string good_dir = "/sys/devices/platform/lpgpr";
  for (const auto& c : cases) {
    const std::string command =
        render_step_transport(c.step, good_dir)->as<transports::Exec>()->command;
    // BusyBox's shell finds its own applets whatever the search path says: only dash can be
    // shown a tablet without one of them.
    for (const auto& missing : c.commands) {
      SCOPED_TRACE(c.name + " without " + missing);
      EXPECT_EQ(run_command("dash", command, false, path_without(c.commands, missing)).status,
                c.code);
    }
    // The baseline script has no rule for the folder, so only its command list is tested.
    if (!c.has_state_dir_rule) continue;
    for (const auto& shell : kShells) {
      for (const auto& dir : refused_dirs) {
        SCOPED_TRACE(c.name + " / " + shell + " with state folder " + debug_quote(dir));
        auto transport = render_step_transport(c.step, dir);
        EXPECT_EQ(run_command(shell, transport->as<transports::Exec>()->command, false).status,
                  c.code);
      }
    }
  }
  // Every character the rule allows passes it: the composition goes on to its archive.
  const auto allowed = render_step_transport(cases[1].step, "/sys/Az09_./:@-");
  for (const auto& shell : kShells) {
    const int status = run_command(shell, allowed->as<transports::Exec>()->command, false).status;
    // Not 60 means the opening checks passed. Not 0 means the script still failed later, as there
    // is no archive for it to work on.
    EXPECT_NE(status, 60) << shell;
    EXPECT_NE(status, 0) << shell;
  }
}

// With the shared functions in front, each root script still takes its road: the checks before
// the composition as the exec request itself, the composition and the read-backs on standard input.
TEST(TabletScripts, RootScriptsKeepTheirRoadWithTheSharedFunctions) {
  const std::string sha(64, 'f');
  const std::string state_dir = "/sys/devices/platform/lpgpr";
  // The flag is true when the command must fit inline. The baseline gets arguments of realistic
  // length because they count towards the limit, while the installed check has default fields, so
  // its script is too long even with next to no argument text.
  const std::vector<std::pair<Step, bool>> cases = {
      {steps::VerifyInactiveRoot{Slot::B, "/dev/mmcblk0p3", "3.20.0.92", "6.1.55-lts-rm-ferrari",
                                 sha, "boot writers", sha},
       true},
      {steps::NormalizeInactiveFilesystem{Slot::B, "/dev/mmcblk0p3"}, true},
      {steps::VerifyInactiveFilesystem{Slot::B, "/dev/mmcblk0p3"}, true},
      {steps::ComposeAndroidRoot{Slot::B, "/dev/mmcblk0p3", "p", sha, "w", sha, {}, {}, {}}, false},
      {steps::VerifyComposedRoot{Slot::B, "/dev/mmcblk0p3", "p", sha, {}, {}, {}}, false},
      {steps::VerifyInstalledAndroid{}, false},
  };
  for (const auto& [step, inline_delivery] : cases) {
    const std::string command =
        render_step_transport(step, state_dir)->as<transports::Exec>()->command;
    // Compares the size of the complete command, with quoting and arguments, so a longer script or
    // shared function can move a step to the other road and fail here.
    EXPECT_EQ(command.size() <= runtime::kInlineCommandLimit, inline_delivery)
        << step_kind_name(step.kind()) << ": " << command.size();
  }
}

// The clean-up of the scripts that mount a root runs once, with the status the script ends with
// or 128 plus the number of the signal that ended it.
TEST(TabletScripts, ExitCallGetsTheEndingStatusOrTheSignalsOwn) {
  // An action and the full output expected after it. Comparing the whole text also proves that
  // finish ran once. HUP, INT and TERM are signals 1, 2 and 15, which gives 129, 130 and 143;
  // "continued" appears only when the action lets the script go on.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"true", "continued\nfinish 0\n"},
      {"exit 7", "finish 7\n"},
      {"false", "finish 1\n"},
      {"kill -s HUP $$", "finish 129\n"},
      {"kill -s INT $$", "finish 130\n"},
      {"kill -s TERM $$", "finish 143\n"},
  };
  for (const auto& shell : kShells) {
    for (const auto& [action, out] : cases) {
      SCOPED_TRACE(shell + ": " + action);
      // finish clears the traps first, since its own exit would otherwise trigger the EXIT trap
      // and call it again. Under set -e the plain "false" ends the script with status 1.
      const std::string script = "set -eu\n" + std::string(embedded::call_on_exit_function_text()) +
                                 "finish() {\n  trap - EXIT HUP INT TERM\n  echo \"finish $1\"\n"
                                 "  exit \"$1\"\n}\ncall_on_exit finish\n" +
                                 action + "\necho continued\n";
      ShellRun run = run_command(shell, script_command(script, std::vector<std::string>{}), false);
      EXPECT_EQ(run.out, out);
      // Reads the expected status from the number after the last space, so "finish 130" requires
      // an exit status of 130 as well as the printed line.
      EXPECT_EQ(run.status, std::stoi(out.substr(out.rfind(' ') + 1)));
    }
  }
}

// The shared permission check against a real tree, in both shells.
TEST(TabletScripts, PermissionCheckHoldsAFaithfulTreeAndRefusesEachFault) {
  // Files made by the test belong to the user running it, so a faithful tree owned by root can
  // only be built as root.
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root-owned files";
  const fs::path root = fs::temp_directory_path() / ("vd-perm-" + std::to_string(::getpid()));
  // Recreates the tree from nothing, so that one fault cannot carry over into the next case.
  auto build = [&] {
    fs::remove_all(root);
    for (const char* d : {"usr/bin", "usr/sbin", "usr/lib/verdane", "etc", "var/lib"}) {
      fs::create_directories(root / d);
    }
    // Sets the modes explicitly because the umask affects newly created folders. The iterator does
    // not visit root itself, which is why root gets its own call afterwards.
    for (auto& p : fs::recursive_directory_iterator(root)) {
      fs::permissions(p.path(), fs::perms(0755));
    }
    fs::permissions(root, fs::perms(0755));
    testing::write_file(root / "usr/bin/tool", "x");
    fs::permissions(root / "usr/bin/tool", fs::perms(0755));
    testing::write_file(root / "etc/conf", "y");
    fs::permissions(root / "etc/conf", fs::perms(0644));
  };
  // Each line holds a mode, a type and a path relative to the root. etc and usr/bin are not listed
  // themselves, yet faults in them must be refused, so the check has to cover the parent folders
  // of listed paths too.
  const std::string manifest =
      "755 d .\n755 d usr/lib/verdane\n755 f usr/bin/tool\n644 f etc/conf\n";
  const std::string function(embedded::verify_payload_permissions_function_text());
  // The function call is the script's last command, so its result becomes the returned status. The
  // manifest is written beside the tree, not in it, and needs its own removal at the end.
  auto check = [&](const std::string& shell, const std::string& manifest_text) {
    testing::write_file(root.string() + ".manifest", manifest_text);
    const std::string script = function + "\nverify_payload_permissions \"$1\" \"$2\"\n";
    return run_command(
               shell,
               script_command(script,
                              std::vector<std::string>{root.string(), root.string() + ".manifest"}),
               false)
        .status;
  };
  // A fault lies either in the tree, changed by apply, or in the manifest, in which case apply
  // usually does nothing. The link case needs both: the link and a line that lists it.
  struct Fault {
    std::string name;
    std::function<void()> apply;
    std::string manifest;
  };
  const std::vector<Fault> faults = {
      {"etc with mode 0700", [&] { fs::permissions(root / "etc", fs::perms(0700)); }, manifest},
      {"usr/bin a symbolic link",
       [&] {
         // The folder is moved and linked back under its old name, so usr/bin/tool still resolves
         // with the right mode and content. Only the link itself can be the cause of the refusal.
         fs::rename(root / "usr/bin", root / "usr/bin-real");
         fs::create_directory_symlink("bin-real", root / "usr/bin");
       },
       manifest},
      {"a file with another mode", [&] { fs::permissions(root / "etc/conf", fs::perms(0600)); },
       manifest},
      {"a manifest mode outside the set", [] {}, manifest + "600 f etc/conf\n"},
      {"a climbing path", [] {}, manifest + "644 f ../etc/conf\n"},
      {"a folder listed as a file", [] {}, manifest + "755 f usr/lib/verdane\n"},
      {"a listed file that is a link", [&] { fs::create_symlink("conf", root / "etc/link"); },
       manifest + "644 f etc/link\n"},
      {"an empty manifest", [] {}, ""},
  };
  for (const auto& shell : kShells) {
    build();
    // The faithful tree must pass before the faults are tried; otherwise a check that refused
    // everything would satisfy all the cases below.
    EXPECT_EQ(check(shell, manifest), 0) << shell;
    for (const auto& fault : faults) {
      build();
      fault.apply();
      EXPECT_NE(check(shell, fault.manifest), 0) << shell << ": " << fault.name;
    }
  }
  fs::remove_all(root);
  fs::remove(root.string() + ".manifest");
}

}  // namespace
}  // namespace vd::core
