#!/usr/bin/env bash
# Runs every benchmark executable of a build (BUILD_DIR/bin/*_bench), prints what each
# reports, then the table of targets with the figures of this run (bench/summary.py).
# Usage: scripts/run-bench.sh BUILD_DIR [BENCHMARK OPTIONS...]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [BENCHMARK OPTIONS...]" >&2
  exit 2
fi
bin="$1/bin"
shift
here="$(cd "$(dirname "$0")" && pwd)"
results="$(mktemp -d "${TMPDIR:-/tmp}/qx-bench-XXXXXX")"
trap 'rm -rf "$results"' EXIT
found=0
status=0
for exe in "$bin"/*_bench; do
  [ -x "$exe" ] || continue
  found=1
  name="$(basename "$exe")"
  echo "== $name"
  "$exe" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" || status=$?
  echo
done
if [ "$found" = 0 ]; then
  echo "no benchmarks in $bin" >&2
  exit 1
fi
echo "== targets"
python3 "$here/../bench/summary.py" "$results"
exit "$status"
