/*
 * Tests the host sleep inhibitor twice over, first against an in-memory backend and then against
 * real D-Bus traffic. The in-memory tests count requests created and released, and compare the
 * diagnostic log line by line. The logind tests start a private bus daemon and a stub process that
 * owns the login1 name, then follow the inhibitor's pipe by inode from both ends. In those tests
 * order matters: the bus address must be read before the stub starts, and the stub must print
 * "ready" before a request is made.
 */
#include "host/host_sleep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vd::testing::read_lines;
using vd::testing::TempDir;

// Reports each variable as unset, so the log set-up does not depend on the environment of the
// machine running the tests.
std::optional<std::string> no_environment(const char*) { return std::nullopt; }

DiagnosticLogger open_log(const fs::path& dir) {
  auto log = open_diagnostic_log(dir, "verdane-installer",
                                 LogSources{no_environment, [] { return std::uint64_t{7}; }});
  // EXPECT and not ASSERT, because ASSERT macros return without a value and this function has to
  // return a logger.
  EXPECT_TRUE(log.ok()) << log.error().joined();
  return std::move(log).value();
}

// The lines after "session_started", without the envelope's session and time.
std::vector<std::string> logged(const DiagnosticLogger& log) {
  std::vector<std::string> out;
  auto lines = read_lines(log.current_log_path());
  // Starts at 1 to skip the opening line, and a file with no lines gives an empty result.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Cutting before the schema key also drops the outer closing brace, which is why the expected
    // strings in the tests end with the brace of "fields" alone.
    out.push_back(line.substr(0, line.find(",\"schema\":")));
  }
  return out;
}

// Power requests in memory: each records its release, on the thread that released it.
class FakePower : public platform::PowerBackend, public std::enable_shared_from_this<FakePower> {
 public:
  std::string_view name() const override { return "fake_power"; }

  // Waits while the fake is blocked, then checks for a planned failure, then counts. A refused
  // request therefore never adds to created_. The fake must be owned by a shared_ptr, because
  // shared_from_this needs one.
  Result<std::unique_ptr<platform::PowerRequest>> create_power_request() override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !blocked_; });
    if (failure_) return *failure_;
    ++created_;
    return std::unique_ptr<platform::PowerRequest>(std::make_unique<Request>(shared_from_this()));
  }

  void fail_with(Error error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(error);
  }
  void set_blocked(bool blocked) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = blocked;
    changed_.notify_all();
  }
  // Takes no lock, so it has to be called before a request exists whose release could run on
  // another thread.
  void log_releases_to(DiagnosticLogger log) { release_log_ = std::move(log); }

  int created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  int released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_;
  }
  // True once at least that many releases have happened, false if the limit passes first. Releases
  // made before the call count too, as the predicate is checked before waiting.
  bool wait_released(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return released_ >= count; });
  }
  std::thread::id release_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return release_thread_;
  }

 private:
  // The destructor is the release. It logs first, then updates the count and thread id under the
  // fake's mutex. The request's shared pointer keeps the fake alive until the body has ended and
  // the lock is dropped, even if the test has already let go of it.
  struct Request : platform::PowerRequest {
    explicit Request(std::shared_ptr<FakePower> owner) : owner(std::move(owner)) {}
    ~Request() override {
      owner->release_log_.log_event("fake_power_request_cleared", Fields::object());
      std::lock_guard<std::mutex> lock(owner->mutex_);
      ++owner->released_;
      owner->release_thread_ = std::this_thread::get_id();
      owner->changed_.notify_all();
    }
    std::shared_ptr<FakePower> owner;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  std::optional<Error> failure_;
  int created_ = 0;
  int released_ = 0;
  std::thread::id release_thread_;
  DiagnosticLogger release_log_;
};

// The default limit is far longer than the fake needs when it is not blocked, so only a test that
// passes its own limit is about running out of time.
HostSleepSetup fake_setup(const std::shared_ptr<FakePower>& fake,
                          std::chrono::milliseconds limit = 10s) {
  return HostSleepSetup{fake, limit};
}

