/*
 * Hashes host files piece by piece and turns byte counts into progress texts and step fractions.
 * The hashing functions all end in one read loop, which knows nothing of progress beyond a
 * callback; the progress builders differ only in their text and in the part of the step they fill.
 * Staging joins the two: it proves the host copy against the plan's digest, asks the tablet for
 * its own copy and uploads only when that differs or is absent.
 */
#include "execution/local_hashing.hpp"

#include <algorithm>
#include <vector>

#include "execution/artifact_download_rules.hpp"
#include "host/digest.hpp"

namespace vd::runtime {
namespace {

// 64 KiB reads hash while the bytes are still in the cache; the piece stays the unit of progress.
constexpr std::size_t kSubReadBytes = 65536;

// A total of 0 counts as 1, so an empty file gives 0.0 and no division by zero. The result is not
// capped: a file that grows while it is read can pass 1.0.
double fraction_of(std::uint64_t done, std::uint64_t total) {
  return static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1));
}

std::string mb_pair(std::uint64_t done, std::uint64_t total) {
  return std::to_string(core::whole_megabytes(done)) + " of " +
         std::to_string(core::whole_megabytes(total)) + " MB";
}

Result<std::uint64_t> open_length(const platform::FileHandle& file) {
  VD_TRY(platform::ObjectInfo info, platform::inspect_open_file(file));
  return info.size;
}

}  // namespace

Result<std::string> hash_open_file(platform::FileHandle& file,
                                   const std::function<void(std::uint64_t read)>& after_piece) {
  std::vector<unsigned char> buffer(kHashPieceBytes, 0);
  Sha256 hasher;
  std::uint64_t read = 0;
  for (;;) {
    std::size_t filled = 0;
    bool end = false;
    // Short reads are joined until the piece is full, so the callback follows pieces and not
    // reads. A file of 2621440 bytes reports 1048576, 2097152 and 2621440.
    while (filled < buffer.size()) {
      std::size_t want = std::min(kSubReadBytes, buffer.size() - filled);
      VD_TRY(std::size_t n, file.read_some(buffer.data() + filled, want));
      if (n == 0) {
        end = true;
        break;
      }
      hasher.update(buffer.data() + filled, n);
      filled += n;
    }
    // A file that ends exactly on a piece boundary meets its end with nothing filled, so its last
    // total is not reported twice. An empty file makes no callback and yields the digest of no
    // bytes.
    if (filled > 0) {
      read += filled;
      if (after_piece) after_piece(read);
    }
    if (end) break;
  }
  return hasher.finish_hex();
}

Result<std::string> hash_local_file(const std::filesystem::path& path, LocalHashProgress variant,
                                    StepProgressReporter* reporter) {
  VD_TRY(platform::FileHandle file, platform::open_regular_local_file(path));
  // The length comes from the open handle, so it belongs to the file being hashed even if the path
  // has since been given to another.
  VD_TRY(std::uint64_t length, open_length(file));
  return hash_local_file(file, length, variant, reporter);
}

Result<std::string> hash_local_file(platform::FileHandle& file, std::uint64_t length,
                                    LocalHashProgress variant, StepProgressReporter* reporter) {
  // Left empty, this function means no reporting, which the read loop tests before each call.
  std::function<void(std::uint64_t)> after_piece;
  if (variant != LocalHashProgress::None && reporter) {
    const bool backup = variant == LocalHashProgress::RecheckingBackup;
    after_piece = [reporter, length, backup](std::uint64_t read) {
      double f = fraction_of(read, length);
      report_step_progress(
          *reporter, (backup ? "re-checking the backup: " : "verifying: ") + mb_pair(read, length),
          backup ? f / 3.0 : f);
    };
  }
  return hash_open_file(file, after_piece);
}

ByteProgress byte_progress_closure(StepProgressReporter& reporter, std::string prefix, double base,
                                   double scale) {
  // The reporter is held by reference and must outlive the returned closure; the prefix is moved
  // in and belongs to it.
  return [&reporter, prefix = std::move(prefix), base, scale](std::uint64_t done,
                                                              std::uint64_t total) {
    report_step_progress(reporter, prefix + mb_pair(done, total),
                         base + scale * fraction_of(done, total));
  };
}

