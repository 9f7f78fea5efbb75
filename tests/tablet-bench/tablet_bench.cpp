/*
 * Builds a simulated tablet out of a disk image on a loop device, a fake /sys, stub answers and
 * two network namespaces, then boots an init script in namespaces of its own. TabletBench::start
 * runs build, which fills the members in order of need and ends by starting the watcher thread; if
 * it fails, stop undoes what was made so far. Restarts asked for by a test or by the tablet both
 * pass through do_restart: halt, choose a slot, boot again. mutex_ guards the pids, the running
 * slot, the restart count and the stopping flag; functions ending in _locked expect it held.
 * Teardown joins the watcher first, then releases resources and checks for leftovers.
 */
#include "tablet_bench.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "catalog/matching.hpp"
#include "evp_digest.hpp"

// Read by run_process when a child is to inherit this process's variables.
extern char** environ;

namespace vd::tablet_bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Benches running side by side hand loop devices to each other: a device another bench is just
// detaching can fail to read its partition table for a while. Attaching, scanning and detaching
// under one machine-wide lock keeps those steps of different benches apart.
class LoopDeviceLock {
 public:
  // flock waits here until the current holder lets go. The lock belongs to this one open of the
  // file, so two benches in the same process exclude each other just as two processes do. If the
  // file cannot be opened, the object holds no lock and the caller goes on.
  LoopDeviceLock()
      : fd_(open("/run/vd-tablet-bench-loop.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) (void)flock(fd_, LOCK_EX);
  }
  // Closing the descriptor gives up the lock. O_CLOEXEC matters for this: losetup and partx are
  // started while the lock is held, and a copy inherited by a child would keep it held past this
  // point.
  ~LoopDeviceLock() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time and drop the lock while the other object
  // still counts on it.
  LoopDeviceLock(const LoopDeviceLock&) = delete;
  LoopDeviceLock& operator=(const LoopDeviceLock&) = delete;

 private:
  int fd_;
};

// Set at compile time. The test keys, the stub and tablet-init.sh are read from this folder while
// the bench runs, so the source tree must still be there.
constexpr const char* kSourceDir = VD_TABLET_BENCH_SOURCE_DIR;
// The unit of the partition table entries and of the start and size files in sysfs. Byte values
// are divided by it before they are written or compared, so partition starts and sizes must be
// multiples of it.
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kBootPartitionBytes = 8 * kMiB;

// Takes errno as it is now, so it has to follow the failing call directly. Where cleanup comes in
// between, errno is saved first, as check_partitions does with open_errno.
Error errno_error(const std::string& what) { return Error::from_errno(errno).context(what); }

// Makes missing parent folders and replaces the content in place. A failure to make a folder is
// not reported on its own, because opening the file then fails and gives the error. Writing in
// place means that a file with several hard links changes under all its names.
Status write_file(const fs::path& path, const std::string& content,
                  fs::perms mode = fs::perms(0644)) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error("cannot write " + path.string());
  out << content;
  // Closing flushes the stream, so the check that follows also catches data that could not be
  // stored, for example on a full disk.
  out.close();
  if (!out) return Error("cannot write " + path.string());
  fs::permissions(path, mode, ec);
  if (ec) return Error("cannot set the mode of " + path.string() + ": " + ec.message());
  return ok_status();
}

// Answers an empty string for a file that is missing or cannot be read. Callers build on that: an
// empty "dev" file means the partition has not appeared, and an empty children list means init has
// not been forked yet. Reading to the end of the stream also suits /proc files, which report a
// size of zero.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Strips the end only, enough for the newline that sysfs files and command output end with.
// Leading blanks and tabs stay.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs argv with the given standard input; answers its status and outputs.
Result<CommandResult> run_process(const std::vector<std::string>& argv,
                                  const std::string& stdin_data,
                                  const std::map<std::string, std::string>& env = {},
                                  bool clear_env = false) {
  // Close-on-exec is needed because several threads start processes at once, as build does for the
  // file systems. A write end inherited by an unrelated child would keep the pipe open, and the
  // loop below would not see the end of output until that child ended too.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return errno_error("cannot create a pipe");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return errno_error("cannot create a pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return errno_error("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so the child keeps these
  // three while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env_strings;
  // Inherited variables that the caller also sets are left out, so a name does not appear twice:
  // with env {PATH: "/bin"}, the inherited PATH entry is skipped and "PATH=/bin" is added
  // afterwards. With clear_env, the child gets the caller's variables alone.
  if (!clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('='));
      if (!env.count(name)) env_strings.push_back(entry);
    }
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These are pointers into the strings of env_strings, so they are taken once that vector is
  // complete; adding to it later could move the strings. The same holds for args and argp.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = -1;
  // The program is looked up in this process's PATH, not in envp, so nsenter is found even when
  // the child gets a cleared environment. The error comes back as the return value, which is why
  // rc rather than errno is reported.
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here as well. While this process holds a write end of the
  // output pipes, reading them would not reach the end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return Error::from_errno(rc).context("cannot start " + argv[0]);
  }
  // A child may end without reading its input. Ignoring the signal turns that into a failed write,
  // handled below, instead of the end of this process. The setting is process-wide, stays in force
  // after the call, and is inherited by children started later.
  signal(SIGPIPE, SIG_IGN);
  CommandResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With nothing to send, the input is closed at once: the child sees the end of file and the loop
  // does not wait for a writable pipe.
  if (stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Runs until the three streams are closed. Both outputs are drained together, since a child
  // blocked on a full stderr pipe would not finish while this side waited on stdout alone.
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN. A hangup without data also leads to read, which then
      // returns 0 and closes that stream.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write ends the input like a completed one does. Whether that matters is left to
        // the child's exit status.
        if (w < 0 || written == stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& target = fds[i].fd == out_fd ? result.stdout_text : result.stderr_text;
      if (r > 0) {
        target.append(buf, static_cast<std::size_t>(r));
      } else {
        if (fds[i].fd == out_fd)
          out_fd = -1;
        else
          err_fd = -1;
        close(fds[i].fd);
      }
    }
  }
  // Still open here only when poll failed and broke out of the loop.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for a child killed by a signal: SIGKILL, number 9, gives 137. A
  // caller that tests for zero thus treats a killed child as a failure.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Turns a non-zero status into an error that holds the child's stderr and the full command line,
// as in "partx -a /dev/loop3 failed with status 1". run_process itself fails only if the child
// could not be started.
Status run_checked(const std::vector<std::string>& argv, const std::string& stdin_data = "") {
  VD_TRY(auto result, run_process(argv, stdin_data));
  if (result.exit_status != 0) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return Error(trim(result.stderr_text))
        .context(text + " failed with status " + std::to_string(result.exit_status));
  }
  return ok_status();
}

// The output is returned untrimmed: build trims the device name from losetup and splits the applet
// list into lines.
Result<std::string> run_output(const std::vector<std::string>& argv) {
  VD_TRY(auto result, run_process(argv, ""));
  if (result.exit_status != 0) return Error(trim(result.stderr_text)).context(argv[0] + " failed");
  return result.stdout_text;
}

// The alphabet has 56 characters and leaves out the easily confused l, o, I, O, 0 and 1. The
// subtraction of 1 drops the terminating null byte from sizeof. A byte of 200 gives 200 % 56 = 32,
// which is 'J'.
std::string random_password() {
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char bytes[20];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % (sizeof alphabet - 1)]);
  return out;
}

Result<std::string> password_hash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Without random bytes from the caller, the library draws the salt from the system itself, so
  // two benches get different hashes even for equal passwords.
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
    return errno_error("cannot make a password salt");
  crypt_data data{};
  const char* hashed = crypt_r(password.c_str(), salt, &data);
  if (!hashed || hashed[0] == '*') return Error("cannot hash the test password");
  // The result of crypt_r lies inside data, so it has to be copied before data is wiped.
  std::string out(hashed);
  explicit_bzero(&data, sizeof data);
  return out;
}

// Anonymous network namespace held by a descriptor; made on a throwaway thread so that the
// process itself never changes namespace.
Result<int> new_network_namespace() {
  // The caller owns the returned descriptor, and it alone keeps the namespace alive once the
  // thread has ended. The path names thread-self because /proc/self would give the namespace of
  // the main thread. errno is per thread, so it is carried out in err.
  int fd = -1, err = 0;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }).join();
  if (fd < 0) return Error::from_errno(err).context("cannot create a network namespace");
  return fd;
}

