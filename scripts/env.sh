# Sourced by the other scripts, from the repository root: which interpreter
# they use. PYTHON=... names one to use as it is (it must be able to pip
# install, a virtual environment's python for example); without it the
# scripts work in the virtual environment .venv of this checkout, which
# setup.sh creates.
if [ -n "${PYTHON:-}" ]; then
  PY=$(command -v "$PYTHON") || { echo "PYTHON=$PYTHON: no such interpreter" >&2; exit 1; }
  USE_VENV=0
else
  PY="$PWD/.venv/bin/python"
  USE_VENV=1
fi

# The persistent CMake build tree of the module (and, for the test command, of
# the core tests beside it), one per interpreter environment: a tree keeps
# the interpreter and NumPy headers it was configured with.
module_build_dir() {
  "$PY" -c 'import hashlib, sys
print("build/py-%s-%s" % (sys.implementation.cache_tag, hashlib.sha1(sys.prefix.encode()).hexdigest()[:8]))'
}
