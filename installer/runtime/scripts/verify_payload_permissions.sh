# verify_payload_permissions ROOT MANIFEST: every folder and file of the permission manifest, and
# the root's main folders, are real (no symbolic links), owned by root, with exactly their modes.
verify_payload_permissions() {
  _root=$1
  _manifest=$2
  [ -s "$_manifest" ] || return 1
  for _dir in . usr usr/bin usr/sbin usr/lib etc var var/lib; do
    if [ -L "$_root/$_dir" ] || [ ! -d "$_root/$_dir" ]; then return 1; fi
    [ "$(stat -c '%a:%u:%g' "$_root/$_dir")" = 755:0:0 ] || return 1
  done
  while read -r _mode _kind _path; do
    case $_mode:$_kind in
    755:d | 444:f | 644:f | 555:f | 755:f) ;;
    *) return 1 ;;
    esac
    case $_path in
    '' | /* | .. | ../* | */../* | */..) return 1 ;;
    *[!A-Za-z0-9_./+-]*) return 1 ;;
    esac
    [ ! -L "$_root/$_path" ] || return 1
    if [ "$_kind" = d ]; then
      [ -d "$_root/$_path" ] || return 1
    else
      [ -f "$_root/$_path" ] || return 1
    fi
    [ "$(stat -c '%a:%u:%g' "$_root/$_path")" = "$_mode:0:0" ] || return 1
  done <"$_manifest"
}
