/*
 * Holds the shell text that stages the keep-awake helper on the tablet and then runs it. The
 * staging script is assembled per call from three fixed pieces with the quoted path and digest
 * between them, while the holder script is constant. Staging has to succeed first, because the
 * holder stops if the helper is not executable at its fixed path.
 */
#include "device/awake_scripts.hpp"

namespace vd::runtime {
namespace {

// One word of a POSIX shell, whatever the text holds.
std::string quote_word(std::string_view text) {
  // Single quotes stop all expansion in the shell, so only a single quote inside the text needs
  // care. Empty text becomes '', which is still one word.
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

// Ends right after `helper=`, with no newline, so the quoted path completes the assignment.
constexpr std::string_view kStagingHead = R"sh(set -eu
base=/run/verdane-installer-awake
helper=)sh";

constexpr std::string_view kStagingMiddle = R"sh(
mkdir -p "$base"
temporary="$helper.upload.$$"
cleanup_helper_upload() {
  rm -f "$temporary"
}
trap cleanup_helper_upload EXIT
# The host takes status 0 for a staged helper: a signal never ends the script with it.
trap 'cleanup_helper_upload; trap - EXIT; exit 129' HUP
trap 'cleanup_helper_upload; trap - EXIT; exit 130' INT
trap 'cleanup_helper_upload; trap - EXIT; exit 143' TERM
cat >"$temporary"
actual=$(sha256sum "$temporary" | cut -d ' ' -f 1)
if [ "$actual" != )sh";

constexpr std::string_view kStagingTail = R"sh( ]; then
  exit 1
fi
chmod 0700 "$temporary"
mv -f "$temporary" "$helper"
trap - EXIT HUP INT TERM
)sh";

// The masks are taken by whichever holder creates the owned-mask list; noclobber makes that
// creation exclusive, so two holders starting together cannot both take them.
constexpr std::string_view kHolderScript = R"sh(set -eu
base=/run/verdane-installer-awake
tokens="$base/tokens"
owned="$base/installer-owned-masks"
helper="$base/vd-installer-tablet-awake-aarch64"
mkdir -p "$tokens"
for entry in "$tokens"/*; do
  [ -e "$entry" ] || continue
  if ! kill -0 "${entry##*/}" 2>/dev/null; then
    rm -f "$entry"
  fi
done
token="$tokens/$$"
wake_name="verdane-installer-$$"
: >"$token"
if (set -C; : >"$owned") 2>/dev/null; then
  for unit in sleep.target suspend.target hibernate.target hybrid-sleep.target \
      suspend-then-hibernate.target; do
    if [ "$(readlink "/run/systemd/system/$unit" 2>/dev/null || true)" = /dev/null ]; then
      continue
    fi
    if systemctl mask --runtime "$unit" >/dev/null 2>&1; then
      printf '%s\n' "$unit" >>"$owned"
    fi
  done
fi
wake_held=no
if [ -w /sys/power/wake_lock ] && [ -w /sys/power/wake_unlock ]; then
  printf '%s\n' "$wake_name" >/sys/power/wake_lock
  wake_held=yes
fi
cleanup_installer_awake() {
  status=$?
  trap - EXIT HUP INT TERM
  if [ "$wake_held" = yes ]; then
    printf '%s\n' "$wake_name" >/sys/power/wake_unlock 2>/dev/null || true
  fi
  rm -f "$token"
  if [ -z "$(ls -A "$tokens" 2>/dev/null)" ]; then
    if [ -f "$owned" ]; then
      while IFS= read -r unit; do
        [ -n "$unit" ] || continue
        systemctl unmask --runtime "$unit" >/dev/null 2>&1 || true
      done <"$owned"
    fi
    rm -rf "$base" || true
  fi
  exit "$status"
}
trap cleanup_installer_awake EXIT HUP INT TERM
modprobe uinput >/dev/null 2>&1 || true
[ -c /dev/uinput ]
[ -x "$helper" ]
VDINSTALLER_ACTIVITY_HELPER="$helper" systemd-inhibit --what=idle:sleep \
  --who="Verdane installer" --why="active installer connection" --mode=block \
  sh -c 'exec "$VDINSTALLER_ACTIVITY_HELPER"'
)sh";

}  // namespace

// The pieces break in the middle of shell statements, so their order and the missing newlines at
// the joins are part of the script.
std::string render_helper_staging_script(std::string_view helper_path,
                                         std::string_view helper_sha256_hex) {
  std::string script;
  script += kStagingHead;
  script += quote_word(helper_path);
  script += kStagingMiddle;
  script += quote_word(helper_sha256_hex);
  script += kStagingTail;
  return script;
}

// Each holder leaves a token named after its shell's process id, and tokens of dead processes are
// removed at start. When no token is left, the ending holder unmasks only the units in the
// owned-mask list, so units masked beforehand stay masked.
const std::string_view AWAKE_HOLDER_SCRIPT = kHolderScript;

}  // namespace vd::runtime
