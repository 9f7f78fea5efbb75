/*
 * Asks fontconfig which family it gives for generic sans-serif, then writes a configuration that
 * aliases the page's Windows families to that answer. prepare_page_fonts drives the other
 * functions and gives up with no value at the first step that fails. The environment variable is
 * set last, so a failed run leaves the environment as it was.
 */
#include "shell/page_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <glib.h>

namespace vd::shell {
namespace {

std::string escaped(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

std::string page_font_config(std::string_view system_config, std::string_view family) {
  std::string out =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"yes\">" +
      escaped(system_config) + "</include>\n";
  for (std::string_view windows_family : kPageWindowsFamilies) {
    // The prefer element puts the new family ahead of the Windows name, and the strong binding
    // makes it count like a family the page asked for itself.
    out += "  <alias binding=\"strong\">\n    <family>" + escaped(windows_family) +
           "</family>\n    <prefer><family>" + escaped(family) + "</family></prefer>\n  </alias>\n";
  }
  out += "</fontconfig>\n";
  return out;
}

std::optional<std::string> matched_family(std::string_view pattern_text) {
  FcPattern* pattern =
      FcNameParse(reinterpret_cast<const FcChar8*>(std::string(pattern_text).c_str()));
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  std::optional<std::string> family;
  FcChar8* name = nullptr;
  // The name belongs to the match, so it is copied before the match is destroyed.
  if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name) {
    family = reinterpret_cast<const char*>(name);
  }
  FcPatternDestroy(match);
  return family;
}

std::optional<std::filesystem::path> prepare_page_fonts() {
  // A configuration the user chose stays in force.
  if (g_getenv("FONTCONFIG_FILE")) return std::nullopt;
  // The stack ends on the generic sans-serif family: the aliases lead to the font it gives.
  std::optional<std::string> family = matched_family("sans-serif");
  // Read while FONTCONFIG_FILE is still unset; afterwards it would name our own file, which would
  // then include itself.
  FcChar8* system = FcConfigFilename(nullptr);
  if (!family || !system) {
    if (system) FcStrFree(system);
    return std::nullopt;
  }
  std::string text = page_font_config(reinterpret_cast<const char*>(system), *family);
  FcStrFree(system);

  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "verdane-fonts";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
  std::filesystem::path file = folder / "fonts.conf";
  // Written whole through a temporary file and a rename, so a second instance never reads half.
  if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::nullopt;
  }
  g_setenv("FONTCONFIG_FILE", file.c_str(), TRUE);
  return folder;
}

}  // namespace vd::shell
