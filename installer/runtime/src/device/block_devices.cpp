/*
 * Hashes, reads, clones and writes the tablet's block devices by running shell commands over the
 * session and following their channel messages. Each operation checks the device path before that
 * path enters a command, since it is inserted without quotes. Output is consumed as it arrives,
 * and success needs an exit status of zero; hashing and reading also compare the amount processed
 * with the amount expected. When the link breaks before a status arrives, the transport error is
 * kept and joined to the operation's own message. `HashStream` holds the hashing protocol's state
 * apart from the channel loop that feeds it.
 */
#include "device/block_devices.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "device/command_output.hpp"
#include "device/quoting.hpp"
#include "device/remote_command.hpp"
#include "host/digest.hpp"
#include "host/local_files.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

namespace fs = std::filesystem;
using Kind = ChannelMessage::Kind;

namespace {

// Data goes through a named pipe instead of a plain pipeline so that the script can `wait` for the
// `dd` loop and fail when it fails; a pipeline would report only its last command. Progress
// markers go to stderr, which leaves stdout for the digest alone. With a total of 10 and a chunk
// of 4, the loop reads 4, 4 and 2 MiB and prints the markers 4, 8 and 10. The trap kills the
// reader and removes the pipe when the script is interrupted.
const char* const kHashScriptLines[] = {
    "set -eu",
    "fifo=/tmp/vd-installer-hash.$$",
    "producer=",
    "rm -f \"$fifo\"",
    "mkfifo \"$fifo\"",
    "cleanup_hash() {",
    "    status=$?",
    "    trap - EXIT HUP INT TERM",
    "    if test -n \"$producer\"; then kill \"$producer\" 2>/dev/null || :; fi",
    "    rm -f \"$fifo\"",
    "    exit \"$status\"",
    "}",
    "trap cleanup_hash EXIT HUP INT TERM",
    "(",
    "    set -e",
    "    offset=0",
    "    while test \"$offset\" -lt {total}; do",
    "        remaining=$(({total} - offset))",
    "        count={chunk}",
    "        if test \"$remaining\" -lt \"$count\"; then count=$remaining; fi",
    "        dd if={partition} bs=1M skip=\"$offset\" count=\"$count\" 2>/dev/null",
    "        offset=$((offset + count))",
    "        printf '{marker}%s\\n' \"$offset\" >&2",
    "    done",
    ") > \"$fifo\" &",
    "producer=$!",
    "digest=\"$(sha256sum < \"$fifo\" | cut -d' ' -f1)\"",
    "wait \"$producer\"",
    "producer=",
    "rm -f \"$fifo\"",
    "trap - EXIT HUP INT TERM",
    "printf '%s\\n' \"$digest\"",
};

// Gives "Some(1)" for status 1 and "None" when no status arrived, so error text keeps a missing
// status apart from status 0.
std::string status_text(const std::optional<std::uint32_t>& status) {
  return status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
}

// Keeps at most `limit` bytes of a diagnostic stream: its beginning, where the shell and `dd` say
// what went wrong.
void append_bounded(std::string& text, std::string_view data, std::size_t limit) {
  // The size test comes first so that the subtraction cannot wrap. With a limit of 10 and 8 bytes
  // held, a 5-byte piece adds its first 2 bytes; later pieces add nothing.
  if (text.size() < limit) text.append(data.substr(0, limit - text.size()));
}

// The commands count in whole 1 MiB blocks, so any other length would be rounded and cover the
// wrong range.
Error non_aligned(std::string_view what, std::uint64_t byte_count) {
  return Error("refusing a " + std::string(what) + " over a non-MiB-aligned length (" +
               std::to_string(byte_count) + " bytes)");
}

}  // namespace

