#!/usr/bin/env bash
# Installs what is missing, builds, and runs strider on its built-in default.
# Extra arguments replace the default command line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target strider
if [ $# -eq 0 ]; then
    set -- --demo --textured
fi
exec build/bin/strider "$@"
