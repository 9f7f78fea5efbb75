// Whole-partition operations against the simulated tablet (real sshd, loop eMMC, BusyBox root) and
// against the fault server: read-back hashing, the backup set, the root clone and the write-back.
// Digests are checked with `sha256sum` on the host, independently of the installer's own code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "device/block_devices.hpp"
#include "device/quoting.hpp"
#include "device/tablet_session.hpp"
#include "execution/backup_set.hpp"
#include "execution/backup_slot.hpp"
#include "fault_server.hpp"
#include "host/diagnostics.hpp"
#include "host/digest.hpp"
#include "platform/files.hpp"
#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

namespace fs = std::filesystem;
using runtime::TabletCredentials;
using runtime::TabletSession;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A whole number of MiB, so the host's `dd bs=1M` helper covers a full root with count 128 and no
// remainder. Changing it also affects the literal offsets in the clone tests, where 100 + 28 MiB
// must still add up to the whole partition.
constexpr std::uint64_t kRootBytes = 128 * kMiB;
// With slot a running, p2 is the mounted root and p3 the idle one. The tests overwrite p3 alone;
// p2 serves as a clone source and must keep its content for the digests to agree.
const char* const kP2 = "/dev/mmcblk0p2";
const char* const kP3 = "/dev/mmcblk0p3";

// A file that cannot be opened comes back as an empty string, so a missing file and an empty one
// look alike here. Where the difference matters, the tests check existence or compare folder
// snapshots.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the caller starts an operation that reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Standard output of a host shell command.
std::string host_shell(const std::string& command) {
  // The command's exit status is not passed on: a failure shows up as empty or unexpected text,
  // which the callers' comparisons then meet.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  // Appending exactly `n` bytes keeps any NUL in the output. The loop ends when a read gives
  // nothing, at end of file or on an error.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return out;
}

// The write-back of a host file opened for it, at most `byte_count` bytes (the whole file when
// not given).
Result<std::uint64_t> write_file(TabletSession& session, const char* partition,
                                 const fs::path& image, const runtime::ByteProgress& progress,
                                 std::optional<std::uint64_t> byte_count = std::nullopt) {
  // The file is opened before its size is asked for. `value_or` evaluates `fs::file_size` even
  // when a count was given, and that overload throws for a path that does not exist.
  VD_TRY(platform::FileHandle file, platform::open_regular_local_file(image));
  return session.write_block_device(partition, file, byte_count.value_or(fs::file_size(image)),
                                    progress);
}

// `sha256sum` of MiB [skip, skip + count) of a tablet partition, read on the host.
std::string independent_sha256(const TabletBench& bench, const std::string& partition,
                               std::uint64_t skip_mib, std::uint64_t count_mib) {
  // Skip 100 with count 28 hashes bytes from 100 MiB up to 128 MiB, the tail of a 128 MiB root.
  // `dd` writes its statistics to standard error, which is dropped; what `sha256sum` prints starts
  // with the 64 hex digits that are kept.
  std::string out = host_shell("dd if=" + bench.host_path(partition).string() +
                               " bs=1M skip=" + std::to_string(skip_mib) +
                               " count=" + std::to_string(count_mib) + " 2>/dev/null | sha256sum");
  return out.substr(0, 64);
}

std::string file_sha256(const fs::path& path) {
  // Feeding the file through standard input makes `sha256sum` print `-` as the name, so the digest
  // always sits in the first 64 characters, whatever the file is called.
  return host_shell("sha256sum < " + path.string()).substr(0, 64);
}

// Names and contents of a folder's files.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // The map is ordered by name, so two snapshots compare equal whatever order the directory
  // listing had. With the error code, a folder that cannot be opened gives an empty map rather
  // than an exception.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    files[entry.path().filename().string()] = read_all(entry.path());
  }
  return files;
}

// Returns the digests in the order the commands were started. Other events can carry the same
// digest, as the hash events do, so lines of a different event are skipped and each command counts
// once.
std::vector<std::string> logged_command_digests(const runtime::DiagnosticLogger& logger) {
  std::vector<std::string> digests;
  std::istringstream log(read_all(logger.current_log_path()));
  for (std::string line; std::getline(log, line);) {
    if (line.find("\"event\":\"remote_command_started\"") == std::string::npos) continue;
    auto at = line.find("\"command_sha256\":\"");
    // 18 is the length of the searched text `"command_sha256":"`, so the slice starts at the first
    // hex digit and takes the 64 digits of a SHA-256.
    if (at != std::string::npos) digests.push_back(line.substr(at + 18, 64));
  }
  return digests;
}

// Records each report as a (done, total) pair in call order. The callback captures `this`, so the
// object has to stay in place and outlive the operation it is handed to.
struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  runtime::ByteProgress callback() {
    return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
  }
};

