#!/usr/bin/env bash
# Builds tarnwick (Release, without the tests), copies the shipped example (a
# tosser's outbound, a mailer's outbound and TARNWICK.CFG) into a temporary
# folder, runs tarnwick there, and prints its log and both outbounds after it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/tests/install-missing.sh" cmake g++ make

build="$top/build-example"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-example-XXXXXX")
# The folder goes when the script ends, after everything is printed;
# TARNWICK_EXAMPLE_KEEP=1 keeps it for a look of one's own.
if [ "${TARNWICK_EXAMPLE_KEEP:-0}" = 1 ]; then
  trap 'echo; echo "Kept: $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
cp -r "$top/example/TARNWICK.CFG" "$top/example/tosser" "$top/example/outb" "$work/"

show_tree() {
  echo "== $1/"
  [ -n "$(ls -A "$work/$1")" ] || { echo "   (empty)"; return; }
  (cd "$work/$1" && for f in $(ls | sort); do
     printf '   %-14s %6d bytes\n' "$f" "$(stat -c %s "$f")"
     case "$f" in
       *.out|*.OUT) echo "                  | (a mail packet)" ;;
       *) sed 's/^/                  | /' "$f" ;;
     esac
   done)
}

echo "Running tarnwick in a temporary folder (removed at the end; TARNWICK_EXAMPLE_KEEP=1 keeps it)"
echo
echo "Before:"
show_tree tosser
show_tree outb
echo
set +e
(cd "$work" && "$build/tarnwick" 2>&1)
status=$?
set -e
echo
echo "Exit code: $status"
echo
echo "== tarnwick.log"
cat "$work/tarnwick.log"
echo
echo "After:"
show_tree tosser
show_tree outb
