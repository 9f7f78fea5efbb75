// A simulated tablet made of real parts, for tests that cross to the tablet. Needs root.
//
// The tablet lives in a network namespace of its own holding 10.11.99.1, reached from a second
// namespace holding 10.11.99.2 over a veth pair; the machine's own namespace gets nothing. Inside
// the tablet's namespace runs OpenSSH's sshd as PID 1 of a private PID and mount namespace whose
// root is an ext4 loop partition (/dev/mmcblk0p2 or p3 of a loop "eMMC") holding BusyBox,
// e2fsprogs, sshd and stub system tools that record their calls.
//
// Reaching the tablet from a test: a thread enters the client namespace with `enter_client()` (a
// scope guard; sockets made while inside stay usable from any thread afterwards, and threads
// started while inside inherit the namespace), or runs a function there with `run_in_client()`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "catalog/release_index.hpp"

namespace vd::tablet_bench {

inline constexpr const char* kTabletAddress = "10.11.99.1";
inline constexpr const char* kClientAddress = "10.11.99.2";
inline constexpr std::uint64_t kMiB = 1024ull * 1024ull;
// The smallest root partition that the installer's safety gates accept.
inline constexpr std::uint64_t kFullRootPartitionBytes = 3338ull * kMiB;

enum class Model { paper_pro, paper_pro_move, unknown };

// How a restart of the tablet goes.
struct RestartOptions {
  // Time between the end of the old system and sshd answering again.
  std::chrono::milliseconds delay{0};
  // The tablet never comes back (sshd is not started again).
  bool never_return = false;
  // Boot this slot instead of the one the boot selection names (a failed first boot, say).
  std::optional<char> boot_slot;
  // The tablet comes back with a host key it never had, as after a factory reset. It stays for
  // later restarts; `host_public_key()` and `host_key_fingerprint()` answer it once this restart
  // has returned.
  bool new_host_key = false;
};

// What a restart into the slot other than the scenario's stock slot brings up (a first boot of
// Android after its slot was selected). `plain` boots that slot as a stock one.
enum class FirstBoot {
  plain,
  // Android comes up: its units active, its ready file and session state in /run, its boot
  // acknowledged (the slot's error counter back to 0).
  android_healthy,
  // Android is still starting: some units active, no ready file, session "starting".
  android_half_started,
  // The boot loader's attempt fails: the slot's error counter goes up by one and the selection
  // goes back to the stock slot, which boots.
  falls_back_to_stock,
  // The tablet never answers again.
  never_answers,
};

struct Scenario {
  Model model = Model::paper_pro;
  char running_slot = 'a';
  // The slot named by the eMMC boot selection; defaults to the running slot.
  std::optional<char> selected_slot;
  bool android_on_inactive = false;
  unsigned battery_percent = 80;
  std::string battery_status = "Discharging";
  bool read_only_root = false;
  // Boot-state files (root_part, roota_errcnt, ...) that the tablet lacks.
  std::vector<std::string> missing_boot_state_files;
  bool uinput = true;
  std::uint64_t root_partition_bytes = 64 * kMiB;
  std::uint64_t home_partition_bytes = 64 * kMiB;
  std::string os_version = "3.20.0.92";
  std::string boot_flow = "regular";
  std::string secure_boot = "unlocked";
  unsigned swu_status = 0;
  unsigned swu_applied = 0;
  // Lines of /home/root/.ssh/authorized_keys.
  std::vector<std::string> authorized_keys;
  // Contents of /home/root/.config/remarkable/xochitl.conf.
  std::string settings_file = "[General]\nAutoUpdate=true\nIdleSuspendDelay=600000\n";
  // Unit states the stub systemctl starts each boot with ("active" or "inactive").
  std::map<std::string, std::string> units = {
      {"xochitl.service", "active"},        {"update-engine.service", "active"},
      {"swupdate.service", "inactive"},     {"swupdate.socket", "active"},
      {"rm-apply-ota.service", "inactive"},
  };
  // Exit status the stub systemctl answers for a verb ("reboot" -> 1 refuses the restart).
  std::map<std::string, int> systemctl_status;
  // Text the stub busctl prints for a method ("GetStatus" -> ...).
  std::map<std::string, std::string> busctl_answers = {{"GetStatus", "s \"UPDATE_STATUS_IDLE\"\n"}};
  // A restart asked for on the tablet (systemctl reboot) is carried out this way; without
  // `honour_reboot_requests` it is only recorded.
  bool honour_reboot_requests = true;
  RestartOptions reboot_request;
  // How a restart into the other slot goes (see `FirstBoot`); a restart with `boot_slot` set is
  // always plain.
  FirstBoot first_boot = FirstBoot::plain;
  // Keep-awake: when systemd-inhibit is asked to start a program whose SHA-256 is this digest, it
  // runs `awake_simulator` (a host program) instead.
  std::optional<std::filesystem::path> awake_simulator;
  std::string awake_helper_sha256;