// One simulated tablet for the whole suite (running slot a, read-only, 128 MiB roots); every test
// uses folders of its own and checks the partitions' current content independently.
class BlockDevicesBench : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves both statics null; each test's `SetUp` checks for root itself before it looks at
    // `bench_`.
    if (!have_root()) return;
    Scenario scenario = Scenario::paper_pro();
    scenario.root_partition_bytes = kRootBytes;
    // The running root mounted read-only, as on a tablet: mounted writable, the kernel would go on
    // initialising its file system in the background and the clone's source would move.
    scenario.read_only_root = true;
    auto started = TabletBench::start(scenario);
    if (!started.ok()) {
      // Kept for `SetUp`, so that each test names the reason the shared tablet did not start
      // instead of just finding no bench.
      start_error_ = new std::string(started.error().joined());
      return;
    }
    // The suite now owns the bench through a plain pointer and deletes it in `TearDownTestSuite`.
    // It therefore outlives every test's session and client scope.
    bench_ = started->release();
  }
  static void TearDownTestSuite() {
    delete bench_;
    bench_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }

  void SetUp() override {
    TABLET_BENCH_REQUIRE_ROOT();
    ASSERT_NE(bench_, nullptr) << (start_error_ ? *start_error_ : "no bench");
    // Entered before connecting, because the tablet's address belongs to the bench's client
    // network. `TearDown` leaves it last, after the session has been closed.
    scope_.emplace(bench_->enter_client());
    std::random_device rd;
    // The random suffix gives each test a folder of its own, which matters because the tests reuse
    // file names such as root_b.img and an existing image is refused.
    dir_ = fs::temp_directory_path() / ("vd-blockdev-" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto session =
        runtime::connect_tablet(kTabletAddress, "root", TabletCredentials(bench_->password()),
                                bench_->host_key_fingerprint(), nullptr);
    ASSERT_TRUE(session.ok()) << session.error().joined();
    session_.emplace(std::move(*session));
    auto logger = runtime::open_diagnostic_log(dir_ / "logs", "bench");
    ASSERT_TRUE(logger.ok());
    logger_ = *logger;
    // Attached after the connection is made, so the log holds the commands of the test itself. The
    // clone tests compare the complete list of logged commands and rely on this.
    session_->diagnostics = logger_;
  }
  void TearDown() override {
    // GoogleTest runs `TearDown` even when `SetUp` stopped early, so the session may be absent and
    // `dir_` empty. The order is the reverse of `SetUp`: session, client scope, then files.
    if (session_) session_->close();
    session_.reset();
    scope_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  core::DeviceFacts facts() {
    auto facts = session_->read_facts();
    EXPECT_TRUE(facts.ok()) << facts.error().joined();
    // A function that returns a value cannot use the ASSERT macros, so a failed read is recorded
    // with EXPECT and default facts are returned to let the caller go on.
    return facts.ok() ? *facts : core::DeviceFacts();
  }

  Result<fs::path> backup(const fs::path& folder, const core::DeviceFacts& facts,
                          Progress* progress = nullptr) {
    // Binds the backup to slot B, its partition and the full root size, so the expected byte count
    // equals what the partition delivers. Without a `Progress` the callback is an empty function.
    return runtime::run_backup_slot(*session_, folder, facts,
                                    runtime::BackupSlotStep{core::Slot::B, kP3, kRootBytes},
                                    progress ? progress->callback() : runtime::ByteProgress());
  }

  // Makes the tablet's /dev/mmcblk0p3 a folder, so that opening it fails, until restored.
  void break_p3() {
    // The node is moved aside rather than deleted, so the same device can be put back. The tablet
    // is shared by the suite: each test that calls this restores the node straight after the
    // operation, before any assertion that could leave the test early.
    ASSERT_TRUE(bench_
                    ->run_on_tablet("mv /dev/mmcblk0p3 /dev/mmcblk0p3.real && "
                                    "mkdir /dev/mmcblk0p3")
                    .ok());
  }
  void restore_p3() {
    ASSERT_TRUE(
        bench_->run_on_tablet("rmdir /dev/mmcblk0p3 && mv /dev/mmcblk0p3.real /dev/mmcblk0p3")
            .ok());
  }

  static inline TabletBench* bench_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  // `session_` is declared after `scope_` and so would also be destroyed before it, the same order
  // `TearDown` uses.
  std::optional<ClientScope> scope_;
  std::optional<TabletSession> session_;
  runtime::DiagnosticLogger logger_;
  fs::path dir_;
};

// ---- Backup set ----

TEST_F(BlockDevicesBench, BackupImageSidecarAndInventoryMatchThePartitionAndTheFacts) {
  // The facts are read once and used both for the backup and for the expected inventory. A second
  // reading could differ, for instance in battery level, and make the comparison fail for no good
  // reason.
  const core::DeviceFacts now = facts();
  Progress progress;
  auto folder = backup(dir_ / "runs" / "install-1" / "backup", now, &progress);
  ASSERT_TRUE(folder.ok()) << folder.error().joined();
  // The nested folders do not exist beforehand, so the backup has to create them. The returned
  // path is the canonical one, which is why the expected path is resolved too.
  EXPECT_EQ(*folder, fs::canonical(dir_ / "runs" / "install-1" / "backup"));

  const std::string expected = independent_sha256(*bench_, kP3, 0, kRootBytes / kMiB);
  // Checks that the host produced a full digest before anything is compared with it; two empty
  // strings would otherwise count as a match.
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(file_sha256(*folder / "root_b.img"), expected);
  EXPECT_EQ(fs::file_size(*folder / "root_b.img"), kRootBytes);
  // This is the line format of `sha256sum`: digest, two spaces, file name. The name is relative,
  // so the set can be checked with `sha256sum -c` from inside its folder.
  EXPECT_EQ(read_all(*folder / "root_b.img.sha256"), expected + "  root_b.img\n");
  EXPECT_EQ(read_all(*folder / "inventory.json"), core::device_facts_to_pretty_json(now) + "\n");
  // The three are the image, its checksum and the inventory checked above.
  EXPECT_EQ(snapshot(*folder).size(), 3u) << "no partial file stays";

  // Received blocks of at least 1 MiB: at most one report per MiB, growing, ending at the total.
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_LE(progress.calls.size(), kRootBytes / kMiB);
  EXPECT_GE(progress.calls.front().first, kMiB);
  // Writing `i + 1 < size` avoids subtracting from an unsigned size. With 128 reports, `i` runs
  // from 0 to 126 and the step is checked up to 125, which exempts the one into the last report.
  // The last report's total is covered by the final comparison.
  for (std::size_t i = 0; i + 1 < progress.calls.size(); ++i) {
    // Only the last block, the rest of the stream, may be shorter.
    if (i + 2 < progress.calls.size()) {
      EXPECT_GE(progress.calls[i + 1].first - progress.calls[i].first, kMiB);
    }
    EXPECT_EQ(progress.calls[i].second, kRootBytes);
  }
  EXPECT_EQ(progress.calls.back(), std::make_pair(kRootBytes, kRootBytes));
}

TEST_F(BlockDevicesBench, AnExistingImageIsRefusedBeforeAnyHostFileChanges) {
  const fs::path folder = dir_ / "backup";
  fs::create_directories(folder);
  write_all(folder / "root_b.img", "an earlier image");
  // Comparing whole snapshots catches a changed image as well as an added file, such as a partial
  // one left beside it.
  const auto before = snapshot(folder);
  auto digest = session_->read_block_device(kP3, kRootBytes, folder / "root_b.img", nullptr);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().joined(),
            "refusing to overwrite existing backup " + (folder / "root_b.img").string());
  EXPECT_EQ(snapshot(folder), before);

  // A link to an existing file counts as existing too.
  fs::create_symlink(folder / "root_b.img", folder / "root_a.img");
  auto linked = session_->read_block_device(kP3, kRootBytes, folder / "root_a.img", nullptr);
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().joined(), StartsWith("refusing to overwrite existing backup "));
  // Writing through the link would have replaced the image it points to, so the target's content
  // is checked as well as the refusal.
  EXPECT_EQ(read_all(folder / "root_b.img"), "an earlier image");
}

