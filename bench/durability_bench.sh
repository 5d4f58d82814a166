#!/usr/bin/env bash
# durability_bench.sh: the journal's figures, side by side with Redis's
# append-only file, for scripts/bench's durability section.
#   bench/durability_bench.sh BIN RESULTS SERVER_CPUS LOAD_CPUS SECONDS RUNS
#
# Remote set/s and p99 of 50 clients writing persistent variables, for
# varhost --durability off, second and always, and for redis-server with
# appendonly yes and appendfsync everysec and always; the same of one client
# for always beside appendfsync always; then the bytes varhost
# writes per changed variable with 10^5 persistent variables, from
# /proc/PID/io, beside the length of one journal record. Servers and load are
# pinned apart (taskset); each figure is the median of RUNS runs. Writes a
# markdown table to RESULTS/durability.md.
set -euo pipefail
bin=$1 results=$2 server_cpus=$3 load_cpus=$4 seconds=$5 runs=$6
registry_size=100000
bytes_seconds=$(( 4 * seconds ))
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$results/durability"

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
json_field() { python3 -c "import json,sys; print(json.loads(sys.stdin.read())['$1'])"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# On tcp, where the serving threads share the port (an ipc socket is served
# by one of them).
start_varhost() {  # dir durability
  local dir=$1 durability=$2
  mkdir -p "$dir"
  endpoint=tcp://127.0.0.1:$(free_port)
  env LUMBRA_LEVEL=warn taskset -c "$server_cpus" "$bin/varhost" --endpoint "$endpoint" \
    --workdir "$dir" --durability "$durability" >"$dir/stdout" 2>"$dir/stderr" &
  pids+=($!)
  for _ in $(seq 1 300); do grep -q serving "$dir/stdout" 2>/dev/null && break; sleep 0.1; done
  grep -q serving "$dir/stdout" || { echo "varhost did not start: $(cat "$dir/stderr")" >&2; exit 1; }
}

stop_last() { local pid=${pids[-1]}; kill "$pid"; wait "$pid" 2>/dev/null || true; unset 'pids[-1]'; }

# One run each; both print "set/s p99_us".
varhost_run() {  # durability clients rep
  local durability=$1 clients=$2 rep=$3 dir out
  dir=$work/varhost-$durability-$clients-$rep
  start_varhost "$dir" "$durability"
  out=$(taskset -c "$load_cpus" "$bin/varbench" --endpoint "$endpoint" \
    --clients "$clients" --seconds "$seconds" --op set --persist --json)
  echo "$out" >"$results/durability/varhost-$durability-$clients-$rep.json"
  stop_last
  echo "$(echo "$out" | json_field rps) $(echo "$out" | json_field p99_us)"
}

# redis-benchmark runs a count of requests, not a time: a count that takes
# about `seconds` at the rates seen here (40k/s for 50 clients, 2k/s for one).
redis_run() {  # appendfsync clients rep
  local fsync=$1 clients=$2 rep=$3 dir port line
  local requests=$(( seconds * (clients >= 50 ? 40000 : 2000 * clients) ))
  dir=$work/redis-$fsync-$clients-$rep
  mkdir -p "$dir"
  port=$(free_port)
  taskset -c "$server_cpus" redis-server --port "$port" --bind 127.0.0.1 --save '' \
    --appendonly yes --appendfsync "$fsync" --dir "$dir" --logfile "$dir/redis.log" >/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done
  line=$(taskset -c "$load_cpus" redis-benchmark -h 127.0.0.1 -p "$port" -c "$clients" \
    -n "$requests" -t set --csv | tail -1)
  echo "$line" >"$results/durability/redis-$fsync-$clients-$rep.csv"
  stop_last
  echo "$(echo "$line" | cut -d, -f2 | tr -d '"') $(echo "$line" | cut -d, -f7 | tr -d '"' |
    awk '{print $1 * 1000}')"
}

row() {  # label clients "rps p99" lines...
  local label=$1 clients=$2
  shift 2
  printf '| %s | %d | %.0f | %.0f |\n' "$label" "$clients" \
    "$(printf '%s\n' "$@" | cut -d' ' -f1 | median)" "$(printf '%s\n' "$@" | cut -d' ' -f2 | median)"
}

