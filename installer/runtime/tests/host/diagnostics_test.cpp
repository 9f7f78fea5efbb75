#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "host/diagnostics.hpp"
#include "test_support.hpp"

namespace vd::runtime {
namespace {

using vd::testing::read_lines;
using vd::testing::TempDir;

std::optional<std::string> no_environment(const char*) { return std::nullopt; }

LogSources fixed(std::uint64_t time_ms, EnvironmentLookup env = no_environment) {
  return LogSources{std::move(env), [time_ms] { return time_ms; }};
}

std::string expected_line(const DiagnosticLogger& log, const std::string& event, const std::string& fields,
                          std::uint64_t time_ms) {
  return "{\"event\":\"" + event + "\",\"fields\":" + fields + ",\"schema\":1,\"session_id\":\"" +
         log.current_session_id() + "\",\"time_unix_ms\":" + std::to_string(time_ms) + "}";
}

TEST(DiagnosticLog, OpensWithSessionStartedLine) {
  TempDir dir;
  auto log = open_diagnostic_log(dir / "logs", "verdane-installer", fixed(1700000000123));
  ASSERT_TRUE(log.ok()) << log.error().joined();
  const std::string session = "1700000000123-" + std::to_string(getpid());
  EXPECT_EQ(log->current_session_id(), session);
  EXPECT_EQ(log->current_log_path(), dir / "logs" / ("verdane-installer-" + session + ".jsonl"));
  auto lines = read_lines(log->current_log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], expected_line(*log, "session_started",
                                    "{\"arch\":\"x86_64\",\"component\":\"verdane-installer\",\"os\":"
                                    "\"linux\",\"runtime_version\":\"0.1.0\"}",
                                    1700000000123));
  EXPECT_EQ(vd::testing::read_file(log->current_log_path()).back(), '\n');
}

TEST(DiagnosticLog, LinesAreByteExact) {
  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "t", fixed(5));
  ASSERT_TRUE(log.ok());
  Fields nested = Fields::object();
  nested["b"] = 1;
  nested["a"] = Fields{{"z", true}, {"y", nullptr}};
  log->log_event("empty", Fields::object());
  log->log_event("nested", Fields{{"outer", nested}, {"list", Fields::array({Fields{{"k2", 2}, {"k1", 1}}})}});
  log->log_event("escapes", Fields{{"s", std::string("tab\tquote\"back\\esc\x1b slash/ \xc3\xa9\xe2\x82\xac")}});
  log->log_event("invalid_utf8", Fields{{"s", std::string("a\xff" "b")}});
  auto lines = read_lines(log->current_log_path());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], expected_line(*log, "empty", "{}", 5));
  EXPECT_EQ(lines[2], expected_line(*log, "nested",
                                    R"({"list":[{"k1":1,"k2":2}],"outer":{"a":{"y":null,"z":true},"b":1}})", 5));
  EXPECT_EQ(lines[3], expected_line(*log, "escapes",
                                    "{\"s\":\"tab\\tquote\\\"back\\\\esc\\u001b slash/ \xc3\xa9\xe2\x82\xac\"}", 5));
  EXPECT_EQ(lines[4], expected_line(*log, "invalid_utf8", "{\"s\":\"a\xEF\xBF\xBD" "b\"}", 5));
}

TEST(DiagnosticLog, ErrorEventCarriesTheChainOutermostFirst) {
  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "t", fixed(9));
  ASSERT_TRUE(log.ok());
  log->log_error_event("thing_failed", Error("root cause").context("cannot do thing"));
  auto lines = read_lines(log->current_log_path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], expected_line(*log, "thing_failed", R"({"error_chain":["cannot do thing","root cause"]})", 9));
}

TEST(DiagnosticLog, SessionIdClashTakesTheNextNumber) {
  TempDir dir;
  auto first = open_diagnostic_log(dir.path(), "verdane-installer", fixed(42));
  auto second = open_diagnostic_log(dir.path(), "verdane-installer", fixed(42));
  auto third = open_diagnostic_log(dir.path(), "verdane-installer", fixed(42));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  const std::string base = "42-" + std::to_string(getpid());
  EXPECT_EQ(first->current_session_id(), base);
  EXPECT_EQ(second->current_session_id(), base + "-1");
  EXPECT_EQ(third->current_session_id(), base + "-2");
}

TEST(DiagnosticLog, ComponentKeepsOnlySafeCharacters) {
  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "a/b c..d_e-f", fixed(1));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->current_log_path().filename().string().rfind("abcd_e-f-1-", 0), 0u);
  auto lines = read_lines(log->current_log_path());
  EXPECT_NE(lines[0].find(R"("component":"a/b c..d_e-f")"), std::string::npos);

  auto none = open_diagnostic_log(dir.path(), "../..", fixed(1));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().joined(), "diagnostic component name contains no safe characters");
}

