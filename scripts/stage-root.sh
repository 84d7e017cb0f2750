#!/usr/bin/env bash
# Stages a platform root: copies SRC_ROOT (normally examples/system) to DEST_ROOT and drops
# the built sample pane objects (BUILD_DIR/examples/panes/...) into the Code/ folders of
# their pane bundles, as examples/panes/panes.txt lists them. Then it signs the maker's
# sample extensions (System/Library/Addonry/Extensions and the application's
# Contents/PlugIns) with the build's key BUILD_DIR/codesign/maker.key, all but one that
# stays unsigned (examples/system/README.md names it), and writes the requirement that
# trusts that key to DEST_ROOT/etc/codesign/extension-requirement.
#
#   scripts/stage-root.sh examples/system build /tmp/demo-root [OVERLAY...]
#
# Each OVERLAY (examples/launch, say) is a tree copied over the root before the code goes
# in and the bundles are signed; its own extension.txt, when it has one, names the
# sample executables of its bundles as examples/extension/extension.txt does.
#
# DEST_ROOT must not exist, or be a root this script staged before (it is replaced).
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 SRC_ROOT BUILD_DIR DEST_ROOT [OVERLAY...]" >&2
  exit 2
fi
src=$1
build=$2
dest=$3
shift 3
overlays=("$@")
here=$(cd "$(dirname "$0")/.." && pwd)
manifest="$here/examples/panes/panes.txt"
marker=".staged-root"
codesign="$build/bin/codesign"
maker_key="$build/codesign/maker.key"
unsigned_sample="System/Library/Addonry/Extensions/PowerBudget.appex"

[ -d "$src" ] || { echo "stage-root: no source root $src" >&2; exit 1; }
[ -d "$build/examples/panes" ] || { echo "stage-root: $build has no built panes (build the qxsamplepanes target)" >&2; exit 1; }
[ -x "$codesign" ] || { echo "stage-root: $build has no codesign tool (build the codesign target)" >&2; exit 1; }
[ -f "$maker_key" ] || { echo "stage-root: $build has no signing key (build the codesign_maker_key target)" >&2; exit 1; }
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
extension_lists=("$here/examples/extension/extension.txt")
for overlay in ${overlays[@]+"${overlays[@]}"}; do
  [ -d "$overlay" ] || { echo "stage-root: no overlay $overlay" >&2; exit 1; }
  cp -R -- "$overlay"/. "$dest"/
  if [ -f "$overlay/extension.txt" ]; then
    rm -f -- "$dest/extension.txt"
    extension_lists+=("$overlay/extension.txt")
  fi
done
touch -- "$dest/$marker"

while read -r object bundle; do
  case "$object" in ''|'#'*) continue ;; esac
  built="$build/examples/panes/$object"
  [ -f "$built" ] || { echo "stage-root: missing $built" >&2; exit 1; }
  [ -d "$dest/$bundle" ] || { echo "stage-root: no pane bundle $bundle in $src" >&2; exit 1; }
  mkdir -p -- "$dest/$bundle/Code"
  cp -- "$built" "$dest/$bundle/Code/"
done < "$manifest"

# The sample extension's executable goes into its bundle's Code/ folder, as
# examples/extension/extension.txt lists it (build the qxsampleextension target). A build
# without it stages the bundle without its executable, which then cannot be hosted.
for list in "${extension_lists[@]}"; do
while read -r object bundle name; do
  case "$object" in ''|'#'*) continue ;; esac
  built="$build/bin/$object"
  if [ ! -f "$built" ]; then
    echo "stage-root: warning: no $built (build the qxsampleextension target); $bundle stays without it" >&2
    continue
  fi
  [ -d "$dest/$bundle" ] || { echo "stage-root: no extension bundle $bundle in $src" >&2; exit 1; }
  mkdir -p -- "$dest/$bundle/Code"
  cp -- "$built" "$dest/$bundle/Code/$name"
done < "$list"
done

# Last, once the bundles hold everything they will hold: a signature covers every file.
for extension in "$dest"/System/Library/Addonry/Extensions/*.appex \
                 "$dest"/System/Applications/Corvane.app/Contents/PlugIns/*.appex; do
  [ -d "$extension" ] || continue
  [ "${extension#"$dest"/}" = "$unsigned_sample" ] && continue
  "$codesign" sign --key "$maker_key" "$extension"
done

requirement=$("$codesign" fingerprint "$maker_key")
mkdir -p -- "$dest/etc/codesign"
printf '%s\n' "$requirement" > "$dest/etc/codesign/extension-requirement"
chmod 0755 -- "$dest/etc" "$dest/etc/codesign"
chmod 0644 -- "$dest/etc/codesign/extension-requirement"
if [ "$(id -u)" = 0 ]; then
  chown 0:0 -- "$dest/etc" "$dest/etc/codesign" "$dest/etc/codesign/extension-requirement"
fi