ByteProgress verified_upload_progress(StepProgressReporter& reporter, std::string_view label) {
  // Covers 0.3 to 0.9 of the step: half the bytes sent shows 0.6.
  return byte_progress_closure(reporter, "sending " + std::string(label) + ": ", 0.3, 0.6);
}
ByteProgress staging_progress(StepProgressReporter& reporter, std::string_view label, double s0,
                              double s1) {
  return byte_progress_closure(reporter, "sending " + std::string(label) + ": ", s0, s1 - s0);
}
ByteProgress backup_read_progress(StepProgressReporter& reporter) {
  return byte_progress_closure(reporter, "reading stock from the tablet: ", 0.0, 1.0);
}
ByteProgress clone_progress(StepProgressReporter& reporter) {
  return byte_progress_closure(reporter, "cloning stock directly on the tablet: ", 0.0, 1.0);
}
ByteProgress running_root_hash_progress(StepProgressReporter& reporter) {
  return byte_progress_closure(reporter, "hashing the running stock root: ", 0.0, 0.5);
}
ByteProgress cloned_root_hash_progress(StepProgressReporter& reporter) {
  // Takes the second half of the bar, after the running root's hash has filled 0.0 to 0.5. Used in
  // the other order, the two would make the bar jump back.
  return byte_progress_closure(reporter, "hashing the cloned inactive root: ", 0.5, 0.5);
}
ByteProgress restore_write_progress(StepProgressReporter& reporter) {
  return byte_progress_closure(reporter, "writing inactive slot: ", 1.0 / 3.0, 2.0 / 3.0);
}
ByteProgress restored_hash_progress(StepProgressReporter& reporter, std::string_view partition) {
  return byte_progress_closure(reporter, "hashing restored " + std::string(partition) + ": ", 0.0,
                               1.0);
}
StageObserver stage_observer_progress(StepProgressReporter& reporter) {
  return [&reporter](std::string_view activity) { report_step_progress(reporter, activity); };
}

Status stage_verified_artifact(StepProgressReporter& reporter, TabletDevice& device,
                               const VerifiedArtifactTable& table, const StagingRequest& request) {
  const std::string& label = request.label;
  auto entry = table.find(label);
  if (entry == table.end()) return Error(label + " was not downloaded");
  // The table says what was verified and the request what the plan expects; both must name the
  // same digest before the file is even opened.
  if (entry->second.sha256 != request.expected_sha256)
    return Error(label + " is not bound to the signed plan digest");
  // The step's range is split 30% check, 60% upload, 10% finish. From 0.2 to 0.7 the span is 0.5,
  // so the upload runs from 0.35 to 0.65. A range given backwards has zero width.
  const double span = std::max(request.end - request.start, 0.0);
  const double s0 = request.start + 0.3 * span;
  const double s1 = request.start + 0.9 * span;

  VD_TRY(platform::FileHandle file, platform::open_regular_local_file(entry->second.path));
  VD_TRY(std::uint64_t length, open_length(file));
  VD_TRY(std::string digest, hash_open_file(file, [&](std::uint64_t read) {
           report_step_progress(reporter, "checking " + label + ": " + mb_pair(read, length),
                                request.start + fraction_of(read, length) * 0.3 * span);
         }));
  if (digest != request.expected_sha256)
    return Error(label + " changed after it was verified; refusing to stage it");

  VD_TRY(std::optional<std::string> present, device.remote_file_sha256(request.destination));
  // An absent remote file and one with another digest both lead to the upload. A match jumps
  // straight to the end of the range.
  if (present && *present == request.expected_sha256) {
    report_step_progress(reporter, label + " is already staged", request.end);
    return {};
  }
  VD_CHECK(device.upload_to_tablet(entry->second.path, request.destination, request.mode,
                                   request.expected_sha256,
                                   staging_progress(reporter, label, s0, s1)));
  report_step_progress(reporter, label + " staged and verified", request.end);
  return {};
}

}  // namespace vd::runtime
