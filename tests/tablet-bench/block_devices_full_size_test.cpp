// The backup and the read-back hash of a full-size root partition (3,338 MiB) of the simulated
// tablet, checked against `sha256sum` on the host. Slow and disk-heavy: label e2e.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "device/tablet_session.hpp"
#include "execution/backup_slot.hpp"
#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

namespace fs = std::filesystem;

// Hands the file to the shell's stdin, so the output is 64 hex digits followed by a dash, and
// cutting at 64 leaves just the digest. An empty result means the pipe could not be opened or
// nothing was printed.
std::string host_sha256(const std::string& input) {
  std::string out;
  FILE* pipe = ::popen(("sha256sum < " + input).c_str(), "r");
  if (!pipe) return out;
  std::array<char, 128> buffer;
  // fread returns 0 at the end of the output and on an error alike; either way the loop stops with
  // what has arrived.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return out.substr(0, 64);
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BlockDevicesFullSize, BackupAndReadBackOfAWholeRootMatchTheHostsDigest) {
  TABLET_BENCH_REQUIRE_ROOT();
  const fs::path temp = fs::temp_directory_path();
  struct statvfs st {};
  ASSERT_EQ(statvfs(temp.c_str(), &st), 0);
  // The image, plus room for the bench and what else runs.
  const std::uint64_t needed = kFullRootPartitionBytes + (1ull << 30);
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for privileged users.
  // The cast makes the product 64 bits wide.
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  ASSERT_GE(free, needed) << "a full-size backup needs " << needed << " bytes free under " << temp
                          << ", there are " << free;

  auto bench = TabletBench::start(Scenario::full_size());
  ASSERT_TRUE(bench.ok()) << bench.error().joined();
  auto scope = (*bench)->enter_client();
  auto session = runtime::connect_tablet(kTabletAddress, "root",
                                         runtime::TabletCredentials((*bench)->password()),
                                         (*bench)->host_key_fingerprint(), nullptr);
  ASSERT_TRUE(session.ok()) << session.error().joined();
  auto facts = session->read_facts();
  ASSERT_TRUE(facts.ok()) << facts.error().joined();
  ASSERT_EQ(facts->root_b_bytes, kFullRootPartitionBytes);

  std::random_device rd;
  // The random part is in the parent folder, so removing that parent at the end takes the backup
  // with everything around it.
  const fs::path folder = temp / ("vd-full-backup-" + std::to_string(rd())) / "backup";
  std::uint64_t reports = 0, last = 0;
  auto done = runtime::run_backup_slot(
      *session, folder, *facts,
      runtime::BackupSlotStep{core::Slot::B, "/dev/mmcblk0p3", kFullRootPartitionBytes},
      [&](std::uint64_t received, std::uint64_t) {
        ++reports;
        last = received;
      });
  ASSERT_TRUE(done.ok()) << done.error().joined();
  // The reference digest is taken on the host, straight from what backs the partition, so neither
  // the session nor the backup code has a part in it.
  const std::string expected = host_sha256((*bench)->host_path("/dev/mmcblk0p3").string());
  EXPECT_EQ(host_sha256((*done / "root_b.img").string()), expected);
  EXPECT_EQ(read_all(*done / "root_b.img.sha256"), expected + "  root_b.img\n");
  EXPECT_EQ(last, kFullRootPartitionBytes);
  // At 1 MiB or more a block, 3,338 MiB allows at most 3,338 reports.
  EXPECT_LE(reports, kFullRootPartitionBytes / kMiB) << "blocks of at least 1 MiB";

  // 3,338 MiB is not a multiple of 16: the last run of the tablet's hash is shorter.
  std::uint64_t hashed = 0;
  // 3,338 is 208 times 16 plus 10, so the progress must still reach the full size after a last run
  // of 10 MiB.
  auto digest = session->hash_block_device("/dev/mmcblk0p3", kFullRootPartitionBytes,
                                           [&](std::uint64_t at, std::uint64_t) { hashed = at; });
  ASSERT_TRUE(digest.ok()) << digest.error().joined();
  EXPECT_EQ(*digest, expected);
  EXPECT_EQ(hashed, kFullRootPartitionBytes);
  session->close();
  // With an error code, remove_all reports a failed removal there instead of throwing, so
  // leftovers do not fail the test.
  std::error_code ec;
  fs::remove_all(folder.parent_path(), ec);
}

}  // namespace
}  // namespace vd::tablet_bench
