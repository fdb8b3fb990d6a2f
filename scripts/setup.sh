#!/usr/bin/env bash
# Installs what velmora needs to build, run and be tested, then builds and
# installs the module. Safe to run any number of times: each step is skipped
# when its result is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

debs=(build-essential libeigen3-dev libtbb-dev libboost-dev liblbfgsb-dev libgtest-dev)
missing=()
for pkg in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PYTHON" -m pip install -q --disable-pip-version-check \
  "numpy>=1.25" "scikit-build-core>=0.8" cmake ninja pytest statsmodels scipy

# --no-build-isolation builds against the NumPy installed above instead of
# downloading a second copy into a throwaway environment.
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation .
