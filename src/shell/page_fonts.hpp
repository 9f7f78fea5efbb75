#pragma once

// The page's font stack begins with Windows families ("Segoe UI Variable Text", "Segoe UI") that a
// Linux system lacks; the web process pays a font-matching pass for each before the stack reaches
// the family it ends on. A fontconfig configuration of the program's own, read by its web process,
// makes those families resolve at once to that same font, so the page renders as before.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vd::shell {

// The families of the page's stack that are only found on Windows.
inline constexpr std::string_view kPageWindowsFamilies[] = {"Segoe UI Variable Text", "Segoe UI"};

// The configuration text: the system configuration `system_config`, then a strong alias from each
// Windows family to `family`.
std::string page_font_config(std::string_view system_config, std::string_view family);

// The family fontconfig's current configuration gives for `pattern` ("sans-serif"), if any.
std::optional<std::string> matched_family(std::string_view pattern);

// Writes the configuration for the web process and points FONTCONFIG_FILE at it, unless the user
// set FONTCONFIG_FILE already. Answers the folder that holds it, which the web process's sandbox
// must be able to read; nothing when the configuration was not set up.
std::optional<std::filesystem::path> prepare_page_fonts();

}  // namespace vd::shell