// `total_mib` is in MiB, not bytes, matching the `bs=1M` units in which the script counts its
// offset.
std::string render_hash_script(std::uint64_t total_mib, std::string_view partition) {
  std::string script;
  for (const char* line : kHashScriptLines) {
    script += line;
    script += '\n';
  }
  // Callers pass only a partition that the path check accepted: one of two fixed device paths,
  // which need no quoting.
  const core::TemplateValue values[] = {
      {"{total}", std::to_string(total_mib)},
      {"{chunk}", std::to_string(kHashChunkMiB)},
      {"{partition}", std::string(partition)},
      {"{marker}", std::string(kHashProgressMarker)},
  };
  return core::fill_template(script, values);
}

// Carries no `count`, so `dd` reads to the end of the partition and the caller must compare the
// received length. Its stderr is kept, because the caller quotes it on failure.
std::string read_block_command(std::string_view partition) {
  return "dd if=" + std::string(partition) + " bs=1M";
}

// `skip` and `seek` are equal, so every block lands at the offset it came from: skip 64 with count
// 32 copies MiB 64 to 95. Discarding stderr drops the words of `dd` but not its exit status.
std::string clone_run_command(std::string_view source, std::string_view target,
                              std::uint64_t skip_mib, std::uint64_t count_mib) {
  const std::string at = std::to_string(skip_mib);
  return "dd if=" + std::string(source) + " of=" + std::string(target) + " bs=1M skip=" + at +
         " seek=" + at + " count=" + std::to_string(count_mib) + " conv=notrunc 2>/dev/null";
}

// `conv=fsync` makes `dd` flush the device before it exits, so the exit status also covers that
// flush.
std::string write_block_command(std::string_view partition) {
  return "dd of=" + std::string(partition) + " bs=1M conv=fsync 2>/dev/null";
}

// Accepts decimal digits with at most one leading plus sign; spaces, minus signs and empty text
// are errors.
Result<std::uint64_t> parse_marker_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::uint64_t value = 0;
  // All characters are checked before any arithmetic, so a long text with a bad character is
  // reported as invalid and not as too large.
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
  }
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With 1844674407370955161 read so far, a
    // final 5 gives exactly UINT64_MAX and is accepted, while a final 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return Error("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// The division drops any remainder, so `byte_count` must be a whole number of blocks;
// `hash_block_device` checks this first.
HashStream::HashStream(std::uint64_t byte_count)
    : byte_count_(byte_count), total_mib_(byte_count / kBlockMiB) {}

// Stores the error and passes the verdict through, so a handler can do both in one return; the
// channel loop then fetches the error with `failure()`.
HashStream::Verdict HashStream::fail(Error error, Verdict verdict) {
  failure_ = std::move(error);
  return verdict;
}

HashStream::Verdict HashStream::on_stdout(std::string_view data) {
  // The addition saturates instead of wrapping, so a huge total cannot come out small and slip
  // under the limit. The test precedes the append, so the piece that crosses the limit is not
  // stored.
  stdout_bytes_ = data.size() > SIZE_MAX - stdout_bytes_ ? SIZE_MAX : stdout_bytes_ + data.size();
  if (stdout_bytes_ > kHashStdoutLimit) {
    return fail(Error("remote hash command produced unexpected output"), Verdict::kCloseThenFail);
  }
  stdout_.append(data);
  return Verdict::kContinue;
}

// Sorts one complete stderr line: text with the marker prefix is progress, anything else is kept
// as diagnostics for the failure message.
HashStream::Verdict HashStream::take_line(std::string_view raw, const ByteProgress& progress) {
  const std::string line = lossy_utf8(raw);
  if (line.size() < kHashProgressMarker.size() ||
      line.compare(0, kHashProgressMarker.size(), kHashProgressMarker) != 0) {
    diagnostics_ += line;
    diagnostics_ += '\n';
    return Verdict::kContinue;
  }
  auto number = parse_marker_number(std::string_view(line).substr(kHashProgressMarker.size()));
  if (!number.ok()) {
    return fail(
        std::move(number).error().context("tablet returned an invalid hash-progress marker"),
        Verdict::kFail);
  }
  // Progress may repeat a value but not go back or pass the total. With 100 MiB in all and 40
  // reported, 40 to 100 is accepted, while 39 and 101 are refused.
  if (*number < reported_mib_ || *number > total_mib_) {
    return fail(Error("tablet returned an out-of-range hash-progress marker"), Verdict::kFail);
  }
  reported_mib_ = *number;
  // Markers count MiB, but the callback takes bytes, like its second argument.
  if (progress) progress(*number * kBlockMiB, byte_count_);
  return Verdict::kContinue;
}

