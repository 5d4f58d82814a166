#!/usr/bin/python3
"""bounds_test.py: what a hostile peer, page visitor or second host can make
the real varhost hold, and what it then answers.

Usage: bounds_test.py CASE VARHOST VARCTL, CASE one of the names in CASES.
Each case starts the built varhost under prlimit (an address-space cap, so
that a host that grows without bound fails here instead of slowing the
machine; a descriptor cap where descriptors are the point), attacks it on
the loopback or an ipc path of its own, reads what it holds from /proc, and
checks that it still serves. Every loop is bounded in count and in time.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Bounds against hanging, not speeds: reached only when something is broken.
PATIENCE_SECONDS = 20
VARCTL_TIMEOUT_MS = "10000"
EXIT_STOPPED = 0
EXIT_CANNOT_SERVE = 1
# Far above what an idle host maps (its threads' stacks are most of it),
# far below what the attacks below would take from an unbounded one.
ADDRESS_SPACE_CAP = 4 << 30


def rss_bytes(pid):
    """The resident memory of a process, from /proc."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Host:
    """One varhost under prlimit, in a directory of its own."""

    def __init__(self, varhost, varctl, endpoint=None, options=(), nofile=None, env=None,
                 workdir=None, expect_serving=True):
        self.dir = tempfile.mkdtemp(prefix="bounds_test.")
        self.endpoint = endpoint or "ipc://" + os.path.join(self.dir, "varhost.ipc")
        self.varctl_path = varctl
        limits = [f"--as={ADDRESS_SPACE_CAP}"]
        if nofile:
            limits.append(f"--nofile={nofile}")
        environment = dict(os.environ, LUMBRA_LEVEL="warning", **(env or {}))
        self.process = subprocess.Popen(
            ["prlimit", *limits, varhost, "--endpoint", self.endpoint,
             "--workdir", workdir or self.dir, *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        self.first_line = self.process.stdout.readline().strip()
        if expect_serving:
            assert self.first_line.startswith("varhost: serving on"), (
                self.first_line + self.process.stderr.read())

    @property
    def pid(self):
        return self.process.pid

    def varctl(self, *args, check=True):
        done = subprocess.run(
            [self.varctl_path, "--endpoint", self.endpoint, "--timeout", VARCTL_TIMEOUT_MS,
             *args], capture_output=True, text=True, check=False, timeout=PATIENCE_SECONDS)
        if check:
            assert done.returncode == 0, f"varctl {args}: {done.stdout} {done.stderr}"
        return done

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Stops varhost; answers its exit status and what it wrote on stderr."""
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=PATIENCE_SECONDS)
        return self.process.returncode, err

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def ipc_two_hosts(varhost, varctl):
    """Two hosts started at the same moment on one ipc path: exactly one
    serves, its socket file stays where peers find it, and at its stop both
    its socket files (requests and publish) are gone."""
    shared = tempfile.mkdtemp(prefix="bounds_test.ipc.")
    endpoint = "ipc://" + os.path.join(shared, "host.ipc")
    try:
        for _ in range(5):
            starting = [subprocess.Popen(
                ["prlimit", f"--as={ADDRESS_SPACE_CAP}", varhost, "--endpoint", endpoint,
                 "--workdir", tempfile.mkdtemp(dir=shared)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, LUMBRA_LEVEL="warning")) for _ in range(2)]
            lines = [p.stdout.readline().strip() for p in starting]
            serving = [p for p, line in zip(starting, lines) if line.startswith("varhost: serving")]
            assert len(serving) == 1, lines
            loser = next(p for p in starting if p is not serving[0])
            assert loser.wait(timeout=PATIENCE_SECONDS) == EXIT_CANNOT_SERVE
            ping = subprocess.run([varctl, "--endpoint", endpoint, "--timeout", VARCTL_TIMEOUT_MS,
                                   "ping"], capture_output=True, text=True, check=False,
                                  timeout=PATIENCE_SECONDS)
            assert ping.returncode == 0, ping.stderr
            assert f"pid {serving[0].pid}" in ping.stdout, ping.stdout
            serving[0].send_signal(signal.SIGTERM)
            assert serving[0].wait(timeout=PATIENCE_SECONDS) == EXIT_STOPPED
            left = sorted(os.listdir(shared))
            assert "host.ipc" not in left and "host.ipc.pub" not in left, left
            for process in starting:
                process.stdout.close()
                process.stderr.close()
    finally:
        shutil.rmtree(shared, ignore_errors=True)


CASES = {
    "ipc_two_hosts": ipc_two_hosts,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}} VARHOST VARCTL", file=sys.stderr)
        return 2
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    print(f"{sys.argv[1]}: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
