#!/usr/bin/env bash
# Runs flashwright against a simulated installation on a pseudo-terminal and
# stops both afterwards, leaving nothing behind.
#
# Usage: sim/run-with-unitsim.sh [--scenario FILE] [--build DIR] [--frames] [--] [flashwright options...]
#   --scenario FILE  installation to simulate (default: sim/scenarios/default.scn)
#   --build DIR      build folder holding unitsim and flashwright (default: build)
#   --frames         print every frame the unit received and sent, and its final state
#
# The unit is published as COM1 in a temporary CORVANTACOMDIR; CORVANTAPORT
# points the program at it and CORVANTALOCKDIR keeps its lock file there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scenario="$root/sim/scenarios/default.scn"
build="$root/build"
frames=0
while [ $# -gt 0 ]; do
  case "$1" in
    --scenario) scenario="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --frames) frames=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done

dir="$(mktemp -d "${TMPDIR:-/tmp}/flashwright-unitsim.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/unitsim" --scenario "$scenario" --com 1 --dir "$dir" --log "$dir/frames.log" \
  --state "$dir/state.txt" >"$dir/unitsim.out" &
pid=$!
for _ in $(seq 1 200); do
  grep -q ready "$dir/unitsim.out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "unitsim did not start" >&2; exit 2; }
  sleep 0.05
done
head -n 1 "$dir/unitsim.out"

set +e
CORVANTACOMDIR="$dir" CORVANTAPORT=1 CORVANTALOCKDIR="$dir" "$build/flashwright" "$@"
rc=$?
set -e

kill -TERM "$pid"
wait "$pid" || true
pid=""
if [ "$frames" = 1 ]; then
  echo "--- frames"
  cat "$dir/frames.log"
  echo "--- final state"
  cat "$dir/state.txt"
fi
exit "$rc"
