#!/usr/bin/env python3
"""report_test.py: report.py judges each target from the figures it is given.

The results here are made up, not measured: the test is about the verdicts
and the choice of baselines, never about speed.
"""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

REDIS_HEADER = '"test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"\n'


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def redis_csv(rps, p99_ms):
    return REDIS_HEADER + "".join(
        f'"{op}","{rps}","0.2","0.1","0.2","0.3","{p99_ms}","1.0"\n' for op in ("SET", "GET"))


def libvar_json(op, rps, p99_us, pipeline=1):
    return json.dumps({"op": op, "clients": 50, "pipeline": pipeline, "requests": 1, "seconds": 1,
                       "rps": rps, "p50_us": 1, "p99_us": p99_us, "p999_us": 1, "errors": 0}) + "\n"


def local_entry(side, path, threads, ns):
    return {"run_name": f"{side}/{path}/real_time/threads:{threads}", "aggregate_name": "median",
            "threads": threads, "real_time": ns, "time_unit": "ns"}


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.results = self.dir.name
        write(os.path.join(self.results, "meta.txt"), "\n".join([
            "date=2000-01-01 00:00 UTC", "quick=0", "affinity_cpus=15", "cpu_model=test",
            "kernel=test", "build_type=RelWithDebInfo", "local_cpus=0,1,2,3,4,5,6,7", "scale_cpus=0,1",
            "load_cpus=7,8,9,10,11,12,13,14", "runs=2", "repeat=1", "local_repetitions=1", "remote_clients=50",
            "remote_seconds=1", "redis_requests=1", "pipeline_depth=16", "server_cpus_2=0,1", "server_cpus_7=0,1,2,3,4,5,6"]) + "\n")
        remote = os.path.join(self.results, "remote")
        # File names: redis-CORES-SERVER-CLIENT-INFLIGHT-RUN, libvar-CORES-OP-INFLIGHT-RUN.
        # On 2 cores the fastest Redis has the worse p99; on 7 cores one variant is best at both.
        write(os.path.join(remote, "redis-2-default-threads2-1-1.csv"), redis_csv(200000, 0.9))
        write(os.path.join(remote, "redis-2-default-default-1-1.csv"), redis_csv(100000, 0.3))
        write(os.path.join(remote, "redis-7-default-threads2-1-1.csv"), redis_csv(100000, 0.5))
        # Shown, but never the anchor: it would fail every libvar figure here.
        write(os.path.join(remote, "redis-2-iothreads-threads2-1-1.csv"), redis_csv(400000, 0.1))
        write(os.path.join(remote, "redis-7-iothreads-threads2-1-1.csv"), redis_csv(400000, 0.1))
        # Pipelined Redis is held only against pipelined libvar.
        write(os.path.join(remote, "redis-2-default-default-16-1.csv"), redis_csv(800000, 5.0))
        for op in ("set", "get"):
            write(os.path.join(remote, f"libvar-2-{op}-1-1.json"), libvar_json(op, 250000, 400))
            write(os.path.join(remote, f"libvar-7-{op}-1-1.json"), libvar_json(op, 200000, 400))
        write(os.path.join(remote, "libvar-2-get-16-1.json"), libvar_json("get", 800000, 9000, 16))
        write(os.path.join(remote, "libvar-2-set-16-1.json"), libvar_json("set", 700000, 9000, 16))
        local = [local_entry("libvar", "read_by_name", 1, 10), local_entry("baseline", "read_by_name", 1, 10),
                 local_entry("libvar", "read_by_id", 1, 10), local_entry("baseline", "read_by_id", 1, 10)]
        write(os.path.join(self.results, "local", "var_bench.json"), json.dumps({"benchmarks": local}))
        feed = [{"run_name": name, "aggregate_name": "median", "real_time": ns, "time_unit": "ns"}
                for name, ns in (("BM_HandleWrite", 10), ("BM_HandleWriteFollowed", 14),
                                 ("BM_CycleOf1000", 10), ("BM_CycleOf1000Followed", 16))]
        write(os.path.join(self.results, "local", "feed_bench.json"), json.dumps({"benchmarks": feed}))
        n = 1000
        for run, peak in ((1, 350), (2, 450)):  # one run above 400 B per variable
            build = {"variables": n, "create_s": 1, "baseline_create_s": 1, "list_s": [1],
                     "baseline_list_s": [1], "first_save_s": 3, "save_s": [3, 3], "baseline_save_s": [1, 1],
                     "resident_empty": 0, "resident_created": 300 * n, "peak_save": peak * n,
                     "peak_exact": True}
            write(os.path.join(self.results, "scale", f"build-{n}-{run}.json"), json.dumps(build) + "\n")

        # The Python client: get exactly at Redis; get_many held to Redis's
        # faster pipeline (it beats MGET, not the pipeline); set_many beats both.
        python = [("get", "libvar", 60e-6), ("get", "redis", 60e-6),
                  ("get_many", "libvar", 2e-3), ("get_many", "redis", 3e-3), ("get_many", "redis_pipeline", 1e-3),
                  ("set_many", "libvar", 1e-3), ("set_many", "redis", 2e-3), ("set_many", "redis_pipeline", 4e-3)]
        write(os.path.join(self.results, "python", "python.json"), "".join(
            json.dumps({"figure": f, "side": side, "run": run, "median_s": t * run, "calls": 1}) + "\n"
            for f, side, t in python for run in (1, 2, 3)))

        # The bridge: Sparkplug at 10^4 meets the rate; JSON at 10^4 is fast
        # but lost changes to births; the lightest load of each is judged.
        flood = {"changes": 1000, "births_during_flood": 0, "every_change_seen": True}
        bridge = {"baseline_messages_per_s": 100000.0,
                  "sparkplug_vars_1_writers_2": dict(flood, changes_per_s=90000.0, offered_per_s=95000.0),
                  "sparkplug_vars_1_writers_8": dict(flood, changes_per_s=300000.0, offered_per_s=300000.0),
                  "sparkplug_vars_10000_writers_2": dict(flood, changes_per_s=150000.0, offered_per_s=160000.0),
                  "json_vars_1_writers_2": dict(flood, changes_per_s=120000.0, offered_per_s=130000.0),
                  "json_vars_10000_writers_2": dict(flood, changes_per_s=130000.0, offered_per_s=200000.0,
                                                    births_during_flood=2, every_change_seen=False),
                  "sparkplug_vars_1_delay": {"p50_us": 300, "p99_us": 900},
                  "json_vars_1_delay": {"p50_us": 300, "p99_us": 12000},
                  "birth": {"variables": 100001, "bytes": 1, "rebirth_s": 0.1, "first_birth_s": 0.5}}
        write(os.path.join(self.results, "bridge", "bridge.json"), json.dumps(bridge))

    def tearDown(self):
        self.dir.cleanup()

    def rows(self):
        output = os.path.join(self.results, "performance.md")
        report.write_page(self.results, output)
        with open(output) as f:
            text = f.read()
        return {cells[1].strip(): cells[2:] for cells in
                (line.split("|") for line in text.splitlines() if line.startswith("| "))}, text

    def test_a_new_run_keeps_the_hand_written_bounds_and_shows_the_tables_it_has(self):
        _, first = self.rows()
        self.assertIn(report.PLACEHOLDER, first)
        self.assertNotIn("## Durability", first)
        output = os.path.join(self.results, "performance.md")
        with open(output, "w") as f:
            f.write(first.replace(report.PLACEHOLDER, "- **Start-up.** The log's writer."))
        write(os.path.join(self.results, "durability.md"), "| server | clients |\n|---|---|\n")
        _, second = self.rows()
        self.assertIn("- **Start-up.** The log's writer.\n\n## Reproducing", second)
        self.assertNotIn(report.PLACEHOLDER, second)
        self.assertIn("## Durability", second)

    def test_remote_p99_is_held_to_the_lowest_redis_p99(self):
        rows, _ = self.rows()
        row = rows["remote set_var, 50 clients, one request in flight, server on 2 cores"]
        self.assertIn("1.25x, p99 1.33x", row[2])  # 250k against 200k; 400 µs against 300 µs
        self.assertEqual(row[4].strip(), "**no**")

    def test_remote_target_needs_its_factor_on_seven_cores(self):
        rows, _ = self.rows()
        one = "remote get_var, 50 clients, one request in flight, server on {} cores"
        self.assertEqual(rows[one.format(7)][4].strip(), "yes")  # exactly 2.0x, p99 0.8x
        self.assertEqual(rows[one.format(2)][4].strip(), "**no**")

    def test_pipelined_runs_are_held_to_pipelined_redis_without_a_p99_target(self):
        rows, _ = self.rows()
        many = "remote {}, 50 clients, 16 in flight each, server on {} cores"
        self.assertEqual(rows[many.format("get_var", 2)][4].strip(), "yes")  # exactly 1.0x, p99 1.8x
        self.assertIn("1.00x", rows[many.format("get_var", 2)][2])
        self.assertEqual(rows[many.format("set_var", 2)][4].strip(), "**no**")  # 0.875x
        self.assertEqual(rows[many.format("set_var", 7)][4].strip(), "not measured")

    def test_local_limits_are_inclusive(self):
        rows, _ = self.rows()
        self.assertEqual(rows["read by name, 1 thread"][4].strip(), "yes")  # exactly 1.0x
        self.assertEqual(rows["read by id, 1 thread"][4].strip(), "yes")  # exactly 1.0x
        self.assertEqual(rows["read by name, 8 threads"][4].strip(), "not measured")

    def test_a_follower_is_held_to_one_and_a_half_times_no_follower(self):
        rows, _ = self.rows()
        writes = rows["handle write (`ipvar_seti`) with one follower draining the feed in-process"]
        self.assertEqual(writes[2].strip(), "1.40x")
        self.assertEqual(writes[4].strip(), "yes")
        self.assertEqual(rows["a cycle of 1000 handle writes with one follower in-process"][4].strip(), "**no**")

    def test_save_counts_and_memory_takes_the_worst_run(self):
        rows, _ = self.rows()
        self.assertEqual(rows["save of 1000 variables"][2].strip(), "3.00x")
        memory = [cells for figure, cells in rows.items() if figure.startswith("memory at 1000")][0]
        self.assertIn("450 B/variable", memory[0])
        self.assertEqual(memory[4].strip(), "**no**")

    def test_python_rows_are_held_to_the_best_of_redis(self):
        rows, text = self.rows()
        get = rows["Python client `get`, one call, loopback"]
        self.assertEqual((get[2].strip(), get[4].strip()), ("1.00x", "yes"))
        many = rows["Python `get_many` of 1000"]
        self.assertIn("(pipeline)", many[1])
        self.assertEqual((many[2].strip(), many[4].strip()), ("2.00x", "**no**"))  # medians of runs: 4 ms vs 2 ms
        self.assertEqual(rows["Python `set_many` of 1000"][4].strip(), "yes")
        self.assertIn("## The Python client", text)

    def test_python_rows_say_when_not_measured(self):
        os.remove(os.path.join(self.results, "python", "python.json"))
        rows, _ = self.rows()
        self.assertEqual(rows["Python `set_many` of 1000"][4].strip(), "not measured")

    def test_bridge_rows_need_every_change_at_the_lightest_load(self):
        rows, _ = self.rows()
        verdict = {label: cells[4].strip() for label, cells in rows.items() if label.startswith("varbridge")}
        self.assertEqual(verdict["varbridge Sparkplug B, 1 variable(s): changes/s set -> subscriber"], "**no**")
        self.assertEqual(verdict["varbridge Sparkplug B, 10^4 variable(s): changes/s set -> subscriber"], "yes")
        self.assertEqual(verdict["varbridge JSON topics, 1 variable(s): changes/s set -> subscriber"], "yes")
        self.assertEqual(verdict["varbridge JSON topics, 10^4 variable(s): changes/s set -> subscriber"], "**no**")
        self.assertEqual(verdict["varbridge: delay set -> subscriber, p99, worst of formats and sizes"], "**no**")
        self.assertEqual(verdict["varbridge: NBIRTH of 100,000 variables, rebirth / first birth after start"],
                         "yes")
        os.remove(os.path.join(self.results, "bridge", "bridge.json"))
        rows, _ = self.rows()
        self.assertEqual(rows["varbridge: changes/s end to end"][4].strip(), "not measured")

    def test_a_quick_run_says_so(self):
        path = os.path.join(self.results, "meta.txt")
        with open(path) as f:
            meta = f.read().replace("quick=0", "quick=1")
        write(path, meta)
        _, text = self.rows()
        self.assertIn("**Quick run**", text)


if __name__ == "__main__":
    unittest.main()
