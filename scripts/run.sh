#!/usr/bin/env bash
# Builds the program and runs the main job.
#
#   scripts/run.sh                 interrogates the simulated installation (sim/scenarios/default.scn)
#                                  that the stand-in unit serves on a pseudo-terminal; stops both after
#   scripts/run.sh [options]       the same with your own flashwright options (default: -i -y)
#   scripts/run.sh --scenario F [options]   another simulated installation
#   scripts/run.sh --real [options]         runs flashwright on the real serial ports
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
scripts/build.sh build-run -DFW_TESTS=OFF
if [ "${1:-}" = "--real" ]; then
  shift
  exec build-run/flashwright "$@"
fi
sim_args=()
if [ "${1:-}" = "--scenario" ]; then
  sim_args=(--scenario "$2")
  shift 2
fi
[ $# -gt 0 ] || set -- -i -y
exec sim/run-with-unitsim.sh --build build-run "${sim_args[@]}" -- "$@" </dev/null
