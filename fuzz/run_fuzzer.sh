#!/bin/sh
# Runs one libFuzzer target for a bounded time. New inputs go to a scratch
# directory so the seed corpus stays as generated.
# Usage: run_fuzzer.sh BINARY SEED_DIR SECONDS WORK_DIR [libFuzzer flags...]
set -eu
bin=$1 seeds=$2 seconds=$3 work=$4
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
exec "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