// Names the descriptor through this process's pid so that a child can open it: the descriptors are
// close-on-exec, and /proc/self would mean the child. The path works as long as this process keeps
// the descriptor open.
std::string fd_path(int fd) {
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// For a namespace link in /proc, the inode number identifies the namespace: two processes in the
// same one give the same number. 0 means it could not be read, and stop skips that value when it
// compares.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// relative_path strips the leading slash from dest. Without it, appending an absolute path such as
// "/etc/mke2fs.conf" would replace root and name the host's own file.
Status copy_into(const fs::path& root, const fs::path& host_file, const fs::path& dest) {
  std::error_code ec;
  fs::path target = root / dest.relative_path();
  fs::create_directories(target.parent_path(), ec);
  fs::copy_file(host_file, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error(ec.message()).context("cannot copy " + host_file.string());
  return ok_status();
}

// Copies a program and every library it loads into the root, keeping their paths.
Status copy_program(const fs::path& root, const fs::path& program, const fs::path& dest,
                    std::set<std::string>& copied_libraries) {
  VD_CHECK(copy_into(root, program, dest));
  // ldd fails for a statically linked program and lists no library then. The status is not
  // checked, so such a program is copied alone.
  VD_TRY(auto ldd, run_process({"ldd", program.string()}, ""));
  std::istringstream lines(ldd.stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string path;
    // "libz.so.1 => /lib/libz.so.1 (0x7f00)" gives the path after the arrow. The loader's line has
    // no arrow and starts with the path itself. A line for the kernel's virtual library has
    // neither and is skipped. The cut at the first space removes the load address.
    auto arrow = line.find("=> ");
    if (arrow != std::string::npos) {
      path = line.substr(arrow + 3);
    } else {
      auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] != '/') continue;
      path = line.substr(start);
    }
    path = path.substr(0, path.find(' '));
    // Also drops "=> not found", of which the word "not" would be left.
    if (path.empty() || path[0] != '/') continue;
    // The set is shared by the calls for one root, so a library used by several programs is copied
    // once.
    if (!copied_libraries.insert(path).second) continue;
    // The content comes from the file at the end of the symbolic links, but is stored under the
    // name the loader will ask for.
    VD_CHECK(copy_into(root, fs::canonical(path), path));
  }
  return ok_status();
}

std::string model_text(Model model) {
  switch (model) {
    case Model::paper_pro:
      return "reMarkable Ferrari";
    case Model::paper_pro_move:
      return "reMarkable Chiappa";
    case Model::unknown:
      return "reMarkable Prototype";
  }
  return "";
}

// The text holds a null byte after each entry, as a device tree string list does. The s suffix
// makes a std::string of the whole literal; converted from a plain literal, it would end at the
// first null byte.
std::string compatible_text(Model model) {
  using namespace std::string_literals;
  switch (model) {
    case Model::paper_pro:
      return "reMarkable,ferrari\0fsl,imx8mm\0"s;
    case Model::paper_pro_move:
      return "reMarkable,chiappa\0fsl,imx93\0"s;
    case Model::unknown:
      return "reMarkable,prototype\0fsl,imx7d\0"s;
  }
  return "";
}

// Written to the Android slot's device.env. Keep it in step with the second half of the first
// entry in compatible_text, which uses the same word.
std::string family_text(Model model) {
  switch (model) {
    case Model::paper_pro:
      return "ferrari";
    case Model::paper_pro_move:
      return "chiappa";
    case Model::unknown:
      return "prototype";
  }
  return "";
}

// Any slot other than 'a' gives 'a', so build checks the running slot before it is used here.
char other_slot(char slot) { return slot == 'a' ? 'b' : 'a'; }

// Lowest byte first, the order a partition table uses: 2048 is 0x800 and becomes 00 08 00 00. buf
// must already reach four bytes past at.
void put_u32(std::string& buf, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// ---- scenarios ----

Scenario Scenario::paper_pro() { return Scenario{}; }
// This factory and the ones below start from the default scenario and change just what their case
// needs, so a new default in Scenario reaches them all.
Scenario Scenario::paper_pro_move() {
  Scenario s;
  s.model = Model::paper_pro_move;
  return s;
}
Scenario Scenario::unknown_model() {
  Scenario s;
  s.model = Model::unknown;
  return s;
}
Scenario Scenario::android_on_inactive_slot() {
  Scenario s;
  s.android_on_inactive = true;
  return s;
}
// The outcome takes effect on a restart whose selection points away from running_slot. The boot
// done by build still goes to the stock slot.
Scenario Scenario::first_boot_into_android(FirstBoot first_boot) {
  Scenario s = android_on_inactive_slot();
  s.first_boot = first_boot;
  return s;
}
Scenario Scenario::low_battery() {
  Scenario s;
  s.battery_percent = 12;
  s.battery_status = "Discharging";
  return s;
}
Scenario Scenario::read_only() {
  Scenario s;
  s.read_only_root = true;
  return s;
}
// The name has to match a key of boot_state in build, such as "swu_status"; another name changes
// nothing.
Scenario Scenario::missing_boot_state_file(std::string name) {
  Scenario s;
  s.missing_boot_state_files.push_back(std::move(name));
  return s;
}
Scenario Scenario::without_uinput() {
  Scenario s;
  s.uinput = false;
  return s;
}
// The size applies to both root partitions, so the disk image grows by twice the difference.
Scenario Scenario::full_size() {
  Scenario s;
  s.root_partition_bytes = kFullRootPartitionBytes;
  return s;
}

// Must be called before start, since build takes a copy of the scenario. The home size is what the
// release needs plus 2048 MiB, rounded down to a whole MiB: a need of 100.5 MiB gives 2148 MiB.
// The rounding keeps the partition on sector boundaries.
void suit_release(Scenario& scenario, const core::Release& release) {
  scenario.read_only_root = true;
  scenario.os_version = release.requires_base_os;
  const std::uint64_t needed = core::required_home_bytes(release, {});
  scenario.home_partition_bytes = (needed + 2 * 1024 * kMiB) / kMiB * kMiB;
}

// ---- client namespace ----

ClientScope::ClientScope(int target_netns_fd) {
  // setns moves the calling thread alone. Other threads keep their namespace, and the scope has to
  // end on the thread that made it. A socket keeps the namespace it was created in, so it goes on
  // working after the scope has ended.
  previous_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = previous_fd_ >= 0 && setns(target_netns_fd, CLONE_NEWNET) == 0;
}

// The source gives up the descriptor, so that the way back is taken once, by the object that now
// holds it.
ClientScope::ClientScope(ClientScope&& other) noexcept
    : previous_fd_(other.previous_fd_), ok_(other.ok_) {
  other.previous_fd_ = -1;
  other.ok_ = false;
}

// Goes back only if the switch succeeded, but closes the descriptor in either case.
ClientScope::~ClientScope() {
  if (previous_fd_ >= 0) {
    if (ok_) (void)setns(previous_fd_, CLONE_NEWNET);
    close(previous_fd_);
  }
}

bool have_root() { return geteuid() == 0; }

// The paths have no leading slash because build appends them to the root folder, and an absolute
// path would replace that folder. The list is static, so the returned reference stays valid.
const std::vector<std::pair<std::string, std::string>>& stock_boot_writers() {
  static const std::vector<std::pair<std::string, std::string>> writers = {
      {"usr/bin/update_engine", "#!/bin/sh\n# stock update engine: writes the boot selection\n"},
      {"usr/bin/swupdate", "#!/bin/sh\n# stock image updater: writes the inactive slot\n"},
      {"usr/libexec/rm-reset-boot-count", "#!/bin/sh\n# stock boot counter reset\n"},
  };
  return writers;
}

// Namespaces do not separate the kernel, so uname inside the tablet reports the host's release.
// The modules folder in the stock root has to carry that name to be found there.
std::string stock_kernel_release() {
  struct utsname name {};
  if (uname(&name) != 0) return "unknown";
  return name.release;
}

// The version is part of the content, so stock roots of two versions hold different libraries and
// differ in digest too.
std::string stock_display_library(const std::string& os_version) {
  return "display library of stock " + os_version + "\n";
}

// Writes size bytes and hashes them on the way, so the file need not be read back or held in
// memory. The generator starts from a fixed non-zero value, since zero would stay zero, and equal
// sizes therefore give equal files and digests. A size of 0 makes an empty file. The result is
// empty if the digest could not be finished.
std::string make_pattern_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  EvpDigest digest(EVP_sha256());
  std::string block(1 << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    // The last block may be partial: 1.5 MiB is written as 1048576 and then 524288 bytes.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    digest.update(block.data(), n);
    written += n;
  }
  auto hex = digest.finish_hex();
  return hex.ok() ? *hex : std::string();
}

