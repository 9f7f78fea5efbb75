/*
 * Runs the real staging and holder scripts under BusyBox sh in a private mount namespace and
 * checks what they leave behind: files under /run, masks, wake-lock writes, exit statuses and the
 * stubs' logs. The fixture first fills a temporary folder with tools and stubs, then start_tablet
 * starts one long-lived process that keeps the namespace open. That process's pid is the key to
 * the rest: scripts enter its namespace through it, and tests look at its files through it. The
 * order is start_tablet, then staging, then a holder. Holders run until their standard input is
 * closed, which is how the tests trigger the cleanup.
 */
#include "device/awake_scripts.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "host/digest.hpp"
#include "test_support.hpp"

extern char** environ;

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The first two lines are expected on standard output, at the start and after each pulse; the
// third is expected on standard error when the input closes.
const std::string kAwake = "VDINSTALLER_AWAKE\n";
const std::string kPulse = "VDINSTALLER_AWAKE_PULSE\n";
const std::string kUnavailable = "VDINSTALLER_ACTIVITY_UNAVAILABLE\n";
// The order matters: the ownership file is compared with this list entry by entry, and the
// systemctl log is expected in the same order.
const char* const kSleepTargets[] = {"sleep.target", "suspend.target", "hibernate.target",
                                     "hybrid-sleep.target", "suspend-then-hibernate.target"};

// A single quote cannot be escaped inside single quotes, so the script must close the quote, add
// an escaped one and open it again: it's becomes 'it'\''s'.
TEST(HelperStagingScript, QuotesItsInsertionsAsSingleWords) {
  std::string script = render_helper_staging_script("/run/x/it's here", std::string(64, 'a'));
  EXPECT_THAT(script, HasSubstr("\nhelper='/run/x/it'\\''s here'\n"));
  EXPECT_THAT(script, HasSubstr("if [ \"$actual\" != '" + std::string(64, 'a') + "' ]; then"));
  // rfind with position 0 can match only at the start, so this checks the script's first line.
  EXPECT_EQ(script.rfind("set -eu\n", 0), 0u);
}

