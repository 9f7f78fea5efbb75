/*
 * Reads partitions of the bench's disk from its image file, in two ways that share the same start:
 * flush the tablet's writes down to the image, find the partition's byte range in sysfs, and open
 * the image. The fingerprint then asks the file system which extents are written and hashes those
 * with their places, while the b2sum hashes the entire range, holes as zeros. The flush has to
 * come first, because the image is read as a file and lacks whatever is still cached above it.
 * Failures come back as errors, so no digest of a partial reading is returned.
 */
#include "disk_readings.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "evp_digest.hpp"

namespace vd::tablet_bench {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called right after the failing call, before anything else can
// overwrite it.
Error errno_error(const std::string& what) { return Error::from_errno(errno).context(what); }

// Closes on every way out.
struct Fd {
  // -1 means nothing is held. Copying is deleted because two owners would close the same
  // descriptor twice.
  int fd = -1;
  Fd() = default;
  explicit Fd(int opened) : fd(opened) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Feeds bytes [from, to) of `fd` to `digest`; holes read as zeros.
Status digest_range(int fd, std::uint64_t from, std::uint64_t to, EvpDigest& digest) {
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, buffer.size()));
    // pread leaves the descriptor's offset alone, so successive ranges of one file can be read in
    // any order. A short read just advances `at` by what came.
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_error("cannot read");
    // The file stops before `to`: an error, since a digest of fewer bytes would look like a valid
    // one.
    if (got == 0) return Error("ends early");
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  return ok_status();
}

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// For /dev/loop7 and number 3 this gives loop7p3, the name used under both /dev and
// /sys/class/block.
std::string partition_name(const TabletBench& bench, int number) {
  return fs::path(bench.loop_device()).filename().string() + "p" + std::to_string(number);
}

std::optional<std::string> sys_word(const std::string& name, const char* file) {
  std::ifstream in(fs::path("/sys/class/block") / name / file);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
}

Result<Range> image_range(const TabletBench& bench, int number) {
  const std::string name = partition_name(bench, number);
  auto start = sys_word(name, "start");
  auto size = sys_word(name, "size");
  if (!start || !size) return Error("cannot read the layout of " + name);
  // sysfs counts in 512-byte units whatever the device's block size: a start of 2048 is byte
  // 1,048,576 of the image.
  const std::uint64_t begin = std::stoull(*start) * 512;
  return Range{begin, begin + std::stoull(*size) * 512};
}

Status fsync_device(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return errno_error("cannot flush " + path);
  return ok_status();
}