// Takes the second field of a line like "ssh-ed25519 AAAA... comment", decodes it and hashes the
// bytes. The answer has the form ssh-keygen prints: "SHA256:" and Base64 without padding.
Result<std::string> openssh_fingerprint(const std::string& public_key_line) {
  std::istringstream in(public_key_line);
  std::string type, blob64;
  in >> type >> blob64;
  if (blob64.empty()) return Error("not an OpenSSH public key line");
  std::string blob(blob64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                          reinterpret_cast<const unsigned char*>(blob64.data()),
                          static_cast<int>(blob64.size()));
  if (n < 0) return Error("bad Base64 in public key line");
  // The decoder counts padding as zero bytes, which must not enter the hash. Eight characters
  // ending in one '=' decode to 6 bytes, of which 5 are real.
  std::size_t pad =
      std::count(blob64.end() - std::min<std::size_t>(2, blob64.size()), blob64.end(), '=');
  blob.resize(static_cast<std::size_t>(n) - pad);
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out(64, '\0');
  // 32 bytes encode to 44 characters, the last of them '='; 43 remain. The buffer of 64 also has
  // room for the null byte the encoder adds.
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, 32);
  out.resize(static_cast<std::size_t>(m));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

// ---- bench ----

Result<std::unique_ptr<TabletBench>> TabletBench::start(Scenario scenario) {
  if (!have_root()) return Error("the tablet bench needs root");
  std::unique_ptr<TabletBench> bench(new TabletBench());
  auto built = bench->build(scenario);
  // The bench may be half built here. stop copes with that by testing each resource for its unset
  // value. Its own result is dropped so that the caller sees why the start failed.
  if (!built.ok()) {
    auto stopped = bench->stop();
    (void)stopped;
    return std::move(built).error().context("cannot start the tablet bench");
  }
  return bench;
}

// A destructor cannot report leftovers. A test that wants to know about them calls stop itself,
// after which nothing is done here.
TabletBench::~TabletBench() {
  if (!stopped_) (void)stop();
}

