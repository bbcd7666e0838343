#!/usr/bin/env bash
# Builds and runs every test twice: a normal build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer and the fuzz targets' short runs; then the Windows build and
# its tests under Wine (scripts/test-windows.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
scripts/build.sh build -DFW_WERROR=$werror
(cd build && ctest --output-on-failure -j "$(nproc)")
scripts/test-packages.sh build
scripts/build.sh build-asan -DFW_WERROR=$werror -DFW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$(nproc)")
# libFuzzer targets (clang, ASan/UBSan): a short fixed number of runs each (docs/fuzzing.md).
scripts/fuzz.sh 20000
scripts/test-windows.sh build build-win32
