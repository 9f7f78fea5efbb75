# require_commands CODE COMMAND...: ends the script with CODE when a COMMAND is not there.
require_commands() {
  _code=$1
  shift
  for _command in "$@"; do
    command -v "$_command" >/dev/null 2>&1 || exit "$_code"
  done
}
