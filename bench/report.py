#!/usr/bin/env python3
"""report.py: turns the raw results of scripts/bench into docs/performance.md.

    report.py RESULTS_DIR OUTPUT.md

Every figure is a median over the runs of one scripts/bench invocation and
stands beside the baseline measured in the same invocation; the ratio is
what the targets are about. Memory is the exception: it is the largest
figure over the runs, since its target holds at every moment. Nothing here
measures; it only reads what scripts/bench left in RESULTS_DIR.
"""

import csv
import glob
import itertools
import json
import os
import statistics
import sys

KIB = 1024
MEMORY_TARGET_BYTES = 400
PLACEHOLDER = "_To be written by hand from the figures above: for each target not met, what the profile shows bounds it._"


def read_text(results, *parts):
    """A text file of the results, or None."""
    path = os.path.join(results, *parts)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def hand_written_bounds(page):
    """The "What bounds what remains" section of an earlier page, written by
    hand from its profiles: a new run keeps it until someone rewrites it."""
    if not os.path.exists(page):
        return None
    with open(page) as f:
        text = f.read()
    start = text.find("## What bounds what remains\n")
    end = text.find("\n## Reproducing", start)
    if start < 0 or end < 0:
        return None
    body = text[start:end].split("\n", 1)[1].strip("\n")
    return None if body == PLACEHOLDER else body


