#pragma once

// A temporary login key for getting back in after a restart the installer starts itself. Its
// private half lives only in the session's memory; the tablet gets a restricted public-key line.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "device/credentials.hpp"
#include "device/tablet_session.hpp"

namespace vd::runtime {

inline constexpr std::string_view kTemporaryKeyCommentPrefix = "verdane-installer-temporary-";
inline constexpr std::string_view kTemporaryKeyFilePrefix = "/tmp/vd-installer-key-";
inline constexpr std::string_view kTemporaryKeyOptions =
    "no-agent-forwarding,no-port-forwarding,no-X11-forwarding,no-pty";
inline constexpr std::string_view kRebootAccessReadyMarker = "VDINSTALLER_REBOOT_ACCESS_READY";
inline constexpr std::string_view kRebootAccessRemovedMarker = "VDINSTALLER_REBOOT_ACCESS_REMOVED";
inline constexpr std::uint32_t kTemporaryKeyFileMode = 0600;

// What one staging derives from its public-key text ("ssh-ed25519 <base64>").
struct TemporaryKeyLine {
  std::string tag;       // first 16 hex digits of the text's SHA-256
  std::string comment;   // "verdane-installer-temporary-<tag>"
  std::string key_file;  // "/tmp/vd-installer-key-<tag>"
  std::string line;      // options, key text, comment and a line feed
};
TemporaryKeyLine compose_temporary_key_line(std::string_view public_key_text);

// A fresh Ed25519 key from the system-seeded generator, and its OpenSSH one-line public form.
Result<std::shared_ptr<const SshPrivateKey>> generate_temporary_key();
Result<std::string> temporary_public_key_text(const SshPrivateKey& key);

// The two tablet scripts. Their insertions are made here from hex digits and fixed texts only.
std::string render_reboot_access_staging_script(std::string_view key_file,
                                                std::string_view comment);
std::string render_reboot_access_removal_script(std::string_view comment);

Status stage_temporary_reboot_access(TabletSession& session);
Status remove_temporary_reboot_access(TabletSession& session);

}  // namespace vd::runtime