// Messages can split a line anywhere, so the tail without a newline waits here for the next call.
// A marker arriving as "...25" and then "6" with a newline is read once, as 256.
HashStream::Verdict HashStream::on_stderr(std::string_view data, const ByteProgress& progress) {
  pending_stderr_.append(data);
  std::size_t start = 0;
  for (std::size_t end = pending_stderr_.find('\n'); end != std::string::npos;
       end = pending_stderr_.find('\n', start)) {
    Verdict verdict =
        take_line(std::string_view(pending_stderr_).substr(start, end - start), progress);
    start = end + 1;
    if (verdict != Verdict::kContinue) return verdict;
  }
  // The handled lines are removed in one step after the loop, so the buffer is not shifted once
  // per line.
  pending_stderr_.erase(0, start);
  // Counts the unfinished line as well, so output without newlines cannot grow without bound.
  // Accepted markers are not stored and use up none of this limit.
  if (pending_stderr_.size() + diagnostics_.size() > kHashDiagnosticLimit) {
    return fail(Error("remote hash command exceeded its diagnostic-output limit"),
                Verdict::kCloseThenFail);
  }
  return Verdict::kContinue;
}

// Call once, after the stream has ended. The checks go from the most telling failure to the least:
// missing status, bad status, incomplete progress, then malformed digest.
Result<std::string> HashStream::finish(std::string_view partition) {
  // An unfinished last line is kept as diagnostics, never read as a marker.
  diagnostics_ += lossy_utf8(pending_stderr_);
  pending_stderr_.clear();
  if (!exit_status_) return Error("remote hash ended without an exit status");
  if (*exit_status_ != 0) {
    return Error("hashing " + std::string(partition) + " failed with status " +
                 std::to_string(*exit_status_) + ": " +
                 std::string(trim_unicode_space(diagnostics_)));
  }
  // A zero status is not enough: the last marker must have reached the full length, or the digest
  // might cover only part of the range.
  if (reported_mib_ != total_mib_) {
    return Error("tablet hashed only " + std::to_string(reported_mib_) + " of " +
                 std::to_string(total_mib_) + " MiB before reporting success");
  }
  const std::string text = lossy_utf8(stdout_);
  const std::string_view digest = trim_unicode_space(text);
  if (!core::is_lower_hex_sha256(digest))
    return Error("tablet returned a malformed SHA-256 digest");
  return std::string(digest);
}

// ---- hash_block_device ----