// A process started in its own process group, with a pipe on its standard input and its output
// and error in files. Dropping it ends the group.
class Child {
 public:
  // argv[0] must be a full path, as posix_spawn does not search PATH. The files for output and
  // error are truncated at each start.
  Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err)
      : out_(out), err_(err) {
    int pipe_fds[2];
    // Close-on-exec keeps the write end out of this child and of children started later. If one of
    // them held it, closing it here would not give the reader an end of file. The copy made on
    // descriptor 0 below does not inherit the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, so a signal to -pid_ reaches the
    // processes it started as well.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int failed = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[0]);
    stdin_ = pipe_fds[1];
    // posix_spawn returns the error number itself. The destructor does not run for a constructor
    // that throws, so the write end has to be closed here.
    if (failed != 0) {
      ::close(stdin_);
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // An empty status_ means the process has not been reaped, so its pid still belongs to it and can
  // be signalled. After a reap the number may go to another process, so no signal is sent then.
  ~Child() {
    close_stdin();
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // A pipe may take only part of the bytes, so the rest is written in further rounds. SetUp
  // ignores SIGPIPE, which turns a reader that has gone away into a false result instead of the
  // end of the test program.
  bool write_stdin(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = ::write(stdin_, bytes.data(), bytes.size());
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // Resetting to -1 makes a second call harmless: the destructor calls this again, and by then the
  // old number may belong to another file.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status, or nothing when the process is still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // A process can be reaped only once, so its status is kept and later calls return it at once.
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // Death by a signal is reported as shells do it, 128 plus the signal number: SIGKILL, 9,
        // gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  std::string out() const { return vd::testing::read_file(out_); }
  std::string err() const { return vd::testing::read_file(err_); }

  // Waits until standard output holds `text`.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = 10s) {
    // The whole file is searched in each round, so text that was printed before the call counts
    // too. To wait for a later line, pass it together with the lines before it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  // Write end of the child's standard input, or -1 once closed.
  int stdin_ = -1;
  fs::path out_;
  fs::path err_;
  // Set when the process has been reaped; empty until then, even if it has already ended.
  std::optional<int> status_;
};

// A folder that cannot be opened gives an empty list, the same as an empty folder. The names are
// sorted because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tablet as the two scripts see it: a private mount namespace with its own /run, a /dev with
// only null (and uinput when asked), a /sys/power of plain files, BusyBox tools and stubs of the
// system tools that record what they were asked.
class AwakeScriptsSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_TRUE(fs::exists("/bin/busybox")) << "busybox-static is not installed";
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "power");
    // BusyBox chooses the tool from the name it is started by, so a link for each name is enough.
    // The scripts get this folder as their whole PATH, which is how they find the stubs below.
    for (const char* tool : {"sh", "cat", "sha256sum", "cut", "chmod", "mv", "kill", "readlink",
                             "ls", "grep", "mkdir", "rm", "ln", "env", "sleep"}) {
      fs::create_symlink("/bin/busybox", dir_ / "bin" / tool);
    }
    std::string log = (dir_ / "log").string();
    // Logs the call before it looks at the refuse file, so refused calls appear in the log too.
    // grep -x wants the whole line to be the unit name, and a missing refuse file refuses nothing.
    // Masks are links to /dev/null in the tablet's /run, as systemd makes them; any other command
    // ends with status 2.
    stub("systemctl", "echo \"$*\" >>" + log + "/systemctl.log\n" + "if grep -qx \"$3\" " +
                          (dir_ / "refuse").string() +
                          " 2>/dev/null; then exit 1; fi\n"
                          "case \"$1 $2\" in\n"
                          "  'mask --runtime') ln -s /dev/null \"/run/systemd/system/$3\" ;;\n"
                          "  'unmask --runtime') rm -f \"/run/systemd/system/$3\" ;;\n"
                          "  *) exit 2 ;;\n"
                          "esac\n");
    // Writes its arguments to one log line, each in brackets, then drops the leading options and
    // replaces itself with the command. The command therefore keeps the pid and the streams the
    // stub was given.
    stub("systemd-inhibit", "for arg; do printf '[%s]' \"$arg\"; done >>" + log +
                                "/inhibit.log\necho >>" + log +
                                "/inhibit.log\n"
                                "while [ $# -gt 0 ]; do case $1 in --*) shift ;; *) break ;; "
                                "esac; done\nexec \"$@\"\n");
    sim_ = vd::testing::read_file(VD_AWAKE_SIM_FILE);
    ASSERT_FALSE(sim_.empty());
  }

  // The interpreter is named by its full path, so a stub starts whatever PATH says.
  void stub(const std::string& name, const std::string& body) {
    fs::path path = dir_ / "bin" / name;
    vd::testing::write_file(path, "#!/bin/busybox sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
  }

  // The power folder lives outside the namespace and is bound over /sys/power, so tests can read
  // directly what the scripts wrote there. Without the two wake-lock files the folder is empty,
  // like a kernel without that interface.
  void start_tablet(bool with_uinput = true, bool with_wake_lock = true) {
    if (with_wake_lock) {
      vd::testing::write_file(dir_ / "power" / "wake_lock", "");
      vd::testing::write_file(dir_ / "power" / "wake_unlock", "");
    }
    // With set -e the first failed step ends the shell, so the ready file appears only after every
    // mount is in place.
    std::string setup =
        "set -e\n"
        "/bin/busybox mount -t tmpfs vd-tablet-run /run\n"
        "/bin/busybox mkdir -p /run/systemd/system\n"
        "/bin/busybox mount -t tmpfs vd-tablet-dev /dev\n"
        "/bin/busybox mknod -m 666 /dev/null c 1 3\n"
        // BusyBox sh runs its own modprobe whatever PATH says: give it no modules to load.
        "if [ -d /lib/modules ]; then /bin/busybox mount -t tmpfs vd-tablet-modules /lib/modules; "
        "fi\n" +
        std::string(with_uinput ? "/bin/busybox mknod -m 600 /dev/uinput c 10 223\n" : "") +
        "/bin/busybox mount --bind " + (dir_ / "power").string() + " /sys/power\n" +
        "echo ready >" + (dir_ / "ready").string() + "\nexec /bin/busybox sleep 100000\n";
    // unshare, the shell and the final sleep follow each other by exec in one process, so the pid
    // of this Child is the process that holds the namespace open. Private propagation keeps the
    // mounts off the host.
    tablet_.emplace(std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation",
                                             "private", "--", "/bin/busybox", "sh", "-c", setup},
                    dir_ / "log" / "tablet.out", dir_ / "log" / "tablet.err");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(dir_ / "ready")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tablet_->err();
      // The short wait paces the loop and also ends it early when the setup has failed, instead of
      // using up the whole ten seconds.
      ASSERT_FALSE(tablet_->wait_exit(5ms)) << tablet_->err();
    }
  }

  // A path on the sandboxed tablet, seen from outside through the namespace's root.
  fs::path on_tablet(std::string_view path) const {
    // Joined as strings on purpose: the path is absolute, and joining it with the path operator /
    // would discard the /proc prefix.
    return "/proc/" + std::to_string(tablet_->pid()) + "/root" + std::string(path);
  }

  // nsenter, env and the shell replace one another by exec, so the Child's pid is also the
  // script's $$. The holder tests rely on this when they look for a token named by that pid. The
  // name selects the script and log files, so scripts running at the same time need different
  // names.
  std::unique_ptr<Child> start_script(const std::string& name, const std::string& text) {
    fs::path file = dir_ / (name + ".sh");
    vd::testing::write_file(file, text);
    std::string nsenter = "/usr/bin/nsenter";
    return std::make_unique<Child>(
        std::vector<std::string>{
            nsenter, "--mount=/proc/" + std::to_string(tablet_->pid()) + "/ns/mnt", "--",
            "/bin/busybox", "env", "-i", "PATH=" + (dir_ / "bin").string(),
            "VD_AWAKE_SIM_PRESSES=" + (dir_ / "presses").string(), "/bin/busybox", "sh",
            file.string()},
        dir_ / "log" / (name + ".out"), dir_ / "log" / (name + ".err"));
  }

  // Stages `bytes` with the staging script and answers its exit status.
  std::optional<int> stage(const std::string& bytes, const std::string& digest,
                           std::string* output = nullptr) {
    auto staging =
        start_script("staging", render_helper_staging_script(kActivityHelperPath, digest));
    staging->write_stdin(bytes);
    // A reader of standard input sees the end of the upload only when the pipe is closed.
    staging->close_stdin();
    std::optional<int> status = staging->wait_exit();
    if (output) *output = staging->out() + staging->err();
    return status;
  }

  void stage_sim() {
    std::string output;
    // An empty status, from a script still running at the deadline, is not equal to 0, so a hang
    // fails here as well.
    ASSERT_EQ(stage(sim_, sha256_hex(sim_), &output), 0) << output;
  }

  // Returns after the helper's first line. The tests read tokens and masks right after this
  // without waiting again, so that line has to come after the holder's own preparation.
  std::unique_ptr<Child> start_holder(const std::string& name) {
    auto holder = start_script(name, std::string(AWAKE_HOLDER_SCRIPT));
    EXPECT_TRUE(holder->wait_output(kAwake)) << holder->out() << holder->err();
    return holder;
  }

  std::vector<std::string> log_lines(const std::string& name) const {
    return vd::testing::read_lines(dir_ / "log" / name);
  }

  // Lists everything in the folder, including masks a test put there itself.
  std::vector<std::string> masked() const { return names_in(on_tablet("/run/systemd/system")); }

  vd::testing::TempDir dir_;
  std::string sim_;
  // Declared after dir_, so it is destroyed first: the tablet's process is gone before the folder
  // it uses.
  std::optional<Child> tablet_;
};

