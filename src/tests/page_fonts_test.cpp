// The page's font configuration, loaded by fontconfig itself.

#include "shell/page_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <string>

namespace vd::shell {
namespace {

// The file of the font `config` gives for `family`.
std::string matched_file(FcConfig* config, const char* family) {
  // FcFontMatch expects a pattern that has been through both substitution steps, in this order.
  // Passing `config` throughout keeps the process's current configuration out of the result.
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  std::string out;
  FcChar8* file = nullptr;
  if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
    // The file name belongs to the match, so it is copied before the match is destroyed.
    out = reinterpret_cast<const char*>(file);
  }
  if (match) FcPatternDestroy(match);
  return out;
}

// The first family of `family` after `config` substituted it, as WebKit compares it.
std::string first_family(FcConfig* config, const char* family) {
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  // There is no font match here: the name is read from the substituted pattern itself, so it can
  // be a family that is not installed.
  FcChar8* first = nullptr;
  std::string out;
  if (FcPatternGetString(pattern, FC_FAMILY, 0, &first) == FcResultMatch) {
    out = reinterpret_cast<const char*>(first);
  }
  FcPatternDestroy(pattern);
  return out;
}

// The caller owns the result and must destroy it; null means the text did not parse or the fonts
// could not be built.
FcConfig* load(const std::string& text) {
  FcConfig* config = FcConfigCreate();
  if (!FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(text.c_str()),
                                      FcTrue) ||
      !FcConfigBuildFonts(config)) {
    FcConfigDestroy(config);
    return nullptr;
  }
  return config;
}

TEST(PageFonts, WindowsFamiliesResolveAtOnceToTheFontTheStackEndsOn) {
  auto family = matched_family("sans-serif");
  ASSERT_TRUE(family) << "this machine has no sans-serif font";
  FcChar8* system = FcConfigFilename(nullptr);
  ASSERT_NE(system, nullptr);
  // The baseline aliases the Windows names to an unused name, so comparing with it shows whether
  // the real alias disturbs sans-serif.
  FcConfig* plain = load(page_font_config(reinterpret_cast<const char*>(system), "unused"));
  std::string text = page_font_config(reinterpret_cast<const char*>(system), *family);
  FcStrFree(system);
  FcConfig* config = load(text);
  ASSERT_NE(config, nullptr) << text;
  ASSERT_NE(plain, nullptr);

  std::string sans = matched_file(config, "sans-serif");
  EXPECT_FALSE(sans.empty());
  EXPECT_EQ(sans, matched_file(plain, "sans-serif")) << "the generic family is left as it was";
  for (std::string_view windows : kPageWindowsFamilies) {
    std::string name(windows);
    // Two separate checks: the alias puts the wanted name first, and the match that follows ends
    // on the same font file as sans-serif.
    EXPECT_EQ(first_family(config, name.c_str()), *family) << name;
    EXPECT_EQ(matched_file(config, name.c_str()), sans) << name;
  }
  // Families outside the page's stack keep their own match.
  EXPECT_EQ(first_family(config, "DejaVu Serif"), "DejaVu Serif");
  FcConfigDestroy(config);
  FcConfigDestroy(plain);
}

// Checks the escaping twice: first in the written text, then by letting fontconfig read it back.
TEST(PageFonts, NamesAreWrittenAsXmlText) {
  std::string text = page_font_config("/etc/fonts/a&b.conf", "Sans <&> \"Pro\"");
  EXPECT_NE(text.find("<include ignore_missing=\"yes\">/etc/fonts/a&amp;b.conf</include>"),
            std::string::npos);
  EXPECT_NE(text.find("<prefer><family>Sans &lt;&amp;&gt; &quot;Pro&quot;</family></prefer>"),
            std::string::npos);
  FcConfig* config = load(text);
  ASSERT_NE(config, nullptr) << "the text parses: " << text;
  // The round trip ends on the unescaped name, so "&amp;" was read as "&" again. No font of that
  // name has to exist, because only the substituted pattern is read.
  EXPECT_EQ(first_family(config, "Segoe UI"), "Sans <&> \"Pro\"");
  FcConfigDestroy(config);
}

}  // namespace
}  // namespace vd::shell
