#!/usr/bin/env bash
# run_in_temp.sh COMMAND...: runs a host in a fresh working directory, with
# the remote-call endpoint on a socket file inside it, so that hosts started
# by tests in parallel never share a variable file or a port.
set -euo pipefail
dir=$(mktemp -d /tmp/var-host-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
export QUILLO_ENDPOINT="ipc://$dir/quillo.ipc"
"$@"
