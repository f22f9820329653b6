#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark. Each benchmark program
# ends with its speed ratios against the baselines measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
for b in build/bench/bench_*; do
    echo "== $(basename "$b")"
    "$b" "$@"
done
