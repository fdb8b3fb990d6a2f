#!/usr/bin/env bash
# The main job: set up (idempotent), then run the demo on the airline data;
# it writes its chart to build/demo/airline_forecast.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
# The demo draws its forecast chart with matplotlib, the extra velmora[plot].
"$PY" -m pip install -q --disable-pip-version-check matplotlib
"$PY" examples/demo.py