// The order follows from need: folder trees, image, loop device, then the fake /sys that carries
// the device's numbers, then network and boot. Resources are stored in members as soon as they
// exist, because an early return leaves the cleanup to stop.
Status TabletBench::build(const Scenario& scenario) {
  scenario_ = scenario;
  const auto t0 = std::chrono::steady_clock::now();
  std::string timing;
  auto mark = [&](const char* what) {
    timing += std::string(what) + " " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count()) +
              " ms\n";
  };
  // From here on selected_slot has a value, which the boot_part file written below depends on.
  // Choosing a slot other than the running one makes the first plain restart change slots.
  if (!scenario_.selected_slot) scenario_.selected_slot = scenario_.running_slot;
  if (scenario_.running_slot != 'a' && scenario_.running_slot != 'b')
    return Error("running slot must be a or b");

  std::string tmpl = (fs::temp_directory_path() / "vd-tablet-bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return errno_error("cannot create the bench folder");
  dir_ = tmpl;
  std::error_code ec;
  fs::permissions(dir_, fs::perms(0700), ec);
  for (const char* sub : {"mnt", "state", "state/units", "state/answers", "sys"})
    fs::create_directories(dir_ / sub, ec);

  // Just the hash goes into the image's shadow file; the plain text stays in this object for the
  // tests to log in with.
  password_ = random_password();
  VD_TRY(auto hash, password_hash(password_));
  fs::path key_dir = fs::path(kSourceDir) / "test-keys";
  host_public_key_ = trim(read_text(key_dir / "test_only_host_ed25519_key.pub"));
  VD_TRY(auto fingerprint, openssh_fingerprint(host_public_key_));
  host_key_fingerprint_ = fingerprint;

  // ---- the stock root, shared by both slots ----
  fs::path root = dir_ / "root-template";
  for (const char* d : {"bin",
                        "sbin",
                        "usr/bin",
                        "usr/sbin",
                        "usr/lib",
                        "usr/lib64",
                        "usr/libexec/tablet-bench",
                        "etc/ssh",
                        "etc/systemd/system",
                        "dev",
                        "proc",
                        "sys",
                        "run",
                        "tmp",
                        "home",
                        "mnt",
                        "media",
                        "var/lib",
                        "var/log",
                        "boot",
                        "root"})
    fs::create_directories(root / d, ec);
  // Relative targets, so the links resolve inside the tree wherever it is mounted. They must exist
  // before programs are copied: a library listed under /lib is then stored in usr/lib through the
  // link.
  fs::create_directory_symlink("usr/lib", root / "lib", ec);
  fs::create_directory_symlink("usr/lib64", root / "lib64", ec);
  fs::permissions(root / "tmp", fs::perms(01777), ec);

  std::set<std::string> libs;
  // Copied without looking for libraries, so the host's busybox has to be statically linked.
  VD_CHECK(copy_into(root, "/usr/bin/busybox", "/bin/busybox"));
  VD_TRY(auto applets, run_output({"/usr/bin/busybox", "--list-full"}));
  std::istringstream applet_lines(applets);
  std::string applet;
  while (std::getline(applet_lines, applet)) {
    if (applet.empty()) continue;
    fs::path link = root / applet;
    // symlink_status looks at the link itself. The links made here point to the absolute path
    // /bin/busybox, so following one would ask about the host's file instead of this tree's.
    if (fs::exists(fs::symlink_status(link))) continue;
    fs::create_directories(link.parent_path(), ec);
    fs::create_symlink("/bin/busybox", link, ec);
  }
  VD_CHECK(copy_program(root, "/usr/sbin/sshd", "/usr/sbin/sshd", libs));
  // A second shell, so that the tablet scripts can also be run under dash.
  VD_CHECK(copy_program(root, "/usr/bin/dash", "/usr/bin/dash", libs));
  // The real file system tools are used here, not busybox applets. mke2fs and e2fsck go by the
  // name they are called with, which is why links are enough for the mkfs and fsck variants.
  for (const char* tool : {"e2fsck", "mke2fs", "tune2fs", "resize2fs", "dumpe2fs"}) {
    fs::path p = fs::path("/usr/sbin") / tool;
    VD_CHECK(copy_program(root, p, p, libs));
  }
  for (const char* link : {"mkfs.ext4", "mkfs.ext2", "mkfs.ext3"}) {
    fs::remove(root / "usr/sbin" / link, ec);
    fs::create_symlink("mke2fs", root / "usr/sbin" / link, ec);
  }
  for (const char* link : {"fsck.ext4", "fsck.ext2", "fsck.ext3"}) {
    fs::remove(root / "usr/sbin" / link, ec);
    fs::create_symlink("e2fsck", root / "usr/sbin" / link, ec);
  }
  VD_CHECK(copy_into(root, "/etc/mke2fs.conf", "/etc/mke2fs.conf"));
  if (scenario_.awake_simulator) {
    VD_CHECK(copy_program(root, *scenario_.awake_simulator, "/usr/libexec/tablet-bench/awake-sim",
                          libs));
    fs::permissions(root / "usr/libexec/tablet-bench/awake-sim", fs::perms(0755), ec);
  }
  VD_CHECK(copy_into(root, fs::path(kSourceDir) / "tablet/stub", "/usr/libexec/tablet-bench/stub"));
  fs::permissions(root / "usr/libexec/tablet-bench/stub", fs::perms(0755), ec);
  for (const char* stub :
       {"usr/bin/systemctl", "usr/bin/busctl", "usr/bin/systemd-inhibit", "usr/sbin/wpa_cli"}) {
    // An applet link may already have this name. Creating a link over an existing name fails, and
    // since ec is not read here, that failure would pass unnoticed.
    fs::remove(root / stub, ec);
    fs::create_directories((root / stub).parent_path(), ec);
    fs::create_symlink("/usr/libexec/tablet-bench/stub", root / stub, ec);
  }

  VD_CHECK(write_file(root / "etc/passwd",
                      "root:x:0:0:root:/home/root:/bin/sh\n"
                      "sshd:x:74:65534:sshd privilege separation:/run/sshd:/bin/false\n"
                      "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n"));
  VD_CHECK(write_file(root / "etc/group", "root:x:0:\nnogroup:x:65534:\n"));
  VD_CHECK(write_file(root / "etc/shadow",
                      "root:" + hash +
                          ":19000:0:99999:7:::\nsshd:!:19000::::::\n"
                          "nobody:!:19000::::::\n",
                      fs::perms(0600)));
  VD_CHECK(write_file(root / "etc/hostname", "reMarkable\n"));
  VD_CHECK(write_file(root / "etc/os-release",
                      "ID=codex\nNAME=\"Codex Linux\"\nVERSION_ID=" + scenario_.os_version +
                          "\nIMG_VERSION=\"" + scenario_.os_version + "\"\n"));
  VD_CHECK(write_file(root / "etc/profile", "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
  VD_CHECK(write_file(root / "usr/lib/plugins/scenegraph/libqsgepaper.so",
                      stock_display_library(scenario_.os_version)));
  // What the installer's baseline, composition and verification scripts look for in a stock root:
  // the modules folder, the boot writers, the stock units and their boot links.
  fs::create_directories(root / "usr/lib/modules" / stock_kernel_release(), ec);
  for (const auto& [path, content] : stock_boot_writers()) {
    VD_CHECK(write_file(root / path, content, fs::perms(0755)));
  }
  for (const char* unit :
       {"xochitl.service", "rm-sync.service", "update-engine.service", "swupdate.service",
        "swupdate.socket", "rm-apply-ota.service", "rm-sanity.service", "rm-sanity.timer"}) {
    VD_CHECK(write_file(root / "usr/lib/systemd/system" / unit,
                        "[Unit]\nDescription=stock " + std::string(unit) + "\n"));
  }
  fs::create_directories(root / "etc/systemd/system/multi-user.target.wants", ec);
  for (const char* unit : {"xochitl.service", "rm-sync.service"}) {
    fs::create_symlink(std::string("/usr/lib/systemd/system/") + unit,
                       root / "etc/systemd/system/multi-user.target.wants" / unit, ec);
  }
  VD_CHECK(write_file(root / "boot/fitImage", "stock kernel image\n"));
  // The listen address must equal the one given to the tablet's eth0 further down. LogLevel
  // VERBOSE is needed by authentication_requested, which looks for login attempts in the log.
  VD_CHECK(
      write_file(root / "etc/ssh/sshd_config",
                 "ListenAddress 10.11.99.1:22\n"
                 "HostKey /etc/ssh/ssh_host_ed25519_key\n"
                 "UsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                 "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                 "AuthorizedKeysFile .ssh/authorized_keys\nStrictModes yes\nUseDNS no\n"
                 "PidFile none\nPrintMotd no\nPrintLastLog no\nMaxStartups 64\n"
                 "MaxSessions 64\nLoginGraceTime 30\nPermitEmptyPasswords no\nLogLevel VERBOSE\n"));
  VD_CHECK(
      copy_into(root, key_dir / "test_only_host_ed25519_key", "/etc/ssh/ssh_host_ed25519_key"));
  // copy_file takes over the mode of the source, and sshd refuses a private key that others can
  // read.
  fs::permissions(root / "etc/ssh/ssh_host_ed25519_key", fs::perms(0600), ec);
  VD_CHECK(write_file(root / "etc/ssh/ssh_host_ed25519_key.pub", host_public_key_ + "\n"));

  mark("root tree");
  // ---- the disk: boot, root a, root b, home ----
  const std::uint64_t first = kMiB;
  // The partitions follow each other without gaps, with one MiB left free before the first and
  // after the last. With an 8 MiB boot partition and roots of R MiB, they start at 1, 9, 9 + R and
  // 9 + 2R MiB.
  std::uint64_t sizes[4] = {kBootPartitionBytes, scenario_.root_partition_bytes,
                            scenario_.root_partition_bytes, scenario_.home_partition_bytes};
  std::uint64_t starts[4];
  std::uint64_t at = first;
  for (int i = 0; i < 4; ++i) {
    starts[i] = at;
    at += sizes[i];
  }
  const std::uint64_t disk_bytes = at + kMiB;
  {
    // A table of four 16-byte entries begins at byte 446, so the entry for i = 2 lies at 478.
    // Start and length go in as 32-bit sector counts at offsets 8 and 12. The older cylinder
    // fields are filled with their largest values, and the two bytes at the end mark the sector as
    // holding a table.
    std::string mbr(512, '\0');
    for (int i = 0; i < 4; ++i) {
      std::size_t e = 446 + 16 * static_cast<std::size_t>(i);
      mbr[e + 1] = mbr[e + 5] = static_cast<char>(0xfe);
      mbr[e + 2] = mbr[e + 3] = mbr[e + 6] = mbr[e + 7] = static_cast<char>(0xff);
      mbr[e + 4] = static_cast<char>(i == 0 ? 0x0c : 0x83);
      put_u32(mbr, e + 8, static_cast<std::uint32_t>(starts[i] / kSector));
      put_u32(mbr, e + 12, static_cast<std::uint32_t>(sizes[i] / kSector));
    }
    mbr[510] = 0x55;
    mbr[511] = static_cast<char>(0xaa);
    VD_CHECK(write_file(disk_image_path(), mbr, fs::perms(0600)));
    // Growing the file after the table is written leaves a hole that takes no space until it is
    // filled. The other order would not work, since write_file truncates.
    fs::resize_file(disk_image_path(), disk_bytes, ec);
    if (ec) return Error(ec.message()).context("cannot size the disk image");
  }
  // Makes the file system straight inside the image file at the partition's offset. No device or
  // mount is needed for it, so several can be made at once.
  auto mkfs = [&](int index, const fs::path& content, const std::string& label) -> Status {
    std::vector<std::string> argv = {"mke2fs",
                                     "-q",
                                     "-F",
                                     "-t",
                                     "ext4",
                                     "-L",
                                     label,
                                     "-E",
                                     "offset=" + std::to_string(starts[index]) +
                                         ",lazy_itable_init=1,lazy_journal_init=1,nodiscard"};
    // No content means an empty file system, as for the boot partition.
    if (!content.empty()) {
      argv.push_back("-d");
      argv.push_back(content.string());
    }
    argv.push_back(disk_image_path().string());
    // The size must be given, with its unit. The image goes on past this partition, and a file
    // system sized by the file would run over the ones behind it.
    argv.push_back(std::to_string(sizes[index] / 1024) + "k");
    const std::string what =
        "cannot make the file system of partition " + std::to_string(index + 1);
    VD_CHECK(run_checked(argv).context(what));
    // A tablet's file systems have been mounted read-write before: their journal superblocks
    // carry the checksum features a mount sets. Without them a read-only mount sets them in memory
    // only, and a copy the tablet makes of its running root differs on disk from that root.
    return run_checked({"debugfs", "-w", "-f", "-",
                        disk_image_path().string() + "?offset=" + std::to_string(starts[index])},
                       "jo -c\njc\n")
        .context(what);
  };
  const char running = scenario_.running_slot;
  const char inactive = other_slot(running);
  // The running slot gets the stock root; the inactive one the same, plus an Android installation
  // when the scenario asks for it.
  fs::path inactive_root = root;
  if (scenario_.android_on_inactive) {
    // A copy of the stock tree made of hard links, with the Android installation added to it.
    inactive_root = dir_ / "root-template-inactive";
    // The copy shares its files with the stock tree. Paths written below must therefore be new
    // ones: write_file changes a file in place, and writing to a shared one would alter the
    // running slot's root as well.
    VD_CHECK(run_checked({"cp", "-al", root.string(), inactive_root.string()}));
    VD_CHECK(write_file(inactive_root / "etc/verdane/device.env",
                        "VERDANE_RUNTIME_CHANNEL=stable\nVERDANE_RELEASE_ID=bench-android-1\n"
                        "VD_STOCK_SLOT=" +
                            std::string(1, running) + "\nVERDANE_SLOT=" + std::string(1, inactive) +
                            "\nVD_DEVICE_FAMILY=" + family_text(scenario_.model) + "\n"));
    VD_CHECK(write_file(inactive_root / "usr/bin/runc", "#!/bin/sh\nexit 0\n", fs::perms(0755)));
    VD_CHECK(write_file(inactive_root / "usr/lib/verdane/ack-android-boot", "#!/bin/sh\nexit 0\n",
                        fs::perms(0755)));
    VD_CHECK(write_file(inactive_root / "usr/lib/verdane/device-smoke-test", "#!/bin/sh\nexit 0\n",
                        fs::perms(0755)));
  }

  fs::path home = dir_ / "home-template";
  // The tree is the content of the home partition, so the folder "root" in it becomes /home/root,
  // the home folder named in passwd.
  VD_CHECK(write_file(home / "root/.config/remarkable/xochitl.conf", scenario_.settings_file));
  std::string keys;
  for (const auto& k : scenario_.authorized_keys) keys += k + "\n";
  // StrictModes is on in sshd_config, so sshd ignores the key file if it, its folder or the home
  // folder can be written by others. The narrow modes here and below prevent that.
  VD_CHECK(write_file(home / "root/.ssh/authorized_keys", keys, fs::perms(0600)));
  fs::permissions(home / "root/.ssh", fs::perms(0700), ec);
  fs::permissions(home / "root", fs::perms(0700), ec);
  fs::create_directories(home / "root/.local/share", ec);

  {
    // The four file systems lie in separate ranges of the image: make them side by side.
    Status results[4];
    // Each thread writes its own element of results, so no lock is needed, and the elements are
    // read after the joins. The errors must not be returned earlier, since destroying a joinable
    // thread ends the process. Slot a lies at index 1 and slot b at index 2 whichever is running:
    // with b running, the stock root goes to index 2.
    std::vector<std::thread> makers;
    makers.emplace_back([&] { results[0] = mkfs(0, {}, "boot"); });
    makers.emplace_back(
        [&] { results[1] = mkfs(running == 'a' ? 1 : 2, root, "root" + std::string(1, running)); });
    makers.emplace_back([&] {
      results[2] = mkfs(inactive == 'a' ? 1 : 2, inactive_root, "root" + std::string(1, inactive));
    });
    makers.emplace_back([&] { results[3] = mkfs(3, home, "home"); });
    for (auto& t : makers) t.join();
    for (auto& r : results) VD_CHECK(std::move(r));
  }
  fs::remove_all(root, ec);
  // When no Android installation was asked for, this is the same folder as root; removing it a
  // second time does nothing.
  fs::remove_all(inactive_root, ec);
  fs::remove_all(home, ec);

  mark("file systems");
  // ---- loop device and its partitions ----
  // Every partition must be this image's own: a stale one of the device's previous user would
  // boot another bench's tablet.
  auto check_partitions = [this](const std::uint64_t(&starts)[4],
                                 const std::uint64_t(&sizes)[4]) -> Status {
    const std::string loop_name = fs::path(loop_device_).filename().string();
    disk_devnum_ = trim(read_text("/sys/class/block/" + loop_name + "/dev"));
    // The check can run once per attempt, and numbers from an earlier device must not stay in
    // front of the new ones.
    partition_devnums_.clear();
    for (int i = 1; i <= 4; ++i) {
      const fs::path part = "/sys/class/block/" + loop_name + "p" + std::to_string(i);
      // The kernel may publish the partitions a little later: up to 200 rounds of 5 ms, about one
      // second for each partition.
      for (int tries = 0; tries < 200 && !fs::exists(part / "dev"); ++tries)
        std::this_thread::sleep_for(5ms);
      std::string num = trim(read_text(part / "dev"));
      if (num.empty())
        return Error("partition " + std::to_string(i) + " of " + loop_device_ + " did not appear");
      // Number and name alone do not show whose partition it is, so its position and length are
      // compared with the table just written, in sectors.
      if (trim(read_text(part / "start")) != std::to_string(starts[i - 1] / kSector) ||
          trim(read_text(part / "size")) != std::to_string(sizes[i - 1] / kSector))
        return Error("partition " + std::to_string(i) + " of " + loop_device_ +
                     " is not this image's");
      // A partition still mounted by a bench that is going away would hand this tablet that
      // bench's file system: a mounted device refuses an exclusive open.
      unsigned major = 0, minor = 0;
      if (std::sscanf(num.c_str(), "%u:%u", &major, &minor) != 2)
        return Error("partition " + std::to_string(i) + " of " + loop_device_ + " has no number");
      const fs::path probe = dir_ / ("partition-probe-" + std::to_string(i));
      std::error_code ec;
      fs::remove(probe, ec);
      // The node is made in the bench's own folder from the device number, so the check does not
      // depend on the host having created a /dev entry for the partition.
      if (mknod(probe.c_str(), S_IFBLK | 0600, makedev(major, minor)) != 0)
        return Error::from_errno(errno).context("cannot make a probe node for " + num);
      int fd = open(probe.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      // Closing and removing the node may overwrite errno, so it is kept for the message.
      const int open_errno = errno;
      if (fd >= 0) close(fd);
      fs::remove(probe, ec);
      if (fd < 0)
        return Error::from_errno(open_errno)
            .context("partition " + std::to_string(i) + " of " + loop_device_ + " is in use");
      partition_devnums_.push_back(num);
    }
    return ok_status();
  };
  {
    // Held over all attempts including their pauses, and released at the end of the block, before
    // anything is booted.
    LoopDeviceLock loop_lock;
    // A device another bench has just let go of can keep failing to read its table; then this
    // bench lets it go too and takes another.
    Status parts = Error("no loop device attached");
    for (int attempt = 0; attempt < 3 && !parts.ok(); ++attempt) {
      if (attempt > 0) {
        release_loop_device();
        // If losetup fails next, build returns early and stop runs. An empty name keeps stop from
        // releasing a device number that may belong to another bench by then.
        loop_device_.clear();
        std::this_thread::sleep_for(300ms);
      }
      VD_TRY(auto loop, run_output({"losetup", "-f", "--show", disk_image_path().string()}));
      loop_device_ = trim(loop);
      // Held open with auto-clear set, so the device goes away even if this process dies.
      loop_fd_ = open(loop_device_.c_str(), O_RDONLY | O_CLOEXEC);
      if (loop_fd_ >= 0) {
        loop_info64 info{};
        if (ioctl(loop_fd_, LOOP_GET_STATUS64, &info) == 0) {
          // The status is read first and written back with one flag added, so the rest of the
          // device's settings stay as losetup made them.
          info.lo_flags |= LO_FLAGS_AUTOCLEAR;
          (void)ioctl(loop_fd_, LOOP_SET_STATUS64, &info);
        }
      }
      // The device may also still carry the previous user's partitions: bring them in line.
      parts = run_checked({"partx", "-a", loop_device_});
      // Adding fails if the kernel already lists partitions for this device. Updating then
      // replaces them, tried up to five times with 200 ms in between.
      for (int tries = 0; !parts.ok() && tries < 5; ++tries) {
        std::this_thread::sleep_for(200ms);
        parts = run_checked({"partx", "-u", loop_device_});
      }
      if (parts.ok()) parts = check_partitions(starts, sizes);
    }
    VD_CHECK(std::move(parts));
  }

  mark("loop device");
  // ---- fake /sys ----
  fs::path sys = sys_dir();
  VD_CHECK(write_file(sys / "firmware/devicetree/base/model", model_text(scenario_.model) + '\0'));
  VD_CHECK(
      write_file(sys / "firmware/devicetree/base/compatible", compatible_text(scenario_.model)));
  VD_CHECK(write_file(sys / "firmware/devicetree/base/serial-number",
                      std::string("RM110-000-00000") + '\0'));
  // The tablet's disk is called mmcblk0 here, but its device number is the loop device's; the same
  // goes for the partitions below.
  fs::path mmc = sys / "class/block/mmcblk0";
  VD_CHECK(write_file(mmc / "dev", disk_devnum_ + "\n"));
  VD_CHECK(write_file(mmc / "size", std::to_string(disk_bytes / kSector) + "\n"));
  VD_CHECK(write_file(mmc / "device/cid", "150100424a544434520266c8e2d1a200\n"));
  VD_CHECK(write_file(mmc / "device/name", "BJTD4R\n"));
  VD_CHECK(write_file(mmc / "device/type", "MMC\n"));
  // "1" selects slot a and "2" slot b. do_restart reads this file to choose the slot for the next
  // boot.
  VD_CHECK(write_file(mmc / "device/boot_part",
                      std::string(*scenario_.selected_slot == 'a' ? "1" : "2") + "\n"));
  // The partition number is the index plus one, so root a is partition 2 and root b is 3.
  // boot_locked and the kernel command line use the same numbers.
  for (int i = 0; i < 4; ++i) {
    fs::path part = sys / ("class/block/mmcblk0p" + std::to_string(i + 1));
    VD_CHECK(write_file(part / "dev", partition_devnums_[static_cast<std::size_t>(i)] + "\n"));
    VD_CHECK(write_file(part / "size", std::to_string(sizes[i] / kSector) + "\n"));
    VD_CHECK(write_file(part / "partition", std::to_string(i + 1) + "\n"));
    VD_CHECK(write_file(part / "start", std::to_string(starts[i] / kSector) + "\n"));
  }
  fs::path lpgpr = boot_state_dir();
  std::map<std::string, std::string> boot_state = {
      {"root_part", std::string(1, running)},
      {"roota_errcnt", "0"},
      {"rootb_errcnt", "0"},
      {"swu_status", std::to_string(scenario_.swu_status)},
      {"swu_applied", std::to_string(scenario_.swu_applied)},
      {"boot_flow", scenario_.boot_flow},
      {"secboot", scenario_.secure_boot},
  };
  // Made on its own so that the folder exists even when the scenario leaves out every file in it.
  fs::create_directories(lpgpr, ec);
  for (const auto& [name, value] : boot_state) {
    if (std::find(scenario_.missing_boot_state_files.begin(),
                  scenario_.missing_boot_state_files.end(),
                  name) != scenario_.missing_boot_state_files.end())
      continue;
    VD_CHECK(write_file(lpgpr / name, value + "\n"));
  }
  VD_CHECK(write_file(sys / "class/power_supply/max1726x_battery/type", "Battery\n"));
  VD_CHECK(write_file(sys / "class/power_supply/max1726x_battery/capacity",
                      std::to_string(scenario_.battery_percent) + "\n"));
  VD_CHECK(write_file(sys / "class/power_supply/max1726x_battery/status",
                      scenario_.battery_status + "\n"));
  VD_CHECK(write_file(sys / "class/power_supply/usb/type", "USB\n"));
  VD_CHECK(write_file(sys / "class/power_supply/usb/online", "0\n"));
  VD_CHECK(write_file(sys / "power/wake_lock", ""));
  VD_CHECK(write_file(sys / "power/wake_unlock", ""));
  VD_CHECK(write_file(sys / "power/state", "freeze mem\n"));

  // ---- stub answers ----
  fs::path state = dir_ / "state";
  VD_CHECK(write_file(state / "calls.log", ""));
  VD_CHECK(write_file(state / "presses.log", ""));
  VD_CHECK(write_file(state / "awake-digest",
                      scenario_.awake_simulator ? scenario_.awake_helper_sha256 : ""));
  // One file for each verb: {"is-active", 3} becomes answers/systemctl-is-active with the content
  // "3". The busctl answers follow the same pattern, with text instead of a status.
  for (const auto& [verb, status] : scenario_.systemctl_status)
    VD_CHECK(write_file(state / "answers" / ("systemctl-" + verb), std::to_string(status)));
  for (const auto& [method, text] : scenario_.busctl_answers)
    VD_CHECK(write_file(state / "answers" / ("busctl-" + method), text));

  // ---- network ----
  VD_TRY(int tablet_ns, new_network_namespace());
  // Stored before the second namespace is made, so that stop closes it if that step fails.
  tablet_netns_ = tablet_ns;
  VD_TRY(int client_ns, new_network_namespace());
  client_netns_ = client_ns;
  // The pair is created inside the tablet's namespace and its far end is put directly into the
  // client's, so no interface shows up on the host. Both ends can be called eth0 because they live
  // in different namespaces.
  VD_CHECK(run_checked({"nsenter", "--net=" + fd_path(tablet_netns_), "ip", "-batch", "-"},
                       "link set lo up\n"
                       "link add eth0 type veth peer name eth0 netns " +
                           fd_path(client_netns_) +
                           "\n"
                           "addr add 10.11.99.1/29 dev eth0\n"
                           "link set eth0 up\n")
               .context("cannot set up the tablet network"));
  // Has to come after the tablet's batch, which creates this eth0.
  VD_CHECK(run_checked({"nsenter", "--net=" + fd_path(client_netns_), "ip", "-batch", "-"},
                       "link set lo up\n"
                       "addr add 10.11.99.2/29 dev eth0\n"
                       "link set eth0 up\n")
               .context("cannot set up the client network"));

  mark("network");
  {
    // The lock ends with this block because wait_for_sshd takes the same mutex, which cannot be
    // locked twice by one thread.
    std::lock_guard lock(mutex_);
    VD_CHECK(boot_locked(running));
  }
  VD_CHECK(wait_for_sshd(10s));
  mark("sshd answering");
  VD_CHECK(write_file(dir_ / "state" / "start-timing.txt", timing));
  // Started last, so a reboot request cannot restart a bench that is still being built.
  watcher_ = std::jthread([this](std::stop_token token) { watch_reboot_requests(token); });
  return ok_status();
}

fs::path TabletBench::boot_state_dir() const { return sys_dir() / "devices/platform/lpgpr"; }

// Puts the state that does not survive a reboot back to its start. running_slot_ and booted_as_
// must be set before. A request left from the previous boot would make the watcher restart the
// tablet again, so it is removed.
Status TabletBench::write_boot_time_state() const {
  fs::path state = dir_ / "state";
  std::error_code ec;
  fs::remove(state / "reboot-request", ec);
  fs::remove_all(state / "units", ec);
  fs::create_directories(state / "units", ec);
  for (const auto& [unit, value] : scenario_.units)
    VD_CHECK(write_file(state / "units" / unit, value + "\n"));
  // Written after the scenario's units, so these values win for the same name. In a half-started
  // boot the container and the display daemon are active while the other four stay "activating".
  if (booted_as_ == FirstBoot::android_healthy || booted_as_ == FirstBoot::android_half_started) {
    const bool healthy = booted_as_ == FirstBoot::android_healthy;
    const std::pair<const char*, bool> android_units[] = {
        {"verdane-container.service", true},
        {"verdane-displayd.service", true},
        {"verdaned.service", healthy},
        {"vd-inkd.service", healthy},
        {"verdane-boot-success.service", healthy},
        {"verdane-sessiond.service", healthy},
    };
    for (const auto& [unit, active] : android_units)
      VD_CHECK(write_file(state / "units" / unit, active ? "active\n" : "activating\n"));
  }
  VD_CHECK(write_file(dir_ / "cmdline", "console=ttymxc0,115200 root=/dev/mmcblk0p" +
                                            std::string(running_slot_ == 'a' ? "2" : "3") +
                                            " rootwait rootfstype=ext4 quiet panic=20\n"));
  // A file that the scenario left out must stay missing, so it is updated only if it exists.
  if (fs::exists(boot_state_dir() / "root_part"))
    VD_CHECK(write_file(boot_state_dir() / "root_part", std::string(1, running_slot_) + "\n"));
  return ok_status();
}

// Needs mutex_ held and the previous tablet halted. It returns once the tablet's init process is
// known; whether sshd answers is for wait_for_sshd to find out.
Status TabletBench::boot_locked(char slot) {
  running_slot_ = slot;
  VD_CHECK(write_boot_time_state());
  std::string parts;
  for (const auto& p : partition_devnums_) parts += (parts.empty() ? "" : " ") + p;
  // The init script gets this environment and nothing from the test process. host_key_file_ is
  // empty until make_host_key_locked has run.
  std::map<std::string, std::string> env = {
      {"BENCH_DIR", dir_.string()},
      {"BENCH_DISK_DEV", disk_devnum_},
      {"BENCH_PART_DEVS", parts},
      {"BENCH_ROOT_PART", slot == 'a' ? "2" : "3"},
      {"BENCH_ROOT_MODE", std::string(scenario_.read_only_root ? "ro" : "rw") + ",noinit_itable"},
      {"BENCH_UINPUT", scenario_.uinput ? "yes" : "no"},
      {"BENCH_HOST_KEY", host_key_file_.string()},
      {"BENCH_ANDROID", booted_as_ == FirstBoot::android_healthy        ? "healthy"
                        : booted_as_ == FirstBoot::android_half_started ? "half-started"
                                                                        : ""},
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
  };
  // nsenter joins the tablet's network, then unshare makes private mount, process and host name
  // spaces. With --fork the script becomes process 1 of the new space, and --kill-child ends it
  // when unshare ends. Private propagation keeps the tablet's mounts off the host.
  std::vector<std::string> argv = {
      "nsenter",       "--net=" + fd_path(tablet_netns_),
      "unshare",       "--mount",
      "--propagation", "private",
      "--pid",         "--uts",
      "--fork",        "--kill-child",
      "/bin/sh",       (fs::path(kSourceDir) / "tablet/tablet-init.sh").string()};
  // run_process is no use here because it waits for its child to end, and this one runs as long as
  // the tablet does.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  // Opened for appending, so the log keeps the output of earlier boots.
  int log_fd = open((dir_ / "state" / "tablet-init.log").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "nsenter", &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(log_fd);
  close(null_fd);
  if (rc != 0) return Error::from_errno(rc).context("cannot start the tablet");
  // nsenter replaces itself with unshare, so this is the pid of unshare, seen from the host.
  spawner_pid_ = pid;
  // PID 1 of the tablet is the unshare process's only child.
  std::string children_path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  // The list is empty until unshare has forked. About two seconds are allowed, in steps of 1 ms.
  for (int tries = 0; tries < 2000; ++tries) {
    std::string children = trim(read_text(children_path));
    if (!children.empty()) {
      init_pid_ = std::stoi(children);
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has just collected the process. Forgetting the pid keeps halt_locked from waiting
      // for or killing whatever has that number later.
      spawner_pid_ = -1;
      return Error("the tablet ended while starting; see " +
                   (dir_ / "state" / "tablet-init.log").string());
    }
    std::this_thread::sleep_for(1ms);
  }
  if (init_pid_ < 0) return Error("the tablet's init did not appear");
  return ok_status();
}

// Must be called without mutex_, which is taken in each round. The calling thread is in the
// client's namespace meanwhile, because the tablet's address can be reached from there.
Status TabletBench::wait_for_sshd(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ClientScope scope(client_netns_);
  if (!scope.ok()) return errno_error("cannot enter the client network namespace");
  while (std::chrono::steady_clock::now() < deadline) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(22);
    inet_pton(AF_INET, kTabletAddress, &addr.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p{s, POLLIN, 0};
      char banner[8] = {};
      // An accepted connection alone does not show that sshd is serving, so the start of its
      // greeting is awaited for up to two seconds. Seven bytes are read into eight, and the last
      // stays zero to end the string.
      if (poll(&p, 1, 2000) == 1 && read(s, banner, 7) == 7 && std::string(banner) == "SSH-2.0") {
        close(s);
        return ok_status();
      }
    }
    close(s);
    {
      std::lock_guard lock(mutex_);
      if (spawner_pid_ > 0) {
        int status = 0;
        // The tablet died while starting: no point in waiting.
        if (kill(init_pid_, 0) != 0 && errno == ESRCH)
          return Error("the tablet ended while starting; see " +
                       (dir_ / "state" / "tablet-init.log").string());
        (void)status;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return Error("sshd on the tablet did not answer in time; see " + sshd_log_path().string());
}

// Needs mutex_ held. Killing process 1 of a process namespace makes the kernel kill the rest of
// it, and unshare ends after its child. When no tablet runs, this just resets the fields.
Status TabletBench::halt_locked() {
  if (init_pid_ > 0) kill(init_pid_, SIGKILL);
  if (spawner_pid_ > 0) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      pid_t r = waitpid(spawner_pid_, &status, WNOHANG);
      // ECHILD means that the process has been collected already.
      if (r == spawner_pid_ || (r < 0 && errno == ECHILD)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(spawner_pid_, SIGKILL);
        waitpid(spawner_pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  // tablet_running goes by init_pid_, and running_slot answers '?' while the tablet is down.
  spawner_pid_ = -1;
  init_pid_ = -1;
  running_slot_ = '?';
  return ok_status();
}

Status TabletBench::do_restart(const RestartOptions& options) {
  // '?' stands for "go by the boot selection". An explicit slot skips both the selection and the
  // first-boot outcome.
  char slot = options.boot_slot.value_or('?');
  {
    std::lock_guard lock(mutex_);
    // Once stop has set the flag, no new tablet may come up behind its back.
    if (stopping_) return Error("the bench is stopping");
    VD_CHECK(halt_locked());
    std::error_code ec;
    // Removed at the halt, not just at the next boot: with never_return there is no next boot, and
    // the watcher would find the same request again.
    fs::remove(dir_ / "state" / "reboot-request", ec);
    ++restarts_;
    if (options.new_host_key) VD_CHECK(make_host_key_locked());
    if (options.never_return) return ok_status();
    booted_as_ = FirstBoot::plain;
    if (slot != 'a' && slot != 'b') {
      std::string selection = trim(read_text(sys_dir() / "class/block/mmcblk0/device/boot_part"));
      // "1" gives a and "2" gives b; anything else, including a missing file, falls back to the
      // stock slot. A slot other than the stock one then goes through the scenario's first-boot
      // outcome.
      slot = selection == "1" ? 'a' : selection == "2" ? 'b' : scenario_.running_slot;
      if (slot != scenario_.running_slot) {
        VD_TRY(auto outcome, first_boot_locked(slot));
        // No slot means that the tablet stays dark. It counts as success, and restart recognises
        // it by asking tablet_running.
        if (!outcome) return ok_status();
        slot = *outcome;
      }
    }
  }
  // Locked anew for the wait, which gives up the mutex while it lasts, so tests can still ask for
  // the slot or the restart count during the delay. The wait returns with the mutex held, as
  // boot_locked needs.
  std::unique_lock lock(mutex_);
  // The tablet stays dark for the delay; a teardown cuts it short.
  if (stop_cv_.wait_for(lock, options.delay, [&] { return stopping_; })) return ok_status();
  return boot_locked(slot);
}

// Answers the slot that really boots, or nothing if the tablet stays dark. It also sets
// booted_as_, from which write_boot_time_state derives the unit states.
Result<std::optional<char>> TabletBench::first_boot_locked(char slot) {
  booted_as_ = scenario_.first_boot;
  const fs::path counter = boot_state_dir() / (slot == 'a' ? "roota_errcnt" : "rootb_errcnt");
  switch (scenario_.first_boot) {
    case FirstBoot::plain:
      return std::optional<char>(slot);
    case FirstBoot::never_answers:
      return std::optional<char>();
    case FirstBoot::android_healthy:
      // Android's boot-success unit acknowledges the boot.
      if (fs::exists(counter)) VD_CHECK(write_file(counter, "0\n"));
      return std::optional<char>(slot);
    case FirstBoot::android_half_started:
      return std::optional<char>(slot);
    case FirstBoot::falls_back_to_stock: {
      // The boot loader counts the failed attempt and selects the stock slot again.
      booted_as_ = FirstBoot::plain;
      const std::string count = trim(read_text(counter));
      // A counter of "0" becomes "1". A missing counter reads as 0 and is not created.
      const int failures = count.empty() ? 0 : std::atoi(count.c_str());
      if (fs::exists(counter)) VD_CHECK(write_file(counter, std::to_string(failures + 1) + "\n"));
      const char stock = scenario_.running_slot;
      // The selection goes back to the stock slot, so a further restart boots it without passing
      // through here.
      VD_CHECK(write_file(sys_dir() / "class/block/mmcblk0/device/boot_part",
                          std::string(stock == 'a' ? "1" : "2") + "\n"));
      return std::optional<char>(stock);
    }
  }
  return std::optional<char>(slot);
}

Status TabletBench::make_host_key_locked() {
  // Outside the state folder, which the tablet sees: the private half stays on the host.
  const fs::path folder = dir_ / "host-keys";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms(0700), ec);
  // The number makes each name new, because ssh-keygen asks before it overwrites a key.
  const fs::path key = folder / ("ssh_host_ed25519_key." + std::to_string(++host_keys_made_));
  VD_CHECK(run_checked({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tablet-bench", "-f",
                        key.string()})
               .context("cannot make a new host key"));
  const std::string line = trim(read_text(key.string() + ".pub"));
  VD_TRY(auto fingerprint, openssh_fingerprint(line));
  // The three members are set together after the last step that can fail, so key file, public key
  // and fingerprint belong to the same pair.
  host_key_file_ = key;
  host_public_key_ = line;
  host_key_fingerprint_ = fingerprint;
  return ok_status();
}

// do_restart blocks for the delay, so the ten seconds for sshd count from the boot. Tablets meant
// to stay dark are not waited for.
Status TabletBench::restart(const RestartOptions& options) {
  VD_CHECK(do_restart(options));
  if (options.never_return) return ok_status();
  if (!tablet_running()) return ok_status();  // a first boot that never answers
  return wait_for_sshd(10s);
}

// Runs on its own thread and restarts the tablet from there, so stop has to join it without
// holding mutex_. When requests are not honoured, the file stays and reboot_requested goes on
// answering true.
void TabletBench::watch_reboot_requests(std::stop_token token) {
  fs::path request = dir_ / "state" / "reboot-request";
  while (!token.stop_requested()) {
    std::this_thread::sleep_for(20ms);
    if (!scenario_.honour_reboot_requests || !fs::exists(request)) continue;
    // A tablet takes a moment between the request and the end of its sessions.
    std::this_thread::sleep_for(200ms);
    if (token.stop_requested()) break;
    (void)do_restart(scenario_.reboot_request);
  }
}

bool TabletBench::authentication_requested() const {
  // sshd logs every authentication attempt but the empty "none" probe at this level; it never
  // logs a password.
  std::istringstream lines(read_text(sshd_log_path()));
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* mark : {"Accepted ", "Failed ", "Postponed ", "Invalid user "})
      if (line.find(mark) != std::string::npos && line.find(" none for ") == std::string::npos)
        return true;
  }
  return false;
}

// Holds until a restart removes the file. When requests are honoured that happens soon, so a test
// does better to use wait_for_restarts.
bool TabletBench::reboot_requested() const { return fs::exists(dir_ / "state" / "reboot-request"); }

int TabletBench::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// count is the total since the start, not a number of further restarts. A restart is counted when
// the old tablet has been halted, so true does not yet mean that the new one answers.
bool TabletBench::wait_for_restarts(int count, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (restarts() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return restarts() >= count;
}

char TabletBench::running_slot() const {
  std::lock_guard lock(mutex_);
  return running_slot_;
}

bool TabletBench::tablet_running() const {
  std::lock_guard lock(mutex_);
  return init_pid_ > 0;
}

pid_t TabletBench::tablet_init_pid() const {
  std::lock_guard lock(mutex_);
  return init_pid_;
}

// Goes through the root of the tablet's init process, so the host sees the tablet's mounts: with
// init 4321, "/etc/hostname" becomes /proc/4321/root/etc/hostname. The path is good for the
// current boot, since a restart gives init another pid.
fs::path TabletBench::host_path(const std::string& tablet_path) const {
  std::lock_guard lock(mutex_);
  return fs::path("/proc/" + std::to_string(init_pid_) + "/root") /
         fs::path(tablet_path).relative_path();
}

std::vector<std::vector<std::string>> TabletBench::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(read_text(call_log_path()));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
      auto tab = line.find('\t', start);
      // Empty fields are kept, so "start", a tab and nothing more gives two fields, the second
      // empty. Without a further tab, substr takes the rest of the line.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(fields));
  }
  return out;
}

// Joins the namespaces and root of the tablet's init, so the shell and its tools are the tablet's.
// The environment is cleared to keep host variables out. A command that fails still gives a
// result, so callers have to look at exit_status as well.
Result<CommandResult> TabletBench::run_on_tablet(const std::string& command,
                                                 const std::string& stdin_data) const {
  pid_t pid = tablet_init_pid();
  if (pid <= 0) return Error("the tablet is not running");
  return run_process(
      {"nsenter", "-t", std::to_string(pid), "-m", "-u", "-n", "-p", "-r", "-w", "/bin/sh", "-c",
       command},
      stdin_data,
      {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", "/home/root"}, {"USER", "root"}}, true);
}

// Uses a thread of its own so the caller keeps its namespace. It returns after fn has ended, so fn
// may refer to the caller's local variables.
void TabletBench::run_in_client(const std::function<void()>& fn) const {
  std::thread([&] {
    ClientScope scope(client_netns_);
    fn();
  }).join();
}

Result<CommandResult> TabletBench::run_client_command(
    const std::vector<std::string>& argv, const std::string& stdin_data,
    const std::map<std::string, std::string>& env) const {
  // The "--" keeps nsenter from taking options of the command as its own.
  std::vector<std::string> full = {"nsenter", "--net=" + fd_path(client_netns_), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, stdin_data, env);
}

// Called with LoopDeviceLock held. The partitions go first, while the device still exists, and the
// own descriptor is closed before the detach because it would keep the device busy. loop_device_
// stays set, as stop needs the name for its checks.
void TabletBench::release_loop_device() {
  (void)run_process({"partx", "-d", loop_device_}, "");
  if (loop_fd_ >= 0) close(loop_fd_);
  loop_fd_ = -1;
  (void)run_process({"losetup", "-d", loop_device_}, "");
}

Status TabletBench::stop() {
  // A second call does nothing and reports success, whatever the first one found.
  if (stopped_) return ok_status();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes a restart that is waiting out its delay, so the join below does not take that long.
  stop_cv_.notify_all();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::vector<std::string> leftovers;
  // Noted while the descriptors are open; the numbers are needed later to find processes still
  // inside these namespaces.
  ino_t tablet_net = tablet_netns_ >= 0 ? inode_of(fd_path(tablet_netns_)) : 0;
  ino_t client_net = client_netns_ >= 0 ? inode_of(fd_path(client_netns_)) : 0;
  pid_t last_init = -1;
  {
    std::lock_guard lock(mutex_);
    // halt_locked clears the pid, so it is kept for the check that the process is gone.
    last_init = init_pid_;
    (void)halt_locked();
  }
  // Comes after the halt, because partitions mounted by the tablet would keep the device busy.
  if (!loop_device_.empty()) {
    LoopDeviceLock loop_lock;
    release_loop_device();
  }
  if (tablet_netns_ >= 0) close(tablet_netns_);
  if (client_netns_ >= 0) close(client_netns_);
  tablet_netns_ = client_netns_ = -1;

  // Checks: nothing of this bench may remain.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  auto check = [&] {
    std::vector<std::string> found;
    if (!dir_.empty()) {
      std::string mounts = read_text("/proc/self/mountinfo");
      if (mounts.find(dir_.string()) != std::string::npos)
        found.push_back("a mount under " + dir_.string());
      auto loops = run_process({"losetup", "-j", disk_image_path().string()}, "");
      if (loops.ok() && !trim(loops->stdout_text).empty())
        found.push_back("loop device " + trim(loops->stdout_text));
    }
    if (!loop_device_.empty()) {
      std::string name = fs::path(loop_device_).filename().string();
      // Partitions count only while the device is still ours: another bench may take the number
      // as soon as it is free.
      std::string backing = trim(read_text("/sys/class/block/" + name + "/loop/backing_file"));
      // An empty backing file together with an existing loop folder means the device is still
      // being let go, so it counts as this bench's. A different file name means that another bench
      // has it now.
      bool ours = backing.empty() ? fs::exists("/sys/class/block/" + name + "/loop")
                                  : backing == disk_image_path().string();
      for (int i = 1; ours && i <= 4; ++i)
        if (fs::exists("/sys/class/block/" + name + "p" + std::to_string(i)))
          found.push_back("partition " + name + "p" + std::to_string(i));
    }
    if (last_init > 0 && fs::exists("/proc/" + std::to_string(last_init)))
      found.push_back("process " + std::to_string(last_init));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      ino_t ino = inode_of(entry.path().string() + "/ns/net");
      // The zero test covers processes that ended during the scan and namespaces that were never
      // made.
      if (ino != 0 && (ino == tablet_net || ino == client_net))
        found.push_back("process " + name + " in a bench network namespace");
    }
    return found;
  };
  // The kernel frees mounts, devices and processes with some delay, so the checks are repeated for
  // up to three seconds before something counts as left over.
  do {
    leftovers = check();
    if (leftovers.empty()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  if (!leftovers.empty() && !loop_device_.empty()) {
    // One more detach in case a partition kept the device busy the first time.
    {
      LoopDeviceLock loop_lock;
      release_loop_device();
    }
    std::this_thread::sleep_for(100ms);
    leftovers = check();
  }
  // The folder goes only when nothing else is left. Removing it under a remaining mount would
  // reach into the mounted files, and keeping it leaves the logs to look at.
  if (!dir_.empty() && leftovers.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (fs::exists(dir_)) leftovers.push_back("folder " + dir_.string());
  }
  // Set even when something is left, so the destructor does not run the teardown again.
  stopped_ = true;
  if (!leftovers.empty()) {
    std::string text;
    for (const auto& l : leftovers) text += (text.empty() ? "" : ", ") + l;
    return Error("tablet bench teardown left " + text);
  }
  return ok_status();
}

}  // namespace vd::tablet_bench
