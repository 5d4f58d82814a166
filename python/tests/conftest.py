"""The fixtures of the package's tests: a real varhost in a temporary
directory on a free loopback port, stopped at the end of each test.

The host program comes from the environment variable VARHOST and varctl
(for its keys) from VARCTL, both set by the build; the package is imported
from the source tree.
"""

from __future__ import annotations

import os
import random
import signal
import socket
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from libvar import Client  # noqa: E402

FIRST_PORT = 20000  # below the kernel's ephemeral ports, so no outgoing connection takes one
PORT_COUNT = 12000
START_ATTEMPTS = 5  # a port found free may be taken before the host binds it
STOP_SECONDS = 30


def free_endpoint() -> str:
    for _ in range(PORT_COUNT):
        port = FIRST_PORT + random.randrange(PORT_COUNT)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return "tcp://127.0.0.1:%d" % port
    raise RuntimeError("no free loopback port")


class Host:
    """A varhost serving one working directory."""

    def __init__(self, workdir: Path, extra: List[str]) -> None:
        self.workdir = workdir
        self.extra = extra
        self.endpoint = ""
        self._process: Optional[subprocess.Popen] = None
        self._log = open(workdir / "varhost.log", "ab")

    def start(self, endpoint: Optional[str] = None) -> None:
        """Starts serving; on a fresh port unless an endpoint is given."""
        for _ in range(START_ATTEMPTS):
            self.endpoint = endpoint or free_endpoint()
            env = dict(os.environ, LUMBRA_LEVEL="warning")
            self._process = subprocess.Popen(
                [os.environ["VARHOST"], "--endpoint", self.endpoint, "--workdir", str(self.workdir)] + self.extra,
                stdout=subprocess.PIPE, stderr=self._log, env=env)
            assert self._process.stdout is not None
            if self._process.stdout.readline().decode() == "varhost: serving on %s\n" % self.endpoint:
                return
            self._process.wait()
        raise RuntimeError("varhost did not start serving; see %s" % (self.workdir / "varhost.log"))

    def stop(self, how: int = signal.SIGTERM) -> int:
        """Stops the host and answers its exit status."""
        assert self._process is not None
        self._process.send_signal(how)
        status = self._process.wait(STOP_SECONDS)
        self._process = None
        return status

    def close(self) -> int:
        """Stops the host if it runs and answers its exit status (0: it
        saved and stopped cleanly, as a sanitizer build also reports)."""
        status = self.stop() if self._process is not None else 0
        self._log.close()
        return status


@pytest.fixture
def make_host(tmp_path: Path) -> Iterator:
    hosts: List[Host] = []

    def make(*extra: str, config: str = "") -> Host:
        """A host started with these options and, when given, this
        configuration file."""
        if config:
            (tmp_path / "config").mkdir(exist_ok=True)
            (tmp_path / "config" / "sys.ini").write_text(config)
        host = Host(tmp_path, list(extra))
        hosts.append(host)
        host.start()
        return host

    yield make
    statuses = [host.close() for host in hosts]
    assert statuses == [0] * len(hosts), "varhost ended badly; see %s" % (tmp_path / "varhost.log")


@pytest.fixture
def host(make_host) -> Host:
    return make_host()


@pytest.fixture
def client(host: Host) -> Iterator[Client]:
    with Client(host.endpoint) as connected:
        yield connected
