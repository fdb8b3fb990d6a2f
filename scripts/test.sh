#!/usr/bin/env bash
# Every test: set up (idempotent) with the C++ core tests built in the same
# tree as the module, run them, run the Python tests against the installed
# module, then build the core tests once more with AddressSanitizer and
# UndefinedBehaviorSanitizer and run them. Fails when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --with-core-tests
source scripts/env.sh

ctest --test-dir "$(module_build_dir)" --output-on-failure -j2

# Run from outside the source tree so that the installed module is imported.
"$PY" -m pytest -q -p no:cacheprovider "$(pwd)/tests/python" --rootdir "$(pwd)"

# The shipped stubs against the installed module (names, signatures,
# defaults), then the examples type-checked against those stubs. Both read
# their settings from pyproject.toml.
"$PY" -m mypy.stubtest --mypy-config-file pyproject.toml velmora
"$PY" -m mypy examples

# Memory errors and undefined behaviour in the core. The build is optimised
# lightly (-O1, as the sanitizers recommend) and keeps assertions, Eigen's
# index checks among them; any report fails its test.
cmake -S . -B build/sanitize -G Ninja -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_TESTS=ON \
  -DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build build/sanitize
ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j2
