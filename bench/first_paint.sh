#!/usr/bin/env bash
# Process start to the installer page's first paint under Xvfb, median of RUNS fresh starts, with a
# bare GTK window measured in the same run as the reference.
# Usage: bench/first_paint.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
ninja -C build first_paint_bench >/dev/null
exec xvfb-run -a -s "-screen 0 1600x1200x24" build/bench/first_paint_bench "${1:-7}"