TEST_F(BlockDevicesBench, InterruptedAttemptsMeetTheStateTable) {
  const core::DeviceFacts now = facts();
  core::DeviceFacts other_battery = now;
  // Picks a level that is sure to differ from the current one: 5, or 6 when the tablet already
  // reports 5. An inventory that differs in battery alone is accepted and kept, while one with
  // another running slot is refused.
  other_battery.battery_percent = now.battery_percent == 5 ? 6 : 5;
  core::DeviceFacts other_slot = now;
  other_slot.running_slot = core::Slot::B;
  const std::string digest = independent_sha256(*bench_, kP3, 0, kRootBytes / kMiB);
  // Each case seeds a folder, runs one backup and states the exact files afterwards. `{}` in an
  // error stands for the case's folder, which is not known until the loop runs; `*image*` stands
  // for content compared by digest instead of being spelled out.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // before the attempt
    const char* error;                         // nullptr: the set is completed
    std::map<std::string, std::string> after;  // expected content; "*image*" the partition
  } cases[] = {
      {"empty",
       {},
       nullptr,
       {{"inventory.json", core::inventory_file_text(now)},
        {"root_b.img", "*image*"},
        {"root_b.img.sha256", digest + "  root_b.img\n"}}},
      {"inventory only, other battery, stale partials",
       {{"inventory.json", core::inventory_file_text(other_battery)},
        {"inventory.json.partial", "left alone"},
        {"root_b.img.partial", "stale image"},
        {"root_b.img.sha256.partial", "stale sidecar"}},
       nullptr,
       {{"inventory.json", core::inventory_file_text(other_battery)},
        {"inventory.json.partial", "left alone"},
        {"root_b.img", "*image*"},
        {"root_b.img.sha256", digest + "  root_b.img\n"}}},
      {"stale inventory partial without inventory",
       {{"inventory.json.partial", "stale inventory"}},
       nullptr,
       {{"inventory.json", core::inventory_file_text(now)},
        {"root_b.img", "*image*"},
        {"root_b.img.sha256", digest + "  root_b.img\n"}}},
      {"inventory and image, no sidecar",
       {{"inventory.json", core::inventory_file_text(now)}, {"root_b.img", "first image"}},
       "refusing to overwrite existing backup {}/root_b.img",
       {{"inventory.json", core::inventory_file_text(now)}, {"root_b.img", "first image"}}},
      {"complete set",
       {{"inventory.json", core::inventory_file_text(now)},
        {"root_b.img", "first image"},
        {"root_b.img.sha256", "first sidecar"}},
       "refusing to overwrite existing backup {}/root_b.img",
       {{"inventory.json", core::inventory_file_text(now)},
        {"root_b.img", "first image"},
        {"root_b.img.sha256", "first sidecar"}}},
      {"inventory of another running slot",
       {{"inventory.json", core::inventory_file_text(other_slot)}},
       "{} contains a backup bound to different device facts",
       {{"inventory.json", core::inventory_file_text(other_slot)}}},
      {"existing sidecar: refused after the image was written",
       {{"root_b.img.sha256", "first sidecar"}},
       "refusing to overwrite existing checksum {}/root_b.img.sha256",
       {{"inventory.json", core::inventory_file_text(now)},
        {"root_b.img", "*image*"},
        {"root_b.img.sha256", "first sidecar"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a fresh folder, since what an earlier case leaves behind would itself change
    // the outcome of the next.
    const fs::path folder = dir_ / ("set-" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& [name, content] : c.files) write_all(folder / name, content);
    auto done = backup(folder, now);
    if (c.error) {
      ASSERT_FALSE(done.ok()) << c.name;
      std::string error = c.error;
      // Replaces the single `{}` that each error text holds. A text without one would make
      // `replace` throw, because `find` would return `npos`.
      error.replace(error.find("{}"), 2, folder.string());
      EXPECT_EQ(done.error().joined(), error) << c.name;
    } else {
      ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().joined();
    }
    // The folder is checked after refusals too: in the last case the image and inventory are
    // written before the existing checksum stops the run, while the earlier refusals change
    // nothing.
    auto after = snapshot(folder);
    std::vector<std::string> names, expected_names;
    for (const auto& [name, content] : after) names.push_back(name);
    for (const auto& [name, content] : c.after) expected_names.push_back(name);
    // Both maps are sorted, so equal lists mean the same set of files. This catches extra or
    // missing files; the content loop walks the expected names alone, and `after[name]` would
    // quietly add an empty entry for a missing one.
    EXPECT_EQ(names, expected_names) << c.name;
    for (const auto& [name, content] : c.after) {
      if (content == "*image*") {
        EXPECT_EQ(file_sha256(folder / name), digest) << c.name;
      } else {
        EXPECT_EQ(after[name], content) << c.name << ": " << name;
      }
    }
  }
}

TEST_F(BlockDevicesBench, AKilledSshdChildLeavesNoFileThatLooksComplete) {
  const fs::path image = dir_ / "root_b.img";
  bool killed = false;
  std::string killer_output;
  auto digest =
      session_->read_block_device(kP3, kRootBytes, image, [&](std::uint64_t, std::uint64_t) {
        // The callback runs again for later blocks, but the kill is done once, at the first
        // report, while the stream is under way.
        if (killed) return;
        killed = true;
        // The sshd process that serves this channel is the parent of the tablet's `dd` (which
        // BusyBox's shell may run inside its own process).
        auto ran = bench_->run_on_tablet(
            "for p in /proc/[0-9]*; do "
            "case \"$(tr '\\000' ' ' <$p/cmdline 2>/dev/null)\" in "
            "'dd if=/dev/mmcblk0p3 bs=1M '*|'sh -c dd if=/dev/mmcblk0p3 bs=1M '*) ppid=$(cut -d' ' "
            "-f4 $p/stat); "
            "echo \"$ppid $(tr '\\000' ' ' </proc/$ppid/cmdline)\"; kill -9 \"$ppid\";; "
            "esac; done");
        // The script takes the parent's process number from the fourth field of /proc/PID/stat and
        // prints it with the parent's command line before killing it. That text is kept so the
        // checks after the transfer can tell what was hit.
        killer_output = ran.ok() ? ran->stdout_text : ran.error().joined();
      });
  ASSERT_TRUE(killed);
  // Shows that the killed process really was an sshd. Empty output would mean that no `dd` matched
  // and the transfer had failed for some other reason.
  EXPECT_THAT(killer_output, HasSubstr("sshd")) << killer_output;
  ASSERT_FALSE(digest.ok());
  EXPECT_THAT(digest.error().joined(),
              StartsWith("reading /dev/mmcblk0p3 failed with status None: "));
  // `dir_` also holds the logs folder, so the two image names are looked up instead of expecting
  // an empty snapshot. Neither the finished name nor the partial one may remain.
  EXPECT_TRUE(snapshot(dir_).count("root_b.img") == 0 &&
              snapshot(dir_).count("root_b.img.partial") == 0);
}

TEST_F(BlockDevicesBench, AByteCountOtherThanThePartitionsFailsAndLeavesNoImage) {
  // One byte too many and one too few. The partition delivers 134217728 bytes in both rounds, and
  // the error names that full count even when less was expected, so the stream is counted to its
  // end.
  for (std::uint64_t expected : {kRootBytes + 1, kRootBytes - 1}) {
    const fs::path image = dir_ / "root_b.img";
    auto digest = session_->read_block_device(kP3, expected, image, nullptr);
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error().joined(), "expected " + std::to_string(expected) +
                                           " bytes from /dev/mmcblk0p3, received " +
                                           std::to_string(kRootBytes));
    // The second round uses the same path, so an image left by the first would be refused as an
    // existing backup instead of reaching the length check.
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(dir_ / "root_b.img.partial"));
  }
}

