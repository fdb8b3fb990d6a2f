#!/usr/bin/env bash
# Every test: set up (idempotent), build and run the C++ core tests, then the
# Python tests against the installed module. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON="${PYTHON:-python3}"
cmake -S . -B build/core-tests -G Ninja -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=ON >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure -j2
# Run from outside the source tree so that the installed module is imported.
"$PYTHON" -m pytest -q -p no:cacheprovider "$(pwd)/tests/python" --rootdir "$(pwd)"
