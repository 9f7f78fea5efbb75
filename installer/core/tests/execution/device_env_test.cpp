/*
 * Pins how a map of settings becomes shell assignments, one per line, and which maps are refused.
 * Keys are limited to two prefixes and a small character set, and values are single-quoted so that
 * a shell reads them back unchanged. One bad key or value refuses the whole text, with the same
 * message in both cases.
 */
#include "execution/device_env.hpp"

#include <gtest/gtest.h>

namespace vd::core {
namespace {

using Env = std::map<std::string, std::string>;

TEST(RenderDeviceEnv, WritesOneSingleQuotedAssignmentPerKeyInByteOrder) {
  // The map sorts its keys by byte, so the order written here has no effect: VD_ comes before
  // VERDANE_ because D sorts before E.
  Env env = {{"VERDANE_SLOT", "a"},
             {"VD_STOCK_SLOT", "b"},
             {"VERDANE_RELEASE_ID", "android-15-r3"},
             {"VD_MMC_DEVICE", "/dev/mmcblk0"},
             {"VD_DEVICE_FAMILY", "ferrari"},
             {"VD_STOCK_KERNEL_RELEASE", "6.1.55-rm"},
             {"VD_ROOT_STATE_SYSFS", "/sys/devices/platform/lpgpr/root_part"}};
  auto text = render_device_env(env);
  ASSERT_TRUE(text.ok()) << text.error().joined();
  EXPECT_EQ(*text,
            "VD_DEVICE_FAMILY='ferrari'\n"
            "VD_MMC_DEVICE='/dev/mmcblk0'\n"
            "VD_ROOT_STATE_SYSFS='/sys/devices/platform/lpgpr/root_part'\n"
            "VD_STOCK_KERNEL_RELEASE='6.1.55-rm'\n"
            "VD_STOCK_SLOT='b'\n"
            "VERDANE_RELEASE_ID='android-15-r3'\n"
            "VERDANE_SLOT='a'\n");
  auto again = render_device_env(env);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
}

TEST(RenderDeviceEnv, QuotesQuotesAndKeepsEmptyValuesAndTabs) {
  // A single quote cannot be escaped inside single quotes, so it closes the quoting, adds \' and
  // opens it again: it's becomes 'it'\''s'. Nothing else needs escaping, as the shell expands
  // neither $HOME nor backticks there. The \\n case is a backslash and an n, not a line break.
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"it's", "VD_X='it'\\''s'\n"},
      {"", "VD_X=''\n"},
      {"a\tb", "VD_X='a\tb'\n"},
      {"'", "VD_X=''\\'''\n"},
      {"$HOME `id` \\n \x01\x7f", "VD_X='$HOME `id` \\n \x01\x7f'\n"},
  };
  for (const Case& c : cases) {
    auto text = render_device_env({{"VD_X", c.value}});
    ASSERT_TRUE(text.ok()) << c.value;
    EXPECT_EQ(*text, c.line);
  }
}

TEST(RenderDeviceEnv, EmptyMapGivesEmptyText) {
  auto text = render_device_env({});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

TEST(RenderDeviceEnv, RefusesUnsafeKeysWithTheOneText) {
  const char* keys[] = {"VD_lower", "VD_A-B",       "VD_A.B", "VD_A B",  "VD",          "V_",
                        "X_VD_A",   "ANDROID_VD_A", "vd_A",   "VERDANE", "VD_\xC3\x84", "VD_A=B",
                        "",         "VERDANEX"};
  for (const char* key : keys) {
    // The good key beside the bad one shows that no partial text is returned.
    auto text = render_device_env({{"VD_GOOD", "1"}, {key, "1"}});
    ASSERT_FALSE(text.ok()) << key;
    EXPECT_EQ(text.error().chain(), std::vector<std::string>{std::string(kUnsafeDeviceEnvText)});
  }
  // The prefix with its underscore is enough by itself, so VD_ passes while VD does not.
  for (const char* key : {"VD_A", "VERDANE_Z", "VD_", "VD_9_X"}) {
    EXPECT_TRUE(render_device_env({{key, "1"}}).ok()) << key;
  }
}

TEST(RenderDeviceEnv, RefusesLineBreaksAndNulInValues) {
  // The explicit length keeps the NUL and the b after it; built from the bare literal, the string
  // would end at a.
  for (std::string value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                            std::string("\n"), std::string(1, '\0')}) {
    auto text = render_device_env({{"VD_A", "fine"}, {"VD_B", value}});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), kUnsafeDeviceEnvText);
  }
}

}  // namespace
}  // namespace vd::core