Result<std::string> hash_block_device(TabletSession& session, std::string_view partition,
                                      std::uint64_t byte_count, const ByteProgress& progress) {
  // Must come before the script is rendered, as the path goes into it unquoted.
  VD_CHECK(check_block_device_path(partition));
  if (byte_count == 0 || byte_count % kBlockMiB != 0) return non_aligned("read-back", byte_count);
  const std::string script = render_hash_script(byte_count / kBlockMiB, partition);
  const auto start = std::chrono::steady_clock::now();
  // Log events identify the command by this digest and do not carry the script text.
  const std::string command_sha256 = sha256_hex(script);

  VD_TRY(auto channel, open_command_channel(session));
  VD_CHECK(channel_exec(*channel, script));

  HashStream stream(byte_count);
  std::optional<Error> transport;
  while (true) {
    auto message = channel->next_message();
    // Leaves the loop instead of returning, so `finish` can still accept a hash whose status and
    // digest arrived before the link dropped.
    if (!message.ok()) {
      // The link died: the stream has ended without the rest of its messages.
      transport = std::move(message).error();
      break;
    }
    HashStream::Verdict verdict = HashStream::Verdict::kContinue;
    if (message->kind == Kind::kStdout) {
      verdict = stream.on_stdout(message->data);
    } else if (message->kind == Kind::kStderr) {
      verdict = stream.on_stderr(message->data, progress);
    } else if (message->kind == Kind::kExitStatus) {
      stream.on_exit_status(message->exit_status);
    } else if (message->kind == Kind::kClosed) {
      break;
    }
    // This verdict means the remote command may still be producing output, so the channel is
    // closed before the error is returned.
    if (verdict == HashStream::Verdict::kCloseThenFail) channel->close_and_wait();
    if (verdict != HashStream::Verdict::kContinue) return stream.failure();
  }

  auto outcome = stream.finish(partition);
  // The transport error is added only when no exit status came. Once a status exists, the
  // command's own result explains the failure better.
  if (!outcome.ok() && transport && !stream.has_exit_status()) {
    outcome = std::move(*transport).context(outcome.error().joined());
  }
  if (const auto& logger = session.diagnostics) {
    const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
    if (outcome.ok()) {
      logger->log_event("remote_hash_finished", Fields{{"command_sha256", command_sha256},
                                                       {"bytes", byte_count},
                                                       {"duration_ms", duration_ms}});
    } else {
      logger->log_event("remote_hash_failed",
                        Fields{{"command_sha256", command_sha256},
                               {"bytes_reported", stream.reported_mib() * kBlockMiB},
                               {"bytes_expected", byte_count},
                               {"duration_ms", duration_ms},
                               {"error", outcome.error().joined()}});
    }
  }
  return outcome;
}

// ---- read_block_device ----

namespace {

// What one backup stream gathered: the bytes went to the partial file and the digest.
struct ReceivedStream {
  // Counts bytes already written to the file and hashed, so progress does not run ahead of the
  // stored data.
  std::uint64_t received = 0;
  std::string stderr_text;
  std::optional<std::uint32_t> exit_status;
  std::optional<Error> transport;  // the connection ended the stream
};

// Returns an error only for local file trouble. A broken link or a bad exit status is left in
// `got` for the caller to judge.
Status stream_into(SshChannel& channel, platform::FileHandle& file, Sha256& digest,
                   std::uint64_t byte_count, const ByteProgress& progress, ReceivedStream& got) {
  std::string block;
  // The extra 64 KiB leaves room for the message that crosses the threshold, so the block seldom
  // has to be reallocated.
  block.reserve(kReceivedBlockBytes + (64 << 10));
  // File, digest and counter advance together over the same bytes. An empty block returns early,
  // so the final flush adds no extra progress call.
  auto take_block = [&]() -> Status {
    if (block.empty()) return ok_status();
    VD_CHECK(file.write_all(block.data(), block.size()));
    digest.update(block);
    got.received += block.size();
    block.clear();
    if (progress) progress(got.received, byte_count);
    return ok_status();
  };
  while (true) {
    auto message = channel.next_message();
    if (!message.ok()) {
      // Kept rather than returned, so the caller can combine it with the command's stderr.
      got.transport = std::move(message).error();
      break;
    }
    if (message->kind == Kind::kStdout) {
      block.append(message->data);
      if (block.size() >= kReceivedBlockBytes) VD_CHECK(take_block());
    } else if (message->kind == Kind::kStderr) {
      append_bounded(got.stderr_text, message->data, kReadStderrLimit);
    } else if (message->kind == Kind::kExitStatus) {
      got.exit_status = message->exit_status;
    } else if (message->kind == Kind::kClosed) {
      break;
    }
  }
  // Writes the remainder below the block size, then syncs, so the data is flushed before the
  // caller gives the file its final name.
  VD_CHECK(take_block());
  return file.sync();
}

}  // namespace

