#!/usr/bin/env bash
# Stages a platform root: copies SRC_ROOT (normally examples/system) to DEST_ROOT and drops
# the built sample pane objects (BUILD_DIR/examples/panes/...) into the Code/ folders of
# their pane bundles, as examples/panes/panes.txt lists them.
#
#   scripts/stage-root.sh examples/system build /tmp/demo-root
#
# DEST_ROOT must not exist, or be a root this script staged before (it is replaced).
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 SRC_ROOT BUILD_DIR DEST_ROOT" >&2
  exit 2
fi
src=$1
build=$2
dest=$3
here=$(cd "$(dirname "$0")/.." && pwd)
manifest="$here/examples/panes/panes.txt"
marker=".staged-root"

[ -d "$src" ] || { echo "stage-root: no source root $src" >&2; exit 1; }
[ -d "$build/examples/panes" ] || { echo "stage-root: $build has no built panes (build the qxsamplepanes target)" >&2; exit 1; }
if [ -e "$dest" ]; then
  if [ -f "$dest/$marker" ]; then
    rm -rf -- "$dest"
  elif [ -n "$(ls -A -- "$dest")" ]; then
    echo "stage-root: $dest exists and was not staged by this script" >&2
    exit 1
  fi
fi

mkdir -p -- "$dest"
cp -R -- "$src"/. "$dest"/
touch -- "$dest/$marker"

while read -r object bundle; do
  case "$object" in ''|'#'*) continue ;; esac
  built="$build/examples/panes/$object"
  [ -f "$built" ] || { echo "stage-root: missing $built" >&2; exit 1; }
  [ -d "$dest/$bundle" ] || { echo "stage-root: no pane bundle $bundle in $src" >&2; exit 1; }
  mkdir -p -- "$dest/$bundle/Code"
  cp -- "$built" "$dest/$bundle/Code/"
done < "$manifest"