// ---- Read-back hashing ----

TEST_F(BlockDevicesBench, HashOfTheFirstMiBsEqualsTheHostsDigestAndReportsEachRun) {
  Progress progress;
  auto digest = session_->hash_block_device(kP3, 40 * kMiB, progress.callback());
  ASSERT_TRUE(digest.ok()) << digest.error().joined();
  EXPECT_EQ(*digest, independent_sha256(*bench_, kP3, 0, 40));
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // 40 MiB is no multiple of the 16 MiB run, so the reports come at 16, 32 and 40, the last run
  // covering 8 MiB. Every report carries the requested total, not the partition's size.
  EXPECT_THAT(progress.calls,
              ::testing::ElementsAre(P{16 * kMiB, 40 * kMiB}, P{32 * kMiB, 40 * kMiB},
                                     P{40 * kMiB, 40 * kMiB}));
  const std::string log = read_all(logger_.current_log_path());
  EXPECT_THAT(log, HasSubstr("\"event\":\"remote_hash_finished\""));
  // The log identifies the command by the digest of its rendered script, here for 40 MiB of p3, so
  // a change in the script's text shows in the log as well.
  EXPECT_THAT(log, HasSubstr("\"command_sha256\":\"" +
                             runtime::sha256_hex(runtime::render_hash_script(40, kP3)) + "\""));
  // `grep -c` prints 0 but exits with status 1 when nothing matches; `|| true` keeps that wanted
  // outcome from counting as a failed command.
  auto fifo = bench_->run_on_tablet("ls /tmp | grep -c vd-installer-hash || true");
  ASSERT_TRUE(fifo.ok());
  EXPECT_EQ(fifo->stdout_text, "0\n");
}