TEST(DiagnosticLog, UncreatableFolderGivesTheChain) {
  TempDir dir;
  vd::testing::write_file(dir / "file", "x");
  auto log = open_diagnostic_log(dir / "file" / "logs", "t", fixed(1));
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().chain().at(0), "cannot create diagnostic directory " + (dir / "file" / "logs").string());
  EXPECT_EQ(log.error().chain().size(), 2u);
}

TEST(DiagnosticLog, RetentionKeepsTheNineteenNewestAndIgnoresOtherNames) {
  TempDir dir;
  std::vector<std::filesystem::path> old;
  auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 25; ++i) {
    auto p = dir / ("verdane-installer-" + std::to_string(1000 + i) + "-1.jsonl");
    vd::testing::write_file(p, "{}\n");
    // Names sort the other way round from their times, so only the times can decide.
    std::filesystem::last_write_time(p, now - std::chrono::hours(100 - i) - std::chrono::seconds(i * 0));
    old.push_back(p);
  }
  const std::vector<std::string> bystanders = {"verdane-installer-1.JSONL", "verdane-installer1.jsonl",
                                               "other-1-1.jsonl", "verdane-installer-x.jsonl.bak"};
  for (const auto& name : bystanders) {
    vd::testing::write_file(dir / name, "");
    std::filesystem::last_write_time(dir / name, now - std::chrono::hours(1000));
  }
  auto log = open_diagnostic_log(dir.path(), "verdane-installer", fixed(7));
  ASSERT_TRUE(log.ok());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(std::filesystem::exists(old[i]), i >= 6) << i;
  for (const auto& name : bystanders) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  int logs = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".jsonl" && e.path().filename().string().rfind("verdane-installer-", 0) == 0) ++logs;
  }
  EXPECT_EQ(logs, 20);
}

TEST(DiagnosticLog, ManyThreadsWriteOnlyWholeLines) {
  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "t");
  ASSERT_TRUE(log.ok());
  constexpr int kThreads = 16, kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          log->log_event("tick", Fields{{"thread", t}, {"i", i}, {"pad", std::string(500 + t * 37, 'x')}});
      });
    }
  }
  auto lines = read_lines(log->current_log_path());
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::map<int, int> next;
  std::uint64_t last_time = 0;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    auto parsed = json::Sorted::parse(lines[k]);
    int t = parsed["fields"]["thread"], i = parsed["fields"]["i"];
    EXPECT_EQ(i, next[t]++);
    std::uint64_t time = parsed["time_unix_ms"];
    EXPECT_GE(time, last_time);
    last_time = time;
  }
}

TEST(DiagnosticLog, PoisonedLockDropsEverything) {
  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "t", fixed(3));
  ASSERT_TRUE(log.ok());
  const auto path = log->current_log_path();
  log->inject_fault_for_tests([] { throw std::runtime_error("holder failed"); });
  log->log_event("lost", Fields::object());  // the holder fails: the lock is poisoned
  log->inject_fault_for_tests(nullptr);
  log->log_event("also_lost", Fields::object());
  log->add_redaction("secret-value", "<redacted-secret>");
  EXPECT_EQ(log->current_session_id(), "");
  EXPECT_EQ(log->current_log_path(), std::filesystem::path());
  EXPECT_EQ(read_lines(path).size(), 1u);
}

TEST(DiagnosticLog, EnvironmentSeedsRedaction) {
  TempDir dir;
  std::map<std::string, std::string> env = {
      {"HOME", "/home/alice"}, {"TEMP", "/var/tmpx"}, {"TMP", "/var/tmpx"}, {"TMPDIR", "/h"},
      {"USERPROFILE", "ab"}};
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto log = open_diagnostic_log(dir.path(), "t", fixed(1, lookup));
  ASSERT_TRUE(log.ok());
  log->log_event("e", Fields{{"a", "/home/alice/x"}, {"b", "/var/tmpx/y"}, {"c", "ab /h"}});
  auto lines = read_lines(log->current_log_path());
  EXPECT_NE(lines[1].find(R"({"a":"<user-home>/x","b":"<temporary-directory>/y","c":"ab /h"})"),
            std::string::npos)
      << lines[1];
}

TEST(DiagnosticLog, RegisteredPasswordNeverReachesTheFile) {
  TempDir dir;
  auto log = open_diagnostic_log(dir.path(), "t");
  ASSERT_TRUE(log.ok());
  const std::string password = "Zq7-pass\"word";
  log->add_redaction(password, "<redacted-secret>");
  log->log_event("login", Fields{{"attempt", "password=" + password}, {"nested", Fields::array({password})}});
  log->log_error_event("login_failed", Error("denied for " + password).context("cannot log in"));
  const std::string content = vd::testing::read_file(log->current_log_path());
  EXPECT_EQ(content.find("Zq7-pass"), std::string::npos);
  EXPECT_NE(content.find("<redacted-secret>"), std::string::npos);
}

TEST(UnixTime, IsCurrentMilliseconds) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::uint64_t now = unix_time_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 5000);
}

}  // namespace
}  // namespace vd::runtime