// The expected log fixes the order at both ends: "requested" comes before "active", and the
// backend's own clearing event comes before "released". So "released" is written only after the
// request object has been destroyed.
TEST(HostSleepInhibitor, HoldsTheRequestForTheScopeAndLogsEachStage) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir.path());
  auto fake = std::make_shared<FakePower>();
  fake->log_releases_to(log);
  {
    auto inhibitor =
        acquire_host_sleep_inhibitor(HostSleepScope::PlanExecution, log, fake_setup(fake));
    ASSERT_TRUE(inhibitor.ok()) << inhibitor.error().joined();
    EXPECT_EQ(inhibitor->scope(), HostSleepScope::PlanExecution);
    EXPECT_EQ(fake->created(), 1);
    EXPECT_EQ(fake->released(), 0);
  }
  EXPECT_EQ(fake->released(), 1);
  EXPECT_EQ(
      logged(log),
      (std::vector<std::string>{
          R"({"event":"host_sleep_inhibitor_requested","fields":{"backend":"fake_power","scope":"plan_execution"})",
          R"({"event":"host_sleep_inhibitor_active","fields":{"backend":"fake_power","display_sleep_allowed":true,"persistent_change":false,"requires_external_power_and_open_lid":true,"scope":"plan_execution"})",
          R"({"event":"fake_power_request_cleared","fields":{})",
          R"({"event":"host_sleep_inhibitor_released","fields":{"scope":"plan_execution"})",
      }));
}

// The log is opened but never handed to the inhibitor, so a line after the opening one would mean
// events reached it by some other way. Both the successful and the refused path are checked.
TEST(HostSleepInhibitor, WithoutALoggerTheSameRequestsAndNoEvents) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir.path());
  auto fake = std::make_shared<FakePower>();
  {
    auto inhibitor = acquire_host_sleep_inhibitor(HostSleepScope::RecoveryReview, std::nullopt,
                                                  fake_setup(fake));
    ASSERT_TRUE(inhibitor.ok());
    EXPECT_EQ(fake->created(), 1);
  }
  EXPECT_EQ(fake->released(), 1);
  EXPECT_TRUE(logged(log).empty());

  // From here the same fake refuses, and the cause must still reach the caller through the error
  // chain although nothing is logged.
  fake->fail_with(Error("refused"));
  auto failed =
      acquire_host_sleep_inhibitor(HostSleepScope::RecoveryReview, std::nullopt, fake_setup(fake));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{std::string(kHostSleepFailureText), "refused"}));
  EXPECT_TRUE(logged(log).empty());
}

// The chain lists the outermost context first. The caller gets three entries, headed by the
// general failure text, while the logged error_chain holds just the two that came from the
// backend.
TEST(HostSleepInhibitor, RefusedRequestFailsWithTheFailureTextOverTheCause) {
  TempDir dir;
  DiagnosticLogger log = open_log(dir.path());
  auto fake = std::make_shared<FakePower>();
  fake->fail_with(Error("access denied").context("execution power request failed"));
  auto inhibitor =
      acquire_host_sleep_inhibitor(HostSleepScope::StockRecoveryReboot, log, fake_setup(fake));
  ASSERT_FALSE(inhibitor.ok());
  EXPECT_EQ(inhibitor.error().chain(),
            (std::vector<std::string>{std::string(kHostSleepFailureText),
                                      "execution power request failed", "access denied"}));
  EXPECT_EQ(
      logged(log),
      (std::vector<std::string>{
          R"({"event":"host_sleep_inhibitor_requested","fields":{"backend":"fake_power","scope":"stock_recovery_reboot"})",
          R"({"event":"host_sleep_inhibitor_failed","fields":{"error_chain":["execution power request failed","access denied"]})",
      }));
}