TEST_F(AwakeScriptsSandbox, StagingInstallsTheHelperWhenItsDigestMatches) {
  start_tablet();
  std::string output;
  ASSERT_EQ(stage(sim_, sha256_hex(sim_), &output), 0);
  EXPECT_EQ(output, "");
  fs::path helper = on_tablet(kActivityHelperPath);
  EXPECT_EQ(vd::testing::read_file(helper), sim_);
  EXPECT_EQ(fs::status(helper).permissions(), fs::perms::owner_all);
  // The helper is the only entry, so the upload left no temporary file beside it.
  EXPECT_THAT(names_in(on_tablet(kAwakeRunDirectory)),
              ElementsAre("vd-installer-tablet-awake-aarch64"));
}

TEST_F(AwakeScriptsSandbox, StagingWithAWrongDigestKeepsTheHelperAndLeavesNoUpload) {
  start_tablet();
  // A good helper goes in first, so that the refused uploads can be seen to leave it untouched.
  stage_sim();
  std::string other = "not the helper\n";
  // Right digest of the wrong bytes, and the helper's digest over other bytes: both refused.
  for (const std::string& digest : {sha256_hex(sim_), sha256_hex("something else")}) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(stage(other, digest), 1);
    EXPECT_EQ(vd::testing::read_file(on_tablet(kActivityHelperPath)), sim_);
    EXPECT_THAT(names_in(on_tablet(kAwakeRunDirectory)),
                ElementsAre("vd-installer-tablet-awake-aarch64"));
  }
}

