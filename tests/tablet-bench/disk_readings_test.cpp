// The host's readings of the bench's partitions, without an installer: a slot reads the same
// whether the tablet runs it, runs the other slot or reads it whole; a copy the tablet makes of its
// running slot reads as that slot; the tablet's writes are in the reading; and a partition that
// something else holds is refused rather than read.

#include "disk_readings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "tablet_bench.hpp"

namespace vd::tablet_bench {
namespace {

void on_tablet(const TabletBench& bench, const std::string& command) {
  auto done = bench.run_on_tablet(command);
  ASSERT_TRUE(done.ok()) << done.error().joined();
  ASSERT_EQ(done->exit_status, 0) << command << ": " << done->stderr_text;
}

// A refused reading fails the test and reads as its refusal.
std::string reading(const Result<std::string>& taken) {
  EXPECT_TRUE(taken.ok()) << taken.error().joined();
  return taken.ok() ? *taken : "refused: " + taken.error().joined();
}

// Both readings of both root slots: slot a, running at the start, and slot b.
struct SlotReadings {
  std::array<std::string, 2> fingerprint;
  std::array<std::string, 2> b2sum;
};

// Every test runs on a small bench whose roots are mounted read-only, as on an e2e bench.
class DiskReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    TABLET_BENCH_REQUIRE_ROOT();
    auto started = TabletBench::start(Scenario::read_only());
    ASSERT_TRUE(started.ok()) << started.error().joined();
    bench = std::move(*started);
  }
  std::unique_ptr<TabletBench> bench;
};

SlotReadings read_slots(const TabletBench& bench) {
  SlotReadings out;
  for (int slot = 0; slot < 2; ++slot) {
    out.fingerprint[slot] = reading(flushed_image_fingerprint(bench, 2 + slot));
    out.b2sum[slot] = reading(flushed_image_b2sum(bench, 2 + slot));
  }
  return out;
}

TEST_F(DiskReadings, ASlotReadsTheSameAtTheStartInTheOtherSlotAndBack) {
  const char* const points[] = {"at the start (slot a running)", "in slot b", "back in slot a"};
  SlotReadings taken[3];
  for (int point = 0; point < 3; ++point) {
    if (point > 0) {
      RestartOptions options;
      options.boot_slot = point == 1 ? 'b' : 'a';
      auto restarted = bench->restart(options);
      ASSERT_TRUE(restarted.ok()) << restarted.error().joined();
    }
    ASSERT_EQ(bench->running_slot(), point == 1 ? 'b' : 'a');
    taken[point] = read_slots(*bench);
    // The tablet reads both slots whole, as a backup or a clone does.
    ASSERT_NO_FATAL_FAILURE(on_tablet(*bench, "cat /dev/mmcblk0p2 /dev/mmcblk0p3 >/dev/null"));
  }
  for (int point = 1; point < 3; ++point) {
    for (int slot = 0; slot < 2; ++slot) {
      const std::string which = std::string("slot ") + "ab"[slot] + " " + points[point];
      EXPECT_EQ(taken[point].fingerprint[slot], taken[0].fingerprint[slot]) << which;
      EXPECT_EQ(taken[point].b2sum[slot], taken[0].b2sum[slot]) << which;
    }
  }
}

TEST_F(DiskReadings, ACopyOfTheRunningSlotReadsAsThatSlot) {
  const std::string other_before = reading(flushed_image_b2sum(*bench, 3));
  ASSERT_NO_FATAL_FAILURE(
      on_tablet(*bench, "dd if=/dev/mmcblk0p2 of=/dev/mmcblk0p3 bs=1M 2>/dev/null"));
  const std::string copy = reading(flushed_image_b2sum(*bench, 3));
  EXPECT_NE(copy, other_before);
  EXPECT_EQ(copy, reading(flushed_image_b2sum(*bench, 2)));
}

TEST_F(DiskReadings, TheTabletsWritesAreInTheReadingZerosIncludedInTheFingerprint) {
  // A file written on the mounted home and not synced.
  const std::string home = reading(flushed_image_fingerprint(*bench, 4));
  ASSERT_NO_FATAL_FAILURE(on_tablet(*bench, "echo written >/home/root/reading-probe"));
  const std::string written = reading(flushed_image_fingerprint(*bench, 4));
  EXPECT_NE(written, home);
  EXPECT_EQ(reading(flushed_image_fingerprint(*bench, 4)), written);

  // Zeros written over zeros on the boot partition (nothing mounts it) change no byte, but they
  // are a write all the same.
  const std::string boot_fingerprint = reading(flushed_image_fingerprint(*bench, 1));
  const std::string boot_b2sum = reading(flushed_image_b2sum(*bench, 1));
  ASSERT_NO_FATAL_FAILURE(on_tablet(
      *bench, "dd if=/dev/zero of=/dev/mmcblk0p1 bs=64k seek=64 count=1 conv=notrunc 2>/dev/null"));
  EXPECT_NE(reading(flushed_image_fingerprint(*bench, 1)), boot_fingerprint);
  EXPECT_EQ(reading(flushed_image_b2sum(*bench, 1)), boot_b2sum);
}

TEST_F(DiskReadings, APartitionHeldOutsideTheTabletIsRefused) {
  // An exclusive holder on the host, as a mount there would be: the tablet cannot flush its
  // writes, so its bytes in the image say nothing settled.
  const std::string partition = bench->loop_device() + "p3";
  const int held = ::open(partition.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(held, 0) << partition;
  auto fingerprint = flushed_image_fingerprint(*bench, 3);
  auto b2sum = flushed_image_b2sum(*bench, 3);
  ::close(held);
  for (const auto* refused : {&fingerprint, &b2sum}) {
    ASSERT_FALSE(refused->ok());
    EXPECT_NE(refused->error().joined().find("partition 3 is in use outside the running tablet"),
              std::string::npos)
        << refused->error().joined();
  }
  EXPECT_TRUE(flushed_image_fingerprint(*bench, 3).ok());
}

}  // namespace
}  // namespace vd::tablet_bench
