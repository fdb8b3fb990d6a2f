#!/usr/bin/env bash
# The main job: set up (idempotent), then run the demo on the airline data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
"${PYTHON:-python3}" examples/demo.py