TEST_F(AwakeScriptsSandbox, HolderBlocksSleepAroundTheHelperAndUndoesItAtTheEnd) {
  start_tablet();
  stage_sim();
  auto holder = start_holder("holder");
  std::string pid = std::to_string(holder->pid());
  std::string wake_name = "verdane-installer-" + pid;

  EXPECT_THAT(names_in(on_tablet("/run/verdane-installer-awake/tokens")), ElementsAre(pid));
  EXPECT_EQ(vd::testing::read_file(on_tablet("/run/verdane-installer-awake/tokens/" + pid)), "");
  EXPECT_THAT(
      vd::testing::read_lines(on_tablet("/run/verdane-installer-awake/installer-owned-masks")),
      ::testing::ElementsAreArray(kSleepTargets));
  for (const char* unit : kSleepTargets) {
    EXPECT_EQ(fs::read_symlink(on_tablet("/run/systemd/system/") / unit), "/dev/null") << unit;
  }
  // The wake-lock file is a plain file here, so it simply keeps the last text written to it.
  EXPECT_EQ(vd::testing::read_file(dir_ / "power" / "wake_lock"), wake_name + "\n");
  // The helper's path reaches the inner shell through an environment variable, and exec lets the
  // helper take that shell's place.
  EXPECT_THAT(log_lines("inhibit.log"),
              ElementsAre("[--what=idle:sleep][--who=Verdane installer]"
                          "[--why=active installer connection][--mode=block][sh][-c]"
                          "[exec \"$VDINSTALLER_ACTIVITY_HELPER\"]"));

  // The helper is the staged one, with the holder's streams.
  ASSERT_TRUE(holder->write_stdin("VDINSTALLER_PULSE\n"));
  ASSERT_TRUE(holder->wait_output(kAwake + kPulse)) << holder->err();
  EXPECT_THAT(vd::testing::read_lines(dir_ / "presses"), ElementsAre("KEY_WAKEUP", "KEY_WAKEUP"));

  holder->close_stdin();
  EXPECT_EQ(holder->wait_exit(), 0);
  EXPECT_EQ(holder->out(), kAwake + kPulse);
  EXPECT_EQ(holder->err(), kUnavailable);  // a closed pipe reads as a hang-up
  // The staged helper was in this folder too, so a later holder would need a new staging.
  EXPECT_FALSE(fs::exists(on_tablet(kAwakeRunDirectory)));
  EXPECT_THAT(masked(), ElementsAre());
  EXPECT_EQ(vd::testing::read_file(dir_ / "power" / "wake_unlock"), wake_name + "\n");
  EXPECT_THAT(
      log_lines("systemctl.log"),
      ElementsAre("mask --runtime sleep.target", "mask --runtime suspend.target",
                  "mask --runtime hibernate.target", "mask --runtime hybrid-sleep.target",
                  "mask --runtime suspend-then-hibernate.target", "unmask --runtime sleep.target",
                  "unmask --runtime suspend.target", "unmask --runtime hibernate.target",
                  "unmask --runtime hybrid-sleep.target",
                  "unmask --runtime suspend-then-hibernate.target"));
}

TEST_F(AwakeScriptsSandbox, TwoHoldersShareTheMasksAndOnlyTheLastOneUndoesThem) {
  start_tablet();
  stage_sim();
  auto first = start_holder("first");
  // Five calls are the five masks. The count stays at 5 while either holder lives and reaches 10
  // once the last one has unmasked them.
  EXPECT_EQ(log_lines("systemctl.log").size(), 5u);
  auto second = start_holder("second");
  EXPECT_EQ(log_lines("systemctl.log").size(), 5u) << "the second holder masked again";
  std::vector<std::string> both = {std::to_string(first->pid()), std::to_string(second->pid())};
  // Sorted as text, as names_in does: 1000 comes before 999.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(names_in(on_tablet("/run/verdane-installer-awake/tokens")), both);

  first->close_stdin();
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_THAT(names_in(on_tablet("/run/verdane-installer-awake/tokens")),
              ElementsAre(std::to_string(second->pid())));
  EXPECT_EQ(masked().size(), 5u);
  EXPECT_EQ(vd::testing::read_file(on_tablet(kActivityHelperPath)), sim_);
  EXPECT_EQ(log_lines("systemctl.log").size(), 5u);

  // The second helper still works on its own.
  ASSERT_TRUE(second->write_stdin("VDINSTALLER_PULSE\n"));
  ASSERT_TRUE(second->wait_output(kAwake + kPulse));

  second->close_stdin();
  EXPECT_EQ(second->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(on_tablet(kAwakeRunDirectory)));
  EXPECT_THAT(masked(), ElementsAre());
  EXPECT_EQ(log_lines("systemctl.log").size(), 10u);
}

