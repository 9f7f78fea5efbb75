#pragma once

// Host files hashed anew, with or without progress; verified artifacts staged on the tablet; the
// callbacks that turn (bytes done, bytes in total) into a step's progress texts and fractions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/stage_lines.hpp"
#include "device/tablet_session.hpp"
#include "execution/execution_context.hpp"
#include "execution/step_progress.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

inline constexpr std::size_t kHashPieceBytes = 1048576;

// Hashes an open file from its current position to its end through one zero-filled
// `kHashPieceBytes` buffer and calls `after_piece` with the bytes read so far after each non-empty
// piece. Each piece is read and hashed in sub-reads small enough to stay in the CPU's cache.
Result<std::string> hash_open_file(platform::FileHandle& file,
                                   const std::function<void(std::uint64_t read)>& after_piece);

enum class LocalHashProgress { None, Verifying, RecheckingBackup };

// The SHA-256 of a host file (opened without following a link), reporting per piece for the two
// progress variants; `reporter` may be null for `None`.
Result<std::string> hash_local_file(const std::filesystem::path& path, LocalHashProgress variant,
                                    StepProgressReporter* reporter);
// The same over a file the caller holds open, from its position on, `length` being the total the
// progress shows.
Result<std::string> hash_local_file(platform::FileHandle& file, std::uint64_t length,
                                    LocalHashProgress variant, StepProgressReporter* reporter);

// "{prefix}{done} of {total} MB" with the step fraction base + scale × done / max(total, 1).
ByteProgress byte_progress_closure(StepProgressReporter& reporter, std::string prefix, double base,
                                   double scale);

ByteProgress verified_upload_progress(StepProgressReporter& reporter, std::string_view label);
ByteProgress staging_progress(StepProgressReporter& reporter, std::string_view label, double s0,
                              double s1);
ByteProgress backup_read_progress(StepProgressReporter& reporter);
ByteProgress clone_progress(StepProgressReporter& reporter);
ByteProgress running_root_hash_progress(StepProgressReporter& reporter);
ByteProgress cloned_root_hash_progress(StepProgressReporter& reporter);
ByteProgress restore_write_progress(StepProgressReporter& reporter);
ByteProgress restored_hash_progress(StepProgressReporter& reporter, std::string_view partition);
// The stage text as the detail, with no fraction and no rate.
StageObserver stage_observer_progress(StepProgressReporter& reporter);

struct StagingRequest {
  std::string label;
  std::string destination;
  std::string expected_sha256;
  std::uint32_t mode = 0444;
  double start = 0.0;
  double end = 1.0;
};

// Sends a verified artifact to the tablet after binding it to the plan's digest and hashing it
// again, unless the destination already holds that content. Every host-side check comes first.
Status stage_verified_artifact(StepProgressReporter& reporter, TabletDevice& device,
                               const VerifiedArtifactTable& table, const StagingRequest& request);

}  // namespace vd::runtime
