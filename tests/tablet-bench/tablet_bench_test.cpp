/*
 * These tests start a simulated tablet from a Scenario and check that it behaves as the rest of a
 * test setup would need. Each test requires root, starts its own bench and stops at once if that
 * fails. State is then observed three ways: commands run directly on the tablet, commands sent
 * over SSH from the client side, and files or accessors read on the host. Where two of these views
 * overlap, the tests compare them. Restart tests first write a boot choice on the tablet, then
 * restart, then check the slot that came up.
 */
#include "tablet_bench.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vd::tablet_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest's ASSERT macros work only in functions returning void, so a failed start is recorded
// with ADD_FAILURE and answered with null. Callers must check the pointer before they dereference
// it.
std::unique_ptr<TabletBench> start_or_fail(Scenario scenario) {
  auto bench = TabletBench::start(std::move(scenario));
  if (!bench.ok()) {
    ADD_FAILURE() << bench.error().joined();
    return nullptr;
  }
  // The bench is a unique_ptr inside the result, so it has to be moved out; ownership passes to
  // the test, and its scope decides how long the bench object lives.
  return std::move(*bench);
}

// Runs a command on the tablet without SSH; answers its standard output.
std::string tablet(const TabletBench& bench, const std::string& command) {
  auto result = bench.run_on_tablet(command);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().joined());
  if (!result.ok()) return "";
  // A non-zero status fails the test, but the output is still returned so the caller's comparison
  // also reports. Commands that may end in a non-zero status for a good reason, such as grep
  // without a match, therefore need "|| true".
  EXPECT_EQ(result->exit_status, 0) << command << ": " << result->stderr_text;
  return result->stdout_text;
}

// A file that cannot be opened reads as an empty string rather than raising an error. The teardown
// test uses this for a sysfs file that may have disappeared.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& path, const std::string& text, int mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before chmod. That order matters for the askpass script: Linux refuses to execute a file
  // that is still open for writing. The explicit chmod also makes the mode independent of the
  // umask.
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xba has halves 11 and 10 and becomes "ba". A
  // SHA-256 digest of 32 bytes gives 64 characters, in the same lower-case form that sha256sum
  // prints.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string read_link_or_empty(const fs::path& p) {
  // With an error_code, read_symlink reports a missing or unreadable link without throwing, and
  // the caller gets an empty string.
  std::error_code ec;
  auto t = fs::read_symlink(p, ec);
  return ec ? "" : t.string();
}

// At least one of password and identity must be set: ssh() looks at password first and otherwise
// dereferences identity. Tests fill the fields by position, as in {{}, key} for a key login, so
// their order matters.
struct Login {
  std::optional<std::string> password;  // password login with this secret
  std::optional<fs::path> identity;     // else public-key login with this key
  std::string host_key;                 // the key to pin; empty pins the bench's current one
};

