#!/usr/bin/python3
"""bridge_bench.py: varbridge's figures, beside mosquitto's own tools on the same broker.

Usage: bridge_bench.py BIN_DIR OUTPUT.json [--quick]

Starts Debian's mosquitto, varhost and varbridge on free loopback ports,
each pinned (taskset) to cores of its own from this process's affinity mask,
and runs bin/bridge_bench for the load and the measuring subscriber:

- changes/s from the registry through the broker to a subscriber, and the
  p50/p99 delay from a set to the subscriber, at 1 and 10^4 variables, for
  each format (Sparkplug B and JSON topics). The load is WRITERS
  connections setting values with batch_set (a single connection sets only
  about 70 000 values/s, so with one the load, not the bridge, would be
  measured); a change counts when the subscriber has decoded it, and the
  rate is the changes over the time from the first set to the last message
  received. A flood that outran the bridge shows births during it and fewer
  metrics than changes: the subscriber then ends at the registry's state
  without every change;
- the NBIRTH of 10^5 variables: its size, the time of a rebirth asked by
  NCMD, and of the first birth from the bridge's start;
- the baseline: mosquitto_pub -l to mosquitto_sub through the same broker,
  in messages/s, the ratio's denominator;
- a fleet of 20 hosts with their bridges on one broker, and on two brokers
  joined by mosquitto's bridge, with one subscriber seeing every node.

Every figure is the median of the runs. Prints a Markdown table and writes
the raw figures to OUTPUT.json.
"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PATIENCE_SECONDS = 120

# The tests' ways of finding a port and of seeing a server up.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "varbridge"))
from varbridge_test import accepts, free_port  # noqa: E402


def wait_for(predicate, what):
    deadline = time.monotonic() + PATIENCE_SECONDS
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise RuntimeError("gave up waiting for " + what)


class Bench:
    def __init__(self, bin_dir, workdir, quick):
        self.bin_dir = bin_dir
        self.workdir = workdir
        self.quick = quick
        self.runs = 1 if quick else 3
        self.cores = sorted(os.sched_getaffinity(0))
        self.started = []

    def pin(self, role):
        """The cores of a role: broker, host, bridge, load (the rest)."""
        c = self.cores
        if len(c) < 4:
            return c
        # The host gets eight cores where there are enough: the writers'
        # requests and the pushed feed are served by threads of their own.
        if len(c) < 12:
            return {"broker": c[0:1], "host": c[1:2], "bridge": c[2:3], "load": c[3:]}[role]
        return {"broker": c[0:1], "host": c[1:9], "bridge": c[9:10], "load": c[10:]}[role]

    def start(self, cores, args, **options):
        process = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores))] + args,
                                   start_new_session=True, **options)
        self.started.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=PATIENCE_SECONDS)

    def stop_all(self):
        for process in reversed(self.started):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()

    def broker(self, name, cores, extra=""):
        port = free_port()
        config = os.path.join(self.workdir, name + ".conf")
        with open(config, "w") as out:
            out.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n"
                      "max_queued_messages 0\n%s" % (port, extra))
        self.start(cores, ["mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
        wait_for(lambda: accepts(port), "mosquitto")
        return port

    def host(self, name, cores):
        port = free_port()
        workdir = os.path.join(self.workdir, name)
        os.makedirs(os.path.join(workdir, "config"))
        env = dict(os.environ, LUMBRA_LEVEL="warning")
        self.start(cores, [os.path.join(self.bin_dir, "varhost"), "--endpoint",
                           "tcp://127.0.0.1:%d" % port, "--workdir", workdir],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        wait_for(lambda: accepts(port), "varhost")
        return "tcp://127.0.0.1:%d" % port

    def bridge(self, endpoint, broker_port, node, cores, form="sparkplug"):
        log = os.path.join(self.workdir, node + ".log")
        layout = (["--group", "bench"] if form == "sparkplug"
                  else ["--format", "json", "--prefix", "bench"])
        with open(log, "w") as out:
            process = self.start(cores, [os.path.join(self.bin_dir, "varbridge"), "--endpoint",
                                         endpoint, "--broker", "mqtt://127.0.0.1:%d" % broker_port,
                                         "--node", node] + layout, stderr=out)
        return process, log

    def tool(self, *args, cores=None):
        done = subprocess.run(["taskset", "-c", ",".join(map(str, cores or self.pin("load"))),
                               os.path.join(self.bin_dir, "bridge_bench")] + [str(a) for a in args],
                              capture_output=True, text=True, timeout=PATIENCE_SECONDS * 3)
        if done.returncode != 0:
            raise RuntimeError("bridge_bench %s: %s" % (args[0], done.stderr))
        return json.loads(done.stdout.strip().splitlines()[-1])


def births_logged(log, count):
    with open(log) as text:
        return text.read().count("birth: published") >= count


def median(values):
    return statistics.median(values)


# The floods of each format: (variables, writers). Two writers offer about
# 1.5 times the target; eight show how far Sparkplug goes beyond it.
FLOODS = {"sparkplug": ((1, 2), (10000, 2), (1, 8)), "json": ((1, 2), (10000, 2))}


def end_to_end(bench, broker_port, figures):
    changes = 20000 if bench.quick else 200000
    samples = 300 if bench.quick else 1000
    for form, floods in FLOODS.items():
        for variables in sorted({v for v, _ in floods}):
            endpoint = bench.host("host_%s_%d" % (form, variables), bench.pin("host"))
            bench.tool("create", endpoint, variables)
            node = "%s%d" % (form, variables)
            _, log = bench.bridge(endpoint, broker_port, node, bench.pin("bridge"), form)
            wait_for(lambda: births_logged(log, 1), "the bridge's birth")
            latency = [bench.tool("latency", endpoint, broker_port, node, variables, samples, form)
                       for _ in range(bench.runs)]
            figures["%s_vars_%d_delay" % (form, variables)] = {
                "p50_us": median(r["p50_us"] for r in latency),
                "p99_us": median(r["p99_us"] for r in latency),
            }
            for writers in (w for v, w in floods if v == variables):
                flood = [bench.tool("flood", endpoint, broker_port, node, variables, changes,
                                    writers, form) for _ in range(bench.runs)]
                figures["%s_vars_%d_writers_%d" % (form, variables, writers)] = {
                    "changes_per_s": median(r["changes_per_s"] for r in flood),
                    "offered_per_s": median(changes / r["write_s"] for r in flood),
                    "births_during_flood": max(r["births"] for r in flood),
                    "every_change_seen": all(r["arrived"] and r["metrics"] > changes
                                             for r in flood),
                    "changes": changes,
                }


def birth_of_many(bench, broker_port, figures):
    variables = 20000 if bench.quick else 100000
    endpoint = bench.host("host_birth", bench.pin("host"))
    bench.tool("create", endpoint, variables)
    cold, rebirths = [], []
    for run in range(bench.runs):
        started = time.monotonic()
        process, log = bench.bridge(endpoint, broker_port, "birth%d" % run, bench.pin("bridge"))
        wait_for(lambda: births_logged(log, 1), "the first birth")
        cold.append(time.monotonic() - started)
        rebirths.append(bench.tool("birth", broker_port, "bench", "birth%d" % run))
        bench.stop(process)
    figures["birth"] = {
        "variables": variables + 1,
        "bytes": rebirths[-1]["birth_bytes"],
        "rebirth_s": median(r["birth_s"] for r in rebirths),
        "first_birth_s": median(cold),
    }


def baseline(bench, broker_port, figures):
    """mosquitto_pub -l to mosquitto_sub: messages of an NDATA's size, one change each."""
    messages = 20000 if bench.quick else 200000
    lines = os.path.join(bench.workdir, "lines.txt")
    with open(lines, "w") as out:
        for i in range(messages):
            out.write("%026d\n" % i)  # 26 bytes: an NDATA of one Int32 change
    rates = []
    for run in range(bench.runs):
        topic = "baseline/%d" % run
        load = bench.pin("load")
        subscriber = subprocess.Popen(["taskset", "-c", str(load[0]), "mosquitto_sub", "-p",
                                       str(broker_port), "-t", topic, "-C", str(messages)],
                                      stdout=subprocess.DEVNULL)
        time.sleep(0.5)  # the subscription before the first message
        started = time.monotonic()
        with open(lines) as source:
            subprocess.run(["taskset", "-c", str(load[-1]), "mosquitto_pub", "-p", str(broker_port),
                            "-t", topic, "-l"], stdin=source, check=True, timeout=PATIENCE_SECONDS)
        subscriber.wait(timeout=PATIENCE_SECONDS)
        rates.append(messages / (time.monotonic() - started))
    figures["baseline_messages_per_s"] = median(rates)


