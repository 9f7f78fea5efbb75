#pragma once

// Whole root partitions: hashed on the tablet, streamed to and from files of the computer, and
// cloned from one slot onto the other inside the tablet. Only the two root partitions of the eMMC
// are ever named (`check_block_device_path`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/tablet_session.hpp"

namespace vd::runtime {

inline constexpr std::uint64_t kBlockMiB = 1048576;
// The tablet hashes in `dd` runs of this many MiB and prints one marker after each.
inline constexpr std::uint64_t kHashChunkMiB = 16;
inline constexpr std::string_view kHashProgressMarker = "VDINSTALLER_HASH_PROGRESS ";
inline constexpr std::size_t kHashStdoutLimit = 1024;
inline constexpr std::size_t kHashDiagnosticLimit = 65536;
// One clone command copies at most this many MiB.
inline constexpr std::uint64_t kCloneRunMiB = 64;
// The write-back reads and sends the file in blocks of this size.
inline constexpr std::size_t kWriteBlockBytes = 1048576;
// The backup gathers the transport's small messages into blocks of at least this size before it
// writes, hashes and reports them, so that progress is not reported per packet.
inline constexpr std::size_t kReceivedBlockBytes = 1048576;
// What the backup keeps of the tablet's standard error: enough for every line `dd` prints.
inline constexpr std::size_t kReadStderrLimit = 65536;
// What the write-back keeps of the tablet's standard error (only the shell's own lines reach it).
inline constexpr std::size_t kWriteStderrLimit = 65536;

std::string render_hash_script(std::uint64_t total_mib, std::string_view partition);
std::string read_block_command(std::string_view partition);
std::string clone_run_command(std::string_view source, std::string_view target,
                              std::uint64_t skip_mib, std::uint64_t count_mib);
std::string write_block_command(std::string_view partition);

// The host side of one remote hash: it consumes the channel's messages in order and decides. The
// states are streaming, failed (a limit or a marker broke) and ended (the stream closed, `finish`
// decides the outcome).
class HashStream {
 public:
  enum class Verdict {
    kContinue,
    kFail,           // fail the call; the channel is released with it
    kCloseThenFail,  // close the channel first, then fail
  };

  explicit HashStream(std::uint64_t byte_count);

  Verdict on_stdout(std::string_view data);
  // Calls `progress` for each complete marker line, in order.
  Verdict on_stderr(std::string_view data, const ByteProgress& progress);
  void on_exit_status(std::uint32_t status) { exit_status_ = status; }
  // The stream ended: the digest, or the failure of the first rule that applies.
  Result<std::string> finish(std::string_view partition);

  // The failure after a kFail or kCloseThenFail verdict.
  const Error& failure() const { return *failure_; }
  std::uint64_t reported_mib() const { return reported_mib_; }
  bool has_exit_status() const { return exit_status_.has_value(); }
  const std::string& diagnostic_text() const { return diagnostics_; }

 private:
  Verdict fail(Error error, Verdict verdict);
  Verdict take_line(std::string_view line, const ByteProgress& progress);

  std::uint64_t byte_count_;
  std::uint64_t total_mib_;
  std::string stdout_;
  std::size_t stdout_bytes_ = 0;  // saturating count of what arrived
  std::string pending_stderr_;
  std::string diagnostics_;
  std::uint64_t reported_mib_ = 0;
  std::optional<std::uint32_t> exit_status_;
  std::optional<Error> failure_;
};

// The unsigned decimal number of a marker ("+" allowed in front), with the number parser's texts.
Result<std::uint64_t> parse_marker_number(std::string_view text);

// The session operations, also reachable through `TabletDevice`.
Result<std::string> hash_block_device(TabletSession& session, std::string_view partition,
                                      std::uint64_t byte_count, const ByteProgress& progress);
Result<std::string> read_block_device(TabletSession& session, std::string_view partition,
                                      std::uint64_t byte_count,
                                      const std::filesystem::path& destination,
                                      const ByteProgress& progress);
Status clone_block_device(TabletSession& session, std::string_view source, std::string_view target,
                          std::uint64_t byte_count, const ByteProgress& progress);
Result<std::uint64_t> write_block_device(TabletSession& session, std::string_view partition,
                                         platform::FileHandle& source, std::uint64_t byte_count,
                                         const ByteProgress& progress);

}  // namespace vd::runtime
