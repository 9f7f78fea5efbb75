/*
 * Puts a temporary Ed25519 public key into root's authorized_keys on the tablet and takes it out
 * again. Staging generates the key, derives a tag from its public text, uploads the finished line
 * to a temporary file and runs a script that merges it; removal runs a second script that filters
 * by the same comment. The session's key and comment are set only after the tablet confirms
 * staging and cleared only after it confirms removal, so the comment tells both functions whether
 * there is work to do.
 */
#include "device/reboot_access.hpp"

#include <libssh/libssh.h>

#include "base/text.hpp"
#include "device/uploads.hpp"
#include "host/digest.hpp"

namespace vd::runtime {

namespace {

// The new list is built beside authorized_keys and moved over it, so a failure before the mv
// leaves the old list in place. The awk filter drops temporary lines with any tag, so leftovers of
// earlier runs go too, and it ends its last line with a line feed, so the appended key starts on
// its own line. With set -e the marker is reached only when the steps before it succeeded.
constexpr std::string_view kStagingScript = R"sh(set -eu
incoming=@KEY_FILE@
directory=/home/root/.ssh
authorized="$directory/authorized_keys"
replacement="$directory/.authorized_keys.vd-installer.$$"
cleanup_key_stage() {
  rm -f "$incoming" "$replacement"
}
trap cleanup_key_stage EXIT HUP INT TERM
umask 077
mkdir -p "$directory"
chmod 0700 "$directory"
test ! -L "$authorized"
touch "$authorized"
test -f "$authorized"
awk '!/ verdane-installer-temporary-[0-9a-f]+$/' "$authorized" >"$replacement"
cat "$incoming" >>"$replacement"
chown root:root "$replacement"
chmod 0600 "$replacement"
mv "$replacement" "$authorized"
grep -Fq " @COMMENT@" "$authorized"
rm -f "$incoming"
trap - EXIT HUP INT TERM
printf 'VDINSTALLER_REBOOT_ACCESS_READY\n'
)sh";

// Unlike staging, this drops only lines that end in this one comment. The grep then looks for the
// comment anywhere in a line, so a copy the filter left behind gives status 71 instead of the
// marker.
constexpr std::string_view kRemovalScript = R"sh(set -eu
directory=/home/root/.ssh
authorized="$directory/authorized_keys"
replacement="$directory/.authorized_keys.vd-installer.$$"
cleanup_key_remove() {
  rm -f "$replacement"
}
trap cleanup_key_remove EXIT HUP INT TERM
test -f "$authorized"
test ! -L "$authorized"
awk '!/ @COMMENT@$/' "$authorized" >"$replacement"
chown root:root "$replacement"
chmod 0600 "$replacement"
mv "$replacement" "$authorized"
if grep -Fq " @COMMENT@" "$authorized"; then
  exit 71
fi
trap - EXIT HUP INT TERM
printf 'VDINSTALLER_REBOOT_ACCESS_REMOVED\n'
)sh";

}  // namespace

// The comment must stay last on the line, because the awk patterns of both scripts are anchored to
// the line's end.
TemporaryKeyLine compose_temporary_key_line(std::string_view public_key_text) {
  TemporaryKeyLine key;
  key.tag = sha256_hex(public_key_text).substr(0, 16);
  key.comment = std::string(kTemporaryKeyCommentPrefix) + key.tag;
  key.key_file = std::string(kTemporaryKeyFilePrefix) + key.tag;
  key.line = std::string(kTemporaryKeyOptions) + " " + std::string(public_key_text) + " " +
             key.comment + "\n";
  return key;
}

Result<std::shared_ptr<const SshPrivateKey>> generate_temporary_key() {
  ssh_key key = nullptr;
  // libssh draws Ed25519 keys from its crypto library's system-seeded generator.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return Error("libssh could not generate an Ed25519 key");
  }
  return std::shared_ptr<const SshPrivateKey>(std::make_shared<const SshPrivateKey>(key));
}

Result<std::string> temporary_public_key_text(const SshPrivateKey& key) {
  char* base64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || base64 == nullptr) {
    return Error("libssh could not encode the public key");
  }
  // libssh returns only the Base64 part, so the key type is put in front; the text is copied
  // before libssh's buffer is freed.
  std::string text = std::string("ssh-ed25519 ") + base64;
  ssh_string_free_char(base64);
  return text;
}

std::string render_reboot_access_staging_script(std::string_view key_file,
                                                std::string_view comment) {
  const core::TemplateValue values[] = {{"@KEY_FILE@", std::string(key_file)},
                                        {"@COMMENT@", std::string(comment)}};
  return core::fill_template(kStagingScript, values);
}

std::string render_reboot_access_removal_script(std::string_view comment) {
  const core::TemplateValue values[] = {{"@COMMENT@", std::string(comment)}};
  return core::fill_template(kRemovalScript, values);
}

Status stage_temporary_reboot_access(TabletSession& session) {
  // A session holds one temporary key at a time, so a repeated call changes nothing.
  if (session.temporary_key_comment) return ok_status();
  auto key = generate_temporary_key();
  if (!key.ok()) return std::move(key).error().context("cannot generate the temporary reboot key");
  auto public_text = temporary_public_key_text(**key);
  if (!public_text.ok()) {
    return std::move(public_text).error().context("cannot encode the temporary reboot key");
  }
  const TemporaryKeyLine line = compose_temporary_key_line(*public_text);
  // The upload comes first because the script reads this file, then deletes it.
  VD_CHECK(upload_bytes_verified(session, line.key_file, line.line, kTemporaryKeyFileMode));
  VD_TRY(auto output,
         session.run_command(render_reboot_access_staging_script(line.key_file, line.comment)));
  // Status zero alone is not enough: the marker must also stand on a line of its own.
  if (output.exit_status != 0 ||
      !core::has_whole_line(output.stdout_text, kRebootAccessReadyMarker)) {
    return Error("tablet did not confirm temporary reboot access");
  }
  session.temporary_key = std::move(*key);
  session.temporary_key_comment = line.comment;
  if (session.diagnostics) {
    session.diagnostics->log_event("temporary_reboot_access_ready",
                                   Fields{{"forwarding_allowed", false},
                                          {"private_key_persisted", false},
                                          {"pty_allowed", false}});
  }
  return ok_status();
}

Status remove_temporary_reboot_access(TabletSession& session) {
  if (!session.temporary_key_comment) return ok_status();
  VD_TRY(auto output,
         session.run_command(render_reboot_access_removal_script(*session.temporary_key_comment)));
  if (output.exit_status != 0 ||
      !core::has_whole_line(output.stdout_text, kRebootAccessRemovedMarker)) {
    return Error("tablet did not confirm removal of temporary reboot access");
  }
  // A failed removal returns before this point and keeps both values, so the call can be repeated
  // with the same comment.
  session.temporary_key.reset();
  session.temporary_key_comment.reset();
  if (session.diagnostics) {
    session.diagnostics->log_event("temporary_reboot_access_removed", Fields::object());
  }
  return ok_status();
}

}  // namespace vd::runtime
