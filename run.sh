#!/usr/bin/env bash
# Builds the optimised program and runs it; all arguments go to corvane.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
exec build/release/bin/corvane "$@"