def fleet(bench, figures, joined):
    """20 hosts and bridges; one broker, or two joined by mosquitto's bridge."""
    nodes = 20
    variables = 100
    changes = 5000 if bench.quick else 20000
    c = bench.cores
    groups = [c[0:1], c[1:9], c[9:11], c[11:14], c[14:]] if len(c) >= 15 else [c] * 5
    broker_cores, host_cores, bridge_cores, writer_cores, subscriber_cores = groups
    central = bench.broker("central_%s" % joined, broker_cores)
    ports = [central] * nodes
    if joined:
        site = bench.broker("site", broker_cores,
                            "connection to_central\naddress 127.0.0.1:%d\ntopic spBv1.0/# both 0\n"
                            % central)
        ports = [central if i % 2 == 0 else site for i in range(nodes)]
    endpoints = []
    for i in range(nodes):
        endpoint = bench.host("fleet_%s_%d" % (joined, i), host_cores)
        bench.tool("create", endpoint, variables, cores=writer_cores)
        endpoints.append(endpoint)
    counter = subprocess.Popen(["taskset", "-c", ",".join(map(str, subscriber_cores)),
                                os.path.join(bench.bin_dir, "bridge_bench"), "count", str(central),
                                str(nodes)], stdout=subprocess.PIPE, text=True)
    counter.stdout.readline()  # ready
    started = time.monotonic()
    logs = [bench.bridge(endpoints[i], ports[i], "fleet%d" % i, bridge_cores)[1] for i in range(nodes)]
    for log in logs:
        wait_for(lambda: births_logged(log, 1), "every node's birth")
    births_s = time.monotonic() - started
    writers_started = time.monotonic()
    writers = [subprocess.Popen(["taskset", "-c", ",".join(map(str, writer_cores)),
                                 os.path.join(bench.bin_dir, "bridge_bench"), "write", endpoint,
                                 str(variables), str(changes)], stdout=subprocess.DEVNULL)
               for endpoint in endpoints]
    for writer in writers:
        writer.wait(timeout=PATIENCE_SECONDS)
    result = json.loads(counter.communicate(timeout=PATIENCE_SECONDS)[0].strip().splitlines()[-1])
    elapsed = time.monotonic() - writers_started
    figures["fleet_%s" % ("two_brokers" if joined else "one_broker")] = {
        "nodes": nodes, "births_seen": result["births"], "all_arrived": result["arrived"],
        "births_s": births_s, "changes": nodes * changes, "metrics_seen": result["metrics"],
        "changes_per_s": nodes * changes / elapsed,
    }