// The OpenSSH client from the client namespace, pinned to the bench's host key. The password
// reaches ssh through an askpass helper reading the environment, never through the command line.
CommandResult ssh(const TabletBench& bench, const Login& login, const std::string& command,
                  std::vector<std::string> extra = {}) {
  // The file is written again on every call, so after a restart with a new host key the next login
  // pins the new one unless the caller passes another key.
  fs::path known = bench.dir() / "test-known-hosts";
  write_all(known, std::string(kTabletAddress) + " " +
                       (login.host_key.empty() ? bench.host_public_key() : login.host_key) + "\n");
  fs::path askpass = bench.dir() / "test-askpass";
  // Passing the secret as an argument to '%s' prints it unchanged even if it holds percent signs
  // or backslashes. Mode 0700 is needed because ssh executes this file.
  write_all(askpass, "#!/bin/sh\nprintf '%s\\n' \"$BENCH_TEST_SECRET\"\n", 0700);
  // The options cut the client off from the machine's own setup: no user or system configuration,
  // no global known hosts, and no identities beyond those configured here. Strict checking makes
  // an unknown or changed host key an error instead of a question, and the single password prompt
  // makes a wrong password fail after one try.
  std::vector<std::string> argv = {"ssh",       "-F",
                                   "/dev/null", "-n",
                                   "-o",        "UserKnownHostsFile=" + known.string(),
                                   "-o",        "GlobalKnownHostsFile=/dev/null",
                                   "-o",        "StrictHostKeyChecking=yes",
                                   "-o",        "ConnectTimeout=5",
                                   "-o",        "NumberOfPasswordPrompts=1",
                                   "-o",        "IdentitiesOnly=yes"};
  std::map<std::string, std::string> env;
  if (login.password) {
    argv.insert(argv.end(),
                {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"});
    // "force" makes ssh use the askpass helper whether or not there is a terminal or a display, so
    // the login runs the same way on a desktop and in an unattended job.
    env = {{"SSH_ASKPASS", askpass.string()},
           {"SSH_ASKPASS_REQUIRE", "force"},
           {"BENCH_TEST_SECRET", *login.password}};
  } else {
    // BatchMode turns off all prompts, so a refused key ends the run instead of waiting for input.
    argv.insert(argv.end(), {"-o", "PreferredAuthentications=publickey", "-o",
                             "IdentityFile=" + login.identity->string(), "-o", "BatchMode=yes"});
  }
  // Extra options must come before the destination, because ssh takes what follows the host as the
  // remote command. The command is one argument and is parsed by the shell on the tablet.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(std::string("root@") + kTabletAddress);
  argv.push_back(command);
  auto result = bench.run_client_command(argv, "", env);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().joined());
  return result.ok() ? *result : CommandResult{};
}

TEST(TabletBench, RightPasswordLogsInAndWrongPasswordIsRefused) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = start_or_fail(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  auto good = ssh(*bench, {bench->password(), {}}, "id -u; hostname");
  EXPECT_EQ(good.exit_status, 0) << good.stderr_text;
  EXPECT_EQ(good.stdout_text, "0\nreMarkable\n");
  auto bad = ssh(*bench, {bench->password() + "x", {}}, "id -u");
  // ssh returns the remote command's own status when it runs, and 255 for its own errors, so 255
  // shows that the login itself failed.
  EXPECT_EQ(bad.exit_status, 255);
  EXPECT_EQ(bad.stdout_text, "");
  EXPECT_NE(bad.stderr_text.find("Permission denied"), std::string::npos) << bad.stderr_text;
  EXPECT_TRUE(bench->authentication_requested());
  EXPECT_EQ(read_all(bench->sshd_log_path()).find(bench->password()), std::string::npos);
  // The machine's own shadow file played no part: the tablet root has its own.
  EXPECT_NE(tablet(*bench, "cat /etc/shadow"), read_all("/etc/shadow"));
}

TEST(TabletBench, PublicKeyLoginHonoursKeyOptions) {
  TABLET_BENCH_REQUIRE_ROOT();
  TabletBench* raw = nullptr;
  auto bench = start_or_fail(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  raw = bench.get();
  fs::path key = raw->dir() / "test-client-key";
  auto gen = raw->run_client_command(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench-test", "-f", key.string()});
  ASSERT_TRUE(gen.ok());
  ASSERT_EQ(gen->exit_status, 0) << gen->stderr_text;
  std::string pub = read_all(key.string() + ".pub");
  // In authorized_keys the options stand before the key type on the same line. The command creates
  // no directory, so /home/root/.ssh must already exist on the tablet.
  auto put = raw->run_on_tablet("cat >>/home/root/.ssh/authorized_keys",
                                "no-pty,no-port-forwarding " + pub);
  ASSERT_TRUE(put.ok());
  ASSERT_EQ(put->exit_status, 0);

  auto plain = ssh(*raw, {{}, key}, "echo key-login");
  EXPECT_EQ(plain.exit_status, 0) << plain.stderr_text;
  EXPECT_EQ(plain.stdout_text, "key-login\n");
  // ssh runs with its input from /dev/null, where a single -t would not request a terminal; -tt
  // requests one anyway. This makes the server apply no-pty, and the client reports the refusal on
  // stderr.
  auto with_tty = ssh(*raw, {{}, key}, "test -t 0 && echo tty || echo no-tty", {"-tt"});
  EXPECT_NE(with_tty.stderr_text.find("PTY allocation request failed"), std::string::npos)
      << with_tty.stderr_text;
  // A key the tablet does not know is refused.
  fs::path stranger = raw->dir() / "test-stranger-key";
  ASSERT_TRUE(raw->run_client_command(
                     {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()})
                  .ok());
  EXPECT_EQ(ssh(*raw, {{}, stranger}, "true").exit_status, 255);
}

TEST(TabletBench, CommandSeesTheFakeTreeAndTheLoopDevices) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = start_or_fail(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  // Device tree strings end in a NUL byte. The model drops it, while the compatible list turns
  // each one into "|", which is why the expected text also ends with a bar.
  EXPECT_EQ(tablet(*bench, "tr -d '\\000' </sys/firmware/devicetree/base/model"),
            "reMarkable Ferrari");
  EXPECT_EQ(tablet(*bench, "tr '\\000' '|' </sys/firmware/devicetree/base/compatible"),
            "reMarkable,ferrari|fsl,imx8mm|");
  EXPECT_EQ(tablet(*bench, "find /sys/devices/platform -name root_part"),
            "/sys/devices/platform/lpgpr/root_part\n");
  EXPECT_EQ(tablet(*bench,
                   "cd /sys/devices/platform/lpgpr && cat root_part roota_errcnt "
                   "rootb_errcnt swu_status swu_applied boot_flow secboot"),
            "a\n0\n0\n0\n0\nregular\nunlocked\n");
  // Boot partition 1 goes with slot a, reported by root_part above; the restart tests write 2 here
  // to boot slot b.
  EXPECT_EQ(tablet(*bench, "cat /sys/class/block/mmcblk0/device/boot_part"), "1\n");
  EXPECT_EQ(tablet(*bench, "cat /sys/class/power_supply/max1726x_battery/capacity"), "80\n");
  EXPECT_EQ(tablet(*bench, "sed -n 's/^IMG_VERSION=//p' /etc/os-release"), "\"3.20.0.92\"\n");
  EXPECT_EQ(tablet(*bench, "sed -n 2p /home/root/.config/remarkable/xochitl.conf"),
            "AutoUpdate=true\n");
  // Real block devices whose numbers the fake sysfs reports, the root mounted from partition 2.
  EXPECT_EQ(
      tablet(*bench, "for d in mmcblk0 mmcblk0p2 mmcblk0p3; do test -b /dev/$d && echo $d; done"),
      "mmcblk0\nmmcblk0p2\nmmcblk0p3\n");
  // In mountinfo, field 5 is the mount point and field 3 the device number as major:minor, the
  // same form as the sysfs dev file. Equal text proves that the fake sysfs describes the device
  // really mounted as root.
  EXPECT_EQ(tablet(*bench, "awk '$5 == \"/\" {print $3}' /proc/self/mountinfo"),
            tablet(*bench, "cat /sys/class/block/mmcblk0p2/dev"));
  // The number of optional fields before " - " varies, so the line is cut there first; the
  // filesystem type and the source then always come first.
  EXPECT_EQ(
      tablet(*bench, "awk '$5 == \"/\"' /proc/self/mountinfo | sed 's/.* - //' | cut -d' ' -f1,2"),
      "ext4 /dev/mmcblk0p2\n");
  // sysfs counts size in units of 512 bytes whatever the device's block size, so 64 MiB appears as
  // 131072.
  EXPECT_EQ(tablet(*bench, "echo $(( $(cat /sys/class/block/mmcblk0p3/size) * 512 ))"),
            std::to_string(64 * kMiB) + "\n");
  EXPECT_EQ(
      tablet(*bench,
             "dumpe2fs -h /dev/mmcblk0p3 2>/dev/null | sed -n 's/^Filesystem volume name: *//p'"),
      "rootb\n");
  // The tools a tablet script relies on are there.
  EXPECT_EQ(tablet(*bench,
                   "for c in dd sha256sum tar e2fsck mkfs.ext4 awk systemctl busctl "
                   "systemd-inhibit; do command -v $c >/dev/null || echo missing $c; done"),
            "");
  // This is the published SHA-256 test value for "abc". printf adds no newline, which would change
  // the digest.
  EXPECT_EQ(tablet(*bench, "printf abc | sha256sum | cut -d' ' -f1"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
  // The host side sees the same tree.
  EXPECT_EQ(read_all(bench->host_path("/etc/hostname")), "reMarkable\n");
  EXPECT_EQ(read_all(bench->boot_state_dir() / "boot_flow"), "regular\n");
}

TEST(TabletBench, StubsRecordCallsAndAnswerFromTheScenario) {
  TABLET_BENCH_REQUIRE_ROOT();
  Scenario scenario;
  scenario.busctl_answers["GetStatus"] = "s \"UPDATE_STATUS_UPDATED_NEED_REBOOT\"\n";
  auto bench = start_or_fail(scenario);
  ASSERT_TRUE(bench);
  // The commands run in a login session, so this also shows that the stubs are found there. The
  // session's status is that of the last command, systemd-inhibit.
  auto run =
      ssh(*bench, {bench->password(), {}},
          "systemctl mask --runtime swupdate.service >/dev/null; "
          "readlink /run/systemd/system/swupdate.service; "
          "systemctl is-active xochitl.service; systemctl stop xochitl.service; "
          "systemctl is-active xochitl.service; echo $?; "
          "busctl call no.remarkable.update1 /no/remarkable/update1 "
          "no.remarkable.update1.Manager GetStatus; "
          "systemd-inhibit --what=idle:sleep '--who=Verdane installer' --mode=block echo ran");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // The lines follow the commands: the mask is a link to /dev/null, the service is active, and
  // after the stop it is inactive with status 3, as the real systemctl reports. Then come the
  // scenario's busctl answer and the output of the command run under systemd-inhibit.
  EXPECT_EQ(run.stdout_text,
            "/dev/null\nactive\ninactive\n3\ns \"UPDATE_STATUS_UPDATED_NEED_REBOOT\"\nran\n");
  auto calls = bench->calls();
  // The six calls are mask, is-active, stop, is-active, busctl and systemd-inhibit, in that order.
  // readlink and echo are not recorded.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0],
            (std::vector<std::string>{"systemctl", "mask", "--runtime", "swupdate.service"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"systemctl", "stop", "xochitl.service"}));
  EXPECT_EQ(calls[4][0], "busctl");
  EXPECT_EQ(calls[4].back(), "GetStatus");
  EXPECT_EQ(calls[5],
            (std::vector<std::string>{"systemd-inhibit", "--what=idle:sleep",
                                      "--who=Verdane installer", "--mode=block", "echo", "ran"}));
}

// The command runs on the tablet and its standard output must equal expected exactly, including
// the final newline or its absence. The name also becomes part of the test's name, so it must stay
// unique once punctuation and spaces are replaced.
struct ScenarioCase {
  const char* name;
  Scenario scenario;
  const char* command;
  const char* expected;
};

// Commands chained with && print their last word only if every step worked, so a failed step shows
// as missing text. In the full-size case, 3338 MiB is 3500146688 bytes: skipping 3337 blocks of 1
// MiB leaves exactly one to read, and skipping 3338 leaves none. The Android case mounts with
// noload because a read-only ext4 mount may otherwise replay the journal and write to the device.
const ScenarioCase kScenarioCases[] = {
    {"paper pro move", Scenario::paper_pro_move(),
     "tr -d '\\000' </sys/firmware/devicetree/base/model; echo; "
     "tr '\\000' '|' </sys/firmware/devicetree/base/compatible",
     "reMarkable Chiappa\nreMarkable,chiappa|fsl,imx93|"},
    {"unknown model", Scenario::unknown_model(),
     "tr -d '\\000' </sys/firmware/devicetree/base/model | grep -c -e Ferrari -e Chiappa || true",
     "0\n"},
    {"low battery", Scenario::low_battery(),
     "cat /sys/class/power_supply/max1726x_battery/capacity "
     "/sys/class/power_supply/max1726x_battery/status",
     "12\nDischarging\n"},
    {"read-only root", Scenario::read_only(),
     "touch /probe 2>/dev/null && echo writable; awk '$5 == \"/\" {print $6}' /proc/self/mountinfo "
     "| cut -d, -f1",
     "ro\n"},
    {"missing boot-state file", Scenario::missing_boot_state_file("rootb_errcnt"),
     "ls /sys/devices/platform/lpgpr | tr '\\n' ' '",
     "boot_flow root_part roota_errcnt secboot swu_applied swu_status "},
    {"full-size partitions, sparse", Scenario::full_size(),
     "echo $(( $(cat /sys/class/block/mmcblk0p3/size) * 512 )); "
     "dd if=/dev/mmcblk0p3 bs=1M skip=3337 2>/dev/null | wc -c; "
     "dd if=/dev/mmcblk0p3 bs=1M skip=3338 2>/dev/null | wc -c",
     "3500146688\n1048576\n0\n"},
    {"no uinput", Scenario::without_uinput(), "test -c /dev/uinput || echo none", "none\n"},
    {"uinput", Scenario::paper_pro(), "test -c /dev/uinput && echo char", "char\n"},
    {"android on the inactive slot", Scenario::android_on_inactive_slot(),
     "mkdir /tmp/p && mount -o ro,noload /dev/mmcblk0p3 /tmp/p && "
     "grep VERDANE_SLOT /tmp/p/etc/verdane/device.env && test -x /tmp/p/usr/bin/runc && "
     "test -x /tmp/p/usr/lib/verdane/ack-android-boot && umount /tmp/p && "
     "test ! -e /usr/lib/verdane && echo stock-running",
     "VERDANE_SLOT=b\nstock-running\n"},
};

// The parameter is an index into kScenarioCases, so the test body and the name generator look up
// the same entry.
class ScenarioTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ScenarioTest, ShapesTheTablet) {
  TABLET_BENCH_REQUIRE_ROOT();
  const auto& c = kScenarioCases[GetParam()];
  SCOPED_TRACE(c.name);
  auto bench = start_or_fail(c.scenario);
  ASSERT_TRUE(bench);
  // Run directly rather than through tablet(), which would also require exit status 0; here only
  // the output counts, and stderr is shown when it differs.
  auto result = bench->run_on_tablet(c.command);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->stdout_text, c.expected) << result->stderr_text;
}

INSTANTIATE_TEST_SUITE_P(TabletBench, ScenarioTest,
                         ::testing::Range<std::size_t>(0, std::size(kScenarioCases)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "full-size partitions, sparse" becomes
                           // "full_size_partitions__sparse". The cast is needed because isalnum is
                           // undefined for negative char values.
                           std::string name;
                           for (const char* c = kScenarioCases[info.param].name; *c; ++c)
                             name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c
                                                                                         : '_');
                           return name;
                         });

TEST(TabletBench, RestartKeepsTheHostKeyAndAppliesTheSelection) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = start_or_fail(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  pid_t first_init = bench->tablet_init_pid();
  // A session left running on the tablet must not survive the restart.
  auto sleeper = bench->run_on_tablet("sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(sleeper.ok());
  // The first write selects slot b for the next boot. The note checks that /home/root outlives a
  // change of root partition.
  tablet(*bench, "echo 2 >/sys/class/block/mmcblk0/device/boot_part; echo kept >/home/root/note");
  ASSERT_TRUE(bench->restart().ok());
  EXPECT_NE(bench->tablet_init_pid(), first_init);
  EXPECT_EQ(bench->running_slot(), 'b');
  EXPECT_EQ(tablet(*bench, "cat /sys/devices/platform/lpgpr/root_part"), "b\n");
  EXPECT_EQ(
      tablet(*bench, "awk '$5 == \"/\"' /proc/self/mountinfo | sed 's/.* - //' | cut -d' ' -f2"),
      "/dev/mmcblk0p3\n");
  EXPECT_EQ(tablet(*bench, "cat /home/root/note"), "kept\n");
  // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps tablet() from
  // reporting that as a failure.
  EXPECT_EQ(tablet(*bench, "ps -o comm | grep -c '^sleep' || true"), "0\n");
  // StrictHostKeyChecking against the fixed key: the same host key answers.
  auto login = ssh(*bench, {bench->password(), {}}, "cat /sys/devices/platform/lpgpr/root_part");
  EXPECT_EQ(login.exit_status, 0) << login.stderr_text;
  EXPECT_EQ(login.stdout_text, "b\n");

  // A restart asked for on the tablet is carried out by the bench; one that never returns stays
  // down.
  tablet(*bench, "echo 1 >/sys/class/block/mmcblk0/device/boot_part");
  // With --no-block the call returns before the tablet goes down, so the echo can still reach the
  // client.
  auto asked = ssh(*bench, {bench->password(), {}}, "systemctl --no-block reboot && echo queued");
  EXPECT_EQ(asked.stdout_text, "queued\n");
  // The count covers the bench's whole life: the direct restart above was the first and this is
  // the second. Waiting for the count must come before waiting for sshd, since the old sshd could
  // still answer before the restart happens.
  ASSERT_TRUE(bench->wait_for_restarts(2, 5s));
  ASSERT_TRUE(bench->wait_for_sshd(10s).ok());
  EXPECT_EQ(bench->running_slot(), 'a');
  EXPECT_EQ(tablet(*bench, "cat /sys/devices/platform/lpgpr/root_part"), "a\n");
  // restart() reports success even though the tablet stays down, and this restart is counted too,
  // which gives the 3 checked below.
  ASSERT_TRUE(
      bench->restart(RestartOptions{.delay = 0ms, .never_return = true, .boot_slot = std::nullopt})
          .ok());
  EXPECT_FALSE(bench->tablet_running());
  EXPECT_EQ(ssh(*bench, {bench->password(), {}}, "true").exit_status, 255);
  EXPECT_EQ(bench->restarts(), 3);
}

TEST(TabletBench, RestartWithANewHostKeyServesItFromThenOn) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = start_or_fail(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  // Both values are copied before the restart so that they can be compared with what the bench
  // reports afterwards.
  const std::string old_key = bench->host_public_key();
  const std::string old_fingerprint = bench->host_key_fingerprint();
  ASSERT_TRUE(bench->restart(RestartOptions{.new_host_key = true}).ok());
  const std::string new_key = bench->host_public_key();
  EXPECT_EQ(new_key.rfind("ssh-ed25519 ", 0), 0u) << new_key;
  EXPECT_NE(new_key, old_key);
  EXPECT_NE(bench->host_key_fingerprint(), old_fingerprint);
  // Computing the fingerprint from the new key's text shows that the bench reports the one
  // belonging to this key, not merely a different one.
  auto fingerprint = openssh_fingerprint(new_key);
  ASSERT_TRUE(fingerprint.ok());
  EXPECT_EQ(bench->host_key_fingerprint(), *fingerprint);
  EXPECT_EQ(tablet(*bench, "cat /etc/ssh/ssh_host_ed25519_key.pub"), new_key + "\n");

  // A client pinned to the new key logs in; one pinned to the old key is stopped.
  auto pinned_new = ssh(*bench, {bench->password(), {}}, "echo in");
  EXPECT_EQ(pinned_new.exit_status, 0) << pinned_new.stderr_text;
  EXPECT_EQ(pinned_new.stdout_text, "in\n");
  // The third field replaces the pinned key. Host key checking comes before authentication, so the
  // right password does not help here.
  auto pinned_old = ssh(*bench, {bench->password(), {}, old_key}, "echo in");
  EXPECT_EQ(pinned_old.exit_status, 255);
  EXPECT_EQ(pinned_old.stdout_text, "");
  EXPECT_NE(pinned_old.stderr_text.find("Host key verification failed"), std::string::npos)
      << pinned_old.stderr_text;

  // The key stays across a later restart, on the other slot too.
  tablet(*bench, "echo 2 >/sys/class/block/mmcblk0/device/boot_part");
  ASSERT_TRUE(bench->restart().ok());
  EXPECT_EQ(bench->running_slot(), 'b');
  EXPECT_EQ(bench->host_public_key(), new_key);
  auto after = ssh(*bench, {bench->password(), {}}, "echo again");
  EXPECT_EQ(after.exit_status, 0) << after.stderr_text;
  // The private half stays on the host side: the tablet's view of the bench state lacks it.
  EXPECT_EQ(tablet(*bench, "grep -rl 'PRIVATE KEY' /run/tablet-bench || true"), "");
}

TEST(TabletBench, RebootRequestIsOnlyRecordedWhenNotHonoured) {
  TABLET_BENCH_REQUIRE_ROOT();
  Scenario scenario;
  scenario.honour_reboot_requests = false;
  // The stub's exit status is set for the poweroff verb alone; the reboot below still succeeds
  // with 0.
  scenario.systemctl_status["poweroff"] = 1;
  auto bench = start_or_fail(scenario);
  ASSERT_TRUE(bench);
  const pid_t init = bench->tablet_init_pid();
  EXPECT_EQ(bench->run_on_tablet("systemctl poweroff")->exit_status, 1);
  EXPECT_FALSE(bench->reboot_requested());
  EXPECT_EQ(bench->run_on_tablet("systemctl --no-block reboot")->exit_status, 0);
  EXPECT_TRUE(bench->reboot_requested());
  // This gives the bench time to act on the request, so that the unchanged restart count and init
  // process below mean something.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(bench->restarts(), 0);
  EXPECT_EQ(bench->tablet_init_pid(), init);
}

TEST(TabletBench, KeepAwakeHelperRunsAsTheSimulatorOthersRunAsAsked) {
  TABLET_BENCH_REQUIRE_ROOT();
  Scenario scenario;
  scenario.awake_simulator = fs::path(VD_FAKE_AWAKE_PROGRAM);
  // The digest of the program the installer would upload; here a small script stands in for it.
  const std::string helper = "#!/bin/sh\necho real-helper-ran\n";
  // The digest covers the exact bytes of the script, so the file written on the tablet below must
  // match it to the last newline.
  scenario.awake_helper_sha256 = sha256_hex(helper);

  auto bench = start_or_fail(scenario);
  ASSERT_TRUE(bench);
  // The helper's text is placed between single quotes, so it must contain none itself; '%s' then
  // writes it byte for byte. The second script has other content and so another digest, which is
  // what sets the two apart.
  tablet(
      *bench,
      "mkdir -p /run/awake && printf '%s' '" + helper +
          "' >/run/awake/helper && chmod 700 /run/awake/helper && "
          "printf '#!/bin/sh\\necho other-ran\\n' >/run/awake/other && chmod 700 /run/awake/other");
  // The outer shell expands $H, which each run sets first. The single quotes leave the helper
  // variable to the inner sh, which reads it from its environment, and exec lets the helper take
  // over the shell's process and its input.
  const std::string holder =
      "VDINSTALLER_ACTIVITY_HELPER=$H systemd-inhibit --what=idle:sleep --mode=block "
      "sh -c 'exec \"$VDINSTALLER_ACTIVITY_HELPER\"'";
  // The simulator's answer appears instead of "real-helper-ran", and the two pulses on its input
  // give two lines in the key press log.
  auto sim = bench->run_on_tablet("H=/run/awake/helper; export H; " + holder, "pulse\npulse\n");
  ASSERT_TRUE(sim.ok());
  EXPECT_EQ(sim->stdout_text, "VDINSTALLER_AWAKE\n") << sim->stderr_text;
  EXPECT_EQ(read_all(bench->key_press_log_path()), "press\npress\n");
  auto other = bench->run_on_tablet("H=/run/awake/other; export H; " + holder, "pulse\n");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->stdout_text, "other-ran\n");
  // Still two lines: the pulse sent to the other script caused no key press.
  EXPECT_EQ(read_all(bench->key_press_log_path()), "press\npress\n");
}

TEST(TabletBench, TeardownLeavesNothingBehind) {
  TABLET_BENCH_REQUIRE_ROOT();
  auto bench = start_or_fail(Scenario::paper_pro());
  ASSERT_TRUE(bench);
  // These are collected while the tablet runs, because the bench object and init's entry in /proc
  // are gone by the time they are checked. The namespace link reads like "pid:[number]" and
  // identifies the tablet's PID namespace.
  const fs::path dir = bench->dir();
  const std::string loop = bench->loop_device();
  const pid_t init = bench->tablet_init_pid();
  const std::string ns = read_link_or_empty(fs::path("/proc") / std::to_string(init) / "ns/pid");
  // A process left running in the background makes the teardown prove that it ends stray sessions
  // as well.
  auto bg = bench->run_on_tablet("sleep 600 </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(bg.ok());
  // stop() is called explicitly because it returns a result, which the destructor run by reset()
  // cannot do.
  auto stopped = bench->stop();
  EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error().joined());
  bench.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(init)));
  EXPECT_EQ(read_all("/proc/self/mountinfo").find(dir.string()), std::string::npos);
  const std::string name = fs::path(loop).filename().string();
  // The kernel shows this file only while the loop device is attached, so a detached one reads as
  // empty. If someone else has taken the device, the path names another file, and so the check
  // looks for this bench's directory instead of demanding an empty answer.
  std::string backing = read_all("/sys/class/block/" + name + "/loop/backing_file");
  EXPECT_EQ(backing.find(dir.string()), std::string::npos);
  // Unless another bench took the free device meanwhile, its partitions are gone too.
  if (backing.empty()) {
    EXPECT_FALSE(fs::exists("/sys/class/block/" + name + "p2"));
  }
  // No process is left in the tablet's PID namespace.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Many entries in /proc are not processes, and a process may exit during the scan; the error
    // code lets the loop pass over both.
    std::error_code ec;
    auto target = fs::read_symlink(entry.path() / "ns/pid", ec);
    if (!ec) {
      EXPECT_NE(target.string(), ns) << entry.path();
    }
  }
}

}  // namespace
}  // namespace vd::tablet_bench
