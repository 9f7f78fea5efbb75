#include "catalog/catalog_trust.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using vd::testing::read_file;
using vd::testing::TempDir;

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string state_text(std::uint64_t n) {
  return "{\n  \"schema\": 1,\n  \"highest_sequence\": " + std::to_string(n) + "\n}\n";
}

TEST(CatalogTrust, NoFileGivesTheFloorAndTheFirstRecordWritesIt) {
  TempDir dir;
  const auto path = dir / "state" / "catalog-trust.json";
  auto floor = load_catalog_trust(path, 57);
  ASSERT_TRUE(floor.ok()) << floor.error().joined();
  EXPECT_EQ(*floor, 57u);
  ASSERT_TRUE(record_catalog_sequence(path, 57).ok());
  EXPECT_EQ(read_file(path), state_text(57));
  EXPECT_TRUE(std::filesystem::exists(dir / "state" / "catalog-trust.lock"));
}

TEST(CatalogTrust, NeverAcceptsALowerSequenceAgain) {
  TempDir dir;
  const auto path = dir / "catalog-trust.json";
  write(path, state_text(60));
  EXPECT_EQ(*load_catalog_trust(path, 57), 60u);
  EXPECT_EQ(*load_catalog_trust(path, 70), 70u);

  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(record_catalog_sequence(path, 60).ok());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the same value is not written again

  ASSERT_TRUE(record_catalog_sequence(path, 61).ok());
  EXPECT_EQ(read_file(path), state_text(61));
  auto older = record_catalog_sequence(path, 59);
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().joined(),
            "catalog trust advanced concurrently to sequence 61; reload the release list");
  EXPECT_EQ(read_file(path), state_text(61));
}

TEST(CatalogTrust, RefusesDamagedStateWithItsMessages) {
  TempDir dir;
  const auto path = dir / "catalog-trust.json";
  const std::string p = path.string();
  struct Case {
    const char* what;
    std::string content;
    std::string expected_start;
  } cases[] = {
      {"sequence 0", R"({"schema":1,"highest_sequence":0})",
       p + " has invalid trust-state metadata"},
      {"schema 2", R"({"schema":2,"highest_sequence":60})",
       p + " has invalid trust-state metadata"},
      {"a third field", R"({"schema":1,"highest_sequence":60,"x":1})",
       p + " is invalid: unknown field `x`, expected `schema` or `highest_sequence`"},
      {"text after the object", R"({"schema":1,"highest_sequence":60} x)",
       p + " is invalid: trailing characters"},
      {"an empty file", "", p + " is invalid: "},
      {"a wrong type", R"({"schema":1,"highest_sequence":"60"})",
       p + " is invalid: invalid type: string \"60\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(path, c.content);
    auto r = load_catalog_trust(path, 57);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().joined().rfind(c.expected_start, 0), 0u) << r.error().joined();
    auto rec = record_catalog_sequence(path, 100);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().joined().rfind(c.expected_start, 0), 0u);
    EXPECT_EQ(read_file(path), c.content);  // never silently reset
  }
  write(path, R"([1,60])");  // the array form
  EXPECT_EQ(*load_catalog_trust(path, 57), 60u);

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto folder = load_catalog_trust(path, 57);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "cannot read " + p);
}

TEST(CatalogTrust, RefusesZeroesAndAPathWithoutParent) {
  TempDir dir;
  EXPECT_EQ(load_catalog_trust(dir / "catalog-trust.json", 0).error().joined(),
            "compiled catalog sequence floor is zero");
  EXPECT_EQ(record_catalog_sequence(dir / "catalog-trust.json", 0).error().joined(),
            "refusing to record catalog sequence zero");
  EXPECT_EQ(record_catalog_sequence("catalog-trust.json", 5).error().joined(),
            "catalog trust path has no parent");
}

TEST(CatalogTrust, StaleTemporaryFilesDoNotDisturbLaterWrites) {
  TempDir dir;
  const auto path = dir / "catalog-trust.json";
  write(path, state_text(60));
  write(dir / (".catalog-trust.json." + std::to_string(::getpid()) + ".1.tmp"),
        "{\"schema\":1,\"hig");
  ASSERT_TRUE(record_catalog_sequence(path, 62).ok());
  EXPECT_EQ(read_file(path), state_text(62));
}

// Writers killed at arbitrary moments leave either the old or the new state, never a torn one.
TEST(CatalogTrust, AKilledWriterKeepsAWholeState) {
  TempDir dir;
  const auto path = dir / "catalog-trust.json";
  ASSERT_TRUE(record_catalog_sequence(path, 1).ok());
  std::uint64_t seen = 1;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t n = 1000 * (round + 1);; ++n) (void)record_catalog_sequence(path, n);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto value = load_catalog_trust(path, 1);
    ASSERT_TRUE(value.ok()) << value.error().joined();
    EXPECT_GE(*value, seen);
    seen = *value;
  }
  // A loaded machine may not schedule the children within those short windows: give one writer
  // the time to land a write, so the rounds above are known to have raced real writers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (std::uint64_t n = 100000;; ++n) (void)record_catalog_sequence(path, n);
    _exit(0);
  }
  for (int i = 0; i < 500 && *load_catalog_trust(path, 1) <= seen; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto last = load_catalog_trust(path, 1);
  ASSERT_TRUE(last.ok()) << last.error().joined();
  EXPECT_GT(*last, seen);
}

TEST(CatalogTrust, TwoProcessesAreSerialisedByTheLock) {
  TempDir dir;
  const auto path = dir / "catalog-trust.json";
  ASSERT_TRUE(record_catalog_sequence(path, 10).ok());
  {
    // While the lock is held elsewhere, a recorder waits.
    auto lock = platform::lock_security_state(dir / "catalog-trust.lock");
    ASSERT_TRUE(lock.ok());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(lock->fd());  // the inherited descriptor would share the parent's lock
      _exit(record_catalog_sequence(path, 20).ok() ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(path), state_text(10));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still waiting
    lock = Error("released");
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(path), state_text(20));
  }
  // Two racing recorders: each either writes its larger value, finds it there, or is refused.
  pid_t children[2];
  for (unsigned c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int refused = 0;
      for (std::uint64_t n = 100u + c; n <= 200u + c; n += 2) {
        if (!record_catalog_sequence(path, n).ok()) ++refused;
      }
      _exit(refused > 100 ? 1 : 0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_file(path), state_text(201));
}

}  // namespace
}  // namespace vd::runtime
