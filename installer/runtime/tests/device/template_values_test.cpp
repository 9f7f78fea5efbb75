// Script templates filled with values: a value is inserted as it is, even when it holds another
// placeholder's name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/block_devices.hpp"
#include "device/reboot_access.hpp"

namespace vd::runtime {
namespace {

TEST(ScriptTemplates, AValueHoldingAPlaceholderNameIsInsertedAsItIs) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"hash script",
       render_hash_script(40, "/dev/{marker}{total}{chunk}"),
       {"dd if=/dev/{marker}{total}{chunk} bs=1M", "-lt 40; do", "count=16\n"}},
      {"reboot access staging",
       render_reboot_access_staging_script("/tmp/key@COMMENT@", "tag@KEY_FILE@"),
       {"incoming=/tmp/key@COMMENT@\n", "grep -Fq \" tag@KEY_FILE@\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& piece : c.pieces) EXPECT_THAT(c.script, ::testing::HasSubstr(piece));
  }
}

}  // namespace
}  // namespace vd::runtime