def table(figures):
    base = figures["baseline_messages_per_s"]
    rows = ["| what | figure | against mosquitto_pub -> mosquitto_sub |", "|---|---|---|"]
    for form, floods in FLOODS.items():
        name = "Sparkplug" if form == "sparkplug" else "JSON"
        for variables, writers in floods:
            f = figures["%s_vars_%d_writers_%d" % (form, variables, writers)]
            seen = ("every change seen" if f["every_change_seen"] and not f["births_during_flood"]
                    else "%d births: not every change seen" % f["births_during_flood"])
            rows.append("| %s, %d variable(s), %d writers (offering %.0f/s): changes/s set -> "
                        "subscriber | %.0f (%s) | %.2f x (%.0f messages/s) |"
                        % (name, variables, writers, f["offered_per_s"], f["changes_per_s"], seen,
                           f["changes_per_s"] / base, base))
        for variables in sorted({v for v, _ in floods}):
            f = figures["%s_vars_%d_delay" % (form, variables)]
            rows.append("| %s, %d variable(s): delay set -> subscriber, p50 / p99 | %.0f / %.0f us "
                        "| |" % (name, variables, f["p50_us"], f["p99_us"]))
    b = figures["birth"]
    rows.append("| NBIRTH of %d variables: size | %.1f MB | |" % (b["variables"], b["bytes"] / 1e6))
    rows.append("| NBIRTH of %d variables: rebirth by NCMD / first birth after start | %.2f s / %.2f s | |"
                % (b["variables"], b["rebirth_s"], b["first_birth_s"]))
    for key, what in (("fleet_one_broker", "20 hosts, one broker"),
                      ("fleet_two_brokers", "20 hosts, two bridged brokers")):
        f = figures[key]
        rows.append("| %s: births seen / all within | %d / %.2f s | |" % (what, f["births_seen"],
                                                                        f["births_s"]))
        rows.append("| %s: changes/s, all nodes, one subscriber | %.0f | %.2f x |"
                    % (what, f["changes_per_s"], f["changes_per_s"] / base))
    return "\n".join(rows)


def main():
    bin_dir, output = os.path.abspath(sys.argv[1]), sys.argv[2]
    quick = "--quick" in sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="bridge_bench.") as workdir:
        bench = Bench(bin_dir, workdir, quick)
        figures = {"cores": len(bench.cores), "quick": quick, "runs": bench.runs}
        try:
            broker_port = bench.broker("broker", bench.pin("broker"))
            baseline(bench, broker_port, figures)
            end_to_end(bench, broker_port, figures)
            birth_of_many(bench, broker_port, figures)
            bench.stop_all()
            bench.started = []
            fleet(bench, figures, False)
            bench.stop_all()
            bench.started = []
            fleet(bench, figures, True)
        finally:
            bench.stop_all()
    with open(output, "w") as out:
        json.dump(figures, out, indent=1)
    print("cores in the affinity mask: %d; runs per figure: %d%s"
          % (figures["cores"], figures["runs"], " (quick)" if quick else ""))
    print(table(figures))


if __name__ == "__main__":
    main()
