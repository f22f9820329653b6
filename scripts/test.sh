#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the optimised
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer, where
# the libFuzzer targets also run briefly on their seed corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
for preset in default sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
