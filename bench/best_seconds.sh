# Sourced by the bench scripts: best_seconds COMMAND... prints the best wall time of three runs.
best_seconds() {
  local best=999999
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    best=$(echo "if ($e - $s < $best) $e - $s else $best" | bc -l)
  done
  echo "$best"
}
