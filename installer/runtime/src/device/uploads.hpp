#pragma once

// Files put on the tablet: written beside their destination as ".partial", proven with the
// tablet's own sha256sum, and only then given their mode and moved into place in one command.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "device/tablet_session.hpp"
#include "platform/files.hpp"

namespace vd::runtime {

// One piece of a streamed upload; the buffer is allocated once per upload.
inline constexpr std::size_t kUploadPieceBytes = 524288;

std::string partial_path(std::string_view destination);
// Permission bits in octal digits, without prefix or leading zeros (384 -> "600", 0 -> "0").
std::string octal_mode(std::uint32_t mode);
// The folder of a tablet destination ("/" and "\" both separate; "\" becomes "/"), or
// "destination has no directory".
Result<std::string> upload_parent_folder(std::string_view destination);

std::string upload_write_command(std::string_view partial);
std::string remote_digest_command(std::string_view path);
std::string discard_partial_command(std::string_view partial);
std::string install_partial_command(std::uint32_t mode, std::string_view partial,
                                    std::string_view destination);
std::string make_folder_command(std::string_view folder);
std::string probe_digest_command(std::string_view path);

// Reads the file into one reused buffer of `piece_bytes` and hands each non-empty read to `send`,
// then reports (bytes sent, total). Memory stays flat whatever the file's size.
Status send_file_in_pieces(platform::FileHandle& file, std::uint64_t total,
                           const std::function<Status(std::string_view)>& send,
                           const ByteProgress& progress,
                           std::size_t piece_bytes = kUploadPieceBytes);

// The session operations, also reachable through `TabletDevice`.
Status upload_bytes_verified(TabletSession& session, std::string_view destination,
                             std::string_view bytes, std::uint32_t mode);
Status upload_to_tablet(TabletSession& session, const std::filesystem::path& local_path,
                        std::string_view destination, std::uint32_t mode,
                        std::string_view expected_sha256, const ByteProgress& progress);
Result<std::optional<std::string>> remote_file_sha256(TabletSession& session,
                                                      std::string_view path);

}  // namespace vd::runtime
