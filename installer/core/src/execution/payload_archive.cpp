/*
 * Walks a tar stream once, header by header, and either refuses it at the first unacceptable
 * member or returns sorted lists of file digests and permissions. read_payload_archive drives the
 * pass: BufferedArchive supplies bytes strictly forward, the small parsers decode header fields,
 * and MemberDigest hashes file content as it goes by. The sets of seen paths and links carry state
 * between members, so a member is judged against those before it. After each header the loop must
 * consume exactly the member's data and padding, or the next read would not begin on a header.
 */
#include "execution/payload_archive.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace vd::core {

namespace {

constexpr const char* kEndedMidHeader = "the host payload archive ended mid-header";
// A member's data or a long name cut short by the end of the archive: the read fails, and this is
// its text (the stream itself reports no error at its end).
constexpr const char* kEndedMidMember = "the host payload archive ended mid-member";

// Header layout: offset and width of each field read.
constexpr std::size_t kNameAt = 0, kNameWidth = 100;
// Mode, uid and gid are all eight bytes wide, so kIdWidth serves the three of them.
constexpr std::size_t kModeAt = 100, kUidAt = 108, kGidAt = 116, kIdWidth = 8;
constexpr std::size_t kSizeAt = 124, kSizeWidth = 12;
// The fields from here to the magic are adjacent: the checksum ends at 156 where the type byte
// sits, and the link name fills 157 to 256.
constexpr std::size_t kChecksumAt = 148, kChecksumWidth = 8;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kLinkAt = 157, kLinkWidth = 100;
constexpr std::size_t kMagicAt = 257;
constexpr std::size_t kPrefixAt = 345, kPrefixWidth = 155;
// GNU's magic and version; its headers keep access and change times where ustar keeps the prefix.
constexpr std::string_view kGnuMagic{"ustar  \0", 8};

// Length of the longest valid UTF-8 start of `text`, for the decoding error's text.
std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t valid = 0;
  // Does not stop at the first invalid prefix, because a multi-byte character stays invalid until
  // its last byte is included. The repeated scans cost little on a header field of at most 12
  // bytes.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (json::is_valid_utf8(text.substr(0, i))) valid = i;
  }
  return valid;
}

// `mode` in octal, padded with zeros to `width` digits.
std::string octal_text(std::uint64_t mode, int width) {
  // 64 bits need at most 22 octal digits, so 32 bytes hold the value and its NUL. Mode 0644 gives
  // "0644" at width 4 and "644" at width 1.
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", width, static_cast<unsigned long long>(mode));
  return text;
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// The archive read through one fixed buffer; large reads bypass it once it is drained.
class BufferedArchive {
 public:
  // Keeps only a reference to the source, which must outlive this object.
  explicit BufferedArchive(ArchiveByteSource& source)
      : source_(source), buffer_(kPayloadReadBuffer) {}

  // Up to `size` bytes: buffered ones first; 0 only at the end of the archive.
  Result<std::size_t> read_some(char* out, std::size_t size) {
    if (size == 0) return std::size_t{0};
    if (begin_ == end_) {
      // Bypassing is allowed only while the buffer is empty; otherwise the buffered bytes would be
      // overtaken and the stream would come out of order.
      if (size >= buffer_.size()) return source_.read_some(out, size);
      VD_TRY(std::size_t n, source_.read_some(buffer_.data(), buffer_.size()));
      begin_ = 0;
      end_ = n;
      if (n == 0) return std::size_t{0};
    }
    // May return less than asked: with 100 bytes buffered and 512 wanted it gives 100, and
    // read_exact loops for the rest.
    std::size_t n = std::min(size, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, out);
    begin_ += n;
    return n;
  }

  // True when all `size` bytes were read, false when the archive ended first.
  Result<bool> read_exact(char* out, std::size_t size) {
    while (size > 0) {
      VD_TRY(std::size_t n, read_some(out, size));
      if (n == 0) return false;
      out += n;
      size -= n;
    }
    return true;
  }

  // The source can only be read forward, so skipping means reading into a scratch block and
  // dropping the bytes. An archive that ends inside the skipped range is an error.
  Status skip(std::uint64_t size) {
    char scratch[kTarBlock];
    while (size > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof scratch));
      VD_TRY(bool filled, read_exact(scratch, want));
      if (!filled) return Error(kEndedMidMember);
      size -= want;
    }
    return {};
  }

 private:
  ArchiveByteSource& source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Rounds up to whole tar blocks: 700 becomes 1024, 512 stays 512 and 0 stays 0. Sizes come from a
