// The host's readings of the bench's partitions, for checks that compare a slot with itself, with
// the other slot or with a backup, independently of the installer's own digests.
//
// Every reading is of bytes at rest: the partition's range of the disk image, once the writes the
// tablet made to it are flushed there (the file system of a read-write mount synced, the device's
// cached writes written). A partition mounted read-only reads the same whether the tablet runs it
// or not, and reading a partition does not change its reading. Not so the host's buffered read of
// the device: host and tablet share one kernel, so it sees what a mount keeps in memory only. A
// partition held by anything but the running tablet is refused: its writes cannot be flushed from
// here.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tablet_bench.hpp"

namespace vd::tablet_bench {

// A fingerprint of the data written in partition `number`'s range of the image (1 boot, 2 root a,
// 3 root b, 4 home): the SHA-256 of each run of written extents with its place. Fast whatever the
// partition's size; any write to the partition, zeros over zeros included, changes it. A range the
// image has allocated but never written (mke2fs zeroes the end of each partition that way) counts
// as a hole, however much of it the page cache holds.
Result<std::string> flushed_image_fingerprint(const TabletBench& bench, int number);
// The fingerprints of the four partitions, in order.
Result<std::vector<std::string>> flushed_image_fingerprints(const TabletBench& bench);

// BLAKE2b-512 in hex, as `b2sum` prints it, of partition `number`'s bytes in the image: equal for
// two partitions, or a partition and a file, that hold the same bytes however they were written.
Result<std::string> flushed_image_b2sum(const TabletBench& bench, int number);

// The same digest of a regular file (a backup image); anything else, a device above all, is
// refused.
Result<std::string> file_b2sum(const std::filesystem::path& path);

}  // namespace vd::tablet_bench
