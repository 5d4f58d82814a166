#!/usr/bin/python3
"""python_bench.py: the Python client beside python3-redis, side by side.

    python_bench.py LIBVAR_ENDPOINT REDIS_PORT OUTPUT.json [--runs N] [--calls N] [--batches N]

Against a running varhost and a running redis-server (scripts/bench starts
both, pinned to the server's cores, and this script on a core of its own),
it times, in the same process and interleaved run by run:

- ``get``: one call for one integer variable (libvar ``Client.get``, Redis
  ``GET``), the median of ``--calls`` calls in a row;
- ``get_many`` of 1000 variables against ``MGET`` of 1000 keys and a
  pipeline of 1000 ``GET``;
- ``set_many`` of 1000 against ``MSET`` of 1000 and a pipeline of 1000
  ``SET``, each the median of ``--batches`` calls.

Each run writes one JSON line per figure and side: ``{"figure", "side",
"run", "median_s", "calls"}``; bench/report.py takes the medians over the
runs. It creates its variables (``bench_k``, ``bench_0`` to ``bench_999``)
and keys itself, and measures only; nothing here judges a target.
"""

import argparse
import json
import os
import sys
import time
from statistics import median
from typing import Callable, Dict, List

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import redis  # noqa: E402  (Debian's python3-redis)

from libvar import Client, VarError  # noqa: E402

BATCH = 1000
WARM_UP_CALLS = 50


def timed(call: Callable[[], object], count: int) -> float:
    """The median seconds of ``count`` calls in a row."""
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - start)
    return median(times) / 1e9


def prepare(client: Client, server: "redis.Redis[bytes]", names: List[str]) -> None:
    for i, name in enumerate(["bench_k"] + names):
        try:
            client.create(name, "", i)
        except VarError as error:
            if error.name != "VAR_ERR_NAME_EXISTS":
                raise
    server.set("bench_k", 0)
    server.mset({name: i for i, name in enumerate(names)})


def pipelined(server: "redis.Redis[bytes]", command: str, names: List[str], values: Dict[str, int]) -> object:
    pipe = server.pipeline(transaction=False)
    for name in names:
        if command == "get":
            pipe.get(name)
        else:
            pipe.set(name, values[name])
    return pipe.execute()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("endpoint")
    parser.add_argument("redis_port", type=int)
    parser.add_argument("output")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--batches", type=int, default=30)
    args = parser.parse_args()

    names = ["bench_%d" % i for i in range(BATCH)]
    values = {name: i + 1 for i, name in enumerate(names)}
    client = Client(args.endpoint)
    server = redis.Redis(host="127.0.0.1", port=args.redis_port)
    prepare(client, server, names)
    figures = {
        "get": {"libvar": lambda: client.get("bench_k"), "redis": lambda: server.get("bench_k")},
        "get_many": {"libvar": lambda: client.get_many(names), "redis": lambda: server.mget(names),
                     "redis_pipeline": lambda: pipelined(server, "get", names, values)},
        "set_many": {"libvar": lambda: client.set_many(values), "redis": lambda: server.mset(values),
                     "redis_pipeline": lambda: pipelined(server, "set", names, values)},
    }
    for sides in figures.values():
        for call in sides.values():
            timed(call, WARM_UP_CALLS)
    with open(args.output, "w") as out:
        for run in range(args.runs):
            for figure, sides in figures.items():
                count = args.calls if figure == "get" else args.batches
                # Each run takes the sides in another order, so neither
                # always comes first after the other warmed the caches.
                order = list(sides.items())
                if run % 2:
                    order.reverse()
                for side, call in order:
                    out.write(json.dumps({"figure": figure, "side": side, "run": run + 1,
                                          "median_s": timed(call, count), "calls": count}) + "\n")
    client.close()


if __name__ == "__main__":
    main()