TEST_F(BlockDevicesBench, AFailingHashReportsTheStatusAndTheTabletsWords) {
  break_p3();
  auto digest = session_->hash_block_device(kP3, 16 * kMiB, nullptr);
  // Restored before the first assertion, so that a failure here cannot leave the shared tablet
  // without its p3 for the tests that follow.
  restore_p3();
  ASSERT_FALSE(digest.ok());
  EXPECT_THAT(digest.error().joined(), StartsWith("hashing /dev/mmcblk0p3 failed with status 1"));
  EXPECT_THAT(read_all(logger_.current_log_path()), HasSubstr("\"event\":\"remote_hash_failed\""));
}

// ---- Clone ----

TEST_F(BlockDevicesBench, CloneCopiesTheSourceOverItsLengthAndLeavesTheRestOfTheTarget) {
  // Distinct bytes on the target first, so that a copy too long or too short shows.
  ASSERT_TRUE(bench_
                  ->run_on_tablet("dd if=/dev/urandom of=/dev/mmcblk0p3 bs=1M count=128 "
                                  "2>/dev/null")
                  .ok());
  // The clone covers the first 100 MiB; this is the digest of the remaining 28, which must stay as
  // they are. The random bytes written above make an overrun change it.
  const std::string tail_before = independent_sha256(*bench_, kP3, 100, 28);
  Progress progress;
  Status cloned = session_->clone_block_device(kP2, kP3, 100 * kMiB, progress.callback());
  ASSERT_TRUE(cloned.ok()) << cloned.error().joined();
  // Both sides are hashed after the clone, which works because the source root is mounted
  // read-only and does not change in between.
  EXPECT_EQ(independent_sha256(*bench_, kP3, 0, 100), independent_sha256(*bench_, kP2, 0, 100));
  EXPECT_EQ(independent_sha256(*bench_, kP3, 100, 28), tail_before);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // 100 MiB is copied in runs of at most 64 MiB: 64 first, then the remaining 36. Each report
  // gives the total copied so far.
  EXPECT_THAT(progress.calls,
              ::testing::ElementsAre(P{64 * kMiB, 100 * kMiB}, P{100 * kMiB, 100 * kMiB}));
  // The exact list proves the order as well as the content: the second run starts at MiB 64, and
  // one `sync` follows after the last run, with no other command in between.
  EXPECT_THAT(
      logged_command_digests(logger_),
      ::testing::ElementsAre(runtime::sha256_hex(runtime::clone_run_command(kP2, kP3, 0, 64)),
                             runtime::sha256_hex(runtime::clone_run_command(kP2, kP3, 64, 36)),
                             runtime::sha256_hex("sync")));
}

