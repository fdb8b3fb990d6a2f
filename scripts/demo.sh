#!/usr/bin/env bash
# The main job: set up (idempotent), then run the demo on the airline data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
"$PY" examples/demo.py
