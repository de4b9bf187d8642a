#!/usr/bin/env bash
# Installs what the tests need (when missing), builds the program twice (a test
# build, and the same under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test in both; then every fuzz target for a few seconds
# (fuzz/run-fuzz.sh with Clang). The figures the crash tests and the fuzz
# targets print are written into docs/ (docs/regenerate.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/tests/install-missing.sh" cmake g++ make libgtest-dev binkd ifcico crashmail arc nomarch arj zip unzip lhasa jlha-utils 7zip e2fsprogs btrfs-progs util-linux strace sshfs bindfs openssh-server fuse3 clang libclang-rt-14-dev

jobs=$(nproc)
status=0
for variant in test asan; do
  dir="$top/build-$variant"
  extra=()
  [ "$variant" = asan ] && extra=(-DTARNWICK_SANITIZE=ON)
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=ON -DTARNWICK_WERROR=ON "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== tests: $variant build"
  tests_ok=0
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900) || { status=1; tests_ok=1; }
  # The crash tests' figures: ctest keeps a passing test's output in its log only.
  log="$dir/Testing/Temporary/LastTest.log"
  grep -h '^\[ crash sweep\|^\[ random kills\|^\[ full disk\|^\[ system calls' "$log" 2>/dev/null || true
  # The test build's figures, from a run that passed, into docs/ (the
  # crash-safety and benchmark pages' generated blocks).
  if [ "$variant" = test ] && [ "$tests_ok" = 0 ] && [ -f "$log" ]; then
    "$top/docs/regenerate.sh" tests "$log" || status=1
  fi
done
echo "== tests: fuzz targets, 5 s each"
if "$top/fuzz/run-fuzz.sh" 5 2; then
  "$top/docs/regenerate.sh" fuzz || status=1
else
  status=1
fi
echo "== tests: the program in every build type, GCC and Clang"
"$top/tests/build-matrix.sh" || status=1
echo "== tests: the Debian package"
"$top/tests/package/test-deb.sh" || status=1
exit $status
