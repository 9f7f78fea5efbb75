/*
 * Renders a set of awkward values, sources the resulting file in a real shell, and compares what
 * the shell prints with the original values. The same test runs once for each shell in the
 * parameter list, whose entries are the start of the command line.
 */
#include <gtest/gtest.h>

#include "execution/device_env.hpp"
#include "test_support.hpp"

// The rendered device environment as the tablet's shells read it.

namespace vd::core {
namespace {

using Env = std::map<std::string, std::string>;

class SourcedDeviceEnv : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SourcedDeviceEnv, GivesBackEveryValue) {
  const Env env = {
      {"VD_DEVICE_FAMILY", "ferrari"},
      {"VD_QUOTE", "it's 'quoted' ''"},
      {"VD_TAB", "a\tb\t"},
      {"VD_DOLLAR", "$HOME ${PATH} $(id) `id` $1 \\$"},
      {"VD_EMPTY", ""},
      {"VD_SPACES", "  leading and trailing  "},
      {"VD_CONTROL", "\x01\x1b[0m\x7f"},
      {"VD_GLOB", "* ? [a] ~ ; & | < > # \""},
      {"VERDANE_DEVICE_NAME", "Paper Pro \xE2\x80\x94 \xC3\xA4"},
      {"VERDANE_NETWORK", "10.11.99.1/29"},
  };
  auto text = render_device_env(env);
  ASSERT_TRUE(text.ok());

  vd::testing::TempDir dir;
  const std::filesystem::path file = dir / "device.env";
  vd::testing::write_file(file, *text);

  // Each value between NUL bytes, so that tabs, blanks and trailing line feeds survive.
  std::string script = "set -eu\n. \"$1\"\n";
  // The double quotes keep blanks and glob characters from being split or expanded. Under set -u,
  // a name the file failed to define ends the script with an error.
  for (const auto& entry : env) script += "printf '%s\\0' \"$" + entry.first + "\"\n";
  std::vector<std::string> argv = GetParam();
  // After -c and the script, "sh" becomes $0 and the file becomes $1, the path that the script
  // sources.
  argv.insert(argv.end(), {"-c", script, "sh", file.string()});
  int status = -1;
  std::string out = vd::testing::run_program(argv, status);

  ASSERT_EQ(status, 0) << out;
  std::string expected;
  // The string is built with a count because a "\0" literal would append nothing. Both loops walk
  // the same sorted map, so the order agrees.
  for (const auto& entry : env) expected += entry.second + std::string(1, '\0');
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Shells, SourcedDeviceEnv,
                         ::testing::Values(std::vector<std::string>{"/bin/dash"},
                                           std::vector<std::string>{"/bin/busybox", "sh"}),
                         [](const auto& info) {
                           // Test names may not contain slashes, so the shell is told by its
                           // argument count: one for dash, two for busybox.
                           return info.param.size() == 1 ? std::string("dash")
                                                         : std::string("busybox");
                         });
}  // namespace
}  // namespace vd::core
