# verify_payload_files ROOT FILE_MANIFEST STATE_DIR COPY CONFIG_CODE FILES_CODE: every file of the
# file manifest is in ROOT as the payload had it. The container configuration was rendered for
# STATE_DIR when the root was composed: its placeholder goes back in COPY before the copy is
# compared with the archive's digest. Ends the script with CONFIG_CODE when the configuration does
# not match, with FILES_CODE when another file does not.
verify_payload_files() {
  _root=$1
  _manifest=$2
  _state_dir=$3
  _copy=$4
  _config_path=usr/lib/verdane/oci/config.json
  _placeholder=@VD_BOOT_STATE_SYSFS_DIR@
  _config=$_root/$_config_path
  [ -f "$_config" ] || exit "$5"
  if grep -qF "$_placeholder" "$_config"; then exit "$5"; fi
  [ "$(grep -cF "\"$_state_dir\"" "$_config" || true)" = 1 ] || exit "$5"
  [ "$(grep -c "  $_config_path\$" "$_manifest" || true)" = 1 ] || exit "$5"
  _expected=$(grep "  $_config_path\$" "$_manifest")
  _expected=${_expected%%  *}
  [ "${#_expected}" = 64 ] || exit "$5"
  case $_expected in
  *[!0-9a-f]*) exit "$5" ;;
  esac
  cp "$_config" "$_copy"
  _state_dir_pattern=$(printf '%s' "$_state_dir" | sed 's/\./\\./g')
  sed -i "s|\"$_state_dir_pattern\"|\"$_placeholder\"|" "$_copy"
  _digest=$(sha256sum "$_copy")
  [ "${_digest%% *}" = "$_expected" ] || exit "$5"
  (cd "$_root" && grep -v "  $_config_path\$" "$_manifest" | sha256sum -c) >/dev/null 2>&1 ||
    exit "$6"
}