TEST_F(AwakeScriptsSandbox, TargetsMaskedBeforeOrRefusedAreNeitherOwnedNorUnmasked) {
  start_tablet();
  stage_sim();
  // One target is already masked and another will be refused. So four mask calls are expected
  // (none for suspend), three targets are owned, and three are unmasked at the end. The suspend
  // mask, which the holder did not make, has to survive.
  fs::create_symlink("/dev/null", on_tablet("/run/systemd/system/suspend.target"));
  vd::testing::write_file(dir_ / "refuse", "hibernate.target\n");
  auto holder = start_holder("holder");
  EXPECT_THAT(
      vd::testing::read_lines(on_tablet("/run/verdane-installer-awake/installer-owned-masks")),
      ElementsAre("sleep.target", "hybrid-sleep.target", "suspend-then-hibernate.target"));
  holder->close_stdin();
  EXPECT_EQ(holder->wait_exit(), 0);
  EXPECT_THAT(masked(), ElementsAre("suspend.target"));
  EXPECT_THAT(log_lines("systemctl.log"),
              ElementsAre("mask --runtime sleep.target", "mask --runtime hibernate.target",
                          "mask --runtime hybrid-sleep.target",
                          "mask --runtime suspend-then-hibernate.target",
                          "unmask --runtime sleep.target", "unmask --runtime hybrid-sleep.target",
                          "unmask --runtime suspend-then-hibernate.target"));
}

TEST_F(AwakeScriptsSandbox, WithoutUinputTheHolderFailsBeforeTheHelperAndCleansUp) {
  start_tablet(/*with_uinput=*/false);
  stage_sim();
  // start_holder would wait for the helper's first line, which never comes in this case.
  auto holder = start_script("holder", std::string(AWAKE_HOLDER_SCRIPT));
  EXPECT_EQ(holder->wait_exit(), 1);
  EXPECT_EQ(holder->out(), "");
  EXPECT_EQ(holder->err(), "");
  EXPECT_THAT(log_lines("inhibit.log"), ElementsAre());
  EXPECT_FALSE(fs::exists(dir_ / "presses"));
  EXPECT_FALSE(fs::exists(on_tablet(kAwakeRunDirectory)));
  EXPECT_THAT(masked(), ElementsAre());
  // Five masks and five unmasks: the failure comes after the masks were made, and the cleanup
  // takes all of them back.
  EXPECT_EQ(log_lines("systemctl.log").size(), 10u);
  std::string wake_name = "verdane-installer-" + std::to_string(holder->pid()) + "\n";
  EXPECT_EQ(vd::testing::read_file(dir_ / "power" / "wake_unlock"), wake_name);
}

TEST_F(AwakeScriptsSandbox, StaleTokensGoAndLiveOnesKeepTheSharedState) {
  start_tablet(/*with_uinput=*/true, /*with_wake_lock=*/false);
  stage_sim();
  fs::path tokens = on_tablet("/run/verdane-installer-awake/tokens");
  fs::create_directories(tokens);
  // The tablet's own process outlives the holder, so its token counts as a second user for the
  // whole test.
  std::string live = std::to_string(tablet_->pid());  // a process that exists
  vd::testing::write_file(tokens / live, "");
  vd::testing::write_file(tokens / "999999999", "");  // above any process id
  auto holder = start_holder("holder");
  std::vector<std::string> expected = {live, std::to_string(holder->pid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(tokens), expected);
  holder->close_stdin();
  EXPECT_EQ(holder->wait_exit(), 0);
  EXPECT_THAT(names_in(tokens), ElementsAre(live));
  // The live token is still there when the holder ends, so the holder is not the last user, and
  // both the masks and the helper must stay.
  EXPECT_EQ(masked().size(), 5u);
  EXPECT_EQ(vd::testing::read_file(on_tablet(kActivityHelperPath)), sim_);
  // No wake-lock interface: nothing was written under /sys/power.
  EXPECT_THAT(names_in(dir_ / "power"), ElementsAre());
}

}  // namespace
}  // namespace vd::runtime
