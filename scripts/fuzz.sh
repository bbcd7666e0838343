#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [RUNS] [TARGET...]
# Builds the libFuzzer targets (fuzz/fuzz_<target>.cpp) in build-fuzz with clang under
# AddressSanitizer/UndefinedBehaviorSanitizer and runs each one (or the TARGETs named, e.g.
# `packet`) for RUNS runs (default 20000) from its seed corpus fuzz/corpus/<target>/, one target
# at a time, niced. Any finding (crash, sanitizer report, broken check, leak, time-out) fails the
# script; the input that caused it is left in build-fuzz/findings/. Each target's log is
# build-fuzz/logs/<target>.log; the last line printed per target gives runs, seconds and exec/s.
# FUZZ_SECONDS=<n> stops each target after n seconds even when it has not done RUNS runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${1:-20000}"
[ $# -gt 0 ] && shift
scripts/deps.sh fuzz
dir=build-fuzz
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" -DFW_FUZZ=ON -DFW_TESTS=OFF
fi
cmake --build "$dir" --target fuzz_targets -j "$(nproc)"

# The longest input each target is given.
declare -A max_len=(
  [packet]=2048 [replies]=1024 [file_frames]=1536 [image_records]=2048
  [parameter_file]=2048 [command_line]=256 [scenario]=2048
)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi
mkdir -p "$dir/logs" "$dir/findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for t in "${targets[@]}"; do
  exe="$dir/fuzz/fuzz_$t"
  [ -x "$exe" ] || { echo "fuzz: no target $t"; exit 2; }
  work="$dir/corpus/$t"   # what the fuzzer finds goes here, not into the repository
  mkdir -p "$work"
  args=(-runs="$runs" -max_len="${max_len[$t]:-4096}" -timeout=25 -print_final_stats=1
        -artifact_prefix="$dir/findings/$t-")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  [ -n "${FUZZ_SECONDS:-}" ] && args+=(-max_total_time="$FUZZ_SECONDS")
  start=$(date +%s)
  if nice "$exe" "${args[@]}" "$work" "fuzz/corpus/$t" >"$dir/logs/$t.log" 2>&1; then status=ok; else status=FAILED; failed+=("$t"); fi
  end=$(date +%s)
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$t.log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/logs/$t.log" | tail -1)
  printf 'fuzz %-15s %s runs=%s seconds=%s exec/s=%s\n' "$t" "$status" "${done_runs:-?}" \
    "$((end - start))" "${speed:-?}"
  if [ "$status" != ok ]; then
    grep -E "ERROR|broken|runtime error|Test unit written|SUMMARY" "$dir/logs/$t.log" | head -20 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs in $dir/findings/; logs in $dir/logs/)"
  exit 1
fi