// 12-digit octal field, so the addition cannot overflow.
std::uint64_t padded_size(std::uint64_t size) {
  return (size + kTarBlock - 1) / kTarBlock * kTarBlock;
}

// Besides shell-special characters this keeps out blanks and newlines, so a path can neither split
// a manifest line nor forge another one. The ranges are plain ASCII and do not depend on the
// locale.
bool path_character_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '/';
}

// The member path the tablet's tar writes, or nothing when the name could escape or mislead.
std::optional<std::string> normalise_member_name(std::string_view name) {
  // Only one leading "./" is dropped, so "./usr/bin/" becomes "usr/bin" while "././usr" is refused
  // for its remaining "." component.
  if (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), path_character_allowed)) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view component = name.substr(start, slash - start);
    // An empty component means a doubled slash, as in "a//b". Refusing it gives each accepted path
    // one spelling, which the duplicate and ancestor checks rely on when they compare strings.
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(name);
}

// Sorts the caller's vector in place, by byte value. Because file lines begin with the digest,
// they end up ordered by digest rather than by path.
std::string join_lines(std::vector<std::string>& lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

Result<std::uint64_t> parse_tar_octal(std::string_view field) {
  // Without a NUL, find returns npos and substr keeps the whole field, which covers fields filled
  // to their full width.
  std::string_view bytes = field.substr(0, field.find('\0'));
  if (!json::is_valid_utf8(bytes)) {
    return Error("invalid UTF-8 sequence at byte " + decimal(valid_utf8_prefix(bytes)))
        .context("the host payload archive has a non-ASCII octal field");
  }
  std::string_view trimmed = trim_white_space(bytes);
  std::uint64_t value = 0;
  for (char c : trimmed) {
    if (c < '0' || c > '7') {
      return Error("the host payload archive has a non-octal field: " + std::string(trimmed));
    }
    // Header fields are at most 12 bytes wide, so the value stays below 2^36.
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

Result<std::string> read_tar_text_field(std::string_view field) {
  std::string_view text = field.substr(0, field.find('\0'));
  if (!json::is_valid_utf8(text)) {
    return Error("the host payload archive contains non-UTF-8 header text");
  }
  return std::string(text);
}

Status check_payload_symlink(std::string_view path, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return Error("the host payload archive contains an unsafe symlink " + std::string(path) +
                 " -> " + std::string(target));
  }
  // Visits the pieces between slashes, empty ones included, and stops with false as soon as a
  // visit refuses.
  auto for_each_component = [](std::string_view text, auto&& visit) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      if (!visit(text.substr(start, slash - start))) return false;
      start = slash + 1;
    }
    return true;
  };
  // Counts the folders between the archive root and the link. The link's own name is left out
  // because a relative target resolves from the folder holding it.
  std::size_t depth = 0;
  std::size_t last_slash = path.rfind('/');
  if (last_slash != std::string_view::npos) {
    for_each_component(path.substr(0, last_slash), [&](std::string_view component) {
      if (!component.empty()) ++depth;
      return true;
    });
  }
  bool stays_inside = for_each_component(target, [&](std::string_view component) {
    if (component.empty() || component == ".") return true;
    if (component == "..") {
      // Tested at each ".." rather than at the end, so a target may not leave the root and come
      // back, and the unsigned depth never wraps. For "usr/lib/x", depth starts at 2: "../../etc"
      // goes 1, 0, 1 and passes, while "../../../etc" fails at the third "..".
      if (depth == 0) return false;
      --depth;
      return true;
    }
    ++depth;
    return true;
  });
  if (!stays_inside) {
    return Error("the host payload archive contains an escaping symlink " + std::string(path) +
                 " -> " + std::string(target));
  }
  return {};
}

