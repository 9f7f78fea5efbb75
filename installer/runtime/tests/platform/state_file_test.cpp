// The bounded state-file read, on both systems.

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::platform {
namespace {

using vd::testing::TempDir;

TEST(ReadStateFile, ReadsBoundedRegularFilesAndRefusesTheRest) {
  TempDir dir;
  // The limit is inclusive: 64 bytes come back whole, while a 65th gets the file refused instead
  // of cut short.
  vd::testing::write_file(dir / "at-limit", std::string(64, 'x'));
  vd::testing::write_file(dir / "over-limit", std::string(65, 'x'));
  std::filesystem::create_directory(dir / "folder");
  auto at_limit = read_state_file(dir / "at-limit", 64);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().joined();
  EXPECT_EQ(*at_limit, std::string(64, 'x'));
  auto missing = read_state_file(dir / "missing", 64);
  ASSERT_FALSE(missing.ok());
  // Absence is an error as well, but the one that is_not_found() picks out; none of the refusals
  // below may match it.
  EXPECT_TRUE(is_not_found(missing.error()));
#ifdef _WIN32
  // Reading the null device would simply give no bytes, so a refusal has to come from the kind of
  // the entry, not from a failed read.
  const std::filesystem::path device = "NUL";
#else
  const std::filesystem::path device = "/dev/null";
#endif
  struct Case {
    std::filesystem::path path;
    std::string message;
  } refused[] = {
      {dir / "over-limit", " is larger than the 64 bytes a state file may hold"},
      {dir / "folder", " is a folder, not a regular file"},
      {device, " is a device, not a regular file"},
  };
  for (const Case& c : refused) {
    auto r = read_state_file(c.path, 64);
    ASSERT_FALSE(r.ok()) << path_text(c.path);
    EXPECT_EQ(r.error().joined(), path_text(c.path) + c.message);
    EXPECT_FALSE(is_not_found(r.error())) << path_text(c.path);
  }
}

}  // namespace
}  // namespace vd::platform
