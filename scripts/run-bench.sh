#!/usr/bin/env bash
# Runs every benchmark executable of a build (BUILD_DIR/bin/*_bench) and prints what
# it reports. Usage: scripts/run-bench.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
bin="$1/bin"
found=0
status=0
for exe in "$bin"/*_bench; do
  [ -x "$exe" ] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe" || status=$?
  echo
done
if [ "$found" = 0 ]; then
  echo "no benchmarks in $bin" >&2
  exit 1
fi
exit "$status"