def read_meta(results):
    meta = {"note": []}
    with open(os.path.join(results, "meta.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key == "note":
                meta["note"].append(value)
            else:
                meta[key] = value
    return meta


def median(values):
    return statistics.median(values) if values else None


def ratio(value, baseline):
    if value is None or baseline in (None, 0):
        return None
    return value / baseline


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}x"


def fmt_time(seconds):
    if seconds is None:
        return "n/a"
    if seconds < 1e-6:
        return f"{seconds * 1e9:.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds:.2f} s"


def fmt_per_op(seconds):
    return "n/a" if seconds is None else fmt_time(seconds) + "/op"


def fmt_count(n):
    return {10**4: "10^4", 10**5: "10^5", 10**6: "10^6"}.get(n, str(n))


def verdict(r, limit, at_least):
    if r is None:
        return "not measured"
    ok = r >= limit if at_least else r <= limit
    return "yes" if ok else "**no**"


# --- local paths -------------------------------------------------------------

TIME_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def read_json(results, *parts):
    """The JSON file at results/parts..., or None when the run made none."""
    path = os.path.join(results, *parts)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def read_local(results):
    """{(path, threads): {"libvar": seconds, "baseline": seconds}}, medians."""
    data = read_json(results, "local", "var_bench.json")
    if data is None:
        return {}
    figures = {}
    for b in data.get("benchmarks", []):
        if b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        side, name = parts[0], parts[1]
        threads = int(b.get("threads", 1))
        seconds = b["real_time"] * TIME_UNITS[b["time_unit"]]
        figures.setdefault((name, threads), {})[side] = seconds
    return figures


def read_feed(results):
    """{benchmark name: seconds}, medians of bench/feed_bench.cpp's runs."""
    data = read_json(results, "local", "feed_bench.json")
    if data is None:
        return {}
    return {b["run_name"]: b["real_time"] * TIME_UNITS[b["time_unit"]]
            for b in data.get("benchmarks", []) if b.get("aggregate_name") == "median"}


# --- scale -------------------------------------------------------------------

def load_lines(pattern):
    out = []
    for name in sorted(glob.glob(pattern)):
        with open(name) as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    return out


def read_scale(results):
    """{n: figures} with medians of times and maxima of memory per variable."""
    sizes = {}
    for r in load_lines(os.path.join(results, "scale", "build-*.json")):
        s = sizes.setdefault(r["variables"], {"build": [], "startup": {}})
        s["build"].append(r)
    for r in load_lines(os.path.join(results, "scale", "startup-*.json")):
        s = sizes.setdefault(r["variables"], {"build": [], "startup": {}})
        s["startup"].setdefault(r["log_level"], []).append(r)

    figures = {}
    for n, s in sizes.items():
        b = s["build"]
        f = {"n": n}
        f["create"] = median([r["create_s"] for r in b])
        f["baseline_create"] = median([r["baseline_create_s"] for r in b])
        f["list"] = median([x for r in b for x in r["list_s"]])
        f["baseline_list"] = median([x for r in b for x in r["baseline_list_s"]])
        # Every save measured counts, the first one (into fresh memory) too.
        f["save"] = median([x for r in b for x in [r["first_save_s"]] + r["save_s"]])
        f["baseline_save"] = median([x for r in b for x in r["baseline_save_s"]])
        f["mem_created"] = max(((r["resident_created"] - r["resident_empty"]) / n for r in b), default=None)
        f["mem_save"] = max(((r["peak_save"] - r["resident_empty"]) / n for r in b), default=None)
        f["peak_exact"] = all(r["peak_exact"] for r in b)
        for level, rs in s["startup"].items():
            f[f"startup_{level}"] = median([x for r in rs for x in r["startup_s"]])
            f[f"baseline_read_{level}"] = median([x for r in rs for x in r["baseline_read_s"]])
            f[f"mem_startup_{level}"] = max((r["peak_startup"] - r["resident_before"]) / n for r in rs)
            f["peak_exact"] = f["peak_exact"] and all(r["peak_exact"] for r in rs)
        figures[n] = f
    return figures


# --- remote ------------------------------------------------------------------

SERVER_VARIANTS = {"default": "server as it comes", "iothreads": "server --io-threads"}
CLIENT_VARIANTS = {"default": "client on 1 thread", "threads2": "client --threads 2"}


def read_redis(results):
    """{(cores, depth): {variant: {op: (rps, p99_us)}}}, medians over the runs;
    depth is the requests in flight on each connection."""
    samples = {}
    for name in glob.glob(os.path.join(results, "remote", "redis-*.csv")):
        _, cores, server, client, depth, _rep = os.path.basename(name)[:-4].split("-", 5)
        with open(name) as f:
            for row in csv.DictReader(f):
                op = row["test"].strip().lower()
                key = (int(cores), int(depth), f"{SERVER_VARIANTS[server]}, {CLIENT_VARIANTS[client]}", op)
                samples.setdefault(key, []).append((float(row["rps"]), float(row["p99_latency_ms"]) * 1000))
    out = {}
    for (cores, depth, variant, op), values in samples.items():
        out.setdefault((cores, depth), {}).setdefault(variant, {})[op] = (
            median([v[0] for v in values]), median([v[1] for v in values]))
    return out


def read_libvar_remote(results, prefix="libvar"):
    """{(cores, depth): {op: (rps, p99_us, errors)}}, medians over the runs;
    prefix "keyed" reads the runs against the host with keys (CURVE)."""
    samples = {}
    for name in glob.glob(os.path.join(results, "remote", prefix + "-*.json")):
        _, cores, op, depth, _rep = os.path.basename(name)[:-5].split("-", 4)
        for r in load_lines(name):
            samples.setdefault((int(cores), int(depth), op), []).append(r)
    out = {}
    for (cores, depth, op), rs in samples.items():
        out.setdefault((cores, depth), {})[op] = (
            median([r["rps"] for r in rs]), median([r["p99_us"] for r in rs]),
            sum(r.get("errors", 0) for r in rs))
    return out


def redis_anchor(variants, op):
    """Redis's best figures for op: the most requests per second and the
    lowest p99 of the server as it comes, driven by redis-benchmark with its
    default client and with --threads 2, each with the variant that gave it.
    The server with --io-threads is measured and shown, but is not the
    anchor: the targets are set against Redis as it is commonly run."""
    anchored = SERVER_VARIANTS["default"] + ", "
    figures = [(variant, ops[op]) for variant, ops in variants.items()
               if op in ops and variant.startswith(anchored)]
    if not figures:
        return None
    fastest = max(figures, key=lambda f: f[1][0])
    steadiest = min(figures, key=lambda f: f[1][1])
    return (fastest[0], fastest[1][0]), (steadiest[0], steadiest[1][1])


# --- the Python client -------------------------------------------------------

PYTHON_FIGURES = (
    ("get", "Python client `get`, one call, loopback", "`GET`"),
    ("get_many", "Python `get_many` of 1000", "`MGET` of 1000, or a pipeline of 1000 `GET`"),
    ("set_many", "Python `set_many` of 1000", "`MSET` of 1000, or a pipeline of 1000 `SET`"),
)


def read_python(results):
    """{figure: {side: seconds}}, medians over the runs of bench/python_bench.py."""
    samples = {}
    for r in load_lines(os.path.join(results, "python", "python.json")):
        samples.setdefault(r["figure"], {}).setdefault(r["side"], []).append(r["median_s"])
    return {figure: {side: median(values) for side, values in sides.items()} for figure, sides in samples.items()}


def python_baseline(sides):
    """python3-redis's best for a figure: the faster of its plain command and
    its pipeline, with the one that gave it."""
    figures = [(sides[side], side) for side in ("redis", "redis_pipeline") if sides.get(side) is not None]
    return min(figures) if figures else (None, None)


BRIDGE_TARGET_CHANGES = 100000
BRIDGE_TARGET_P99_US = 10000
BRIDGE_TARGET_BIRTH_S = 1.0


def read_bridge(results):
    """bench/bridge_bench.py's figures, or None."""
    return read_json(results, "bridge", "bridge.json")


def bridge_rows(bridge):
    """The bridge's targets: 100k changes/s end to end with every change seen,
    p99 under 10 ms, an NBIRTH of 10^5 variables under 1 s."""
    rows = []
    if bridge is None:
        return [("varbridge: changes/s end to end", "n/a", "n/a", "n/a",
                 f">= {BRIDGE_TARGET_CHANGES:,} changes/s", "not measured")]
    base = bridge.get("baseline_messages_per_s")
    baseline = "n/a" if not base else f"mosquitto_pub -> mosquitto_sub: {base:,.0f} messages/s"
    for form, name in (("sparkplug", "Sparkplug B"), ("json", "JSON topics")):
        for variables in (1, 10000):
            # The lightest load measured: the target is about the chain, not the load.
            floods = sorted((f for k, f in bridge.items()
                             if k.startswith(f"{form}_vars_{variables}_writers_")),
                            key=lambda f: f.get("offered_per_s", 0))
            label = f"varbridge {name}, {fmt_count(variables)} variable(s): changes/s set -> subscriber"
            if not floods:
                rows.append((label, "n/a", baseline, "n/a", f">= {BRIDGE_TARGET_CHANGES:,}/s",
                             "not measured"))
                continue
            f = floods[0]
            whole = f["every_change_seen"] and not f["births_during_flood"]
            met = whole and f["changes_per_s"] >= BRIDGE_TARGET_CHANGES
            rows.append((label, f"{f['changes_per_s']:,.0f} changes/s"
                         + ("" if whole else f" ({f['births_during_flood']} births: not every change)"),
                         baseline, fmt_ratio(ratio(f["changes_per_s"], base)),
                         f">= {BRIDGE_TARGET_CHANGES:,}/s, every change", "yes" if met else "**no**"))
    delays = [(f["p99_us"], k) for k, f in bridge.items() if k.endswith("_delay")]
    if delays:
        worst, _ = max(delays)
        rows.append(("varbridge: delay set -> subscriber, p99, worst of formats and sizes",
                     f"{worst / 1000:.1f} ms", "", "", f"< {BRIDGE_TARGET_P99_US // 1000} ms",
                     "yes" if worst < BRIDGE_TARGET_P99_US else "**no**"))
    birth = bridge.get("birth")
    if birth:
        slowest = max(birth["rebirth_s"], birth["first_birth_s"])
        rows.append((f"varbridge: NBIRTH of {birth['variables'] - 1:,} variables, "
                     "rebirth / first birth after start",
                     f"{birth['rebirth_s']:.2f} s / {birth['first_birth_s']:.2f} s", "", "",
                     f"< {BRIDGE_TARGET_BIRTH_S:.0f} s",
                     "yes" if slowest < BRIDGE_TARGET_BIRTH_S else "**no**"))
    return rows


# --- the page ----------------------------------------------------------------

def write_page(results, output):
    kept_bounds = hand_written_bounds(output)
    meta = read_meta(results)
    local = read_local(results)
    feed = read_feed(results)
    scale = read_scale(results)
    redis = read_redis(results)
    remote = read_libvar_remote(results)
    keyed = read_libvar_remote(results, "keyed")
    python = read_python(results)
    quick = meta.get("quick") == "1"
    lines = []
    add = lines.append

    add("# Performance")
    add("")
    add("Written by `scripts/bench`" + (" **--quick**" if quick else "") + f" on {meta['date']}.")
    if quick:
        add("")
        add("> **Quick run**: small sizes and one run per figure, to try the script out. "
            "Its figures are noisy and stop at 10^5 variables; only a full `scripts/bench` "
            "answers the targets.")
    add("")
    add(f"Machine: {meta['affinity_cpus']} cores in the affinity mask ({meta['cpu_model']}), "
        f"Linux {meta['kernel']}, build type {meta['build_type']}.")
    for note in meta["note"]:
        add(f"Note: {note}")
    add("")
    add("Every speed is a ratio against a baseline measured in the same run; absolute figures are "
        "shown for reference only, and say little on a shared machine. Times are medians over the "
        f"runs ({meta['runs']} run(s) of {meta['repeat']} repeats for the scale figures, "
        f"{meta['local_repetitions']} interleaved repetitions for the local paths); memory is the "
        "largest figure over the runs.")
    add("")
    add("Cores: local paths on cores " + meta["local_cpus"]
        + ("; the writer and its follower on cores " + meta["feed_cpus"] if "feed_cpus" in meta else "")
        + "; scale runs on cores " + meta["scale_cpus"]
        + "; remote servers on cores " + ", then ".join(
            meta[k] for k in sorted(k for k in meta if k.startswith("server_cpus_")))
        + ", the load on cores " + meta["load_cpus"] + ".")
    add("")

    rows = []  # (figure, libvar, baseline, ratio, target, met)

    # Remote: (cores, requests in flight per connection, rate target, p99 target or None),
    # keyless and with keys, both against Redis without.
    depth = int(meta.get("pipeline_depth", 16))
    for (cores, in_flight, factor, p99_limit), (measured, keys) in itertools.product(
            ((2, 1, 1.2, 0.9), (7, 1, 2.0, 0.8), (2, depth, 1.0, None), (7, depth, 2.0, None)),
            ((remote, ""), (keyed, ", with keys (CURVE)"))):
        for op, call in (("set", "set_var"), ("get", "get_var")):
            anchor = redis_anchor(redis.get((cores, in_flight), {}), op)
            mine = measured.get((cores, in_flight), {}).get(op)
            used = len(meta.get(f"server_cpus_{cores}", "").split(","))
            figure = (f"remote {call}{keys}, {meta['remote_clients']} clients, "
                      + ("one request in flight" if in_flight == 1 else f"{in_flight} in flight each")
                      + f", server on {cores} cores" + ("" if used == cores else f" (only {used} here)"))
            target = f">= {factor}x" + ("" if p99_limit is None else f", p99 <= {p99_limit}x")
            if anchor is None or mine is None:
                why = meta.get("remote_skipped", "not measured")
                rows.append((figure, "n/a", "n/a", "n/a", target, why))
                continue
            (fast_variant, best_rps), (steady_variant, best_p99) = anchor
            r = ratio(mine[0], best_rps)
            p = ratio(mine[1], best_p99)
            met = r is not None and r >= factor
            if p99_limit is not None:
                met = met and p is not None and p <= p99_limit
            rows.append((figure,
                         f"{mine[0]:,.0f} req/s, p99 {mine[1]:.0f} µs",
                         f"Redis: {best_rps:,.0f} req/s ({fast_variant}); p99 {best_p99:.0f} µs ({steady_variant})",
                         f"{fmt_ratio(r)}, p99 {fmt_ratio(p)}", target, "yes" if met else "**no**"))

    # Local.
    for name, threads, limit, label in (
            ("read_by_name", 1, 1.0, "read by name, 1 thread"),
            ("read_by_id", 1, 1.0, "read by id, 1 thread"),
            ("read_by_handle", 1, 0.5, "read through a handle, 1 thread (baseline: pointer under its mutex)"),
            ("read_by_name", 8, 0.5, "read by name, 8 threads"),
            ("read_by_id", 8, 0.5, "read by id, 8 threads")):
        pair = local.get((name, threads), {})
        r = ratio(pair.get("libvar"), pair.get("baseline"))
        rows.append((label, fmt_per_op(pair.get("libvar")), fmt_per_op(pair.get("baseline")),
                     fmt_ratio(r), f"<= {limit}x", verdict(r, limit, at_least=False)))

    # A follower in the same process, against no follower, on two cores apart.
    for followed, alone, label in (
            ("BM_HandleWriteFollowed", "BM_HandleWrite",
             "handle write (`ipvar_seti`) with one follower draining the feed in-process"),
            ("BM_CycleOf1000Followed", "BM_CycleOf1000",
             "a cycle of 1000 handle writes with one follower in-process")):
        r = ratio(feed.get(followed), feed.get(alone))
        rows.append((label, fmt_time(feed.get(followed)), "no follower: " + fmt_time(feed.get(alone)),
                     fmt_ratio(r), "<= 1.5x", verdict(r, 1.5, at_least=False)))

    # Scale.
    largest = max(scale) if scale else None
    if largest is not None:
        f = scale[largest]
        label_n = fmt_count(largest) + ("" if largest == 10**6 else " (not 10^6: quick run)")
        r = ratio(f.get("startup_default"), f.get("baseline_read_default"))
        rows.append((f"start-up from a file of {label_n} variables, default log level",
                     fmt_time(f.get("startup_default")), "read: " + fmt_time(f.get("baseline_read_default")),
                     fmt_ratio(r), "<= 10x", verdict(r, 10, at_least=False)))
    for n in sorted(scale):
        f = scale[n]
        r = ratio(f["save"], f["baseline_save"])
        rows.append((f"save of {fmt_count(n)} variables", fmt_time(f["save"]),
                     "write+fsync: " + fmt_time(f["baseline_save"]), fmt_ratio(r), "<= 2x",
                     verdict(r, 2, at_least=False)))
    if largest is not None:
        f = scale[largest]
        worst = max(v for k, v in f.items() if k.startswith("mem_") and v is not None)
        rows.append((f"memory at {fmt_count(largest)} variables, worst moment (created, save, start-up)",
                     f"{worst:,.0f} B/variable", "record: 328 B",
                     fmt_ratio(worst / MEMORY_TARGET_BYTES) + f" of {MEMORY_TARGET_BYTES} B",
                     f"<= {MEMORY_TARGET_BYTES} B", "yes" if worst <= MEMORY_TARGET_BYTES else "**no**"))

    # The Python client.
    for figure, label, _ in PYTHON_FIGURES:
        sides = python.get(figure, {})
        mine = sides.get("libvar")
        best, side = python_baseline(sides)
        r = ratio(mine, best)
        baseline = "n/a" if best is None else (
            f"python3-redis: {fmt_time(best)}" + (" (pipeline)" if side == "redis_pipeline" else ""))
        rows.append((label, fmt_time(mine), baseline, fmt_ratio(r), "<= 1.0x",
                     verdict(r, 1.0, at_least=False) if python else meta.get("python_skipped", "not measured")))

    rows += bridge_rows(read_bridge(results))

    add("## Targets")
    add("")
    add("| Figure | libvar | Baseline (same run) | Ratio | Target | Met |")
    add("|---|---|---|---|---|---|")
    for row in rows:
        add("| " + " | ".join(row) + " |")
    add("")

    # Remote detail.
    add("## Remote calls")
    add("")
    if not redis and not remote:
        add("Not measured: " + meta.get("remote_skipped", "no results") + ".")
    else:
        add(f"{meta['remote_clients']} clients, one request in flight each, then {depth} in flight each "
            f"(`varbench --pipeline {depth}`, `redis-benchmark -P {depth}`: each client sends its "
            f"{depth} requests together and the next {depth} once they are answered; Redis with "
            f"{meta.get('redis_pipelined_requests', 'more')} requests), over TCP loopback. libvar: the "
            f"real `varhost` (default settings) driven by `varbench` for {meta['remote_seconds']} s per run, "
            "which speaks the wire protocol itself from one epoll set per load core, as "
            "redis-benchmark does; then the same against varhost with keys (`--secret-key`, "
            "`--client-keys`: every connection CURVE-encrypted, varbench boxing and unboxing every "
            "message on the load's cores). "
            f"Redis {meta.get('redis_version', '')}: `redis-benchmark -c {meta['remote_clients']} -t set,get "
            f"-n {meta['redis_requests']}`, with its own client thread and with `--threads 2`, against the "
            "server as it comes and with `--io-threads` set to its cores. The anchor is Redis's best "
            "with the server as it comes (its default client or `--threads 2`): the most requests per "
            "second of the two, and the lower p99 of the two (from redis-benchmark's `--csv` "
            "percentiles), which may come from different variants. The server with `--io-threads` is "
            "shown for reference only.")
        add("")
        add("| Server cores | In flight | Peer | set req/s | set p99 | get req/s | get p99 |")
        add("|---|---|---|---|---|---|---|")
        for cores, in_flight in sorted(set(redis) | set(remote) | set(keyed)):
            lead = f"| {cores} | {in_flight} |"
            for variant, ops in sorted(redis.get((cores, in_flight), {}).items()):
                cells = []
                for op in ("set", "get"):
                    rps, p99 = ops.get(op, (None, None))
                    cells += [f"{rps:,.0f}" if rps else "n/a", f"{p99:.0f} µs" if p99 else "n/a"]
                add(f"{lead} Redis, {variant} | " + " | ".join(cells) + " |")
            for measured, peer in ((remote, "varhost"), (keyed, "varhost with keys (CURVE)")):
                ops = measured.get((cores, in_flight), {})
                cells = []
                for op in ("set", "get"):
                    rps, p99, errors = ops.get(op, (None, None, 0))
                    cells += [f"{rps:,.0f}" if rps else "n/a",
                              (f"{p99:.0f} µs" if p99 else "n/a") + (f" ({errors} errors)" if errors else "")]
                add(f"{lead} libvar, {peer} | " + " | ".join(cells) + " |")
    add("")

    # Python detail.
    add("## The Python client")
    add("")
    if not python:
        add("Not measured: " + meta.get("python_skipped", "no results") + ".")
    else:
        add("`bench/python_bench.py`: the package in `python/` against the real `varhost` (default settings, "
            "keyless, TCP loopback) beside Debian's python3-redis " + meta.get("python_redis_version", "")
            + " against `redis-server`, both servers on cores " + meta.get("python_server_cpus", "?")
            + " and the one client process on core " + meta.get("python_client_cpus", "?")
            + f", the sides interleaved over {meta.get('python_runs', '?')} runs. A run's figure is the median of "
            f"{meta.get('python_calls', '?')} single calls, or of {meta.get('python_batches', '?')} batches of "
            "1000 integer variables; the table shows the median over the runs. The baseline is the faster of "
            "python3-redis's command and its pipeline.")
        add("")
        add("| Figure | libvar | python3-redis | python3-redis pipeline | Ratio to the best |")
        add("|---|---|---|---|---|")
        for figure, label, redis_side in PYTHON_FIGURES:
            sides = python.get(figure, {})
            best, _ = python_baseline(sides)
            add(f"| {label} (Redis: {redis_side}) | {fmt_time(sides.get('libvar'))} | "
                f"{fmt_time(sides.get('redis'))} | {fmt_time(sides.get('redis_pipeline'))} | "
                f"{fmt_ratio(ratio(sides.get('libvar'), best))} |")
    add("")

    # Local detail.
    add("## Local paths")
    add("")
    add("`build/bin/var_bench`: each path of libvar beside the same path of the baseline, a "
        "`std::unordered_map<std::string, Value>` and an `unordered_map<int32_t, Value*>` under one "
        "`std::mutex`, on 100,000 variables, each thread cycling through 512 of its own. Wall time per "
        "operation: on 8 threads, the wall time divided by the operations of all threads together, so "
        "a lock that serialises them shows as a time no shorter than on one thread.")
    add("")
    add("| Path | Threads | libvar | Baseline | Ratio |")
    add("|---|---|---|---|---|")
    for (name, threads), pair in sorted(local.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        add(f"| {name.replace('_', ' ')} | {threads} | {fmt_time(pair.get('libvar'))} | "
            f"{fmt_time(pair.get('baseline'))} | {fmt_ratio(ratio(pair.get('libvar'), pair.get('baseline')))} |")
    add("")

    # Scale detail.
    add("## Scale")
    add("")
    add("`build/bin/var_scale`: every variable persistent, types mixed (integers, reals, texts). "
        "Creation (libvar at its default log level, a line per variable, to a file) against the "
        "baseline registry; listing against the baseline's records in id order; a save against one "
        "plain `write` and `fsync` of the same bytes into a new file; start-up (`var_init` reading the "
        "file, with the real companion libraries and the log written to a file by liblumbra) against "
        "a plain `read` of the file. Memory is the resident size less that of the started, empty "
        "library (for start-up: less that of the process before `var_init`, so it includes the "
        "companion libraries), per variable.")
    add("")
    add("| Variables | create | list | save | start-up, default log | start-up, warnings only |")
    add("|---|---|---|---|---|---|")
    for n in sorted(scale):
        f = scale[n]

        def cell(mine, base):
            return f"{fmt_time(f.get(mine))} vs {fmt_time(f.get(base))}: {fmt_ratio(ratio(f.get(mine), f.get(base)))}"
        add(f"| {fmt_count(n)} | {cell('create', 'baseline_create')} | {cell('list', 'baseline_list')} | "
            f"{cell('save', 'baseline_save')} | {cell('startup_default', 'baseline_read_default')} | "
            f"{cell('startup_warning', 'baseline_read_warning')} |")
    add("")
    add("| Variables | after creation | peak during a save | peak during start-up, default log | peak during start-up, warnings only |")
    add("|---|---|---|---|---|")
    for n in sorted(scale):
        f = scale[n]

        def mem(key):
            v = f.get(key)
            return "n/a" if v is None else f"{v:,.0f} B"
        add(f"| {fmt_count(n)} | {mem('mem_created')} | {mem('mem_save')} | {mem('mem_startup_default')} | "
            f"{mem('mem_startup_warning')} |")
    if scale and not all(f["peak_exact"] for f in scale.values()):
        add("")
        add("The kernel did not let the peak be reset, so peaks were sampled every millisecond and may miss a short one.")
    add("")

    durability = read_text(results, "durability.md")
    if durability:
        add("## Durability")
        add("")
        add("`bench/durability_bench.sh`: 50 clients (then 1) setting persistent variables through "
            "`varbench --persist`, against `redis-server` with `appendonly yes`.")
        add(durability.rstrip("\n"))
        add("")
    bridge = read_text(results, "bridge", "bridge.md")
    if bridge:
        add("## The bridge")
        add("")
        add("`bench/bridge_bench.py`: `batch_set` writes spread over the writers' connections, through "
            "`varbridge` and one `mosquitto` broker; a change counts when the subscriber has decoded "
            "it. The baseline is `mosquitto_pub -l` into `mosquitto_sub` on the same broker.")
        add("")
        add(bridge.rstrip("\n"))
        add("")

    add("## What bounds what remains")
    add("")
    add(kept_bounds or PLACEHOLDER)
    add("")
    add("## Reproducing")
    add("")
    add("`scripts/bench` (about 15 minutes) or `scripts/bench --quick`; the raw results are kept in "
        "`build/bench-results/`.")

    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: report.py RESULTS_DIR OUTPUT.md")
    write_page(sys.argv[1], sys.argv[2])
