#!/usr/bin/env bash
# Builds the program alone (no tests) in the four CMake build types with GCC
# and with Clang, warnings as errors: a user's compiler must see no warning.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tests/install-missing.sh" cmake g++ clang make
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-matrix.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for cxx in g++ clang++; do
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    dir="$work/$cxx-$type"
    if CXX=$cxx cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=$type -DTARNWICK_WERROR=ON >/dev/null &&
       cmake --build "$dir" -j "$(nproc)" >"$dir.log" 2>&1; then
      echo "PASS: $cxx $type"
    else
      echo "FAIL: $cxx $type"
      grep -E "warning|error" "$dir.log" | head -5 || true
      status=1
    fi
  done
done
exit $status