// The backup grows under a `.partial` name and gets its real name only after status and length are
// right, so a file at `destination` is a complete one. The returned digest is of the bytes
// received here, not of a second read of the device.
Result<std::string> read_block_device(TabletSession& session, std::string_view partition,
                                      std::uint64_t byte_count,
                                      const std::filesystem::path& destination,
                                      const ByteProgress& progress) {
  VD_CHECK(check_block_device_path(partition));
  // The tablet starts streaming at once; the host-side checks run while the first data waits in
  // the channel.
  VD_TRY(auto channel, open_command_channel(session));
  VD_CHECK(channel_exec(*channel, read_block_command(partition)));

  const fs::path folder = destination.parent_path();
  // A bare file name has no parent path, and there is then no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::from_errno(ec.value());
  }
  if (anything_at(destination)) {
    return Error("refusing to overwrite existing backup " + platform::path_text(destination));
  }
  const fs::path partial = folder / (platform::path_text(destination.filename()) + ".partial");
  // A leftover from an interrupted run is discarded, never resumed, because the digest has to
  // start from the first byte.
  if (auto removed = remove_if_present(partial); !removed.ok()) {
    return std::move(removed).error().context("cannot remove stale partial backup " +
                                              platform::path_text(partial));
  }
  VD_TRY(platform::FileHandle file, platform::create_new_file(partial));

  Sha256 digest;
  ReceivedStream got;
  Status streamed = stream_into(*channel, file, digest, byte_count, progress, got);
  // The handle is closed before the removal because Windows normally refuses to delete an open
  // file.
  auto failed = [&](Error error) -> Error {
    file = platform::FileHandle();
    std::error_code ec;
    fs::remove(partial, ec);  // a failure to delete is ignored
    return error;
  };
  if (!streamed.ok()) return failed(std::move(streamed).error());
  if (!got.exit_status || *got.exit_status != 0) {
    Error error("reading " + std::string(partition) + " failed with status " +
                status_text(got.exit_status) + ": " +
                std::string(trim_unicode_space(lossy_utf8(got.stderr_text))));
    // When the link ended the stream, its error says why no status came.
    if (!got.exit_status && got.transport) {
      error = std::move(*got.transport).context(error.message());
    }
    return failed(std::move(error));
  }
  // Both directions count: a stream that is too long is refused just like one that is too short,
  // even when `dd` reported success.
  if (got.received != byte_count) {
    return failed(Error("expected " + std::to_string(byte_count) + " bytes from " +
                        std::string(partition) + ", received " + std::to_string(got.received)));
  }
  std::string sha256 = digest.finish_hex();
  // Closed before the rename for the same reason as before the removal.
  file = platform::FileHandle();
  // Never over a file that appeared since the check: the rename refuses an existing name.
  VD_CHECK(platform::rename_no_replace(partial, destination));
  return sha256;
}

// ---- clone_block_device ----

Status clone_block_device(TabletSession& session, std::string_view source, std::string_view target,
                          std::uint64_t byte_count, const ByteProgress& progress) {
  VD_CHECK(check_block_device_path(source));
  VD_CHECK(check_block_device_path(target));
  // Both names come from a fixed set of device paths, so comparing the text is enough to catch a
  // self-copy.
  if (source == target) return Error("refusing to clone a root partition onto itself");
  if (byte_count == 0 || byte_count % kBlockMiB != 0) return non_aligned("clone", byte_count);
  const std::uint64_t total_mib = byte_count / kBlockMiB;
  for (std::uint64_t done = 0; done < total_mib;) {
    // The last run takes what is left. With runs of 64 MiB, a 150 MiB clone would go as 64, 64 and
    // 22.
    const std::uint64_t count = std::min(kCloneRunMiB, total_mib - done);
    VD_TRY(auto output,
           run_remote_command(session, clone_run_command(source, target, done, count), {}));
    VD_TRY(std::string ignored, checked_stdout(output));
    (void)ignored;
    // Advances only after the run's result was checked, so the next offset and the progress figure
    // cover finished runs only.
    done += count;
    if (progress) progress(done * kBlockMiB, byte_count);
  }
  // The clone commands do not flush by themselves, so one `sync` at the end covers all the runs.
  VD_TRY(auto synced, run_remote_command(session, "sync", {}));
  VD_TRY(std::string ignored, checked_stdout(synced));
  (void)ignored;
  return ok_status();
}

