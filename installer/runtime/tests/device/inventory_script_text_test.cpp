/*
 * Checks the text of the embedded inventory script without running it: the names in its first "for
 * name in" loop must equal the audited command list, order included, and the script must have the
 * length, bytes and line ending expected of text piped to a shell.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/inventory_script.hpp"
#include "facts/runtime_commands.hpp"

namespace vd::runtime {
namespace {

TEST(InventoryScriptText, LooksForTheAuditedCommandsInAuditOrder) {
  const std::string script(INVENTORY_SCRIPT);
  const std::size_t begin = script.find("for name in ");
  ASSERT_NE(begin, std::string::npos);
  const std::size_t end = script.find("; do", begin);
  ASSERT_NE(end, std::string::npos);
  // The 12 is the length of "for name in ", so the slice holds just the names, up to "; do".
  std::string words = script.substr(begin + 12, end - begin - 12);
  for (char& c : words) {
    // The list may run over several lines joined by backslashes; as spaces they separate names.
    if (c == '\\' || c == '\n') c = ' ';
  }
  std::istringstream in(words);
  std::vector<std::string> names;
  for (std::string w; in >> w;) names.push_back(w);
  const std::vector<std::string> audited(core::AUDITED_RUNTIME_COMMANDS.begin(),
                                         core::AUDITED_RUNTIME_COMMANDS.end());
  EXPECT_EQ(names, audited);
}

TEST(InventoryScriptText, IsTheCommittedScriptAndTravelsOnStandardInput) {
  // Longer than an inline command may be, so it always goes through "sh -s".
  EXPECT_GT(INVENTORY_SCRIPT.size(), 4096u);
  EXPECT_EQ(INVENTORY_SCRIPT.find('\0'), std::string_view::npos);
  EXPECT_NE(INVENTORY_SCRIPT.find("set -eu\n"), std::string_view::npos);
  EXPECT_EQ(INVENTORY_SCRIPT.back(), '\n');
}

}  // namespace
}  // namespace vd::runtime
