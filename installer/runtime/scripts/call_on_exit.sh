# call_on_exit FUNCTION: FUNCTION runs with the script's exit status when it ends, and with 128
# plus the signal's number on a hang-up, interrupt or terminate signal.
# shellcheck disable=SC2064 # the name goes in now, the exit status is read when the trap runs
call_on_exit() {
  trap "$1 \$?" EXIT
  trap "$1 129" HUP
  trap "$1 130" INT
  trap "$1 143" TERM
}
