#!/usr/bin/env bash
# Rewrites the generated blocks of the documents in docs/ from the output of
# the commands that measure them, so that no figure is copied by hand. Each
# block lies between two marker lines:
#
#   <!-- generated: NAME (docs/regenerate.sh ...); do not edit by hand -->
#   <!-- end: NAME -->
#
# Usage:
#   docs/regenerate.sh tests LOG...       the crash sweeps, random kills, full
#                                         disks and system calls per packet, from
#                                         test output (ctest's
#                                         Testing/Temporary/LastTest.log, or a
#                                         test program's own output); only the
#                                         kinds of line the logs hold are rewritten
#   docs/regenerate.sh fuzz [SUMMARY] [BLOCK]
#                                         the fuzz figures, from the Markdown
#                                         summary fuzz/run-fuzz.sh writes
#                                         (default build-fuzz/summary.md) into
#                                         the block fuzz-last (or BLOCK)
#   docs/regenerate.sh bench [OPTION...]  builds build-bench/ (Release), runs
#                                         the benchmark with --markdown and the
#                                         options (default: the short row set
#                                         below) and rewrites the block benchmark
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
docs="$top/docs"

# replace_block FILE NAME CONTENT_FILE: the lines between NAME's markers
# become CONTENT_FILE's; the markers stay. Fails when the markers are missing.
replace_block() {
  local file=$1 name=$2 content=$3 out
  if ! grep -q "^<!-- generated: $name " "$file" || ! grep -q "^<!-- end: $name -->" "$file"; then
    echo "regenerate.sh: no block $name in $file" >&2
    return 1
  fi
  out=$(mktemp)
  awk -v name="$name" -v content="$content" '
    index($0, "<!-- generated: " name " ") == 1 { print; while ((getline line < content) > 0) print line; skip = 1; next }
    $0 == "<!-- end: " name " -->" { skip = 0 }
    !skip { print }' "$file" >"$out"
  cat "$out" >"$file"
  rm -f "$out"
}

# The crash-sweep lines as one table row each, sorted by operation, the
# kill before the power cut.
crash_table() {
  echo "| Operation | Crash | Crash points | Recovered | Twice | Rolled back | Recovery run killed after point | its crash points | recovered | twice | Flags cleared (busy, temporaries, task) |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  grep -h '^\[ crash sweep ' "$@" | awk '{
    name = $0; sub(/^\[ crash sweep /, "", name); sub(/ \].*/, "", name)
    kind = "kill"; if (name ~ /, power cut$/) { kind = "power cut"; sub(/, power cut$/, "", name) }
    rest = $0; sub(/^[^]]*\]/, "", rest); gsub(/[^0-9]+/, " ", rest)
    if (split(rest, v, " ") != 11) next
    printf "%s\t%s\t| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s, %s, %s |\n", name, kind, name, kind,
      v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]
  }' | sort -t "$(printf '\t')" -k1,1 -k2,2 | cut -f3
}

cmd_tests() {
  [ $# -ge 1 ] || { echo "usage: docs/regenerate.sh tests LOG..." >&2; exit 2; }
  local tmp
  tmp=$(mktemp)
  if grep -q '^\[ crash sweep ' "$@"; then
    crash_table "$@" >"$tmp"
    replace_block "$docs/crash-safety.md" crash-sweeps "$tmp"
  fi
  if grep -q '^\[ random kills' "$@"; then
    { echo '```'; grep -h '^\[ random kills' "$@"; echo '```'; } >"$tmp"
    replace_block "$docs/crash-safety.md" random-kills "$tmp"
  fi
  if grep -q '^\[ full disk ' "$@"; then
    { echo '```'; grep -h '^\[ full disk ' "$@" | sort; echo '```'; } >"$tmp"
    replace_block "$docs/crash-safety.md" full-disks "$tmp"
  fi
  if grep -q '^\[ system calls \]' "$@"; then
    { echo '```'; grep -h '^\[ system calls \]' "$@"; echo '```'; } >"$tmp"
    replace_block "$docs/benchmark.md" system-calls "$tmp"
  fi
  rm -f "$tmp"
}

cmd_fuzz() {
  local summary=${1:-$top/build-fuzz/summary.md} block=${2:-fuzz-last}
  [ -s "$summary" ] || { echo "regenerate.sh: no fuzz summary $summary (run fuzz/run-fuzz.sh first)" >&2; exit 2; }
  replace_block "$docs/fuzzing.md" "$block" "$summary"
}

cmd_bench() {
  local build="$top/build-bench" tmp
  # The short row set: every case, at sizes that take seconds, not minutes.
  [ $# -eq 0 ] && set -- --sizes 200 --sync-packets 200 --big 16 --rounds 3
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
  cmake --build "$build" --target tarnwick tarnwick_bench floor_loop -j "${JOBS:-4}" >/dev/null
  tmp=$(mktemp)
  "$build/bench/tarnwick_bench" "$build/tarnwick" "$build/bench/floor_loop" --markdown "$@" >"$tmp"
  replace_block "$docs/benchmark.md" benchmark "$tmp"
  rm -f "$tmp"
}

what=${1:-}
[ $# -gt 0 ] && shift
case "$what" in
  tests) cmd_tests "$@" ;;
  fuzz) cmd_fuzz "$@" ;;
  bench) cmd_bench "$@" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
