/*
 * Tests the payload archive reader from its small parsers up to a whole pass over an archive.
 * Octal fields, text fields and symlink targets are checked on their own first. The later tests
 * build tar bytes in memory and let PieceSource hand them out in chosen pieces, while EchoDigest
 * returns the content where a hash would stand. The file manifest therefore shows exactly which
 * bytes the reader passed on, and a wrong split or a lost byte appears as plain text.
 */
#include "execution/payload_archive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "execution/tar_writer.hpp"

namespace vd::core {
namespace {

using testing::tar_end;
using testing::tar_member;
using testing::TarMember;

// Serves an archive in pieces of at most `piece` bytes, then an optional read failure.
class PieceSource final : public ArchiveByteSource {
 public:
  // By default no failure offset is reached. With one given, the bytes before it are still served
  // and the read after them fails.
  PieceSource(std::string bytes, std::size_t piece, std::size_t fail_at = std::string::npos)
      : bytes_(std::move(bytes)), piece_(piece), fail_at_(fail_at) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    if (at_ >= fail_at_) return Error("disk unreadable");
    // The smallest limit wins, so a read stops exactly at the failure offset. At the end of the
    // archive the result is 0, which tells the reader that there is no more.
    std::size_t n = std::min({size, piece_, bytes_.size() - at_, fail_at_ - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    // Records what the reader asked for, not what it got, so that a test can bound the buffer it
    // uses.
    largest_read_ = std::max(largest_read_, size);
    return n;
  }
  std::size_t largest_read() const { return largest_read_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
  std::size_t largest_read_ = 0;
};

// A stand-in digest whose "hex" is the content itself, so a test sees exactly the bytes fed.
class EchoDigest final : public MemberDigest {
 public:
  // One digest serves all files of a pass, so the content of the previous file has to go first.
  void begin() override { content_.clear(); }
  void update(const char* data, std::size_t size) override {
    EXPECT_LE(size, kPayloadHashPiece);
    content_.append(data, size);
  }
  std::string finish_hex() override { return content_; }

 private:
  std::string content_;
};

TEST(ParseTarOctal, ReadsFieldsAsTheHeaderWritesThem) {
  struct Case {
    std::string field;
    std::uint64_t value;
  };
  // The lengths are given because the fields contain NUL bytes, where a plain literal would end.
  // Blank or all-NUL fields read as 0, and what follows the first NUL is ignored, so 12, NUL, 99
  // gives octal 12, which is ten.
  const Case cases[] = {
      {std::string("0000644\0", 8), 0644},
      {std::string("  755 \0\0", 8), 0755},
      {std::string("00000001750\0", 12), 01750},
      {std::string(8, '\0'), 0},
      {std::string(8, ' '), 0},
      {"77777777777", 077777777777ull},
      {std::string("12\0"
                   "99",
                   5),
       012},
  };
  for (const Case& c : cases) {
    auto value = parse_tar_octal(c.field);
    ASSERT_TRUE(value.ok()) << c.field << ": " << value.error().joined();
    EXPECT_EQ(*value, c.value) << c.field;
  }
}

TEST(ParseTarOctal, RefusesWhatIsNotOctal) {
  // The message quotes the field without its padding.
  auto digit = parse_tar_octal(std::string(" 0649 \0", 7));
  ASSERT_FALSE(digit.ok());
  EXPECT_EQ(digit.error().joined(), "the host payload archive has a non-octal field: 0649");

  auto sign = parse_tar_octal("-1");
  ASSERT_FALSE(sign.ok());
  EXPECT_EQ(sign.error().message(), "the host payload archive has a non-octal field: -1");

  // GNU's base-256 form starts with 0x80, which is not UTF-8.
  auto binary = parse_tar_octal(std::string("\x80\0\0\0\0\0\x01\x02", 8));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().chain(),
            (std::vector<std::string>{"the host payload archive has a non-ASCII octal field",
                                      "invalid UTF-8 sequence at byte 0"}));
}

TEST(ReadTarTextField, StopsAtTheFirstNulAndRequiresUtf8) {
  auto name = read_tar_text_field(std::string("usr/bin\0junk", 12));
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "usr/bin");
  auto full = read_tar_text_field("abcd");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, "abcd");
  // The text before the NUL ends in 0xE9, the start of a sequence that never continues.
  auto bad = read_tar_text_field(std::string("caf\xe9\0", 5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "the host payload archive contains non-UTF-8 header text");
}

TEST(CheckPayloadSymlink, CountsDepthFromTheLinksFolder) {
  struct Case {
    std::string path, target, error;
  };
  // Depth starts at the number of folders above the link. For usr/bin/x that is 2, so two steps up
  // reach the root and a third escapes. Empty and single-dot parts do not count. From a/b,
  // x/../../../a goes 1, 2, 1, 0 and then below the root, while x/../../a stops at 0 and is
  // accepted.
  const Case cases[] = {
      {"usr/bin/x", "../../etc", ""},
      {"usr/bin/x", "../../../etc",
       "the host payload archive contains an escaping symlink "
       "usr/bin/x -> ../../../etc"},
      {"lib", "usr/lib", ""},
      {"lib", "../lib", "the host payload archive contains an escaping symlink lib -> ../lib"},
      {"a/b", "./.././/x", ""},
      // Climbing above the root even once fails, although the walk comes back down afterwards.
      {"a/b", "x/../../../a",
       "the host payload archive contains an escaping symlink "
       "a/b -> x/../../../a"},
      {"a/b", "x/../../a", ""},
      {"lib", "", "the host payload archive contains an unsafe symlink lib -> "},
      {"lib", "/usr/lib", "the host payload archive contains an unsafe symlink lib -> /usr/lib"},
      {"lib", "weird name with spaces", ""},
  };
  for (const Case& c : cases) {
    auto status = check_payload_symlink(c.path, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << c.path << " -> " << c.target << ": " << status.error().joined();
    } else {
      ASSERT_FALSE(status.ok()) << c.path << " -> " << c.target;
      EXPECT_EQ(status.error().joined(), c.error);
    }
  }
  auto nul = check_payload_symlink("lib", std::string("usr\0lib", 7));
  ASSERT_FALSE(nul.ok());
  EXPECT_TRUE(
      nul.error().message().starts_with("the host payload archive contains an unsafe "
                                        "symlink lib -> "));
}

std::string sample_archive(const std::string& big) {
  return tar_member({.name = "./", .type = '5', .mode = 0755}) +
         tar_member({.name = "./usr/", .type = '5', .mode = 0755}) +
         tar_member({.name = "./usr/big", .data = big}) +
         tar_member({.name = "./usr/small", .mode = 0755, .data = "hi"}) + tar_end();
}

TEST(ReadPayloadArchive, StreamsContentExactlyWhateverTheSourcesPieces) {
  // The odd 777 bytes make the last piece a short one, and the running alphabet makes a dropped or
  // doubled stretch visible.
  std::string big(3 * kPayloadHashPiece + 777, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Single bytes and 511, one short of a tar block, make headers arrive in fragments; the largest
  // piece is 4 MiB.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{511}, std::size_t{8192}, std::size_t{1} << 22}) {
    PieceSource source(sample_archive(big), piece);
    EchoDigest digest;
    auto manifests = read_payload_archive(source, digest);
    ASSERT_TRUE(manifests.ok()) << manifests.error().joined();
    EXPECT_EQ(manifests->file_manifest, big + "  usr/big\nhi  usr/small\n") << piece;
    // Lines are sorted as text with the mode first, not in archive order, so usr/big comes before
    // the folders. The leading ./ and the closing slash are gone, and the root is a single dot.
    EXPECT_EQ(manifests->permission_manifest,
              "644 f usr/big\n755 d .\n755 d usr\n755 f usr/small\n");
    EXPECT_LE(source.largest_read(), kPayloadHashPiece);
  }
}

TEST(ReadPayloadArchive, ASourceReadFailureEndsThePassWithItsError) {
  std::string archive = sample_archive(std::string(5000, 'x'));
  struct Case {
    std::size_t fail_at;
    std::vector<std::string> chain;
  };
  // Offset 100 lies inside the first header, so the error gains a line saying so. The second
  // offset is past three 512-byte headers and 1000 bytes into the content of usr/big, where the
  // source's error is passed on as it is.
  const Case cases[] = {
      {100, {"the host payload archive ended mid-header", "disk unreadable"}},
      {3 * 512 + 1000, {"disk unreadable"}},
  };
  for (const Case& c : cases) {
    PieceSource source(archive, 4096, c.fail_at);
    EchoDigest digest;
    auto manifests = read_payload_archive(source, digest);
    ASSERT_FALSE(manifests.ok());
    EXPECT_EQ(manifests.error().chain(), c.chain);
  }
}

TEST(ReadPayloadArchive, BytesAfterTheEndBlockAreIgnored) {
  // A single zero block is enough to end the archive. What follows is neither a valid header nor a
  // whole number of blocks, so reading on would fail.
  std::string archive = tar_member({.name = "f", .data = "x"}) + std::string(512, '\0') +
                        "garbage that is not a header" + std::string(1000, '\x7f');
  PieceSource source(archive, 512);
  EchoDigest digest;
  auto manifests = read_payload_archive(source, digest);
  ASSERT_TRUE(manifests.ok()) << manifests.error().joined();
  EXPECT_EQ(manifests->file_manifest, "x  f\n");
  EXPECT_EQ(manifests->permission_manifest, "644 f f\n");
}

}  // namespace
}  // namespace vd::core