// ---- write_block_device ----

namespace {

struct WriteEnd {
  std::string stderr_text;
  std::optional<std::uint32_t> exit_status;
  std::optional<Error> transport;
};

// Reads on until the channel closes, even after the exit status, because stderr text and status
// are separate messages and either may come first.
WriteEnd collect_write_end(SshChannel& channel) {
  WriteEnd end;
  while (true) {
    auto message = channel.next_message();
    if (!message.ok()) {
      end.transport = std::move(message).error();
      return end;
    }
    if (message->kind == Kind::kStderr) {
      append_bounded(end.stderr_text, message->data, kWriteStderrLimit);
    } else if (message->kind == Kind::kExitStatus) {
      end.exit_status = message->exit_status;
    } else if (message->kind == Kind::kClosed) {
      return end;
    }
  }
}

// Takes `end` by value so that its transport error can be moved out; that error is used only when
// no exit status arrived.
Error write_failed(std::string_view partition, WriteEnd end) {
  Error error("writing " + std::string(partition) + " failed: " + lossy_utf8(end.stderr_text));
  if (!end.exit_status && end.transport) {
    error = std::move(*end.transport).context(error.message());
  }
  return error;
}

}  // namespace

// Returns the number of bytes sent, which is less than `byte_count` when the source ends early. A
// caller that needs the full length must compare the two.
Result<std::uint64_t> write_block_device(TabletSession& session, std::string_view partition,
                                         platform::FileHandle& source, std::uint64_t byte_count,
                                         const ByteProgress& progress) {
  VD_CHECK(check_block_device_path(partition));
  VD_TRY(auto channel, open_command_channel(session));
  VD_CHECK(channel_exec(*channel, write_block_command(partition)));

  std::vector<char> buffer(kWriteBlockBytes);
  std::uint64_t sent = 0;
  Status sending = ok_status();
  while (sent < byte_count) {
    // Capped at what remains, so nothing beyond `byte_count` is read or sent even when the source
    // is longer.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), byte_count - sent));
    auto n = source.read_some(buffer.data(), want);
    if (!n.ok()) return std::move(n).error();
    // The end of the source is not an error here; the bytes sent so far are finished off normally.
    if (*n == 0) break;
    sending = channel->write(std::string_view(buffer.data(), *n));
    if (!sending.ok()) break;
    // Progress counts what the channel accepted. Only the exit status collected at the end shows
    // that `dd` wrote and flushed it.
    sent += *n;
    if (progress) progress(sent, byte_count);
  }
  // `dd` reads until its input ends, so without this it would keep waiting and the collection
  // below would not finish.
  if (sending.ok()) sending = channel->send_eof();
  if (!sending.ok()) {
    // A `dd` that ended on the tablet closes the channel under the writer; its status and the
    // shell's words say why better than the refused send does.
    channel->request_close();
    WriteEnd end = collect_write_end(*channel);
    // A nonzero status replaces the send error. With a zero or missing status the send error
    // itself is returned, since the data did not all go out.
    if (end.exit_status && *end.exit_status != 0) return write_failed(partition, std::move(end));
    return std::move(sending).error();
  }
  WriteEnd end = collect_write_end(*channel);
  // A missing status counts as failure too, because the flush may not have happened.
  if (!end.exit_status || *end.exit_status != 0) return write_failed(partition, std::move(end));
  return sent;
}

}  // namespace vd::runtime
