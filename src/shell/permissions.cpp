/*
 * Turns command names into allow and deny permissions, resolves the granted ones into entries for
 * one window, and checks page calls against those entries. Access is refused by default: a call
 * passes only when some entry fits its command, window and origin.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace vd::shell {

namespace {
std::string hyphenated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}
}  // namespace

std::vector<Permission> command_permission_manifest(std::span<const std::string_view> commands) {
  std::vector<Permission> manifest;
  for (auto command : commands) {
    // The command "build_boot_plan" gives "allow-build-boot-plan" and "deny-build-boot-plan"; the
    // command field keeps its underscores, since calls are compared with it.
    manifest.push_back({"allow-" + hyphenated(command), std::string(command), true});
    manifest.push_back({"deny-" + hyphenated(command), std::string(command), false});
  }
  return manifest;
}

AccessList AccessList::resolve(std::span<const Permission> manifest,
                               std::span<const std::string_view> granted, std::string_view window,
                               bool grant_event_listening) {
  std::vector<AccessEntry> allowed;
  for (auto identifier : granted) {
    auto it = std::find_if(manifest.begin(), manifest.end(),
                           [&](const Permission& p) { return p.identifier == identifier; });
    // An identifier that the manifest lacks, or a deny one, adds no entry and raises no error;
    // calls to that command are then refused.
    if (it == manifest.end() || !it->allow) continue;
    allowed.push_back({it->command, std::string(window), true});
  }
  if (grant_event_listening) {
    allowed.push_back({std::string(kEventListenCommand), std::string(window), true});
    allowed.push_back({std::string(kEventUnlistenCommand), std::string(window), true});
  }
  return AccessList(std::move(allowed));
}

std::optional<std::string> AccessList::check(std::string_view command, std::string_view window,
                                             bool from_local_origin) const {
  for (const auto& entry : allowed_) {
    // Names are compared whole and case-sensitively, with no wildcards.
    if (entry.command != command || entry.window != window) continue;
    if (entry.local_origin_only && !from_local_origin) continue;
    return std::nullopt;
  }
  return not_allowed_text(command);
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace vd::shell