varhost_row() {  # durability clients
  local results_of=() rep
  for rep in $(seq 1 "$runs"); do results_of+=("$(varhost_run "$1" "$2" "$rep")"); done
  row "varhost --durability $1" "$2" "${results_of[@]}"
}

redis_row() {  # appendfsync clients
  local results_of=() rep
  for rep in $(seq 1 "$runs"); do results_of+=("$(redis_run "$1" "$2" "$rep")"); done
  row "redis-server appendonly yes, appendfsync $1" "$2" "${results_of[@]}"
}

# varhost under always and Redis under appendfsync always, their runs
# alternated, so that both meet the same disk: a shared machine's other
# writers slow every sync.
always_rows() {  # clients
  local ours=() theirs=() rep
  for rep in $(seq 1 "$runs"); do
    ours+=("$(varhost_run always "$1" "$rep")")
    theirs+=("$(redis_run always "$1" "$rep")")
  done
  row "varhost --durability always" "$1" "${ours[@]}"
  row "redis-server appendonly yes, appendfsync always" "$1" "${theirs[@]}"
}

# A variable file of registry_size persistent variables, made as libvar
# writes it: version 2011, the count, 328-byte records.
make_registry() {
  python3 - "$1" "$registry_size" <<'PY'
import struct, sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "wb") as f:
    f.write(struct.pack("<ii", 2011, count))
    for i in range(count):
        f.write(struct.pack("<32s32s256sii", b"p%d" % i, b"", b"0", 101 + i, 1))
PY
}

bytes_row() {
  local dir=$work/bytes pid before after out journal
  mkdir -p "$dir/data"
  make_registry "$dir/data/var.dat"
  start_varhost "$dir" second
  pid=${pids[-1]}
  sleep 1
  before=$(awk '/^write_bytes/ {print $2}' "/proc/$pid/io")
  # No warm-up, so that every set is counted (bar the 50 or so answered
  # after the window). The run is four times as long as the others, so that
  # it takes in several checkpoints, whose whole files count against the
  # changes they cover: a checkpoint rewrites the file once the journal has
  # grown past it, and a run with none in it would show the record alone.
  out=$(taskset -c "$load_cpus" "$bin/varbench" --endpoint "$endpoint" \
    --clients 50 --seconds "$bytes_seconds" --warmup 0 --op set --persist --json)
  sleep 1
  after=$(awk '/^write_bytes/ {print $2}' "/proc/$pid/io")
  # The length of one write record, from the journal as it is now.
  journal=$(python3 - "$dir/data/var.dat.journal" "$(echo "$out" | json_field requests)" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at, sizes = 40, []
while at + 8 <= len(data):
    (length,) = struct.unpack_from("<I", data, at)
    if data[at + 8] == 1:
        sizes.append(8 + length)
    at += 8 + length
print(sys.argv[2], sum(sizes) / max(1, len(sizes)))
PY
)
  stop_last
  set -- $journal
  printf 'With %d persistent variables (a %d-byte variable file), %s sets in %d s: %.1f bytes written per changed variable, checkpoints included; one journal record is %.1f bytes (ratio %.2f).\n' \
    "$registry_size" $(( 8 + 328 * registry_size )) "$1" "$bytes_seconds" \
    "$(echo "$after $before $1" | awk '{print ($1 - $2) / $3}')" "$2" \
    "$(echo "$after $before $1 $2" | awk '{print ($1 - $2) / $3 / $4}')"
}

{
  echo "Server on cores $server_cpus ($(taskset -c "$server_cpus" nproc) cores), load on cores $load_cpus; medians of $runs runs."
  echo
  echo "| server | clients | set/s (median) | p99 us (median) |"
  echo "|---|---|---|---|"
  varhost_row off 50
  varhost_row second 50
  redis_row everysec 50
  always_rows 50
  always_rows 1
  echo
  bytes_row
} | tee "$results/durability.md"
