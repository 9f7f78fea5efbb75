#pragma once

// The compiled access list: which page calls window "main" may make. Checked before any call
// reaches the program's dispatcher.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vd::shell {

// The framework's own event commands that the page may use.
inline constexpr std::string_view kEventListenCommand = "plugin:event|listen";
inline constexpr std::string_view kEventUnlistenCommand = "plugin:event|unlisten";

struct Permission {
  std::string identifier;  // "allow-<name>" or "deny-<name>", "_" written as "-"
  std::string command;
  bool allow;
};

// Two permissions per command, allow first.
std::vector<Permission> command_permission_manifest(std::span<const std::string_view> commands);

struct AccessEntry {
  std::string command;
  std::string window;  // the one window pattern
  bool local_origin_only = true;
};

class AccessList {
 public:
  explicit AccessList(std::vector<AccessEntry> allowed) : allowed_(std::move(allowed)) {}
  // Resolves the granted permissions of a capability for `window` against the manifest: each
  // "allow-..." identifier becomes an entry for its command; the two event commands are added
  // when `grant_event_listening` holds.
  static AccessList resolve(std::span<const Permission> manifest,
                            std::span<const std::string_view> granted, std::string_view window,
                            bool grant_event_listening);

  // Nothing when the call may pass; otherwise the refusal text the page receives.
  std::optional<std::string> check(std::string_view command, std::string_view window,
                                   bool from_local_origin) const;
  const std::vector<AccessEntry>& entries() const { return allowed_; }

 private:
  std::vector<AccessEntry> allowed_;
};

std::string not_allowed_text(std::string_view command);

}  // namespace vd::shell
