#!/bin/sh
# Builds the fuzz targets with Clang (ASan, UBSan, libFuzzer) in build-fuzz/
# and runs each for SECONDS seconds (default 5), JOBS side by side (default
# 2), from the seeds in fuzz/seeds/ and a corpus kept in build-fuzz/corpus/.
# Prints per target: executions, coverage, corpus size, findings, and writes
# the same as a Markdown table to build-fuzz/summary.md (docs/regenerate.sh
# fuzz puts it into docs/fuzzing.md). Exit 1 when a target found a crash or
# a broken invariant (its input lands in build-fuzz/findings/).
# Usage: fuzz/run-fuzz.sh [SECONDS] [JOBS] [TARGET...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
seconds=${1:-5}
jobs=${2:-2}
[ $# -ge 2 ] && shift 2 || shift $#
build="$top/build-fuzz"
if ! command -v clang++ >/dev/null; then
  echo "run-fuzz.sh: clang++ is needed (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DTARNWICK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || { echo "run-fuzz.sh: build failed, see $build/build.log" >&2; exit 2; }
targets=${*:-"config packet_source packet_dest arc_source arc_dest arj_source arj_dest lzh_source lzh_dest zip_source zip_dest flow_source flow_dest request_source request_dest"}
mkdir -p "$build/corpus" "$build/findings" "$build/logs"

seed_of() {
  case "$1" in
    config) echo config ;; packet_*) echo packet ;; flow_*) echo flow ;; request_*) echo request ;;
    *) echo "${1%%_*}" ;;
  esac
}

run_one() {
  t=$1
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  # The regression inputs ride along with the seeds.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -close_fd_mask=1 -max_len=65536 -timeout=20 \
    -artifact_prefix="$build/findings/$t-" -print_final_stats=1 "$corpus" "$here/seeds/$(seed_of "$t")" \
    >"$build/logs/$t.log" 2>&1
  echo $? >"$build/logs/$t.rc"
}

running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait; running=0; fi
done
wait

failed=0
summary="$build/summary.md"
{
  echo "\`fuzz/run-fuzz.sh $seconds $jobs${*:+ $*}\`: $seconds s per target, $jobs side by side; coverage in libFuzzer's edges, the corpus what each kept."
  echo
  echo "| target | executions | exec/s | coverage | corpus | findings |"
  echo "|---|---|---|---|---|---|"
} >"$summary"
printf '%-16s %12s %8s %8s %8s  %s\n' target executions exec/s cov corpus findings
for t in $targets; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(ls "$build/corpus/$t" | wc -l)
  found=$(ls "$build/findings" | grep -c "^$t-" || true)
  rc=$(cat "$build/logs/$t.rc")
  [ "$rc" -ne 0 ] && failed=1
  printf '%-16s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corp" "$found (exit $rc)"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corp" "$found (exit $rc)" >>"$summary"
done
exit $failed