TEST_F(BlockDevicesBench, AFailingCloneRunStopsAtOnceAndSendsNoSync) {
  break_p3();
  Progress progress;
  Status cloned = session_->clone_block_device(kP2, kP3, 100 * kMiB, progress.callback());
  restore_p3();
  ASSERT_FALSE(cloned.ok());
  EXPECT_THAT(cloned.error().joined(), StartsWith("the tablet returned status 1"));
  // Progress is reported after a run has succeeded, so a failure in the first run reports nothing.
  EXPECT_TRUE(progress.calls.empty());
  // The second run, from MiB 64, and the closing `sync` are both absent: the first failure ends
  // the clone.
  EXPECT_THAT(
      logged_command_digests(logger_),
      ::testing::ElementsAre(runtime::sha256_hex(runtime::clone_run_command(kP2, kP3, 0, 64))));
}

// ---- Write-back ----

TEST_F(BlockDevicesBench, TheWrittenPartitionHasTheImagesDigest) {
  const fs::path image = dir_ / "root_b.img";
  const std::string image_digest = make_pattern_file(image, 40 * kMiB);
  Progress progress;
  auto sent = write_file(*session_, kP3, image, progress.callback());
  ASSERT_TRUE(sent.ok()) << sent.error().joined();
  EXPECT_EQ(*sent, 40 * kMiB);
  // One report for each 1 MiB block sent, 40 for 40 MiB.
  EXPECT_EQ(progress.calls.size(), 40u);
  EXPECT_EQ(progress.calls.back(), std::make_pair(40 * kMiB, 40 * kMiB));
  EXPECT_EQ(independent_sha256(*bench_, kP3, 0, 40), image_digest);
  // The partition is read back by the installer's own hashing as well as by the host. Agreement of
  // both with the image's digest ties the write and the later verification together.
  auto read_back = session_->hash_block_device(kP3, 40 * kMiB, nullptr);
  ASSERT_TRUE(read_back.ok()) << read_back.error().joined();
  EXPECT_EQ(*read_back, image_digest);
}

TEST_F(BlockDevicesBench, WriteBackSendsOddLengthsInBlocksAndEmptyFilesAsNothing) {
  const fs::path odd = dir_ / "odd.img";
  // 1048577 bytes make one full block and a final block of a single byte, which shows that the
  // tail is neither dropped nor padded in the count.
  const std::string odd_digest = make_pattern_file(odd, kMiB + 1);
  Progress progress;
  auto sent = write_file(*session_, kP3, odd, progress.callback());
  ASSERT_TRUE(sent.ok()) << sent.error().joined();
  EXPECT_EQ(*sent, kMiB + 1);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_THAT(progress.calls, ::testing::ElementsAre(P{kMiB, kMiB + 1}, P{kMiB + 1, kMiB + 1}));
  // The `dd` helper counts in whole MiB, so `head -c` is used to hash exactly the odd number of
  // bytes that was written.
  EXPECT_EQ(host_shell("head -c " + std::to_string(kMiB + 1) + " " +
                       bench_->host_path(kP3).string() + " | sha256sum")
                .substr(0, 64),
            odd_digest);

  const fs::path empty = dir_ / "empty.img";
  write_all(empty, "");
  auto nothing = write_file(*session_, kP3, empty, nullptr);
  ASSERT_TRUE(nothing.ok()) << nothing.error().joined();
  // An empty file is a success with a count of 0, not an error; a caller that needs data has to
  // look at the count.
  EXPECT_EQ(*nothing, 0u);
}

TEST_F(BlockDevicesBench, WriteBackSendsNoMoreThanItsByteCountAndAShortFileAsItIs) {
  ASSERT_TRUE(
      bench_->run_on_tablet("dd if=/dev/urandom of=/dev/mmcblk0p3 bs=1M count=8 2>/dev/null").ok());
  // The image holds 5 MiB but 3 are allowed. MiB 3 to 8 of the random fill must survive; if the
  // limit were ignored, the image's last 2 MiB would land there and change this digest.
  const std::string tail_before = independent_sha256(*bench_, kP3, 3, 5);
  const fs::path image = dir_ / "long.img";
  make_pattern_file(image, 5 * kMiB);
  Progress progress;
  auto sent = write_file(*session_, kP3, image, progress.callback(), 3 * kMiB);
  ASSERT_TRUE(sent.ok()) << sent.error().joined();
  EXPECT_EQ(*sent, 3 * kMiB);
  EXPECT_EQ(progress.calls.back(), std::make_pair(3 * kMiB, 3 * kMiB));
  EXPECT_EQ(
      independent_sha256(*bench_, kP3, 0, 3),
      host_shell("head -c " + std::to_string(3 * kMiB) + " " + image.string() + " | sha256sum")
          .substr(0, 64));
  EXPECT_EQ(independent_sha256(*bench_, kP3, 3, 5), tail_before);

  // A file that holds less than asked is sent whole; the caller compares the count.
  auto shorter = write_file(*session_, kP3, image, nullptr, 6 * kMiB);
  ASSERT_TRUE(shorter.ok()) << shorter.error().joined();
  // 6 MiB were asked for and 5 exist, so success alone does not mean that the requested length was
  // written.
  EXPECT_EQ(*shorter, 5 * kMiB);
}

