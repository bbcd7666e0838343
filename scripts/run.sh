#!/usr/bin/env bash
# Builds the program and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/deps.sh
scripts/build.sh build
build/flashwright "$@"