// Brings the writes the tablet made to partition `number` into the image file: syncs the file
// system of every read-write mount of it on the tablet, then writes what the partition's device
// (and the whole disk's) still caches. Refuses a partition held elsewhere, which no sync reaches.
Status flush_partition(const TabletBench& bench, int number) {
  const std::string name = partition_name(bench, number);
  auto devnum = sys_word(name, "dev");
  if (!devnum) return Error("cannot read the device number of " + name);
  bool mounted_on_tablet = false;
  if (bench.tablet_running()) {
    // The init process's mountinfo lists the mounts of its own namespace, which the host's list
    // need not show.
    std::ifstream mountinfo(fs::path("/proc") / std::to_string(bench.tablet_init_pid()) /
                            "mountinfo");
    if (!mountinfo) return Error("cannot read the tablet's mounts");
    for (std::string line; std::getline(mountinfo, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, mount_point;
      fields >> id >> parent >> dev >> root >> mount_point;
      // A varying number of optional fields precedes the " - " separator, so the file system's
      // type, source and options are found from it, not by position.
      const auto tail = line.find(" - ");
      if (dev != *devnum || tail == std::string::npos) continue;
      // Set before the read-write check: a read-only mount needs no sync but holds the device too,
      // which decides how it is opened below.
      mounted_on_tablet = true;
      std::istringstream super(line.substr(tail + 3));
      std::string type, source, options;
      super >> type >> source >> options;
      // These are the file system's own options, not the mount's: a read-only bind mount of a
      // writable file system still needs the sync.
      if (options.rfind("rw", 0) != 0) continue;
      Fd folder{::open(bench.host_path(mount_point).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (folder.fd < 0 || ::syncfs(folder.fd) != 0)
        return errno_error("cannot sync the tablet's " + mount_point);
    }
  }
  const std::string device = "/dev/" + name;
  // A mount holds its device exclusively, in whichever namespace it lives.
  Fd partition{::open(device.c_str(), O_RDONLY | O_CLOEXEC | (mounted_on_tablet ? 0 : O_EXCL))};
  if (partition.fd < 0 && errno == EBUSY)
    return Error("partition " + std::to_string(number) +
                 " is in use outside the running tablet: its bytes in the image are not settled");
  if (partition.fd < 0) return errno_error("cannot open " + device);
  VD_CHECK(fsync_device(partition.fd, device));
  Fd disk{::open(bench.loop_device().c_str(), O_RDONLY | O_CLOEXEC)};
  if (disk.fd < 0) return errno_error("cannot open " + bench.loop_device());
  return fsync_device(disk.fd, bench.loop_device());
}

// Flushes partition `number` and opens the disk image on `image`; answers the partition's range.
Result<Range> open_flushed_image(const TabletBench& bench, int number, Fd& image) {
  VD_CHECK(flush_partition(bench, number));
  VD_TRY(const Range range, image_range(bench, number));
  // The caller owns `image`, so the descriptor outlives this call and closes with the caller's
  // variable.
  image.fd = ::open(bench.disk_image_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (image.fd < 0) return errno_error("cannot open the disk image");
  return range;
}

}  // namespace

Result<std::string> flushed_image_fingerprint(const TabletBench& bench, int number) {
  Fd image;
  VD_TRY(const Range range, open_flushed_image(bench, number, image));
  EvpDigest digest(EVP_sha256());
  // Runs of written extents, merged where they meet, so that the fingerprint does not depend on
  // how the image's file system splits them.
  std::optional<Range> run;
  auto add_run = [&]() -> Status {
    if (!run) return ok_status();
    // Places count from the partition's start, so equal layouts in two partitions hash alike. A
    // run 8,192 bytes in and 4,096 long adds "8192+4096:" before its bytes; moving the same bytes
    // changes the digest.
    digest.update(std::to_string(run->begin - range.begin) + "+" +
                  std::to_string(run->end - run->begin) + ":");
    return digest_range(image.fd, run->begin, run->end, digest).context("the disk image");
  };
  constexpr std::uint32_t kBatch = 256;
  // One block holds the fiemap header and, right behind it, room for 256 extents; a longer map
  // takes several rounds.
  std::vector<char> storage(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(storage.data());
  std::uint32_t flags = FIEMAP_FLAG_SYNC;  // the image's own cached writes first
  for (std::uint64_t at = range.begin; at < range.end;) {
    std::fill(storage.begin(), storage.end(), 0);
    map->fm_start = at;
    map->fm_length = range.end - at;
    map->fm_flags = flags;
    map->fm_extent_count = kBatch;
    if (::ioctl(image.fd, FS_IOC_FIEMAP, map) != 0)
      return errno_error("cannot map the extents of the disk image");
    flags = 0;
    // No extents from here on: the rest of the range is a hole.
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
      // Advanced before any skip, so the next round starts after this extent even if it is not
      // hashed.
      at = std::uint64_t{extent.fe_logical} + extent.fe_length;
      if (extent.fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN))
        return Error("the disk image is still being written");
      if (extent.fe_flags & FIEMAP_EXTENT_UNWRITTEN) continue;
      // An extent can reach over either edge of the partition, so it is clipped to the range,
      // leaving out neighbours' bytes.
      const Range written{std::max<std::uint64_t>(extent.fe_logical, range.begin),
                          std::min(at, range.end)};
      if (written.begin >= written.end) continue;
      // Extents 0 to 4,096 and 4,096 to 12,288 become one run, "0+12288:".
      if (run && run->end == written.begin) {
        run->end = written.end;
        continue;
      }
      VD_CHECK(add_run());
      run = written;
    }
    if (last) break;
  }
  // The last run is still pending when the loop ends. With no written extent there is none, and
  // the digest is that of empty input.
  VD_CHECK(add_run());
  return digest.finish_hex();
}

Result<std::vector<std::string>> flushed_image_fingerprints(const TabletBench& bench) {
  std::vector<std::string> out;
  for (int number = 1; number <= 4; ++number) {
    VD_TRY(auto one, flushed_image_fingerprint(bench, number));
    out.push_back(std::move(one));
  }
  return out;
}

Result<std::string> flushed_image_b2sum(const TabletBench& bench, int number) {
  Fd image;
  VD_TRY(const Range range, open_flushed_image(bench, number, image));
  EvpDigest digest(EVP_blake2b512());
  // No places go in here, only bytes, so a hole and written zeros give the same digest.
  VD_CHECK(digest_range(image.fd, range.begin, range.end, digest).context("the disk image"));
  return digest.finish_hex();
}

Result<std::string> file_b2sum(const fs::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return errno_error("cannot open " + path.string());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return errno_error("cannot inspect " + path.string());
  // A block device reports a size of 0 here, which would yield the digest of empty input instead
  // of an error.
  if (!S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file");
  EvpDigest digest(EVP_blake2b512());
  VD_CHECK(digest_range(file.fd, 0, static_cast<std::uint64_t>(st.st_size), digest)
               .context(path.string()));
  return digest.finish_hex();
}

}  // namespace vd::tablet_bench
