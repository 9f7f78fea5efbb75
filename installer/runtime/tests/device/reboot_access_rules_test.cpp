/*
 * Checks the pure text rules for temporary reboot access: the generated key's public form, the
 * tagged line built from it, and the two scripts that add and remove that line. The tag links
 * them: it is derived from the public text, ends the key line as part of its comment, and is what
 * the scripts search for. Nothing runs on a device; the scripts are compared as strings, and a
 * script's success is recognised by a marker on a line of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "device/reboot_access.hpp"
#include "host/digest.hpp"

namespace vd::runtime {
namespace {

using ::testing::HasSubstr;

TEST(RebootAccessRules, AFreshKeyHasTheOpenSshOneLineForm) {
  auto key = generate_temporary_key();
  ASSERT_TRUE(key.ok()) << key.error().joined();
  auto text = temporary_public_key_text(**key);
  ASSERT_TRUE(text.ok());
  // 68 base64 characters hold 68 * 3 / 4 = 51 bytes exactly, so the pattern allows no '=' padding.
  // regex_match must cover the whole text, which also rules out a trailing line feed or comment.
  EXPECT_TRUE(std::regex_match(*text, std::regex("ssh-ed25519 [A-Za-z0-9+/]{68}"))) << *text;
  // The 51-byte blob: type name and key, each with its length.
  EXPECT_EQ(text->substr(12, 24), "AAAAC3NzaC1lZDI1NTE5AAAA");
  auto other = generate_temporary_key();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*temporary_public_key_text(**other), *text);
}

TEST(RebootAccessRules, TheKeyLineCarriesTheRestrictionsAndATagFromThePublicText) {
  const std::string text =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKvP0ruuJ5Yrg5cJnM7dXBeDZ8Iab3B36P1XzJ6Qx3cR";
  TemporaryKeyLine key = compose_temporary_key_line(text);
  // The hash covers the text without a line feed, and 16 hex digits of it are kept, so the same
  // key gives the same tag.
  EXPECT_EQ(key.tag, sha256_hex(text).substr(0, 16));
  EXPECT_EQ(key.comment, "verdane-installer-temporary-" + key.tag);
  EXPECT_EQ(key.key_file, "/tmp/vd-installer-key-" + key.tag);
  EXPECT_EQ(key.line, "no-agent-forwarding,no-port-forwarding,no-X11-forwarding,no-pty " + text +
                          " verdane-installer-temporary-" + key.tag + "\n");
}

TEST(RebootAccessRules, ScriptsCarryTheirInsertionsAndMarkers) {
  std::string staging = render_reboot_access_staging_script(
      "/tmp/vd-installer-key-0123456789abcdef", "verdane-installer-temporary-0123456789abcdef");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(staging.rfind("set -eu\nincoming=/tmp/vd-installer-key-0123456789abcdef\n", 0), 0u);
  EXPECT_THAT(staging, HasSubstr("grep -Fq \" verdane-installer-temporary-0123456789abcdef\""));
  // Staging drops lines with any hex tag, so keys left from earlier runs go too; removal below
  // matches its own tag only.
  EXPECT_THAT(staging, HasSubstr("awk '!/ verdane-installer-temporary-[0-9a-f]+$/'"));
  EXPECT_THAT(staging, HasSubstr("printf 'VDINSTALLER_REBOOT_ACCESS_READY\\n'"));
  // Placeholders are written between '@' signs and the inserted values hold none, so a remaining
  // '@' would be an unfilled placeholder.
  EXPECT_EQ(staging.find('@'), std::string::npos);
  std::string removal =
      render_reboot_access_removal_script("verdane-installer-temporary-0123456789abcdef");
  EXPECT_THAT(removal, HasSubstr("awk '!/ verdane-installer-temporary-0123456789abcdef$/'"));
  EXPECT_THAT(removal, HasSubstr("exit 71"));
  EXPECT_THAT(removal, HasSubstr("printf 'VDINSTALLER_REBOOT_ACCESS_REMOVED\\n'"));
  EXPECT_EQ(removal.find('@'), std::string::npos);
  EXPECT_LT(staging.size(), 4096u);
  EXPECT_LT(removal.size(), 4096u);
}

TEST(RebootAccessRules, MarkerLineRule) {
  struct Case {
    const char* output;
    bool confirmed;
  } cases[] = {
      {"VDINSTALLER_REBOOT_ACCESS_READY\n", true},
      {"VDINSTALLER_REBOOT_ACCESS_READY\r\n", false},
      {"noise\nVDINSTALLER_REBOOT_ACCESS_READY", true},
      {" VDINSTALLER_REBOOT_ACCESS_READY\n", false},
      {"VDINSTALLER_REBOOT_ACCESS_READY \n", false},
      {"VDINSTALLER_REBOOT_ACCESS_READY_X\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The final line counts even without a line feed, but a carriage return, a blank or a longer
    // word makes it a different line.
    EXPECT_EQ(core::has_whole_line(c.output, kRebootAccessReadyMarker), c.confirmed) << c.output;
  }
}

}  // namespace
}  // namespace vd::runtime