  static Scenario paper_pro();
  static Scenario paper_pro_move();
  static Scenario unknown_model();
  static Scenario android_on_inactive_slot();
  static Scenario low_battery();
  static Scenario read_only();
  static Scenario missing_boot_state_file(std::string name);
  static Scenario without_uinput();
  static Scenario full_size();
  // Android on the inactive slot, whose first boot into it goes as `first_boot` says.
  static Scenario first_boot_into_android(FirstBoot first_boot);
};

// Makes the scenario's tablet one that a plain install of `release` suits: the stock the release
// was built against, a clean read-only stock boot, and a home partition (sparse) that holds the
// release's runtime files and data image.
void suit_release(Scenario& scenario, const core::Release& release);

struct CommandResult {
  int exit_status = -1;
  std::string stdout_text;
  std::string stderr_text;
};

// Keeps the calling thread inside the bench's client network namespace until destroyed.
class ClientScope {
 public:
  explicit ClientScope(int target_netns_fd);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;
  ClientScope(ClientScope&& other) noexcept;
  bool ok() const { return ok_; }

 private:
  int previous_fd_ = -1;
  bool ok_ = false;
};

class TabletBench {
 public:
  // Builds and starts a tablet; answers once sshd accepts connections.
  static Result<std::unique_ptr<TabletBench>> start(Scenario scenario);
  // Ends every process by pid, takes everything down and checks that nothing is left.
  ~TabletBench();
  TabletBench(const TabletBench&) = delete;
  TabletBench& operator=(const TabletBench&) = delete;

  // Explicit teardown with its result; the destructor calls it when it has not run.
  Status stop();

  // The root password of this tablet. Never print it.
  const std::string& password() const { return password_; }
  // Fingerprint ("SHA256:...") of the host key sshd serves: the committed test key, or the one
  // made by the last restart with `new_host_key`.
  const std::string& host_key_fingerprint() const { return host_key_fingerprint_; }
  // OpenSSH public key line of the host key (for a known-hosts file).
  const std::string& host_public_key() const { return host_public_key_; }

  int client_netns_fd() const { return client_netns_; }
  // The tablet's network namespace (for a fault server at 10.11.99.1 while the tablet is down).
  int tablet_netns_fd() const { return tablet_netns_; }
  ClientScope enter_client() const { return ClientScope(client_netns_); }
  // Runs `fn` on a fresh thread inside the client network namespace and waits for it.
  void run_in_client(const std::function<void()>& fn) const;
  // Runs argv inside the client network namespace (ssh, nc, ...).
  Result<CommandResult> run_client_command(
      const std::vector<std::string>& argv, const std::string& stdin_data = "",
      const std::map<std::string, std::string>& env = {}) const;

  // Runs a shell command as root on the tablet, without SSH (setup and inspection).
  Result<CommandResult> run_on_tablet(const std::string& command,
                                      const std::string& stdin_data = "") const;

  // Host-side path of a file inside the running tablet root (through /proc/<init>/root); valid
  // while the tablet runs, and changes with every restart.
  std::filesystem::path host_path(const std::string& tablet_path) const;
  // The bench's folder on the host; `sys_dir()` is the tablet's /sys.
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path sys_dir() const { return dir_ / "sys"; }
  std::filesystem::path boot_state_dir() const;
  // Stub call log: one line per call, the tool and its arguments separated by tabs.
  std::filesystem::path call_log_path() const { return dir_ / "state" / "calls.log"; }
  std::vector<std::vector<std::string>> calls() const;
  // One line per key press of the keep-awake simulator.
  std::filesystem::path key_press_log_path() const { return dir_ / "state" / "presses.log"; }
  std::filesystem::path sshd_log_path() const { return dir_ / "state" / "sshd.log"; }
  std::filesystem::path disk_image_path() const { return dir_ / "disk.img"; }
  // The loop device behind /dev/mmcblk0 on the host.
  const std::string& loop_device() const { return loop_device_; }

