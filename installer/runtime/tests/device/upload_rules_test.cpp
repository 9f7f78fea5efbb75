/*
 * Checks how an upload is put together: the shell commands for the tablet, the parent folder of a
 * destination, and the local file's way through the sender in pieces. The commands work on a
 * partial name that is given its mode and then moved to the final name. The sender is driven with
 * callbacks that collect the pieces and progress in a Sent, so no connection is needed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "device/uploads.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

TEST(UploadRules, ModeIsWrittenInOctalWithoutPrefixOrLeadingZeros) {
  // Decimal 384 is 6 * 64, octal 600, and 292 is 4 * 64 + 4 * 8 + 4, octal 444. Mode 0 must still
  // give one digit, and 04755 keeps its set-user-ID digit.
  struct Case {
    std::uint32_t mode;
    const char* text;
  } cases[] = {{384, "600"}, {292, "444"}, {0, "0"}, {0755, "755"}, {07, "7"}, {04755, "4755"}};
  for (const Case& c : cases) EXPECT_EQ(octal_mode(c.mode), c.text) << c.mode;
}

TEST(UploadRules, CommandsQuoteEveryPathAsOneWord) {
  EXPECT_EQ(partial_path("/tmp/a"), "/tmp/a.partial");
  EXPECT_EQ(upload_write_command("/tmp/a.partial"), "cat > '/tmp/a.partial'");
  EXPECT_EQ(remote_digest_command("/tmp/a.partial"), "sha256sum '/tmp/a.partial' | cut -d' ' -f1");
  EXPECT_EQ(discard_partial_command("/tmp/a.partial"), "rm -f '/tmp/a.partial'");
  // The mode is set before the move, and && stops the move if that fails, so the final name does
  // not appear with the wrong mode.
  EXPECT_EQ(install_partial_command(384, "/tmp/a.partial", "/tmp/a"),
            "chmod 600 '/tmp/a.partial' && mv '/tmp/a.partial' '/tmp/a'");
  EXPECT_EQ(make_folder_command("/home/root/x"), "mkdir -p '/home/root/x'");
  // A missing file fails the test, which skips the pipeline and prints "absent" with exit status
  // 0, so absence is an answer and not a command failure.
  EXPECT_EQ(probe_digest_command("/tmp/a"),
            "test -f '/tmp/a' && sha256sum '/tmp/a' | cut -d' ' -f1 || echo absent");
  // A single quote cannot be escaped inside single quotes, so it becomes '\'': close the quotes,
  // add an escaped quote, open them again.
  EXPECT_EQ(install_partial_command(292, "/tmp/it's.partial", "/tmp/it's"),
            "chmod 444 '/tmp/it'\\''s.partial' && mv '/tmp/it'\\''s.partial' '/tmp/it'\\''s'");
}

TEST(UploadRules, ParentFolderOfADestination) {
  struct Case {
    const char* destination;
    const char* parent;  // nullptr: no directory
  } cases[] = {
      {"/home/root/x/y.img", "/home/root/x"},
      {"/tmp/a", "/tmp"},
      {"/a", "/"},
      {"/tmp/dir/", "/tmp"},
      {"/tmp//a", "/tmp"},
      {"\\tmp\\a", "/tmp"},
      {"/x\\y\\z", "/x/y"},
      {"/", nullptr},
      {"", nullptr},
      {"///", nullptr},
      {"name", nullptr},
  };
  // Backslashes count as slashes, and repeated or trailing slashes add no component: "/tmp/dir/"
  // names dir, whose parent is "/tmp". A destination with no component, or without any slash, has
  // no parent.
  for (const Case& c : cases) {
    auto parent = upload_parent_folder(c.destination);
    if (c.parent) {
      ASSERT_TRUE(parent.ok()) << c.destination;
      EXPECT_EQ(*parent, c.parent) << c.destination;
    } else {
      ASSERT_FALSE(parent.ok()) << c.destination;
      EXPECT_EQ(parent.error().joined(), "destination has no directory");
    }
  }
}

struct Sent {
  std::vector<std::size_t> pieces;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::string bytes;
};

// Writes the content to a real file, sends it, and returns what both callbacks saw.
Sent send_file(const std::string& content) {
  vd::testing::TempDir dir;
  auto path = dir.path() / "source";
  vd::testing::write_file(path, content);
  auto file = platform::open_regular_local_file(path);
  EXPECT_TRUE(file.ok());
  Sent sent;
  auto status = send_file_in_pieces(
      *file, content.size(),
      [&](std::string_view piece) {
        sent.pieces.push_back(piece.size());
        sent.bytes += piece;
        return ok_status();
      },
      [&](std::uint64_t done, std::uint64_t total) { sent.progress.emplace_back(done, total); });
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a Sent.
  EXPECT_TRUE(status.ok());
  return sent;
}

TEST(UploadRules, AFileGoesInPiecesOfAtMostHalfAMebibyteWithProgressAfterEach) {
  // Two full pieces and one byte: 2 * 524288 + 1 = 1048577, so the short last piece is covered
  // too.
  std::string content(1048577, '\0');
  // Neighbouring bytes differ, so a lost or repeated byte would show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  Sent sent = send_file(content);
  EXPECT_THAT(sent.pieces, ::testing::ElementsAre(524288u, 524288u, 1u));
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_THAT(sent.progress,
              ::testing::ElementsAre(P{524288, 1048577}, P{1048576, 1048577}, P{1048577, 1048577}));
  EXPECT_EQ(sent.bytes, content);
}

TEST(UploadRules, AnEmptyFileSendsNothingAndReportsNoProgress) {
  Sent sent = send_file("");
  EXPECT_TRUE(sent.pieces.empty());
  EXPECT_TRUE(sent.progress.empty());
}

TEST(UploadRules, AFailedSendStopsTheStream) {
  vd::testing::TempDir dir;
  auto path = dir.path() / "source";
  // With three pieces of data, the failure on the second leaves one that must not be sent.
  vd::testing::write_file(path, std::string(3 * kUploadPieceBytes, 'x'));
  auto file = platform::open_regular_local_file(path);
  ASSERT_TRUE(file.ok());
  int calls = 0;
  // The callback's error must come back unchanged. The null progress callback shows that progress
  // is optional.
  auto status = send_file_in_pieces(
      *file, 3 * kUploadPieceBytes,
      [&](std::string_view) { return ++calls == 2 ? Status(Error("link gone")) : ok_status(); },
      nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().joined(), "link gone");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vd::runtime