// The fake blocks inside create_power_request, yet the caller must get its error back after about
// 100 ms. The creation thus has to go on apart from the calling thread, and a request that arrives
// after the caller has given up must be released by the set-up itself.
TEST(HostSleepInhibitor, SetupThatOutlastsTheLimitFailsAndTheLateRequestIsGivenBack) {
  auto fake = std::make_shared<FakePower>();
  fake->set_blocked(true);
  const auto start = std::chrono::steady_clock::now();
  auto inhibitor = acquire_host_sleep_inhibitor(HostSleepScope::PlanExecution, std::nullopt,
                                                fake_setup(fake, 100ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(inhibitor.ok());
  // The expected wording says 10 seconds although the limit passed here is 100 ms, so the text
  // does not vary with the limit.
  EXPECT_EQ(inhibitor.error().chain(),
            (std::vector<std::string>{
                std::string(kHostSleepFailureText),
                "host power-management service did not respond within 10 seconds"}));
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 5s);
  // Lets the pending creation finish. It then counts one created and one released request, with no
  // inhibitor ever handed out.
  fake->set_blocked(false);
  EXPECT_TRUE(fake->wait_released(1, 5s));
  EXPECT_EQ(fake->created(), 1);
}

TEST(HostSleepInhibitor, ReleasedOnTheThreadThatDropsIt) {
  auto fake = std::make_shared<FakePower>();
  auto inhibitor =
      acquire_host_sleep_inhibitor(HostSleepScope::PlanExecution, std::nullopt, fake_setup(fake));
  ASSERT_TRUE(inhibitor.ok());
  std::thread::id dropper;
  // The inhibitor is moved into the closure, and the lambda is mutable so that it can be moved out
  // again into a local that dies on this thread. The join makes the write to dropper visible to
  // the checks below.
  std::thread([&dropper, held = std::move(inhibitor).value()]() mutable {
    dropper = std::this_thread::get_id();
    HostSleepInhibitor dropped = std::move(held);
  }).join();
  // Exactly one release, so the moved-from inhibitors left behind must not release again.
  EXPECT_EQ(fake->released(), 1);
  EXPECT_EQ(fake->release_thread(), dropper);
  EXPECT_NE(dropper, std::this_thread::get_id());
}

TEST(HostSleepInhibitor, ScopesOfDifferentOperationsHoldTheirOwnRequests) {
  auto fake = std::make_shared<FakePower>();
  auto a =
      acquire_host_sleep_inhibitor(HostSleepScope::PlanExecution, std::nullopt, fake_setup(fake));
  auto b =
      acquire_host_sleep_inhibitor(HostSleepScope::RecoveryReview, std::nullopt, fake_setup(fake));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(fake->created(), 2);
  // Assigning an error replaces the held inhibitor and so destroys it. The count goes to 1 while
  // the other request is still held, then to 2.
  a = Error("dropped");
  EXPECT_EQ(fake->released(), 1);
  b = Error("dropped");
  EXPECT_EQ(fake->released(), 2);
  EXPECT_EQ(host_sleep_scope_text(HostSleepScope::StockRecoveryReboot), "stock_recovery_reboot");
}

// A process started by the test and ended by its pid.
class Child {
 public:
  // Starts argv[0] with the write end of a pipe placed on the given descriptor, and keeps the read
  // end. argv is taken by value because posix_spawn wants writable, null-terminated char pointers,
  // which point into these strings.
  Child(std::vector<std::string> argv, int stdout_target_fd) {
    int fds[2];
    // Close-on-exec keeps both original ends out of the child. The copy made by dup2 does not
    // carry the flag and survives the exec.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], stdout_target_fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    // pid_ starts at -1, and kill with -1 would signal every process this user may signal. The
    // waitpid afterwards reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line of output, or nothing within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
      // out again, so interruptions cannot stretch the limit.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A private bus daemon with a permissive policy, listening in the test's own folder.
class PrivateBus {
 public:
  // The configuration must be on disk before the daemon starts, hence the optional that is filled
  // afterwards. If no address is read in time, address_ stays empty, which the tests check first.
  explicit PrivateBus(const fs::path& dir) {
    const fs::path config = dir / "bus.conf";
    vd::testing::write_file(config,
                            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                            "Configuration 1.0//EN\" "
                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:dir=" +
                                dir.string() +
                                "</listen><auth>EXTERNAL</auth>"
                                "<policy context=\"default\"><allow send_destination=\"*\"/>"
                                "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                                "</busconfig>\n");
    // The daemon prints its address on descriptor 3, so the 3 in --print-address and the
    // descriptor given to Child must agree.
    daemon_.emplace(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork",
                                 "--config-file=" + config.string(), "--print-address=3"},
        3);
    if (auto line = daemon_->read_line()) address_ = *line;
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<Child> daemon_;
  std::string address_;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    // Without a further tab, the length computed from npos is huge and substr stops at the end of
    // the line. Empty fields are kept: "a\t" gives "a" and an empty string.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Descriptors of this process that refer to the pipe with that inode.
int descriptors_on_pipe(unsigned long inode) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    // stat follows the /proc link to the open file itself. The FIFO check is needed because inode
    // numbers are unique only within one filesystem.
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == inode)
      ++count;
  }
  return count;
}

bool have_dbus_daemon() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }

TEST(LogindInhibitor, HoldsTheInhibitorDescriptorForTheScopeAndClosesItOnDrop) {
  if (!have_dbus_daemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir;
  // Declared before the stub and after the folder, so destruction runs the other way: stub,
  // daemon, then the folder with the socket and configuration.
  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  Child stub({VD_LOGIN1_STUB, bus.address()}, 1);
  // The stub prints this after it has requested its bus name, so an Inhibit call made from here on
  // finds an owner.
  ASSERT_EQ(stub.read_line(), "ready");
  DiagnosticLogger log = open_log(dir / "logs");

  auto inhibitor = acquire_host_sleep_inhibitor(
      HostSleepScope::PlanExecution, log,
      HostSleepSetup{platform::logind_power_backend_at(bus.address())});
  ASSERT_TRUE(inhibitor.ok()) << inhibitor.error().joined();
  auto call = stub.read_line();
  ASSERT_TRUE(call.has_value());
  auto parts = split_tabs(*call);
  // The word "inhibit", the four string arguments of the call, and the pipe's inode.
  ASSERT_EQ(parts.size(), 6u) << *call;
  EXPECT_EQ(parts[0], "inhibit");
  EXPECT_EQ(parts[1], "sleep");
  EXPECT_EQ(parts[2], "verdane-installer");
  EXPECT_EQ(parts[3], "Installing or recovering Android on a USB-connected reMarkable tablet");
  EXPECT_EQ(parts[4], "block");
  const unsigned long inode = std::stoul(parts[5]);
  // Held: this process keeps exactly one descriptor on the inhibitor pipe.
  EXPECT_EQ(descriptors_on_pipe(inode), 1);

  std::thread([held = std::move(inhibitor).value()]() mutable {
    HostSleepInhibitor dropped = std::move(held);
  }).join();
  EXPECT_EQ(descriptors_on_pipe(inode), 0);
  // The stub closed its own write end after replying, so its read end hangs up only when this
  // process has dropped the last copy.
  EXPECT_EQ(stub.read_line(), "released\t" + std::to_string(inode));
  auto events = logged(log);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(
      events[0],
      R"({"event":"host_sleep_inhibitor_requested","fields":{"backend":"logind_inhibitor","scope":"plan_execution"})");
  EXPECT_NE(events[1].find(R"("event":"host_sleep_inhibitor_active")"), std::string::npos);
  EXPECT_NE(events[1].find(R"("backend":"logind_inhibitor")"), std::string::npos);
  EXPECT_EQ(events[2],
            R"({"event":"host_sleep_inhibitor_released","fields":{"scope":"plan_execution"})");
}

// The bus error arrives as the innermost entry, written as error name, colon, message, below the
// step that failed.
TEST(LogindInhibitor, RefusedInhibitCarriesTheBusError) {
  if (!have_dbus_daemon()) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  Child stub({VD_LOGIN1_STUB, bus.address(), "--refuse"}, 1);
  ASSERT_EQ(stub.read_line(), "ready");
  auto inhibitor = acquire_host_sleep_inhibitor(
      HostSleepScope::PlanExecution, std::nullopt,
      HostSleepSetup{platform::logind_power_backend_at(bus.address())});
  ASSERT_FALSE(inhibitor.ok());
  EXPECT_EQ(inhibitor.error().chain(),
            (std::vector<std::string>{
                std::string(kHostSleepFailureText), "logind Inhibit request failed",
                "org.freedesktop.DBus.Error.AccessDenied: inhibiting refused by policy"}));
}

// Needs no daemon: the socket path lies in a fresh folder where nothing was created, so connecting
// fails with ENOENT, which is error 2.
TEST(LogindInhibitor, UnreachableBusFailsAtTheConnection) {
  TempDir dir;
  auto inhibitor = acquire_host_sleep_inhibitor(
      HostSleepScope::PlanExecution, std::nullopt,
      HostSleepSetup{platform::logind_power_backend_at("unix:path=" + (dir / "none").string())});
  ASSERT_FALSE(inhibitor.ok());
  ASSERT_EQ(inhibitor.error().chain().size(), 3u);
  EXPECT_EQ(inhibitor.error().chain()[1], "system bus connection failed");
  EXPECT_EQ(inhibitor.error().chain()[2], "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vd::runtime
