#!/usr/bin/env bash
# netns_test.sh VARHOST VARCTL: the real varhost on an address other than the
# loopback, reached by the real varctl. The address, 10.200.0.1, is made on
# the loopback device of a network namespace of the test's own, so that no
# traffic leaves this machine or reaches any address but that one. Skipped
# (77) where namespaces cannot be made (no root, no unshare or ip).
set -euo pipefail

varhost=$(realpath "$1")
varctl=$(realpath "$2")
address=10.200.0.1
endpoint=tcp://$address:7411

if [ "${VAR_IN_NETNS:-}" != 1 ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null || exit 77
  unshare --net true 2>/dev/null || exit 77  # not allowed to make namespaces here
  VAR_IN_NETNS=1 unshare --net "$0" "$@" || status=$?
  exit "${status:-0}"
fi
ip link set lo up && ip addr add "$address/32" dev lo || exit 77

dir=$(mktemp -d /tmp/var-netns-XXXXXX)
host_pid=
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "netns_test: $*" >&2; exit 1; }

# Expects the exit status $1 of the command that follows, and the text $2 in its output.
expect() {
  local want=$1 said=$2 out status=0
  shift 2
  out=$("$@" 2>&1) || status=$?
  [ "$status" = "$want" ] || fail "$* exited $status, not $want: $out"
  [[ $out == *"$said"* ]] || fail "$* did not say $said: $out"
}

cd "$dir"
for name in host writer reader; do "$varctl" keygen "$name" >/dev/null; done
{ echo "$(cat writer.pub) write"; echo "$(cat reader.pub) read"; } > clients.keys

# Without keys the host refuses the address at start-up.
expect 1 "refusing to serve $endpoint without keys" "$varhost" --endpoint "$endpoint" --workdir "$dir"

mkfifo started
"$varhost" --endpoint "$endpoint" --workdir "$dir" --secret-key host.key --client-keys clients.keys \
  >started 2>host.log &
host_pid=$!
read -r line <started || fail "varhost did not start: $(cat host.log)"
[ "$line" = "varhost: serving on $endpoint" ] || fail "varhost said: $line"

as() { local key=$1; shift; "$varctl" --json --endpoint "$endpoint" --key "$key.key" --server-key host.pub "$@"; }
expect 0 "" as writer create speed --init 12
expect 0 "" as reader get speed
expect 4 '"name":"QUILLO_ERR_DENIED"' as reader set speed 99
expect 4 '"name":"QUILLO_ERR_REFUSED"' "$varctl" --json --endpoint "$endpoint" get speed
expect 0 "" as writer get speed
[[ $(as writer get speed) == *'"value":"12"'* ]] || fail "the value changed"
echo "netns_test: served $endpoint with keys; roles and refusals held"
