/*
 * Checks the two operations on a partly downloaded file against a real temporary folder:
 * inspecting it, which gives a size or nothing, and opening it to resume or start over. Both
 * accept only a regular file or a missing one, and refuse folders, links and FIFOs with the same
 * text. A path that cannot be inspected is reported as a separate kind of failure.
 */
#include "execution/download_files.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "test_support.hpp"

namespace vd::runtime {
namespace {

namespace fs = std::filesystem;
using vd::testing::read_file;
using vd::testing::TempDir;
using vd::testing::write_file;

std::string text_of(const fs::path& path) { return platform::path_text(path); }

TEST(InspectDownloadFile, AbsentWhenTheFileOrItsFolderIsMissing) {
  TempDir dir;
  for (fs::path path :
       {dir / "artifact.partial", dir / "missing" / "deeper" / "artifact.partial"}) {
    // The result has two layers: an error means the inspection failed, while success with an empty
    // optional means there is no file. A missing parent folder counts as no file.
    auto state = inspect_download_file(path);
    ASSERT_TRUE(state.ok()) << state.error().joined();
    EXPECT_FALSE(state->has_value()) << path;
  }
}

TEST(InspectDownloadFile, PresentWithItsSize) {
  TempDir dir;
  write_file(dir / "a", "");
  write_file(dir / "b", std::string(70'000, 'x'));
  auto empty = inspect_download_file(dir / "a");
  ASSERT_TRUE(empty.ok());
  // An empty file gives size 0, which differs from the empty optional of an absent one.
  EXPECT_EQ(*empty, std::optional<std::uint64_t>(0));
  auto full = inspect_download_file(dir / "b");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, std::optional<std::uint64_t>(70'000));
}

TEST(InspectDownloadFile, RefusesAFolder) {
  TempDir dir;
  fs::create_directory(dir / "artifact.partial");
  auto state = inspect_download_file(dir / "artifact.partial");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().joined(),
            text_of(dir / "artifact.partial") + " is not a non-redirected regular file");
  // Opening must refuse with the very text that inspection gives, even when asked to start over,
  // so the folder is not replaced.
  auto opened = open_download_partial(dir / "artifact.partial", false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().joined(), state.error().joined());
}

TEST(OpenDownloadPartial, ResumeAppendsAndStartingOverEmpties) {
  TempDir dir;
  const fs::path path = dir / "artifact.partial";
  {
    // Each block ends the handle's life before the file is opened again or read back.
    auto file = open_download_partial(path, true);  // missing: created
    ASSERT_TRUE(file.ok()) << file.error().joined();
    ASSERT_TRUE(file->write_all("abc", 3).ok());
  }
  {
    auto file = open_download_partial(path, true);
    ASSERT_TRUE(file.ok()) << file.error().joined();
    ASSERT_TRUE(file->write_all("def", 3).ok());
  }
  EXPECT_EQ(read_file(path), "abcdef");
  {
    auto file = open_download_partial(path, false);
    ASSERT_TRUE(file.ok()) << file.error().joined();
    // The old content is gone as soon as the file is opened, before the first write.
    EXPECT_EQ(read_file(path), "");
    ASSERT_TRUE(file->write_all("g", 1).ok());
  }
  EXPECT_EQ(read_file(path), "g");
  auto fresh = open_download_partial(dir / "new.partial", false);
  ASSERT_TRUE(fresh.ok());
  // Starting over also creates a missing file, so it is now present with size 0.
  EXPECT_EQ(*inspect_download_file(dir / "new.partial"), std::optional<std::uint64_t>(0));
}

TEST(OpenDownloadPartial, AMissingFolderIsAnOpenFailure) {
  TempDir dir;
  const fs::path path = dir / "missing" / "artifact.partial";
  auto file = open_download_partial(path, true);
  ASSERT_FALSE(file.ok());
  // Only the outermost message is compared, since the system's own reason varies; the chain must
  // hold at least that reason beneath it.
  EXPECT_EQ(file.error().message(), "cannot open partial download " + text_of(path));
  EXPECT_GE(file.error().chain().size(), 2u);
  // The opening creates the file at most, never its parent folder.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Covers a link to an existing file and one to nothing. Following the first could change the
// target, and following the second could create a file at the place it names.
TEST(DownloadFiles, ALinkIsRefusedAndNotFollowed) {
  TempDir dir;
  write_file(dir / "target", "keep me");
  const fs::path partial = dir / "artifact.partial";
  const fs::path dangling = dir / "dangling.partial";
#ifdef _WIN32
  if (!CreateSymbolicLinkW(partial.c_str(), (dir / "target").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !CreateSymbolicLinkW(dangling.c_str(), (dir / "nowhere").c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "this system cannot create symbolic links (error " << GetLastError() << ")";
  // Wine reports links as created but cannot open them as themselves; real Windows can.
  HANDLE probe =
      CreateFileW(partial.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Without this probe, a system that cannot open links as themselves would fail the test for a
  // reason outside the code under test.
  if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this system cannot open a link as itself";
  CloseHandle(probe);
#else
  fs::create_symlink(dir / "target", partial);
  fs::create_symlink(dir / "nowhere", dangling);
#endif
  for (const fs::path& path : {partial, dangling}) {
    const std::string refusal = text_of(path) + " is not a non-redirected regular file";
    auto state = inspect_download_file(path);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error().joined(), refusal);
    // Both modes are tried because each could do its own harm: resuming would append to the
    // target, starting over would empty it.
    for (bool resume : {true, false}) {
      auto file = open_download_partial(path, resume);
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().joined(), refusal);
    }
  }
  // The refusals must also have had no effect: the target keeps its text and the dangling link's
  // target was not created.
  EXPECT_EQ(read_file(dir / "target"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

#ifndef _WIN32

TEST(DownloadFiles, AFifoIsRefused) {
  TempDir dir;
  const fs::path path = dir / "artifact.partial";
  // A FIFO has no size to resume from, and a plain open of one can block until the other end is
  // opened.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto state = inspect_download_file(path);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().joined(), text_of(path) + " is not a non-redirected regular file");
  EXPECT_FALSE(open_download_partial(path, true).ok());
}

TEST(DownloadFiles, AnUninspectablePathIsAnInspectionFailure) {
  TempDir dir;
  write_file(dir / "file", "x");
  // A regular file used as a folder: not the not-found kind.
  const fs::path path = dir / "file" / "artifact.partial";
  // The system answers "not a directory" here, which must not be taken for an absent file, or a
  // download would start on a path that cannot work.
  auto state = inspect_download_file(path);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message(), "cannot inspect " + text_of(path));
  auto file = open_download_partial(path, false);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "cannot inspect " + text_of(path));
}
#endif

}  // namespace
}  // namespace vd::runtime
