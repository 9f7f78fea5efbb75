# check_boot_state_dir FOLDER CODE: ends the script with CODE unless FOLDER lies under /sys/ and
# holds only ASCII letters, digits and "_./:@-", so that it stays plain text in the sed expressions
# and the JSON string it is written into.
check_boot_state_dir() {
  case $1 in
  /sys/*) ;;
  *) exit "$2" ;;
  esac
  case $1 in
  *[!A-Za-z0-9_./:@-]*) exit "$2" ;;
  esac
}