TEST_F(BlockDevicesBench, AWriteThatTheTabletRefusesFailsWithItsWords) {
  const fs::path image = dir_ / "root_b.img";
  make_pattern_file(image, 4 * kMiB);
  // The image is prepared first, so the refusal can come only from opening the partition on the
  // tablet.
  break_p3();
  auto sent = write_file(*session_, kP3, image, nullptr);
  restore_p3();
  ASSERT_FALSE(sent.ok());
  // `dd` keeps its own words for /dev/null; what is left is the shell's, here nothing.
  EXPECT_EQ(sent.error().joined(), "writing /dev/mmcblk0p3 failed: ");
}

// ---- Against the fault server ----

class BlockDevicesFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need no simulated tablet, yet they stand under the same root requirement as the
    // bench.
    TABLET_BENCH_REQUIRE_ROOT();  // the fault server runs with the bench's tools
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vd-blockdev-fault-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Starts a fault server with these options (its password is set here) and connects to it.
  void serve(FaultServerOptions options) {
    options.password = "fault-password";
    auto server = FaultServer::start(std::move(options));
    ASSERT_TRUE(server.ok()) << server.error().joined();
    // The server is stored before connecting, so it stays alive for as long as the session talks
    // to it. Its port is asked for after the start and passed on in the connect options.
    server_ = std::move(*server);
    runtime::ConnectOptions connect;
    connect.port = server_->port();
    auto session = runtime::connect_tablet("127.0.0.1", "root", TabletCredentials("fault-password"),
                                           server_->host_key_fingerprint(), nullptr, connect);
    ASSERT_TRUE(session.ok()) << session.error().joined();
    session_.emplace(std::move(*session));
  }

  // Members are destroyed in reverse order, so the session goes before the server it is connected
  // to.
  std::unique_ptr<FaultServer> server_;
  std::optional<TabletSession> session_;
  fs::path dir_;
};

TEST_F(BlockDevicesFaults, PathsOtherThanTheTwoRootsAreRefusedBeforeAnyChannelOpens) {
  serve({});
  make_pattern_file(dir_ / "image", kMiB);
  // Near misses of the two accepted paths: a trailing space or semicolon, and a detour through
  // `..` that leads to an accepted device. All are refused, so the path is matched as text and not
  // resolved or trimmed.
  const char* refused[] = {"/dev/mmcblk0p1",
                           "/dev/mmcblk0p4",
                           "/dev/mmcblk0",
                           "/dev/mmcblk0p2 ",
                           "/dev/mmcblk0p2;",
                           "/dev/../dev/mmcblk0p2",
                           "",
                           "/dev/sda2",
                           "/dev/mmcblk1p2"};
  for (const char* path : refused) {
    const std::string message =
        "refusing unsupported block-device path " + runtime::debug_quote(path);
    auto expect = [&](const Error& error, const char* operation) {
      EXPECT_EQ(error.joined(), message) << operation << " " << path;
    };
    // The image exists, so opening it succeeds and the error can only be about the path. The clone
    // is tried with the bad path on each side, because source and target are both checked.
    expect(write_file(*session_, path, dir_ / "image", nullptr).error(), "write");
    expect(session_->hash_block_device(path, kMiB, nullptr).error(), "hash");
    expect(session_->read_block_device(path, kMiB, dir_ / "out.img", nullptr).error(), "read");
    expect(session_->clone_block_device(path, kP3, kMiB, nullptr).error(), "clone source");
    expect(session_->clone_block_device(kP2, path, kMiB, nullptr).error(), "clone target");
  }
  // The calls run while the array is being filled, before the loop, so the channel count at the
  // end covers them too. Zero is refused like an uneven length; 1048577 is one byte past a MiB.
  struct Case {
    Status status;
    const char* error;
  } lengths[] = {
      {session_->clone_block_device(kP3, kP3, kMiB, nullptr),
       "refusing to clone a root partition onto itself"},
      {session_->clone_block_device(kP2, kP3, 0, nullptr),
       "refusing a clone over a non-MiB-aligned length (0 bytes)"},
      {session_->clone_block_device(kP2, kP3, kMiB + 1, nullptr),
       "refusing a clone over a non-MiB-aligned length (1048577 bytes)"},
      {Status(session_->hash_block_device(kP2, 0, nullptr).error()),
       "refusing a read-back over a non-MiB-aligned length (0 bytes)"},
      {Status(session_->hash_block_device(kP2, kMiB + 1, nullptr).error()),
       "refusing a read-back over a non-MiB-aligned length (1048577 bytes)"},
  };
  for (const Case& c : lengths) {
    ASSERT_FALSE(c.status.ok()) << c.error;
    EXPECT_EQ(c.status.error().joined(), c.error);
  }
  // No channel and no command means that each refusal was made on this side, before the tablet
  // could see anything.
  EXPECT_EQ(server_->channels_opened(), 0);
  EXPECT_TRUE(server_->commands().empty());
  EXPECT_FALSE(fs::exists(dir_ / "out.img"));
}

