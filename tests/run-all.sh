#!/usr/bin/env bash
# Installs what the tests need (when missing), builds the program twice (a test
# build, and the same under AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs every test in both; then every fuzz target for a few seconds
# (fuzz/run-fuzz.sh with Clang).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/tests/install-missing.sh" cmake g++ make libgtest-dev binkd crashmail arc nomarch arj zip unzip lhasa jlha-utils 7zip e2fsprogs btrfs-progs util-linux strace sshfs bindfs openssh-server fuse3 clang libclang-rt-14-dev

jobs=$(nproc)
status=0
for variant in test asan; do
  dir="$top/build-$variant"
  extra=()
  [ "$variant" = asan ] && extra=(-DTARNWICK_SANITIZE=ON)
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=ON -DTARNWICK_WERROR=ON "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  echo "== tests: $variant build"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 900) || status=1
  # The crash tests' figures: ctest keeps a passing test's output in its log only.
  grep -h '^\[ crash sweep\|^\[ random kills' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
done
echo "== tests: fuzz targets, 5 s each"
"$top/fuzz/run-fuzz.sh" 5 2 || status=1
echo "== tests: the program in every build type, GCC and Clang"
"$top/tests/build-matrix.sh" || status=1
echo "== tests: the Debian package"
"$top/tests/package/test-deb.sh" || status=1
exit $status
