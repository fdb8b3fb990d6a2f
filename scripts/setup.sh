#!/usr/bin/env bash
# Installs what velmora needs to build, run and be tested, then builds and
# installs the module into the virtual environment .venv of this checkout
# (or into the interpreter named by PYTHON=...). Safe to run any number of
# times: each step is skipped when its result is already there, and the
# build tree is kept, so a second build recompiles only what changed.
#
# --with-core-tests: configure the same build tree with the C++ core tests,
# so that the test command compiles the core once for the module and the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

with_core_tests=OFF
for arg in "$@"; do
  case "$arg" in
    --with-core-tests) with_core_tests=ON ;;
    *) echo "setup.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

debs=(build-essential cmake ninja-build libeigen3-dev libtbb-dev libboost-dev libgtest-dev)

# The interpreter the virtual environment is made from.
BASE="${PY}"
if ((USE_VENV)); then
  BASE=$(command -v python3 || true)
  [ -n "$BASE" ] || debs+=(python3)
fi

deb_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_install() {
  local missing=() pkg
  for pkg in "$@"; do deb_installed "$pkg" || missing+=("$pkg"); done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}
# Debian splits venv support and the C headers of its python3 into packages
# of their own (python3-venv, python3-dev, and the same per version); other
# interpreters (pyenv, a python built from source) carry both already.
debian_python_packages() {  # $1: suffix, venv or dev
  local ver
  ver=$("$BASE" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  echo "python3-$1"
  apt-cache show "python$ver-$1" >/dev/null 2>&1 && echo "python$ver-$1"
  return 0
}

apt_install "${debs[@]}"
[ -n "$BASE" ] || BASE=$(command -v python3)

# The interpreter must have its C headers for the module to build against.
has_headers() {
  "$1" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}
if ! has_headers "$BASE"; then
  mapfile -t pkgs < <(debian_python_packages dev)
  apt_install "${pkgs[@]}"
  has_headers "$BASE" || { echo "No Python.h for $BASE: install its development headers" >&2; exit 1; }
fi

if ((USE_VENV)); then
  # A working environment is kept; a missing or broken one (its interpreter
  # gone, or left half made by an earlier failure) is made anew. The
  # environment sees the machine's site packages, so that what is installed
  # there already (NumPy, SciPy, statsmodels) is not downloaded again, while
  # everything pip installs goes into .venv.
  if ! { [ -x "$PY" ] && "$PY" -m pip --version >/dev/null 2>&1; }; then
    # venv needs ensurepip to put pip into the environment.
    if ! "$BASE" -c 'import ensurepip, venv' >/dev/null 2>&1; then
      mapfile -t pkgs < <(debian_python_packages venv)
      apt_install "${pkgs[@]}"
    fi
    echo "Creating the virtual environment .venv from $BASE"
    rm -rf .venv
    "$BASE" -m venv --system-site-packages .venv
  fi
fi

pip_install() { "$PY" -m pip install -q --disable-pip-version-check "$@"; }
# Everything the tests import: the test runner and its property-based
# testing, the oracles, the type checker, the optional pandas, Dask,
# matplotlib and tqdm (progress bar) paths of the package.
pip_install "numpy>=1.25" "scikit-build-core>=0.8" pytest hypothesis statsmodels scipy mypy
pip_install pandas "dask[dataframe,distributed]" matplotlib tqdm

# --no-build-isolation builds against the NumPy installed above instead of
# downloading a second copy into a throwaway environment; the fixed build tree
# makes the next build incremental.
build_dir=$(module_build_dir)
config=(--config-settings=build-dir="$build_dir")
[ "$with_core_tests" = ON ] && config+=(--config-settings=cmake.define.VELMORA_BUILD_TESTS=ON)
echo "Building and installing velmora into $("$PY" -c 'import sys; print(sys.prefix)') (build tree $build_dir)"
pip_install --no-build-isolation "${config[@]}" .