TEST_F(BlockDevicesFaults, ABackupStreamThatEndsBadlyLeavesNoImage) {
  struct Case {
    Fault fault;
    int exit_status;
    std::vector<std::string> error_pieces;
    std::string error_start;
  } cases[] = {
      {Fault::drop_mid_output, 0, {}, "reading /dev/mmcblk0p3 failed with status None: : "},
      {Fault::no_exit_status, 0, {}, "reading /dev/mmcblk0p3 failed with status None: "},
      {Fault::none,
       1,
       {"dd: /dev/mmcblk0p3: I/O error\n"},
       "reading /dev/mmcblk0p3 failed with status Some(1): dd: /dev/mmcblk0p3: I/O error"},
  };
  for (const Case& c : cases) {
    FaultServerOptions options;
    options.fault = c.fault;
    options.exit_status = c.exit_status;
    options.error_pieces = c.error_pieces;
    // The output has exactly the expected length. Even when all of it arrives, a missing or
    // non-zero exit status must still fail the backup, so a matching byte count is not enough.
    options.output = std::string(2 * kMiB, 'd');
    serve(options);
    const fs::path image = dir_ / "root_b.img";
    auto digest = session_->read_block_device(kP3, 2 * kMiB, image, nullptr);
    ASSERT_FALSE(digest.ok()) << c.error_start;
    EXPECT_THAT(digest.error().joined(), StartsWith(c.error_start));
    EXPECT_EQ(server_->commands(), std::vector<std::string>{"dd if=/dev/mmcblk0p3 bs=1M"});
    EXPECT_FALSE(fs::exists(image));
    EXPECT_FALSE(fs::exists(dir_ / "root_b.img.partial"));
    // The session is dropped before its server, and both before the next `serve`, which would
    // otherwise replace the server under a live session.
    session_.reset();
    server_.reset();
  }
}

TEST_F(BlockDevicesFaults, HashOutputFromTheWireMeetsTheMarkerAndLimitRules) {
  const std::string digest(64, 'c');
  const std::string m = std::string(runtime::kHashProgressMarker);
  // `error_pieces` arrive on standard error, where progress markers travel, and `output` on
  // standard output, where the digest does. In the first case the pieces join into markers for 16
  // and +32, giving two reports; in the oversized diagnostic case they add up to 70001 bytes.
  struct Case {
    const char* name;
    Fault fault;
    std::vector<std::string> error_pieces;
    std::string output;
    const char* error;  // nullptr: the digest
    // Reports made before a failure are still delivered: a good marker for 16 followed by a
    // malformed one counts as 1.
    std::size_t progress_calls;
  } cases[] = {
      {"markers split across packets",
       Fault::none,
       {m.substr(0, 5), m.substr(5) + "1", "6\n" + m + "+3", "2\n"},
       digest + "\n",
       nullptr,
       2},
      {"malformed marker",
       Fault::none,
       {m + "16\n", m + "x\n"},
       digest + "\n",
       "tablet returned an invalid hash-progress marker: invalid digit found in string",
       1},
      {"marker going back",
       Fault::none,
       {m + "32\n", m + "16\n"},
       digest + "\n",
       "tablet returned an out-of-range hash-progress marker",
       1},
      {"too much standard output",
       Fault::none,
       {},
       std::string(1025, 'a'),
       "remote hash command produced unexpected output",
       0},
      {"too much diagnostic text",
       Fault::none,
       {std::string(40000, 'e') + "\n", std::string(30000, 'e')},
       digest,
       "remote hash command exceeded its diagnostic-output limit",
       0},
      {"link dies mid-hash",
       Fault::drop_mid_output,
       {m + "16\n"},
       digest + "\n",
       "remote hash ended without an exit status: ",
       1},
  };
  for (const Case& c : cases) {
    FaultServerOptions options;
    options.fault = c.fault;
    options.error_pieces = c.error_pieces;
    options.output = c.output;
    serve(options);
    auto logger = runtime::open_diagnostic_log(dir_ / "logs", "faults");
    ASSERT_TRUE(logger.ok());
    session_->diagnostics = *logger;
    Progress progress;
    // The total is 32 MiB, so markers for 16 and 32 are both within range and the case going from
    // 32 to 16 fails for its order alone.
    auto result = session_->hash_block_device(kP2, 32 * kMiB, progress.callback());
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_THAT(result.error().joined(), StartsWith(c.error)) << c.name;
    } else {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().joined();
      EXPECT_EQ(*result, digest);
    }
    EXPECT_EQ(progress.calls.size(), c.progress_calls) << c.name;
    if (c.fault == Fault::drop_mid_output) {
      // Only the outcomes of the finished stream are logged, with what was reported.
      EXPECT_THAT(read_all(logger->current_log_path()),
                  HasSubstr("\"bytes_reported\":" + std::to_string(16 * kMiB)));
    }
    session_.reset();
    server_.reset();
  }
}

}  // namespace
}  // namespace vd::tablet_bench