Result<PayloadManifests> read_payload_archive(ArchiveByteSource& source, MemberDigest& digest) {
  BufferedArchive archive(source);
  std::set<std::string> seen_paths;
  std::set<std::string> link_paths;
  std::vector<std::string> file_lines;
  std::vector<std::string> permission_lines;
  std::optional<std::string> pending_long_name;
  // Grows with the largest file met, up to one hashing piece, so small archives stay small.
  std::vector<char> piece;
  char block[kTarBlock];

  for (;;) {
    auto filled = archive.read_exact(block, kTarBlock);
    if (!filled.ok()) return std::move(filled).error().context(kEndedMidHeader);
    // End of input is an error even on a block boundary: only an all-zero block finishes the
    // archive, so a stream truncated between members is not taken for a complete one.
    if (!*filled) return Error(kEndedMidHeader);
    std::string_view header(block, kTarBlock);

    // The first zero block ends the pass, and nothing after it is read. This test must precede the
    // checksum, since a zero block stores 0 but would compute 256 from the eight assumed spaces.
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
      if (file_lines.empty()) return Error("the host payload archive contains no files");
      return PayloadManifests{join_lines(file_lines), join_lines(permission_lines)};
    }

    VD_TRY(std::uint64_t stored_sum, parse_tar_octal(header.substr(kChecksumAt, kChecksumWidth)));
    std::uint64_t computed_sum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
      bool in_checksum = i >= kChecksumAt && i < kChecksumAt + kChecksumWidth;
      // The tar format sums the header as if the checksum field held spaces. The cast matters
      // where char is signed, as bytes above 127 would otherwise be added as negative numbers.
      computed_sum += in_checksum ? 32u : static_cast<unsigned char>(header[i]);
    }
    if (stored_sum != computed_sum) {
      return Error("the host payload archive has an invalid header checksum (" +
                   decimal(stored_sum) + " != " + decimal(computed_sum) + ")");
    }
    // In a GNU header these bytes are times, not a prefix: the tablet's tar would take the path
    // without them, so no path checked here could be trusted to be the one written.
    if (header.substr(kMagicAt, kGnuMagic.size()) == kGnuMagic && header[kPrefixAt] != '\0') {
      return Error("the host payload archive has a GNU header with a non-empty prefix field");
    }

    VD_TRY(std::uint64_t size, parse_tar_octal(header.substr(kSizeAt, kSizeWidth)));
    char type = header[kTypeAt];

    if (type == 'L') {
      // The limit is applied before the allocation below, so a header cannot demand an arbitrary
      // amount of memory.
      if (size < 1 || size > kMaxPayloadLongName) {
        return Error("the host payload archive has an invalid GNU long-name record");
      }
      // Reads the padding together with the name, which leaves the stream at the next header.
      std::string data(static_cast<std::size_t>(padded_size(size)), '\0');
      VD_TRY(bool complete, archive.read_exact(data.data(), data.size()));
      if (!complete) return Error(kEndedMidMember);
      data.resize(static_cast<std::size_t>(size));
      while (!data.empty() && data.back() == '\0') data.pop_back();
      if (!json::is_valid_utf8(data)) {
        return Error("the host payload archive has a non-UTF-8 long name");
      }
      pending_long_name = std::move(data);
      // The name belongs to the member whose header follows, so the loop goes round without
      // recording anything.
      continue;
    }

    std::string name;
    if (pending_long_name) {
      // A long name replaces both the short name and the prefix of this header. The reset confines
      // it to one member.
      name = std::move(*pending_long_name);
      pending_long_name.reset();
    } else {
      VD_TRY(std::string short_name, read_tar_text_field(header.substr(kNameAt, kNameWidth)));
      VD_TRY(std::string prefix, read_tar_text_field(header.substr(kPrefixAt, kPrefixWidth)));
      name = prefix.empty() ? std::move(short_name) : prefix + "/" + short_name;
    }

    VD_TRY(std::uint64_t mode, parse_tar_octal(header.substr(kModeAt, kIdWidth)));
    VD_TRY(std::uint64_t uid, parse_tar_octal(header.substr(kUidAt, kIdWidth)));
    VD_TRY(std::uint64_t gid, parse_tar_octal(header.substr(kGidAt, kIdWidth)));
    if (uid != 0 || gid != 0) {
      return Error("the host payload has non-root ownership at " + name);
    }

    bool is_file = type == '0' || type == '\0';
    bool is_folder = type == '5';
    bool is_link = type == '2';
    // Exact comparison also rejects set-user-ID, set-group-ID and sticky bits: 04755 is not 0755.
    // Links are exempt because their own mode does not govern access on Linux.
    bool mode_allowed =
        is_folder ? mode == 0755 : (mode == 0444 || mode == 0555 || mode == 0644 || mode == 0755);
    if ((is_file || is_folder) && !mode_allowed) {
      return Error("the host payload has unsafe deployment permissions " + octal_text(mode, 4) +
                   " at " + name);
    }

    // The root entry is handled first because normalise_member_name would refuse "." and "./".
    if (is_folder && size == 0 && (name == "." || name == "./")) {
      if (!seen_paths.insert(".").second) {
        return Error("the host payload archive repeats its root directory");
      }
      permission_lines.push_back("755 d .");
      continue;
    }

    if (name.ends_with('/') && !is_folder) {
      return Error("the host payload archive has a non-directory name ending in '/'");
    }
    std::optional<std::string> normalised = normalise_member_name(name);
    if (!normalised) return Error("the host payload archive contains an unsafe path: " + name);
    const std::string& path = *normalised;

    if (!seen_paths.insert(path).second) {
      return Error("the host payload archive repeats member " + path);
    }
    // Looks at each parent, nearest first: for "a/b/c" that is "a/b", then "a". Unpacking below an
    // earlier link would write wherever the link points.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      std::string ancestor = path.substr(0, slash);
      if (link_paths.count(ancestor)) {
        return Error("the host payload archive writes through prior symlink " + ancestor);
      }
    }

    if (is_file) {
      permission_lines.push_back(octal_text(mode, 1) + " f " + path);
      // The buffer only grows. An empty file leaves it as it is and skips the loop, yet still gets
      // a digest, that of no content.
      if (piece.size() < size) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPayloadHashPiece)));
      }
      digest.begin();
      for (std::uint64_t left = size; left > 0;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        VD_TRY(std::size_t n, archive.read_some(piece.data(), want));
        if (n == 0) return Error(kEndedMidMember);
        digest.update(piece.data(), n);
        left -= n;
      }
      // A 700-byte file leaves 324 bytes of padding to pass over before the next header.
      VD_CHECK(archive.skip(padded_size(size) - size));
      file_lines.push_back(digest.finish_hex() + "  " + path);
    } else if (is_folder) {
      if (size != 0) return Error("the host payload archive has a directory with file data");
      permission_lines.push_back("755 d " + path);
    } else if (is_link) {
      if (size != 0) return Error("the host payload archive has a symlink with file data");
      std::string below = path + "/";
      // Finds the first seen path at or after "lib/" for a link named "lib". Searching with the
      // slash passes over siblings such as "lib-x", which sorts before "lib/", so one lookup tells
      // whether anything lies below.
      auto next = seen_paths.lower_bound(below);
      if (next != seen_paths.end() && next->starts_with(below)) {
        return Error("the host payload archive replaces a prior directory with symlink " + path);
      }
      VD_TRY(std::string target, read_tar_text_field(header.substr(kLinkAt, kLinkWidth)));
      VD_CHECK(check_payload_symlink(path, target));
      // Recorded only once the target has been accepted; later members are tested against it as an
      // ancestor.
      link_paths.insert(path);
    } else {
      // Hard links, devices and extended-header records all end here; a hard link, type '1', is
      // reported as 0x31.
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(type));
      return Error("the host payload archive contains unsupported entry type 0x" +
                   std::string(hex) + " at " + path);
    }
  }
}

}  // namespace vd::core
