#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing (Debian/Ubuntu).
set -euo pipefail
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
[ -f /usr/include/gtest/gtest.h ] && [ -f /usr/include/gmock/gmock.h ] || need+=(libgtest-dev libgmock-dev)
# The Windows build: MinGW-w64, GoogleTest's sources to build for it, and Wine to run it.
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-x86-64-posix)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || need+=(wine64)
# The packages' test: dpkg-shlibdeps for the Debian package's dependencies, man and lintian to check it.
command -v dpkg-shlibdeps >/dev/null 2>&1 || need+=(dpkg-dev)
command -v man >/dev/null 2>&1 || need+=(man-db)
command -v lintian >/dev/null 2>&1 || need+=(lintian)
# The fuzz build (`scripts/deps.sh fuzz`, called by scripts/fuzz.sh): clang and its libFuzzer runtime
# (libclang-rt-dev, the runtime of the default clang; libclang-rt-14-dev on Debian 12).
if [ "${1:-}" = "fuzz" ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  { command -v clang++ >/dev/null 2>&1 &&
    [ -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; } || need+=(libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q "${need[@]}"
fi
