#!/usr/bin/env bash
# The demo behind `make run`: one importer run over the sample system (with the launch
# examples of examples/launch staged on it), then what a user would look at afterwards,
# then the settings window side in the headless shell, driven by a few commands. Builds
# nothing (make run has built BUILD_DIR).
#
#   scripts/run-demo.sh BUILD_DIR
#
# Everything lives under BUILD_DIR/demo/ and is made fresh on every run: the staged
# platform root (root/) and the user's XDG directories (config/, data/, cache/, state/,
# run/).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
bin="$build/bin"
demo="$build/demo"
for tool in qximporter prefs qxfind settings-shell; do
  [ -x "$bin/$tool" ] || { echo "run-demo: $bin/$tool is missing (build first)" >&2; exit 1; }
done

rm -rf -- "$demo"
mkdir -p -- "$demo"
"$here/scripts/stage-root.sh" "$here/examples/system" "$build" "$demo/root" "$here/examples/launch"
mkdir -p -- "$demo/root/etc" "$demo/config" "$demo/data" "$demo/cache" "$demo/state" "$demo/run"
chmod 700 "$demo/run"
cat > "$demo/root/etc/platform.conf" <<'EOF'
# The demo's platform settings.
log.level = default
log.journal = 0
EOF

# The platform reads its root and the user's directories from here; nothing else of
# the caller's environment leaks into the demo's paths.
export PLATFORM_ROOT="$demo/root" HOME=/home/demo
export XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" XDG_CACHE_HOME="$demo/cache"
export XDG_STATE_HOME="$demo/state" XDG_RUNTIME_DIR="$demo/run"
# The importer and the tools take the user's language from the locale variables; the
# demo fixes them per command (English unless a sample search says otherwise).
english=en_US.UTF-8

domain=com.velmora.corvane.extensions
legacy=com.velmora.corvane.legacyPane

echo "== Importer run over examples/system"
set +e
env LC_ALL=$english "$bin/qximporter" 2> "$demo/importer.log"
status=$?
set -e
sed -e 's/^qximporter\[[0-9]*\] /  /' "$demo/importer.log"
echo "  exit status: $status"
echo

echo "== Status values ($domain, this host)"
for suffix in "done" "start time" "completed time"; do
  key="qximporter-indexing $suffix"
  value=$("$bin/prefs" read -currentHost "$domain" "$key" 2>/dev/null || echo "(none)")
  printf '  %-36s %s\n' "$key" "$value"
done
echo "  qximporter-indexing status"
if dict=$("$bin/prefs" read -currentHost "$domain" "qximporter-indexing status" 2>/dev/null); then
  # The dictionary comes as a property-list fragment: <key>id</key> <string>text</string>.
  printf '%s\n' "$dict" | sed -n -e 's/^[[:space:]]*<key>\(.*\)<\/key>$/\1/p' \
                                 -e 's/^[[:space:]]*<string>\(.*\)<\/string>$/\1/p' |
    paste - - | awk -F'\t' '{ printf "    %-46s %s\n", $1, $2 } END { if (NR == 0) print "    (empty)" }'
else
  echo "    (none)"
fi
echo

echo "== Items in the index, by domain"
env LC_ALL=$english "$bin/qxfind" 'title == "*"' |
  awk -F'\t' -v legacy="$legacy" '
    { owner = ($2 == legacy) ? $2 : substr($1, 1, index($1, "*") - 1); n[owner]++; total++ }
    END { for (o in n) printf "  %4d  %s\n", n[o], o | "sort -k2"; close("sort -k2");
          printf "  %4d  total\n", total }'
echo

# The sidebar's query form: the typed text as a word prefix of the keywords or the title.
sidebarQuery() {
  printf 'com_velmora_mendrel_keywords == "%s*"cwdt || title == "%s*"cwdt' "$1" "$1"
}
sample() {
  local text=$1 language=$2 locale=$3
  echo "-- \"$text\" typed in $language"
  local hits
  hits=$(env LC_ALL="$locale" "$bin/qxfind" "$(sidebarQuery "$text")")
  if [ -z "$hits" ]; then
    echo "   (no hits)"
  else
    printf '%s\n' "$hits" | awk -F'\t' '{ printf "   %-58s %s\n", $1, $3 }'
  fi
}
echo "== Sample searches"
sample "ti" English "$english"
sample "zeit" German de_DE.UTF-8
sample "col" English "$english"
echo

# The window side: the shell launches it over the same root, prints the pane list, the
# pane on screen, the sidebar and the search results after each command that changes
# them (its log goes to shell.log).
shell_commands=(
  "select com.velmora.Household-Settings.extension*member-ben"
  "open x-velmora.mendrel:com.velmora.Backlight-Settings.extension"
  "event com.velmora.Household-Settings.extension com.velmora.Household-Settings.extension*member-ana"
  "event com.velmora.PowerBudget-Settings.extension com.velmora.QuietHours-Settings.extension"
  "back"
  "search col"
  "search"
  "quit"
)
echo "== The settings window, headless (build/bin/settings-shell)"
for command in "${shell_commands[@]}"; do echo "  > $command"; done
printf '%s\n' "${shell_commands[@]}" |
  env LC_ALL=$english "$bin/settings-shell" 2> "$demo/shell.log" | sed -e 's/^/  /'
echo "  (the shell's log: $demo/shell.log)"
