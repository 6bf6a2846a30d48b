#!/usr/bin/env bash
# Planner benchmark: builds qhv-plan-bench, generates its trees in a temporary folder and
# prints the plan's times against the shell baselines, with peak memory.
#   bench/run_plan_bench.sh [big|small|unchanged|all] [--rounds N]
# QHV_BUILD_DIR: the build folder (default build/). QHV_BENCH_DIR: keep the trees there
# and reuse them on later runs; otherwise they go in a fresh temporary folder that is
# removed at the end. About 3 GiB of free space is needed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QHV_BUILD_DIR:-$root/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target qhv-plan-bench -j"$(nproc)" >/dev/null
if [ -n "${QHV_BENCH_DIR:-}" ]; then
  work=$QHV_BENCH_DIR
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/qhv-plan-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
"$build/bench/qhv-plan-bench" "$work" "$@"
