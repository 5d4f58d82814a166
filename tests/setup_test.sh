#!/usr/bin/env bash
# setup_test.sh SOURCE_DIR: what a newcomer's first commands rely on.
# - A second configure with nothing changed gives every target the same
#   compile and link lines, so a second ./scripts/run rebuilds nothing.
# - scripts/check-python names a python3 first on PATH that cannot serve the
#   Python package, and fails when the system's own cannot.
# - scripts/run builds var_installed, and var_installed holds every target
#   that an install(TARGETS ...) rule installs, so `cmake --install` after
#   ./scripts/run finds everything built.
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/setup-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

lines() { find "$work/build" \( -name flags.make -o -name link.txt \) | sort | xargs cat; }
cmake -S "$source" -B "$work/build" >/dev/null
lines > "$work/first"
cmake -S "$source" -B "$work/build" >/dev/null
lines > "$work/second"
if ! diff "$work/first" "$work/second"; then
  echo "setup_test: a second configure changed the compile or link lines above" \
       "(give each pkg_check_modules target a var_steady_pkg_target call)"; exit 1
fi

grep -q 'scripts/build --plain var_installed' "$source/scripts/run" ||
  { echo "setup_test: scripts/run does not build var_installed"; exit 1; }
built=$(grep -oE 'add_dependencies\(var_installed [^)]*' "$source/CMakeLists.txt" | cut -d' ' -f2-)
installed=$(grep -rhoE --include=CMakeLists.txt 'install\(TARGETS [A-Za-z0-9_]+' "$source" |
  awk '{print $2}' | sort -u)
for target in $installed; do
  [[ " $built " == *" $target "* ]] ||
    { echo "setup_test: $target is installed but var_installed does not build it"; exit 1; }
done
# A python3 that imports nothing, as pyenv's lacks Debian's modules.
mkdir "$work/bare"
printf '#!/bin/sh\n[ "$1" = --version ] && echo "Python 3.11.7" && exit 0\nexit 1\n' > "$work/bare/python3"
chmod +x "$work/bare/python3"
note=$(PATH="$work/bare:$PATH" "$source/scripts/check-python")
[[ "$note" == *"python3 on PATH is $work/bare/python3 (Python 3.11.7)"*"/usr/bin/python3 -m venv"* ]] ||
  { echo "setup_test: check-python said: $note"; exit 1; }
if VAR_SYSTEM_PYTHON="$work/bare/python3" "$source/scripts/check-python" 2>"$work/err"; then
  echo "setup_test: check-python accepted a system python3 without zmq"; exit 1
fi
grep -q "install python3-zmq" "$work/err" || { echo "setup_test: $(cat "$work/err")"; exit 1; }

echo "setup_test: configure is steady, scripts/run builds what installs, the Python is checked"