  // Ends the running tablet, applies the boot selection and brings sshd back. Blocks until sshd
  // answers again, or until the tablet is down when it never returns.
  Status restart(const RestartOptions& options = {});
  // Waits until sshd on the tablet answers (after a restart the tablet asked for, say).
  Status wait_for_sshd(std::chrono::milliseconds timeout) const;
  // True once sshd saw any authentication attempt (password or key, accepted or not).
  bool authentication_requested() const;
  // True while a restart asked for on the tablet (systemctl reboot) has not been carried out.
  bool reboot_requested() const;
  // Number of restarts done so far (by `restart` or on the tablet's own request).
  int restarts() const;
  // Waits until `restarts()` reaches `count`.
  bool wait_for_restarts(int count, std::chrono::milliseconds timeout) const;
  // Slot running now ('a' or 'b'); '?' while the tablet is down.
  char running_slot() const;
  bool tablet_running() const;
  pid_t tablet_init_pid() const;

 private:
  TabletBench() = default;
  Status build(const Scenario& scenario);
  Status boot_locked(char slot);
  Status halt_locked();
  Status do_restart(const RestartOptions& options);
  void watch_reboot_requests(std::stop_token token);
  Status write_boot_time_state() const;
  // Drops the partitions, the held descriptor and the device; the caller holds the loop lock.
  void release_loop_device();
  Status make_host_key_locked();
  // Carries out a first boot into `slot` as the scenario says; answers the slot that boots, or
  // nothing when the tablet stays dark.
  Result<std::optional<char>> first_boot_locked(char slot);

  Scenario scenario_;
  std::filesystem::path dir_;
  std::string password_;
  std::string host_key_fingerprint_;
  std::string host_public_key_;
  // Private key that replaces the committed one at boot; empty for the committed key.
  std::filesystem::path host_key_file_;
  int host_keys_made_ = 0;
  int client_netns_ = -1;
  int tablet_netns_ = -1;
  std::string loop_device_;
  int loop_fd_ = -1;
  std::string disk_devnum_;
  std::vector<std::string> partition_devnums_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  pid_t spawner_pid_ = -1;  // the unshare process, our own child
  pid_t init_pid_ = -1;     // PID 1 of the tablet
  char running_slot_ = '?';
  // What the running system is: a plain boot, or a first boot of Android in some state.
  FirstBoot booted_as_ = FirstBoot::plain;
  int restarts_ = 0;
  bool stopped_ = false;
  bool stopping_ = false;
  std::jthread watcher_;
};

// The stock files every bench root carries for the installer's baseline checks: the boot-writing
// programs (path relative to the root, content), the kernel release whose modules folder exists
// (the machine's own, which `uname -r` on the tablet shows), and the display library's content.
const std::vector<std::pair<std::string, std::string>>& stock_boot_writers();
std::string stock_kernel_release();
std::string stock_display_library(const std::string& os_version);

// SHA256:<base64> fingerprint of an OpenSSH public key line.
Result<std::string> openssh_fingerprint(const std::string& public_key_line);

// Writes a local file of `size` bytes of a fixed pseudo-random pattern, for uploads to the tablet;
// answers its SHA-256 in hex.
std::string make_pattern_file(const std::filesystem::path& path, std::uint64_t size);

// True when running as root; otherwise tests skip with one line.
bool have_root();

// In a GoogleTest body: the bench needs root, so without it the test skips with one line.
#define TABLET_BENCH_REQUIRE_ROOT()                                                       \
  do {                                                                                    \
    if (!::vd::tablet_bench::have_root()) GTEST_SKIP() << "tablet bench tests need root"; \
  } while (0)

}  // namespace vd::tablet_bench
