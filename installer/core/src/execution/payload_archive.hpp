#pragma once

// The strict reading of the host payload tar archive: every member must be safe to unpack as root
// over the inactive root, and the one pass yields the file and permission manifests that the
// tablet's read-back compares the installed root against. Headers are read raw, field by field,
// because any tar library accepts more than the tablet may be given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vd::core {

struct PayloadManifests {
  // "<sha256 hex>  <path>" per regular file.
  std::string file_manifest;
  // "<mode> f|d <path>" per regular file and folder, and "755 d ." for a root entry.
  std::string permission_manifest;
};

// The archive's bytes, in order.
class ArchiveByteSource {
 public:
  virtual ~ArchiveByteSource() = default;
  // Reads up to `size` bytes into `buffer`; 0 only at the end of the archive.
  virtual Result<std::size_t> read_some(char* buffer, std::size_t size) = 0;
};

// The digest of one member's content at a time, fed in pieces.
class MemberDigest {
 public:
  virtual ~MemberDigest() = default;
  virtual void begin() = 0;
  virtual void update(const char* data, std::size_t size) = 0;
  // The lower-case hexadecimal digest of everything fed since `begin`.
  virtual std::string finish_hex() = 0;
};

inline constexpr std::size_t kTarBlock = 512;
// Archive bytes pass through a buffer this large; file contents are hashed in pieces of up to
// kPayloadHashPiece bytes, read straight from the source.
inline constexpr std::size_t kPayloadReadBuffer = 8192;
inline constexpr std::size_t kPayloadHashPiece = 262144;
inline constexpr std::uint64_t kMaxPayloadLongName = 1048576;

// An octal header field: bytes up to the first NUL, white space trimmed, empty meaning 0.
Result<std::uint64_t> parse_tar_octal(std::string_view field);

// A text header field up to its first NUL (or the whole field); it must be UTF-8.
Result<std::string> read_tar_text_field(std::string_view field);

// Refuses a link target that is empty, absolute or climbs above the archive's root from the link's
// folder. `path` is the link's normalised path.
Status check_payload_symlink(std::string_view path, std::string_view target);

// Reads the whole archive from `source` up to its end-of-archive block, refusing the first unsafe
// header, and answers both manifests, each sorted by line and newline-terminated.
Result<PayloadManifests> read_payload_archive(ArchiveByteSource& source, MemberDigest& digest);

}  // namespace vd::core
