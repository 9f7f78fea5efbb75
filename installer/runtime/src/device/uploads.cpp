/*
 * Puts files and byte strings on the tablet so that the destination is replaced only after the
 * tablet's own digest of the new content has matched. The data first goes through `cat` into a
 * partial file, then prove_and_install hashes that file and either removes it or sets its mode and
 * renames it. Each step is a separate remote command, built by the small command functions, which
 * quote every path for the shell. remote_file_sha256 stands apart and only asks for the digest of
 * a file that may be absent.
 */
#include "device/uploads.hpp"

#include <sys/stat.h>

#include <vector>

#include "base/text.hpp"
#include "device/quoting.hpp"
#include "device/remote_command.hpp"
#include "host/digest.hpp"

namespace vd::runtime {

namespace {

using Kind = ChannelMessage::Kind;

// Gives `Some(1)` for status 1 and `None` when the channel closed without reporting a status.
std::string status_text(const std::optional<std::uint32_t>& status) {
  return status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Reads the rest of the write channel: the last exit status it reported, if any.
Result<std::optional<std::uint32_t>> collect_status(SshChannel& channel) {
  std::optional<std::uint32_t> status;
  while (true) {
    VD_TRY(auto message, channel.next_message());
    if (message.kind == Kind::kExitStatus) status = message.exit_status;
    // An exit status does not end the loop; reading goes on until the channel reports its close.
    // Messages of other kinds are read and dropped.
    if (message.kind == Kind::kClosed) return status;
  }
}

// Writes the partial file through `cat` on a channel of its own. The answer is the write's
// status; the channel stays with the caller until the whole operation ends.
using ByteSource = std::function<Status(SshChannel&)>;
Result<std::optional<std::uint32_t>> write_partial(TabletSession& session, std::string_view partial,
                                                   const ByteSource& source,
                                                   std::unique_ptr<SshChannel>& held) {
  VD_TRY(held, open_command_channel(session));
  SshChannel& channel = *held;
  VD_CHECK(channel_exec(channel, upload_write_command(partial)));
  Status sent = source(channel);
  // `cat` runs until its input ends, so without this end-of-file the wait for its status would not
  // finish.
  if (sent.ok()) sent = channel.send_eof();
  if (!sent.ok()) {
    // A `cat` that failed on the tablet closes the channel under the writer; its status says why
    // better than the refused write does. After a local failure the close ends the `cat`.
    channel.request_close();
    auto status = collect_status(channel);
    // A non-zero status is answered as a result, not an error, and the callers turn it into their
    // "failed with status" message. If the status is zero, missing or unreadable, the local error
    // is returned instead.
    if (status.ok() && *status && **status != 0) return *status;
    return std::move(sent).error();
  }
  return collect_status(channel);
}

// Digest on the tablet, then either removal of the partial file or its installation.
Status prove_and_install(TabletSession& session, std::string_view destination,
                         std::string_view partial, std::uint32_t mode,
                         std::string_view expected_sha256) {
  VD_TRY(auto digest_output, session.run_command(remote_digest_command(partial)));
  VD_TRY(std::string digest, checked_stdout(digest_output));
  // The texts are compared exactly, so `expected_sha256` has to be lowercase hex as sha256sum
  // prints it.
  if (digest != expected_sha256) {
    VD_TRY(auto removed, session.run_command(discard_partial_command(partial)));
    (void)removed;  // its exit status is not looked at
    return Error(std::string(destination) + " arrived corrupted (digest mismatch)");
  }
  VD_TRY(auto installed, session.run_command(install_partial_command(mode, partial, destination)));
  VD_TRY(std::string ignored, checked_stdout(installed));
  (void)ignored;
  return ok_status();
}

}  // namespace

// The partial file lies in the destination's own folder, so that the final `mv` is normally a
// plain rename. Two uploads to one destination share this name and must not overlap.
std::string partial_path(std::string_view destination) {
  return std::string(destination) + ".partial";
}

// Takes three bits at a time from the low end and puts each digit in front: 493 gives 5, 5, 7 and
// so "755". Zero is answered separately because the loop would leave the text empty.
std::string octal_mode(std::uint32_t mode) {
  if (mode == 0) return "0";
  std::string digits;
  for (; mode != 0; mode >>= 3) digits.insert(digits.begin(), static_cast<char>('0' + (mode & 7)));
  return digits;
}

// Cuts off the last path component: "/a/b/c.img" gives "/a/b", and "a/b/" gives "a" because
// trailing separators go first. "c.img" and "/" have no parent to name and are errors.
Result<std::string> upload_parent_folder(std::string_view destination) {
  std::string_view text = destination;
  while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
  std::size_t last = std::string_view::npos;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (is_separator(text[i])) {
      last = i;
      break;
    }
  }
  if (text.empty() || last == std::string_view::npos) {
    return Error("destination has no directory");
  }
  std::string_view parent = text.substr(0, last);
  while (!parent.empty() && is_separator(parent.back())) parent.remove_suffix(1);
  // For "/c.img" nothing is left before the separator, which means the root folder.
  std::string folder = parent.empty() ? std::string("/") : std::string(parent);
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  return folder;
}

std::string upload_write_command(std::string_view partial) {
  return "cat > " + shell_quote(partial);
}

// A pipeline reports the status of its last command, so unless the shell sets pipefail, a failing
// sha256sum shows as empty output and not as a failed status. In prove_and_install that counts as
// a mismatch.
std::string remote_digest_command(std::string_view path) {
  return "sha256sum " + shell_quote(path) + " | cut -d' ' -f1";
}

std::string discard_partial_command(std::string_view partial) {
  return "rm -f " + shell_quote(partial);
}

// The mode is set before the rename, so the file never appears under its final name with the wrong
// one. `&&` keeps a failed chmod from installing anything.
std::string install_partial_command(std::uint32_t mode, std::string_view partial,
                                    std::string_view destination) {
  return "chmod " + octal_mode(mode) + " " + shell_quote(partial) + " && mv " +
         shell_quote(partial) + " " + shell_quote(destination);
}

std::string make_folder_command(std::string_view folder) {
  return "mkdir -p " + shell_quote(folder);
}

// `test -f` is false for a folder as well as for a missing path, and both print "absent". If
// sha256sum fails on an existing file, `cut` still succeeds and the output is empty, not "absent".
std::string probe_digest_command(std::string_view path) {
  return "test -f " + shell_quote(path) + " && sha256sum " + shell_quote(path) +
         " | cut -d' ' -f1 || echo absent";
}

// `piece_bytes` must be above zero, since an empty read counts as the end of the file. `total` is
// only passed on to `progress` and does not limit what is sent. With full pieces of 4, a 10-byte
// file reports 4, 8 and 10; an empty file reports nothing.
Status send_file_in_pieces(platform::FileHandle& file, std::uint64_t total,
                           const std::function<Status(std::string_view)>& send,
                           const ByteProgress& progress, std::size_t piece_bytes) {
  std::vector<char> buffer(piece_bytes, '\0');
  std::uint64_t sent = 0;
  while (true) {
    VD_TRY(std::size_t n, file.read_some(buffer.data(), buffer.size()));
    if (n == 0) return ok_status();
    VD_CHECK(send(std::string_view(buffer.data(), n)));
    sent += n;
    if (progress) progress(sent, total);
  }
}

// Unlike upload_to_tablet this creates no folder, so the destination's folder must already exist
// or the `cat` fails.
Status upload_bytes_verified(TabletSession& session, std::string_view destination,
                             std::string_view bytes, std::uint32_t mode) {
  const std::string expected = sha256_hex(bytes);
  const std::string partial = partial_path(destination);
  // Declared here so that the write channel stays open until the function returns, through the
  // digest and installation too.
  std::unique_ptr<SshChannel> held;
  VD_TRY(auto status,
         write_partial(
             session, partial, [&](SshChannel& channel) { return channel.write(bytes); }, held));
  // A channel that closed without any status counts as a failed write, just like a non-zero one.
  if (!status || *status != 0) {
    return Error("writing " + std::string(destination) + " failed with status " +
                 status_text(status));
  }
  return prove_and_install(session, destination, partial, mode, expected);
}

// The expected digest comes from the caller and is not computed from the local file. A local file
// with other content is therefore sent in full and then refused as a mismatch.
Status upload_to_tablet(TabletSession& session, const std::filesystem::path& local_path,
                        std::string_view destination, std::uint32_t mode,
                        std::string_view expected_sha256, const ByteProgress& progress) {
  VD_TRY(std::string folder, upload_parent_folder(destination));
  VD_TRY(auto made, session.run_command(make_folder_command(folder)));
  VD_TRY(std::string ignored, checked_stdout(made));
  (void)ignored;

  VD_TRY(platform::FileHandle file, platform::open_regular_local_file(local_path));
  struct stat info {};
  // The size is asked of the open handle, so it belongs to the file being sent even if the path is
  // replaced meanwhile.
  if (::fstat(file.fd(), &info) != 0) return Error::from_errno(errno);
  const std::uint64_t total = static_cast<std::uint64_t>(info.st_size);

  const std::string partial = partial_path(destination);
  std::unique_ptr<SshChannel> held;
  VD_TRY(auto status, write_partial(
                          session, partial,
                          [&](SshChannel& channel) {
                            return send_file_in_pieces(
                                file, total,
                                [&](std::string_view piece) { return channel.write(piece); },
                                progress);
                          },
                          held));
  if (!status || *status != 0) {
    return Error("upload of " + std::string(destination) + " failed with status " +
                 status_text(status));
  }
  return prove_and_install(session, destination, partial, mode, expected_sha256);
}

Result<std::optional<std::string>> remote_file_sha256(TabletSession& session,
                                                      std::string_view path) {
  VD_TRY(auto output, session.run_command(probe_digest_command(path)));
  VD_TRY(std::string text, checked_stdout(output));
  // An absent file is a normal answer, given as an empty optional. Text that is neither this word
  // nor a lowercase digest becomes an error, so a failed hash is not taken for a missing file.
  if (text == "absent") return std::optional<std::string>();
  if (core::is_lower_hex_sha256(text)) return std::optional<std::string>(std::move(text));
  return Error("the tablet returned an invalid sha256 for " + std::string(path));
}

}  // namespace vd::runtime
