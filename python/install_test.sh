#!/usr/bin/env bash
# Installs the package with pip into a fresh venv that sees the system's
# packages (python3-zmq), from a copy of the source so the tree stays clean,
# with nothing downloaded, and imports it from there.
#   install_test.sh PYTHON SOURCE_DIR
set -euo pipefail
python=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r "$source_dir" "$work/src"
rm -rf "$work/src/build" "$work/src"/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation "$work/src"
cd "$work"
"$work/venv/bin/python" - <<'PY'
import importlib.resources
import libvar
from libvar import Client, VarError

assert "/venv/" in libvar.__file__, libvar.__file__
assert importlib.resources.files("libvar").joinpath("py.typed").is_file()
try:
    Client("nowhere")
except VarError as error:
    assert error.name == "QUILLO_ERR_ENDPOINT"
PY
